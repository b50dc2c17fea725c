// The recording player behind "file.fgd" and the grabber functions.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "acquire_testing.h"
#include "recording.hpp"
#include "tev3d_acquire.h"

namespace {

using acqtests::pgm;
using acqtests::TempDir;

// Starts an error record with a non-zero code and an empty message. A check for code 0 then passes
// only if the call cleared the code itself, and a check for a word in the message only if the call
// wrote one.
tev3d_error preset() {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

// Gives `count` values from `start` in steps of `step`: ramp(3, 200, 2) is 200, 202, 204. Step 0
// fills an image with one value, which the tests below use to tell images apart by their index.
std::vector<uint16_t> ramp(int count, int start, int step) {
    std::vector<uint16_t> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<uint16_t>(start + i * step));
    return v;
}

// Each test runs between two counts of live objects, so a reference it forgets to release fails it
// in TearDown. A test that releases the grabber itself must set _grabber back to null, or TearDown
// releases it a second time.
class Playback : public ::testing::Test {
protected:
    void SetUp() override { _live = acqtest_live_objects(); }
    void TearDown() override {
        if (_grabber) {
            EXPECT_EQ(0, tev3d_frame_grabber_release(_grabber));
        }
        EXPECT_EQ(_live, acqtest_live_objects());
    }

    // Writes the recording and opens it into _grabber. An earlier grabber must be released first,
    // since its handle is overwritten here. ASSERT_EQ leaves only this helper and not the calling
    // test.
    void open(const std::string& bytes) {
        tev3d_error e = preset();
        _path = _dir.write("rec.pgm", bytes);
        ASSERT_EQ(0, tev3d_frame_grabber_new_from_file("file.fgd", _path.c_str(), &_grabber, &e))
            << e.message;
        EXPECT_EQ(0, e.code);
        EXPECT_EQ(1, acqtest_refcount(_grabber));
    }

    // Waits for the next frame and returns it with the caller's reference.
    tev3d_frame next() {
        // The checks are EXPECT and not ASSERT because ASSERT can only be used in a function
        // returning void. If no frame could be fetched the result may be null. The caller has to
        // release what it gets.
        tev3d_error e = preset();
        EXPECT_EQ(0, tev3d_frame_grabber_wait(_grabber, 1000, &e)) << e.message;
        tev3d_frame frame = nullptr;
        EXPECT_EQ(0, tev3d_frame_grabber_get_frame(_grabber, &frame, &e)) << e.message;
        return frame;
    }

    // Copies the first channel out in line order, as 16-bit values for both data types. The
    // frame's reference is neither used up nor added to.
    static std::vector<uint16_t> pixels(tev3d_frame frame) {
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        EXPECT_EQ(0, tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr));
        const bool wide = tev3d_frame_get_data_type(frame, 0, nullptr) == TEV3D_DATA_TYPE_16BIT;
        std::vector<uint16_t> out;
        for (int y = 0; y < tev3d_frame_get_height(frame, nullptr); ++y)
            for (int x = 0; x < tev3d_frame_get_width(frame, nullptr); ++x) {
                // One table serves both directions: entry x gives the column's offset and entry y
                // the line's. The address is the base plus both, so no line length or pixel size
                // is assumed here.
                const char* p = base + table[x].x_offset + table[y].y_offset;
                // The cast to an unsigned byte matters where char is signed: a pixel of 200 would
                // otherwise be read as -56 and widen to 65480.
                uint16_t v = static_cast<uint8_t>(*p);
                // For 16-bit data both bytes replace the single one read above. memcpy takes them
                // in the machine's own byte order and puts no demand on the pointer's alignment.
                if (wide) std::memcpy(&v, p, 2);
                out.push_back(v);
            }
        return out;
    }

    TempDir _dir;
    // Kept so that a test can change the file while the grabber has it open.
    std::string _path;
    // Null means that TearDown has nothing to release. TearDown runs before the members are
    // destroyed, so the grabber is gone before _dir removes the folder.
    tev3d_frame_grabber _grabber = nullptr;
    int _live = 0;
};

