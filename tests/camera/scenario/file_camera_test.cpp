// A camera playing back an RX71 recording: every array and the grey image
// against what was encoded, the current flag, frame ownership and lengths.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "scenario_support.hpp"

namespace {

using scenario::dirtyRecord;
using scenario::expectCleanSuccess;
using scenario::Recording;
using scenario::Rx71Frame;
using scenario::Scenario;
using scenario::TempDir;

constexpr int kGreyWidth = 7; // odd on purpose: no accidental alignment
constexpr int kLines = 5;
// CurrentFlagChoosesTheFrame names frames 0, 1 and 2 and expects the fourth wait to bring frame 0
// again, so that test holds only while this is exactly 3.
constexpr int kFrames = 3;
// Prefill for output buffers, so that an entry nobody wrote can be told from a decoded one. It
// must differ from 0, because LengthsAreHonoured treats zero-filled and untouched entries as
// different results.
constexpr float kUntouched = -12345.0f;

// Every test starts with its own recording and an open camera that is not grabbing yet. A test
// that releases the camera itself must set _cam to null, or TearDown releases it a second time.
class FileCamera : public Scenario {
protected:
    void SetUp() override {
        Scenario::SetUp();
        _rec = scenario::writeRecording(_dir, "rec.pgm", kGreyWidth, kLines, kFrames);
        vm3dcam_error err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_new_file(kGreyWidth, kLines, _rec.path.c_str(), &_cam, &err), 0)
            << err.error.message;
        expectCleanSuccess(err);
    }
    // The null check covers a SetUp that failed before it had a camera, as googletest still runs
    // TearDown then, and tests that released the camera themselves.
    void TearDown() override {
        if (_cam != nullptr) {
            EXPECT_EQ(vm3dcam_camera_release(_cam, nullptr), 0);
        }
        Scenario::TearDown();
    }

    // On return the grabber presents a frame, but the camera has not taken it: a request with
    // current 0 must follow before any request with current 1 can succeed. A failing ASSERT leaves
    // only this helper, and the calling test goes on.
    void grabAndWait() {
        ASSERT_EQ(vm3dcam_camera_grab(_cam, nullptr), 0);
        vm3dcam_error err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_wait(_cam, 1000, &err), 0) << err.error.message;
    }
    // Moves the grabber on by one frame without restarting it. The frame the camera already holds
    // stays its current one until a request with current 0.
    void next() {
        vm3dcam_error err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_wait(_cam, 1000, &err), 0) << err.error.message;
    }

    // The three arrays of the camera's frame (current true unless asked),
    // compared with what was encoded.
    void expectArrays(const Rx71Frame& f, int current = 1) {
        std::vector<float> profile(kLines, kUntouched), width(kLines, kUntouched),
            quality(kLines, kUntouched);
        vm3dcam_error err = dirtyRecord();
        // Only this first call passes the caller's flag on. If it is 0, the profile request takes
        // the new frame, and the width and quality requests then use 1 to read from that same
        // frame, so the order of the three calls matters.
        ASSERT_EQ(vm3dcam_camera_get_profile(_cam, profile.data(), kLines, current, 0, &err), 0)
            << err.error.message;
        ASSERT_EQ(vm3dcam_camera_get_width(_cam, width.data(), kLines, 1, 0, &err), 0)
            << err.error.message;
        ASSERT_EQ(vm3dcam_camera_get_quality(_cam, quality.data(), kLines, 1, 0, &err), 0)
            << err.error.message;
        expectCleanSuccess(err);
        for (int y = 0; y < kLines; ++y) {
            SCOPED_TRACE("line " + std::to_string(y));
            // Positions are stored in 64ths and widths in quarters: a stored position of 100 reads
            // 1.5625 and a stored width of 10 reads 2.5. Scaling by a power of two is exact in
            // float, so the comparison needs no tolerance.
            EXPECT_EQ(profile[y], f.points[y].position / 64.0f);
            EXPECT_EQ(width[y], f.points[y].width * 0.25f);
            EXPECT_EQ(quality[y], static_cast<float>(f.points[y].quality));
        }
    }

    // Borrows the frame: the caller still has to release it. The size is asserted first so that
    // the loops stay inside the image, and the first wrong pixel ends the comparison.
    static void expectGrey(tev3d_frame grey, const Rx71Frame& f) {
        ASSERT_EQ(scenario::frameWidth(grey), kGreyWidth);
        ASSERT_EQ(scenario::frameHeight(grey), kLines);
        for (int y = 0; y < kLines; ++y) {
            for (int x = 0; x < kGreyWidth; ++x) {
                ASSERT_EQ(scenario::pixel(grey, 0, x, y), f.grey[y * kGreyWidth + x])
                    << "pixel " << x << "," << y;
            }
        }
    }

    // Asks with current 1, so it never takes a new frame and fails if none was taken before. A
    // fatal failure inside expectGrey returns only from there, so the release below still runs.
    void expectCurrentGrey(const Rx71Frame& f) {
        tev3d_frame grey = nullptr;
        vm3dcam_error err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_get_frame(_cam, 1, &grey, &err), 0) << err.error.message;
        expectGrey(grey, f);
        // The camera keeps its own reference.
        EXPECT_GE(tev3d_frame_release(grey, nullptr), 1);
    }

    TempDir _dir;
    Recording _rec;
    vm3dcam_camera _cam = nullptr;
};

