// The raw-frame recorder against what the library holds: every frame it
// writes must read back from the recording pixel for pixel, whatever the
// frame's layout, and a disk that cannot keep up must cost counted drops,
// never a wait of the thread that hands frames over.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "camera/camera.hpp"
#include "image/pgm.hpp"
#include "record/recorder.hpp"
#include "temp_dir.hpp"
#include "tev3d_acquire.h"

using namespace vm3d;

namespace {

// A frame whose pixels tell frame, column and line apart; `view` cuts a
// window out of a larger frame, so rows lie apart and columns do not start
// at offset 0.
FrameRef makeFrame(int width, int height, bool wide, int number, bool view = false) {
    const int type = wide ? TEV3D_DATA_TYPE_16BIT : TEV3D_DATA_TYPE_8BIT;
    tev3d_frame frame = nullptr;
    const int fullWidth = view ? width + 7 : width, fullHeight = view ? height + 3 : height;
    EXPECT_EQ(tev3d_frame_new_with_datatype(fullWidth, fullHeight, 1, type, &frame, nullptr), 0);
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr);
    for (int y = 0; y < fullHeight; ++y)
        for (int x = 0; x < fullWidth; ++x) {
            char* pixel = base + table[x].x_offset + table[y].y_offset;
            const uint16_t v = static_cast<uint16_t>(number * 977 + y * 131 + x * 7 + (wide ? 0x0301 * x : 0));
            if (wide)
                std::memcpy(pixel, &v, 2);
            else
                *pixel = static_cast<char>(v);
        }
    if (!view) return FrameRef(frame);
    tev3d_frame sub = nullptr;
    EXPECT_EQ(tev3d_frame_new_subframe(frame, 5, 2, 5 + width - 1, 2 + height - 1, &sub, nullptr), 0);
    tev3d_frame_release(frame, nullptr);
    return FrameRef(sub);
}

// References now held on a frame, other than the caller's own.
int heldElsewhere(tev3d_frame frame) {
    const int count = tev3d_frame_share(frame, nullptr);
    tev3d_frame_release(frame, nullptr);
    return count - 2;
}

void expectSameImage(const Image& written, const Image& expected, const std::string& what) {
    ASSERT_EQ(written.width, expected.width) << what;
    ASSERT_EQ(written.height, expected.height) << what;
    ASSERT_EQ(written.depth, expected.depth) << what;
    EXPECT_TRUE(written.samples == expected.samples) << what;
}

using RecorderTest = TempDir;

}  // namespace

// Each layout has its own path through the writer: frames of their own go
// out as they lie (8-bit) or swapped (16-bit); windows of larger frames are
// gathered. Odd sizes catch row and column arithmetic.
TEST_F(RecorderTest, RecordingHoldsTheFramesAsTheLibraryHasThem) {
    const struct { const char* name; int width, height; bool wide, view; } cases[] = {
        {"8-bit", 37, 23, false, false},
        {"16-bit", 41, 19, true, false},
        {"8-bit window", 33, 9, false, true},
        {"16-bit window", 35, 11, true, true},
        {"one pixel", 1, 1, false, false},
    };
    for (const auto& c : cases) {
        const std::string file = path("rec.pgm");
        std::vector<FrameRef> kept;
        {
            ReplacingFile out(file);
            FrameRecorder recorder(out.file(), FrameRecorder::WhenFull::Wait);
            for (int i = 0; i < 5; ++i) {
                FrameRef frame = makeFrame(c.width, c.height, c.wide, i, c.view);
                tev3d_frame_share(frame.get(), nullptr);
                kept.emplace_back(frame.get());
                EXPECT_TRUE(recorder.add(std::move(frame))) << c.name;
            }
            recorder.finish();
            out.commit();
            EXPECT_EQ(recorder.written(), 5u) << c.name;
            EXPECT_EQ(recorder.dropped(), 0u) << c.name;
            EXPECT_EQ(recorder.depth(), c.wide ? 16 : 8) << c.name;
        }
        PgmReader reader(file);
        ASSERT_EQ(reader.frames(), 5u) << c.name;
        for (const FrameRef& frame : kept) {
            // Written frames are let go: the recorder holds none after finish().
            EXPECT_EQ(heldElsewhere(frame.get()), 0) << c.name;
            Image written;
            ASSERT_TRUE(reader.next(written));
            expectSameImage(written, frameImage(frame.get()), c.name);
        }
    }
}

// A pipe nobody reads stands for a disk that has stopped: the writer blocks
// on it, the queue fills, and every frame after that is dropped and counted
// while add() returns at once. Once the disk moves again, exactly the
// frames that were let in reach the file, in order.
TEST_F(RecorderTest, ASlowDiskDropsFramesAndCountsThem) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    constexpr int kWidth = 64, kHeight = 64, kFrames = 60;
    std::vector<int> accepted;
    FrameRecorder::Limits limits;
    limits.frames = 4;
    {
        OutputFile sink(pipeEnds[1], "the pipe");
        FrameRecorder recorder(sink, FrameRecorder::WhenFull::Drop, limits);
        for (int i = 0; i < kFrames; ++i)
            if (recorder.add(makeFrame(kWidth, kHeight, false, i))) accepted.push_back(i);
        EXPECT_EQ(recorder.dropped() + accepted.size(), static_cast<size_t>(kFrames));
        EXPECT_GT(recorder.dropped(), 0u);
        // The pipe holds 64 KiB (16 frames); what the queue holds comes on top.
        EXPECT_LE(accepted.size(), 16u + limits.frames + 2u);

        std::string bytes;
        std::thread reader([&] {
            char chunk[65536];
            for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) bytes.append(chunk, got);
        });
        recorder.finish();
        EXPECT_EQ(recorder.written(), accepted.size());
        sink.close();
        reader.join();
        close(pipeEnds[0]);

        const std::string file = path("drained.pgm");
        spit(file, bytes);
        PgmReader back(file);
        ASSERT_EQ(back.frames(), accepted.size());
        for (int number : accepted) {
            Image written;
            ASSERT_TRUE(back.next(written));
            FrameRef expected = makeFrame(kWidth, kHeight, false, number);
            expectSameImage(written, frameImage(expected.get()), "frame " + std::to_string(number));
        }
    }
}