TEST_F(Playback, EightBitImagesArePresentedInOrderAndLoop) {
    // Comments and mixed whitespace in the header are part of the format.
    std::string bytes = "P5\n# made by a test\n5 \t4\r\n#maxval next\n255\n";
    for (uint16_t p : ramp(20, 0, 1)) bytes.push_back(static_cast<char>(p));
    bytes += pgm(5, 4, 255, ramp(20, 100, 1)) + pgm(5, 4, 255, ramp(20, 200, 2));
    open(bytes);
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    const std::vector<uint16_t> expected[] = {ramp(20, 0, 1), ramp(20, 100, 1), ramp(20, 200, 2)};
    tev3d_frame kept = nullptr;
    // Seven waits over three images give 0, 1, 2, 0, 1, 2, 0, so the recording wraps round twice.
    for (int i = 0; i < 7; ++i) {
        SCOPED_TRACE(i);
        tev3d_frame frame = next();
        ASSERT_NE(nullptr, frame);
        EXPECT_EQ(5, tev3d_frame_get_width(frame, nullptr));
        EXPECT_EQ(4, tev3d_frame_get_height(frame, nullptr));
        EXPECT_EQ(TEV3D_DATA_TYPE_8BIT, tev3d_frame_get_data_type(frame, 0, nullptr));
        EXPECT_EQ(expected[i % 3], pixels(frame));
        // One reference for the caller beside the grabber's own.
        EXPECT_EQ(2, acqtest_refcount(frame));
        // The first frame is held through the six later waits, two of which play the same image
        // again. A player that wrote new pixels into a frame still in use would spoil it. The
        // other frames are released to 1, the grabber's own reference.
        if (i == 0)
            kept = frame;
        else
            EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    }
    EXPECT_EQ(0, tev3d_frame_grabber_get_lost_frames_counter(_grabber, nullptr));
    // A frame stays valid and unchanged after the grabber has moved on and is gone.
    EXPECT_EQ(0, tev3d_frame_grabber_release(_grabber));
    _grabber = nullptr;
    EXPECT_EQ(0, tev3d_frame_check_validity(kept, nullptr));
    EXPECT_EQ(expected[0], pixels(kept));
    // The grabber's reference went with the grabber, so this release drops the last one and
    // returns 0.
    EXPECT_EQ(0, tev3d_frame_release(kept, nullptr));
}

TEST_F(Playback, SixteenBitPixelsAreConvertedFromBigEndian) {
    // The values include pairs that are each other's byte swap, 0x0102 with 0x0201 and 0x0100 with
    // 0x0001, so a missing conversion shows. The file holds 0x0102 as the bytes 01 02. 0x03ff is
    // 1023, the maxval itself.
    const std::vector<uint16_t> values = {0x0102, 0x03ff, 0x0000, 0x0201, 0x0100, 0x0001};
    open(pgm(3, 2, 1023, values) + pgm(3, 2, 1023, ramp(6, 1000, 1)));
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    tev3d_frame frame = next();
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(TEV3D_DATA_TYPE_16BIT, tev3d_frame_get_data_type(frame, 0, nullptr));
    EXPECT_EQ(values, pixels(frame));
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    ASSERT_EQ(0, tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr));
    // Offsets count bytes: a pixel takes 2, and a line of three pixels takes 3 * 2 = 6 with no
    // padding.
    EXPECT_EQ(2, table[1].x_offset);
    EXPECT_EQ(6, table[1].y_offset);
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    frame = next();
    EXPECT_EQ(ramp(6, 1000, 1), pixels(frame));
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
}

// Frames are read from the file at their wait: a recording cut short while
// it plays fails that wait with a reason and keeps the present frame.
TEST_F(Playback, ARecordingCutShortWhilePlayingFailsTheWait) {
    open(pgm(2, 2, 255, ramp(4, 1, 1)) + pgm(2, 2, 255, ramp(4, 9, 1)));
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    tev3d_frame frame = next();
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    // Each image is an 11-byte header and 4 pixels, 15 bytes in all. Cutting the 30 bytes to 26
    // leaves image 1 its whole header and none of its pixels, so the failure must come from the
    // pixel read.
    ASSERT_EQ(0, ::truncate(_path.c_str(), 15 + 11));  // the first image and a header
    tev3d_error e = preset();
    EXPECT_LT(tev3d_frame_grabber_wait(_grabber, 1000, &e), 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "image 1: cannot read the pixels")) << e.message;
    // The failed wait has not replaced image 0, and fetching it again gives the caller a new
    // reference to release.
    ASSERT_EQ(0, tev3d_frame_grabber_get_frame(_grabber, &frame, nullptr));
    EXPECT_EQ(ramp(4, 1, 1), pixels(frame));
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
}