TEST_F(FileCamera, IsAnRx71WithoutFeatures) {
    // Preset so that a getter that returns 0 without storing anything shows up.
    int value = -9;
    vm3dcam_error err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_type(_cam, &value, &err), 0);
    EXPECT_EQ(value, VM3DCAM_RX71);
    EXPECT_EQ(vm3dcam_camera_get_iface(_cam, &value, &err), 0);
    EXPECT_EQ(value, IFACE_FILE);
    EXPECT_EQ(vm3dcam_camera_get_vmlib_port(_cam, &value, &err), 0);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(vm3dcam_camera_get_profile_length(_cam, &err), kLines);
    // Here -1 is an answer and not a failure: the same error record has to pass expectCleanSuccess
    // below.
    EXPECT_EQ(vm3dcam_camera_lost_count(_cam, &err), -1);
    EXPECT_EQ(vm3dcam_camera_sync_config(_cam, &err), 0);
    expectCleanSuccess(err);
    EXPECT_EQ(vm3dcam_camera_get_profile_length(_cam, &err), kLines) << "sync changed a file camera";

    char text[16] = "unchanged";
    float f = 0;
    // The calls differ in signature, so each is wrapped to take just the error record. That lets
    // the loop hand every one a fresh record and expect the same refusal from all six.
    const std::vector<std::pair<const char*, std::function<int(vm3dcam_error*)>>> features = {
        {"get_s", [&](vm3dcam_error* e) { return vm3dcam_camera_get_property_s(_cam, "CameraName", text, sizeof text, e); }},
        {"get_i", [&](vm3dcam_error* e) { return vm3dcam_camera_get_property_i(_cam, "Window.W", &value, e); }},
        {"get_f", [&](vm3dcam_error* e) { return vm3dcam_camera_get_property_f(_cam, "AcquisitionFrameRate", &f, e); }},
        {"set_s", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_s(_cam, "CameraName", "RX72", e); }},
        {"set_i", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_i(_cam, "Window.H", 3, e); }},
        {"set_f", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_f(_cam, "AcquisitionFrameRate", 1.0f, e); }},
    };
    for (const auto& [name, call] : features) {
        SCOPED_TRACE(name);
        err = dirtyRecord();
        EXPECT_EQ(call(&err), -1);
        SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA, "Unknown Camera Interface");
    }
    // The refused string getter must not have touched its buffer, and the refused write of 3 to
    // Window.H must not have changed the profile length, which the next line checks.
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(vm3dcam_camera_get_profile_length(_cam, nullptr), kLines);

    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_show_window(_cam, GIGE_WIN_STREAM, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA, "Invalid Camera Interface");
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_save_config_file(_cam, _dir.file("c.cfg").c_str(), &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA, "Invalid Camera Interface");
}