// Waiting instead of dropping (for a recording played back): the same slow
// disk holds the caller up, and nothing is lost.
TEST_F(RecorderTest, WaitingForTheDiskLosesNothing) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    FrameRecorder::Limits limits;
    limits.frames = 2;
    OutputFile sink(pipeEnds[1], "the pipe");
    size_t received = 0;
    std::thread reader([&] {
        char chunk[4096];
        for (ssize_t got; (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0;) {
            received += static_cast<size_t>(got);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    {
        FrameRecorder recorder(sink, FrameRecorder::WhenFull::Wait, limits);
        for (int i = 0; i < 40; ++i) EXPECT_TRUE(recorder.add(makeFrame(100, 50, true, i)));
        recorder.finish();
        EXPECT_EQ(recorder.written(), 40u);
        EXPECT_EQ(recorder.dropped(), 0u);
    }
    sink.close();
    reader.join();
    close(pipeEnds[0]);
    EXPECT_EQ(received, 40u * (std::strlen("P5\n100 50\n65535\n") + 100 * 50 * 2));
}

// A write that fails ends the recording with the reason; the frames still
// queued are let go.
TEST_F(RecorderTest, AFailedWriteIsReported) {
    const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    OutputFile sink(fd, "the recording");
    FrameRecorder recorder(sink, FrameRecorder::WhenFull::Wait);
    FrameRef kept = makeFrame(16, 16, false, 0);
    tev3d_frame_share(kept.get(), nullptr);
    std::string message;
    try {
        recorder.add(FrameRef(kept.get()));
        for (int i = 1; i < 1000; ++i) recorder.add(makeFrame(16, 16, false, i));
        recorder.finish();
    } catch (const ToolError& e) {
        message = e.what();
    }
    EXPECT_TRUE(recorder.failed());
    EXPECT_NE(message.find("cannot write the recording: No space left on device"), std::string::npos) << message;
    EXPECT_THROW(recorder.finish(), ToolError);
    EXPECT_EQ(heldElsewhere(kept.get()), 0);
}

// The player reads recordings of one frame size: a frame of another shape
// is refused, and the recording keeps what came before.
TEST_F(RecorderTest, FramesOfAnotherShapeAreRefused) {
    ReplacingFile out(path("rec.pgm"));
    FrameRecorder recorder(out.file(), FrameRecorder::WhenFull::Wait);
    EXPECT_TRUE(recorder.add(makeFrame(20, 10, false, 0)));
    const struct { int width, height; bool wide; } refused[] = {{21, 10, false}, {20, 9, false}, {20, 10, true}};
    for (const auto& r : refused) {
        try {
            recorder.add(makeFrame(r.width, r.height, r.wide, 1));
            ADD_FAILURE() << r.width << "x" << r.height;
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find("one recording holds frames of one shape"), std::string::npos);
        }
    }
    EXPECT_FALSE(recorder.failed());
    recorder.finish();
    out.commit();
    EXPECT_EQ(PgmReader(path("rec.pgm")).frames(), 1u);
}

// The comment goes into the first header only, where the player finds the
// rate, whichever way the writer takes for the pixels; the frames read back
// as without it.
TEST_F(RecorderTest, FirstHeaderCarriesTheComment) {
    const struct { const char* name; bool wide, view; } cases[] = {
        {"8-bit as it lies", false, false},
        {"16-bit window, gathered", true, true},
    };
    for (const auto& c : cases) {
        const std::string file = path("rec.pgm");
        std::vector<Image> expected;
        {
            ReplacingFile out(file);
            FrameRecorder recorder(out.file(), FrameRecorder::WhenFull::Wait, {}, frameRateComment(37.5));
            for (int i = 0; i < 3; ++i) {
                FrameRef frame = makeFrame(9, 4, c.wide, i, c.view);
                expected.push_back(frameImage(frame.get()));
                recorder.add(std::move(frame));
            }
            recorder.finish();
            out.commit();
        }
        EXPECT_EQ(recordedFrameRate(file), 37.5) << c.name;
        const std::string text = slurp(file);
        EXPECT_EQ(text.rfind("P5\n# frame-rate 37.5\n9 4\n", 0), 0u) << c.name;
        EXPECT_EQ(text.find("frame-rate", 6), std::string::npos) << c.name << ": in a later header";
        PgmReader reader(file);
        for (const Image& frame : expected) {
            Image written;
            ASSERT_TRUE(reader.next(written)) << c.name;
            expectSameImage(written, frame, c.name);
        }
    }
}

TEST_F(RecorderTest, ACommentOfTwoLinesIsRefused) {
    OutputFile sink(open("/dev/null", O_WRONLY | O_CLOEXEC), "the recording");
    for (const char* comment : {"frame-rate 5\n7 7", "a\rb"})
        EXPECT_THROW((void)FrameRecorder(sink, FrameRecorder::WhenFull::Wait, {}, comment), ToolError) << comment;
}