// A header between the second and the last image is read as its image is
// played: one that is not what the file promised fails that wait, and the
// next wait plays the image after it.
TEST_F(Playback, AnImageWithABrokenHeaderFailsItsWaitOnly) {
    // Five images put image 2 outside the first two and the last, whose headers are read at
    // opening. "X5 2 2 255\n" is as long as the valid header, so the even spacing holds and the
    // fault is met only when image 2 is played.
    std::string bytes;
    for (int k = 0; k < 5; ++k)
        bytes += k == 2 ? "X5 2 2 255\n" + std::string(4, char(k)) : pgm(2, 2, 255, ramp(4, k, 0));
    open(bytes);
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    // After the failure at 2 the next wait must give 3 and not try 2 again, and the final 0 shows
    // that the loop still closes.
    for (int k : {0, 1, 2, 3, 4, 0}) {
        SCOPED_TRACE(k);
        tev3d_error e = preset();
        if (k == 2) {
            EXPECT_LT(tev3d_frame_grabber_wait(_grabber, 1000, &e), 0);
            EXPECT_NE(nullptr, std::strstr(e.message, "image 2: trailing data is not a binary PGM"))
                << e.message;
            continue;
        }
        tev3d_frame frame = next();
        EXPECT_EQ(ramp(4, k, 0), pixels(frame));
        EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    }
}

// A copy cut short: the complete images play, and only the wait for the
// last one, whose header or pixels the end of the file cuts, fails.
TEST_F(Playback, ALastImageCutShortFailsItsWaitOnly) {
    const struct {
        const char* tail;
        const char* reason;
    } cases[] = {
        {"P5 2 2 255\nab", "image 8: pixel data is truncated: 4 bytes needed, 2 left"},
        {"P5 2 2 255\n", "image 8: pixel data is truncated: 4 bytes needed, 0 left"},
        {"P5 2 2", "image 8: header ends"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        std::string bytes;
        // Eight complete images, 0 to 7, come before the tail, which makes the tail image 8. Image
        // k is filled with the value k.
        for (int k = 0; k < 8; ++k) bytes += pgm(2, 2, 255, ramp(4, k, 0));
        open(bytes + c.tail);
        ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
        // The last 0 checks that playing wraps past the cut image instead of stopping at it.
        for (int k : {0, 1, 2, 3, 4, 5, 6, 7, 8, 0}) {
            SCOPED_TRACE(k);
            if (k == 8) {
                tev3d_error e = preset();
                EXPECT_LT(tev3d_frame_grabber_wait(_grabber, 1000, &e), 0);
                EXPECT_NE(nullptr, std::strstr(e.message, c.reason)) << e.message;
                continue;
            }
            tev3d_frame frame = next();
            EXPECT_EQ(ramp(4, k, 0), pixels(frame));
            EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
        }
        // Each case opens its own recording into _grabber, so this one has to be released before
        // the next round overwrites the handle.
        EXPECT_EQ(0, tev3d_frame_grabber_release(_grabber));
        _grabber = nullptr;
    }
}

TEST_F(Playback, NoFrameBeforeTheFirstWaitAfterGrab) {
    open(pgm(2, 2, 255, ramp(4, 1, 1)));
    // The handle starts as a non-null value that is no frame, so the null check below passes only
    // if the failing call resets it.
    tev3d_frame frame = reinterpret_cast<tev3d_frame>(&frame);
    tev3d_error e = preset();
    EXPECT_LT(tev3d_frame_grabber_get_frame(_grabber, &frame, &e), 0);
    EXPECT_LT(e.code, 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "wait")) << e.message;
    EXPECT_EQ(nullptr, frame);
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    e = preset();
    // Grab alone presents nothing. The first wait does, which is why fetching still fails here and
    // works after next().
    EXPECT_LT(tev3d_frame_grabber_get_frame(_grabber, &frame, &e), 0);
    frame = next();
    EXPECT_EQ(ramp(4, 1, 1), pixels(frame));
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
}