// Each wait presents the next recorded frame and the recording loops; a
// decoder reading the wrong column or a camera decoding a stale frame shows.
TEST_F(FileCamera, DecodesEveryFrameInTurn) {
    grabAndWait();
    // Seven waits show frames 0, 1, 2, 0, 1, 2, 0, so the recording wraps round twice.
    for (int i = 0; i < 2 * kFrames + 1; ++i) {
        SCOPED_TRACE("wait " + std::to_string(i));
        // grabAndWait has already waited for frame 0; another wait in the first pass would skip
        // it.
        if (i > 0) next();
        const Rx71Frame& f = _rec.frames[i % kFrames];
        expectArrays(f, 0);
        expectCurrentGrey(f);

        tev3d_frame raw = nullptr;
        ASSERT_EQ(vm3dcam_camera_get_raw_frame(_cam, 1, &raw, nullptr), 0);
        // A raw line is the 7 grey bytes followed by 5 bytes of peak data, 12 in all. Pixel (7, 2)
        // of the raw frame is therefore byte 2 * 12 + 7 = 31 of the encoded frame.
        EXPECT_EQ(scenario::frameWidth(raw), kGreyWidth + 5);
        EXPECT_EQ(scenario::frameHeight(raw), kLines);
        EXPECT_EQ(scenario::dataType(raw, 0), TEV3D_DATA_TYPE_8BIT);
        const std::vector<uint8_t> bytes = f.encode();
        for (int y = 0; y < kLines; ++y) {
            for (int x = 0; x < kGreyWidth + 5; ++x) {
                ASSERT_EQ(scenario::pixel(raw, 0, x, y), bytes[y * (kGreyWidth + 5) + x]);
            }
        }
        tev3d_frame_release(raw, nullptr);
    }
}

// current false takes the grabber's present frame; current true stays on the
// frame taken last, and the grey image follows whichever was decoded.
TEST_F(FileCamera, CurrentFlagChoosesTheFrame) {
    grabAndWait();
    float buffer[kLines];
    // The values are not looked at; the call is there for its current 0, which makes the camera
    // take frame 0.
    ASSERT_EQ(vm3dcam_camera_get_profile(_cam, buffer, kLines, 0, 0, nullptr), 0);
    next(); // the grabber presents frame 1, the camera still holds frame 0
    expectArrays(_rec.frames[0]);
    expectCurrentGrey(_rec.frames[0]);

    // Any getter with current 0 takes the frame, not just the profile. The grey image is asked for
    // next, so one still cached from frame 0 would be noticed.
    ASSERT_EQ(vm3dcam_camera_get_quality(_cam, buffer, kLines, 0, 0, nullptr), 0);
    expectCurrentGrey(_rec.frames[1]);
    expectArrays(_rec.frames[1]);

    next();
    tev3d_frame grey = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_frame(_cam, 0, &grey, nullptr), 0);
    expectGrey(grey, _rec.frames[2]);
    tev3d_frame again = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_frame(_cam, 1, &again, nullptr), 0);
    EXPECT_EQ(again, grey) << "the grey image of one raw frame was decoded twice";
    // Both requests returned the same image but each added a reference, so each needs its own
    // release.
    tev3d_frame_release(again, nullptr);
    tev3d_frame_release(grey, nullptr);
    expectArrays(_rec.frames[2]);

    next();
    tev3d_frame raw = nullptr;
    // A raw request decodes nothing itself, yet it must make the grey image decoded from frame 2
    // obsolete, or expectCurrentGrey below would get the old one.
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(_cam, 0, &raw, nullptr), 0);
    tev3d_frame_release(raw, nullptr);
    expectArrays(_rec.frames[0]); // wrapped around
    expectCurrentGrey(_rec.frames[0]);
}

// The caller's frames carry their own references: they survive the camera,
// and the camera drops exactly its own references, once.
TEST_F(FileCamera, FramesBelongToTheCaller) {
    grabAndWait();
    tev3d_frame raw = nullptr, raw2 = nullptr, grey = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(_cam, 0, &raw, nullptr), 0);
    // A baseline rather than a fixed number: the raw frame's later counts are compared with this
    // one until the camera is gone.
    const int rawRefs = acqtest_refcount(raw);
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(_cam, 1, &raw2, nullptr), 0);
    EXPECT_EQ(raw2, raw);
    EXPECT_EQ(acqtest_refcount(raw), rawRefs + 1);
    // The release returns the number of references left, which is back at the baseline.
    EXPECT_EQ(tev3d_frame_release(raw2, nullptr), rawRefs);

    ASSERT_EQ(vm3dcam_camera_get_frame(_cam, 1, &grey, nullptr), 0);
    const int greyRefs = acqtest_refcount(grey);
    EXPECT_EQ(greyRefs, 2) << "the camera and the caller hold the grey image";

    // A new frame replaces the camera's, not the caller's.
    next();
    float buffer[kLines];
    // Current 0 takes frame 1, so the camera lets go of its old raw frame and of the grey image
    // made from it. The grey count falls from 2 to 1, leaving the caller's reference.
    ASSERT_EQ(vm3dcam_camera_get_width(_cam, buffer, kLines, 0, 0, nullptr), 0);
    EXPECT_EQ(acqtest_refcount(grey), greyRefs - 1);
    EXPECT_LT(acqtest_refcount(raw), rawRefs);

    ASSERT_EQ(vm3dcam_camera_freeze(_cam, nullptr), 0);
    EXPECT_EQ(vm3dcam_camera_release(_cam, nullptr), 0);
    // Keeps TearDown from releasing the camera again.
    _cam = nullptr;

    EXPECT_EQ(acqtest_refcount(grey), 1);
    EXPECT_EQ(acqtest_refcount(raw), 1);
    expectGrey(grey, _rec.frames[0]);
    EXPECT_EQ(tev3d_frame_check_validity(raw, nullptr), 0);
    // The first column after the grey pixels holds the high byte of the position: 0x1234 would
    // show as 0x12. Reading it proves that the raw data outlives the camera.
    EXPECT_EQ(scenario::pixel(raw, 0, kGreyWidth, 0), _rec.frames[0].points[0].position >> 8);
    // A result of 0 means that this was the last reference, so all checks on the contents have to
    // come before it.
    EXPECT_EQ(tev3d_frame_release(grey, nullptr), 0);
    EXPECT_EQ(tev3d_frame_release(raw, nullptr), 0);
}

// Without a frame taken, current requests fail and write nothing; freeze
// returns the camera to that state.
TEST_F(FileCamera, CurrentRequestsNeedATakenFrame) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "new camera" : "after freeze");
        // Any non-null pointer will do, as it is only compared and never followed. Starting from
        // null would hide a failing call that stores null.
        tev3d_frame frame = reinterpret_cast<tev3d_frame>(&_cam);
        const tev3d_frame untouched = frame;
        vm3dcam_error err = dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_get_raw_frame(_cam, 1, &frame, &err), -1);
        SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA,
                                "Trying to get current frame when none was grabbed");
        err = dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_get_frame(_cam, 1, &frame, &err), -1);
        SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA,
                                "Trying to get current frame when none was grabbed");
        EXPECT_EQ(frame, untouched);

        std::vector<float> buffer(kLines, kUntouched);
        std::vector<short> scan(kLines, 77);
        const std::vector<std::pair<const char*, std::function<int(vm3dcam_error*)>>> calls = {
            {"profile", [&](vm3dcam_error* e) { return vm3dcam_camera_get_profile(_cam, buffer.data(), kLines, 1, 0, e); }},
            {"width", [&](vm3dcam_error* e) { return vm3dcam_camera_get_width(_cam, buffer.data(), kLines, 1, 0, e); }},
            {"quality", [&](vm3dcam_error* e) { return vm3dcam_camera_get_quality(_cam, buffer.data(), kLines, 1, 1, e); }},
            {"linescan", [&](vm3dcam_error* e) { return vm3dcam_camera_get_linescan(_cam, scan.data(), kLines, 1, 0, e); }},
        };
        for (const auto& [name, call] : calls) {
            SCOPED_TRACE(name);
            err = dirtyRecord();
            EXPECT_EQ(call(&err), -1);
            SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA,
                                    "Trying to get current profile when no frame was grabbed");
        }
        EXPECT_EQ(buffer, std::vector<float>(kLines, kUntouched));
        EXPECT_EQ(scan, std::vector<short>(kLines, 77));

        grabAndWait();
        // The player goes on where it stopped: the first round took frame 0.
        expectArrays(_rec.frames[round], 0);
        err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_freeze(_cam, &err), 0);
        err = dirtyRecord();
        // The wait is meant to run out, so the timeout is kept short.
        EXPECT_EQ(vm3dcam_camera_wait(_cam, 2, &err), -1) << "a frozen camera delivered a frame";
        SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_TIMEOUT, "");
    }
}