TEST_F(Playback, WaitTimesOutWhileNotAcquiring) {
    open(pgm(2, 2, 255, ramp(4, 1, 1)) + pgm(2, 2, 255, ramp(4, 9, 1)));
    // Checks for the time-out code and returns the time spent, so that callers can test both that
    // a wait lasts its full time and that it does not overrun.
    auto timedWait = [&](int ms, tev3d_error* e) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(TEV3D_ERR_TIMEOUT, tev3d_frame_grabber_wait(_grabber, ms, e));
        return std::chrono::steady_clock::now() - start;
    };
    tev3d_error e = preset();
    EXPECT_GE(timedWait(30, &e), std::chrono::milliseconds(30));
    EXPECT_EQ(TEV3D_ERR_TIMEOUT, e.code);
    EXPECT_NE('\0', e.message[0]);
    // A time-out of 0 should return at once. The 500 ms only leave room for a busy machine. The
    // null error pointer shows that the record is optional.
    EXPECT_LT(timedWait(0, nullptr), std::chrono::milliseconds(500));

    // After freeze the present frame stays and waiting times out again.
    ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
    tev3d_frame frame = next();
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    ASSERT_EQ(0, tev3d_frame_grabber_freeze(_grabber, nullptr));
    EXPECT_GE(timedWait(10, nullptr), std::chrono::milliseconds(10));
    // The second image was still to come when acquisition stopped. Finding image 0 here shows that
    // the timed-out wait did not move on.
    ASSERT_EQ(0, tev3d_frame_grabber_get_frame(_grabber, &frame, nullptr));
    EXPECT_EQ(ramp(4, 1, 1), pixels(frame));
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));

    // A negative time is refused as an error of its own and must not be reported as a time-out.
    e = preset();
    EXPECT_LT(tev3d_frame_grabber_wait(_grabber, -1, &e), 0);
    EXPECT_NE(TEV3D_ERR_TIMEOUT, e.code);
}

// A fault here is a wait that sleeps its whole time-out although acquisition
// started meanwhile.
TEST_F(Playback, GrabFromAnotherThreadEndsAWait) {
    open(pgm(2, 2, 255, ramp(4, 1, 1)));
    auto start = std::chrono::steady_clock::now();
    std::thread starter([&] {
        // The pause lets the main thread get into its wait first. If grab should still come
        // earlier, the wait just succeeds at once, so the test does not depend on the order.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tev3d_frame_grabber_grab(_grabber, nullptr);
    });
    EXPECT_EQ(0, tev3d_frame_grabber_wait(_grabber, 5000, nullptr));
    // The thread uses _grabber by reference, so it must have ended before TearDown releases the
    // grabber. Destroying a thread that was not joined would also end the program.
    starter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST_F(Playback, DriverQueriesAndReconfig) {
    open(pgm(1, 1, 1, {1}));
    tev3d_error e = preset();
    // A recording has nothing to configure, so arbitrary text is accepted, while a null string is
    // still an error.
    EXPECT_EQ(0, tev3d_frame_grabber_reconfig(_grabber, "anything", &e));
    EXPECT_EQ(0, e.code);
    EXPECT_LT(tev3d_frame_grabber_reconfig(_grabber, nullptr, &e), 0);
    e = preset();
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_driver_data(_grabber, &e));
    EXPECT_LT(e.code, 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "driver data")) << e.message;
    e = preset();
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_function_pointer(_grabber, "get_genicam_i", &e));
    EXPECT_LT(e.code, 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "get_genicam_i")) << e.message;
    e = preset();
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_function_pointer(_grabber, nullptr, &e));
    EXPECT_LT(e.code, 0);
}