// RX71 has no line scan: the peak finder refuses and the buffer stays as it was.
TEST_F(FileCamera, LinescanIsRefused) {
    grabAndWait();
    std::vector<short> scan(kLines, 77);
    vm3dcam_error err = dirtyRecord();
    // Current 0 makes the camera take the frame before the peak finder refuses it. The check with
    // current 1 at the end would fail had the refusal come first.
    EXPECT_EQ(vm3dcam_camera_get_linescan(_cam, scan.data(), kLines, 0, 0, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, -1, "Unsupported camera");
    EXPECT_EQ(scan, std::vector<short>(kLines, 77));
    expectArrays(_rec.frames[0]); // the frame was taken all the same
}

// A failed take leaves the previous frame current.
TEST_F(FileCamera, FailedTakeKeepsThePreviousFrame) {
    grabAndWait();
    expectArrays(_rec.frames[0], 0);
    // The grabber now presents frame 1 while the camera holds frame 0, so the checks at the end
    // can tell a kept frame from a replaced one.
    next();
    const char msg[] = "no frame today";
    // Makes the next grabber call of this name fail with code -5 and this text; both must reach
    // the caller's error record unchanged.
    acqtest_fail_next("tev3d_frame_grabber_get_frame", -5, msg, sizeof msg, 0);
    std::vector<float> buffer(kLines, kUntouched);
    vm3dcam_error err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_width(_cam, buffer.data(), kLines, 0, 0, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, -5, "no frame today");
    EXPECT_EQ(buffer, std::vector<float>(kLines, kUntouched));
    expectArrays(_rec.frames[0]);
    expectCurrentGrey(_rec.frames[0]);
}

// Lengths pass through unchanged: never a write at or beyond length, and RX71
// zero-fills from the frame's last line up to length.
TEST_F(FileCamera, LengthsAreHonoured) {
    grabAndWait();
    expectArrays(_rec.frames[0], 0);
    const Rx71Frame& f = _rec.frames[0];
    // The buffers have 11 entries and the greatest length is 9, so at least two entries behind
    // every length can reveal a write too far.
    constexpr int kSlack = 6;
    for (int length : {-3, 0, 1, kLines - 2, kLines, kLines + 4}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::vector<float> p(kLines + kSlack, kUntouched), w(p), q(p);
        vm3dcam_error err = dirtyRecord();
        const int rp = vm3dcam_camera_get_profile(_cam, p.data(), length, 1, 0, &err);
        const int rw = vm3dcam_camera_get_width(_cam, w.data(), length, 1, 0, &err);
        const int rq = vm3dcam_camera_get_quality(_cam, q.data(), length, 1, 0, &err);
        // For lengths of 0 and below the return value is left open; the loop below only requires
        // that nothing was written.
        if (length > 0) {
            EXPECT_EQ(rp, 0);
            EXPECT_EQ(rw, 0);
            EXPECT_EQ(rq, 0);
        }
        // With length 9, entries 0 to 4 are decoded, 5 to 8 are zero and 9 and 10 stay untouched.
        // With length 3, entries 0 to 2 are decoded and the rest stay untouched, including lines
        // the frame does have.
        for (int i = 0; i < kLines + kSlack; ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            if (i >= length) {
                EXPECT_EQ(p[i], kUntouched);
                EXPECT_EQ(w[i], kUntouched);
                EXPECT_EQ(q[i], kUntouched);
            } else if (i >= kLines) {
                EXPECT_EQ(p[i], 0.0f);
                EXPECT_EQ(w[i], 0.0f);
                EXPECT_EQ(q[i], 0.0f);
            } else {
                EXPECT_EQ(p[i], f.points[i].position / 64.0f);
                EXPECT_EQ(w[i], f.points[i].width * 0.25f);
                EXPECT_EQ(q[i], static_cast<float>(f.points[i].quality));
            }
        }
    }
}

// A camera told of more lines than the recording has decodes the lines there
// are and reads nothing beyond the frame.
TEST_F(Scenario, FileCameraTallerThanItsFrames) {
    // The plain Scenario fixture opens no camera, so this test makes one of its own size and has
    // to release it itself.
    TempDir dir;
    const Recording rec = scenario::writeRecording(dir, "short.pgm", kGreyWidth, kLines, 1);
    vm3dcam_camera cam = nullptr;
    ASSERT_EQ(vm3dcam_camera_new_file(kGreyWidth, kLines + 3, rec.path.c_str(), &cam, nullptr), 0);
    // The profile length follows the height given on opening, 8, and not the 5 lines in the
    // recording.
    EXPECT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), kLines + 3);
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    std::vector<float> q(kLines + 3, kUntouched);
    vm3dcam_error err = dirtyRecord();
    ASSERT_EQ(vm3dcam_camera_get_quality(cam, q.data(), kLines + 3, 0, 0, &err), 0)
        << err.error.message;
    for (int y = 0; y < kLines + 3; ++y) {
        EXPECT_EQ(q[y], y < kLines ? static_cast<float>(rec.frames[0].points[y].quality) : 0.0f)
            << "line " << y;
    }
    tev3d_frame grey = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_frame(cam, 1, &grey, nullptr), 0);
    // The grey image takes its height from the frame and not from the camera.
    EXPECT_EQ(scenario::frameHeight(grey), kLines);
    tev3d_frame_release(grey, nullptr);
    EXPECT_EQ(vm3dcam_camera_release(cam, nullptr), 0);
}

} // namespace