TEST_F(Playback, OpeningChecksItsArguments) {
    const std::string path = _dir.write("ok.pgm", pgm(1, 1, 255, {7}));
    // One call per row. `withOut` false passes a null output pointer, and `inMessage` is a part of
    // the message that names the culprit. The rows point into `path`, which must outlive them.
    struct Case {
        const char* name;
        const char* description;
        const char* parameters;
        bool withOut;
        const char* inMessage;
    };
    const Case cases[] = {
        {"UnknownDescription", "nothing.fgd", path.c_str(), true, "nothing.fgd"},
        {"NullDescription", nullptr, path.c_str(), true, "description"},
        {"NullParameters", "file.fgd", nullptr, true, "parameters"},
        {"NullOut", "file.fgd", path.c_str(), false, "out"},
        {"NoFileGiven", "file.fgd", "", true, "file.fgd"},
        {"MissingFile", "file.fgd", "/nonexistent/rec.pgm", true, "/nonexistent/rec.pgm"},
        {"FolderAsFile", "file.fgd", "/", true, "\"/\""},
        // Was read to a gigabyte before it was refused.
        {"CharacterDevice", "file.fgd", "/dev/zero", true, "\"/dev/zero\" is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts as a non-null value that is no grabber, so the check at the end of the loop
        // proves that a refused open sets the handle to null.
        tev3d_frame_grabber grabber = reinterpret_cast<tev3d_frame_grabber>(&grabber);
        tev3d_error e = preset();
        EXPECT_LT(tev3d_frame_grabber_new_from_file(c.description, c.parameters,
                                                    c.withOut ? &grabber : nullptr, &e),
                  0);
        EXPECT_LT(e.code, 0);
        EXPECT_NE(nullptr, std::strstr(e.message, c.inMessage)) << e.message;
        if (c.withOut) {
            EXPECT_EQ(nullptr, grabber);
        }
    }
    // A description file given with its folder is chosen by its name.
    tev3d_frame_grabber grabber = nullptr;
    ASSERT_EQ(0, tev3d_frame_grabber_new_from_file("/etc/fg/file.fgd", path.c_str(), &grabber,
                                                   nullptr));
    EXPECT_EQ(0, tev3d_frame_grabber_release(grabber));
}

// `name` becomes part of the test's name, so it must be unique and made of letters, digits or
// underscores. `inMessage` is a fragment of the expected reason, not the whole text.
struct BadFile {
    const char* name;
    std::string bytes;
    const char* inMessage;
};

// GoogleTest would otherwise print the struct's bytes, padding included.
void PrintTo(const BadFile& bad, std::ostream* out) { *out << bad.name; }

class BadRecording : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadRecording, IsRefusedAtOpenWithAReason) {
    const BadFile& bad = GetParam();
    TempDir dir;
    const std::string path = dir.write("bad.pgm", bad.bytes);
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error e = preset();
    EXPECT_LT(tev3d_frame_grabber_new_from_file("file.fgd", path.c_str(), &grabber, &e), 0);
    EXPECT_LT(e.code, 0);
    EXPECT_NE(nullptr, std::strstr(e.message, path.c_str())) << e.message;
    EXPECT_NE(nullptr, std::strstr(e.message, bad.inMessage)) << e.message;
    EXPECT_EQ(nullptr, grabber);
    // The count must be zero outright, not just unchanged as in Playback, so objects left over
    // from earlier tests in the same process would fail this one too.
    EXPECT_EQ(0, acqtest_live_objects());
}

// A complete 15-byte image. The cases that append to it put their fault in image 1, which shows
// that opening looks beyond the first image.
const std::string good = pgm(2, 2, 255, {1, 2, 3, 4});

// Most rows break one part of the header or pixels. 60000 by 60000 has acceptable numbers but a
// product of 3.6 billion bytes. Four pixels at maxval 1023 need 8 bytes, and "abcdefg" has 7. A
// file whose only image is cut is refused here, whereas one with complete images before the cut
// opens and plays.
INSTANTIATE_TEST_SUITE_P(
    Files, BadRecording,
    ::testing::Values(
        BadFile{"Empty", "", "empty"},
        BadFile{"AsciiGreymap", "P2 2 2 255\n1 2 3 4\n", "magic"},
        BadFile{"Pixmap", "P6 1 1 255\nabc", "magic"},
        BadFile{"OneByte", "P", "too short"},
        BadFile{"NoSeparatorAfterMagic", "P52 2 255\nabcd", "separator"},
        BadFile{"MissingWidth", "P5 ", "width"},
        BadFile{"SignedWidth", "P5 -2 2 255\nabcd", "width"},
        BadFile{"LetterInHeight", "P5 2 2x 255\nabcd", "height"},
        BadFile{"HugeNumber", "P5 99999999999 2 255\n", "too large"},
        BadFile{"ZeroWidth", "P5 0 2 255\n", "zero"},
        BadFile{"ZeroHeight", "P5 2 0 255\n", "zero"},
        BadFile{"ZeroMaxval", "P5 2 2 0\nabcd", "maxval"},
        BadFile{"MaxvalTooLarge", "P5 2 2 65536\nabcd", "maxval"},
        BadFile{"AbsurdSize", "P5 60000 60000 255\n", "too large"},
        BadFile{"HeaderEndsAfterMaxval", "P5 2 2 255", "maxval"},
        BadFile{"CommentToEndOfFile", "P5 2 2 255#x", "comment"},
        BadFile{"TruncatedPixels", "P5 2 2 255\nabc", "truncated"},
        BadFile{"TruncatedWidePixels", "P5 2 2 1023\nabcdefg", "truncated"},
        BadFile{"TrailingNewline", good + "\n", "image 1"},
        BadFile{"LaterImageOtherSize", good + pgm(2, 1, 255, {1, 2}), "differs"},
        BadFile{"LaterImageOtherMaxval", good + pgm(2, 2, 254, {1, 2, 3, 4}), "differs"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
