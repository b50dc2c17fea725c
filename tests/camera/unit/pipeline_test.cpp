// The grab and data pipeline of a camera playing back an RX71 recording:
// which frame is current, when the grey sub-frame is decoded, and what a
// failure leaves behind.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "impl/Camera.hpp"
#include "tev3d/Error.hpp"
#include "unit_support.hpp"

namespace {

using vm3dcam::impl::Camera;

constexpr int kGrey = 5;
constexpr int kLines = 7;
constexpr int kFrames = 3;

void expectCameraError(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error, expected " << message;
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1101);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

int greyPixel(tev3d_frame frame, int x, int y) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    EXPECT_EQ(tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr), 0);
    if (!base || !table) {
        ADD_FAILURE() << "tev3d_frame_get_vpa wrote no plane";
        return -1;
    }
    return static_cast<unsigned char>(base[table[x].x_offset + table[y].y_offset]);
}

class Pipeline : public camtest::LeakChecked {
protected:
    void SetUp() override {
        LeakChecked::SetUp();
        _camera = std::make_unique<Camera>(
            kGrey, kLines, camtest::writeRx71Recording(_dir, kGrey, kLines, kFrames).c_str());
        _camera->grab();
    }
    void TearDown() override {
        _handedOut.clear();
        _camera.reset();
        LeakChecked::TearDown();
    }
    // Presents the next image of the recording (0, 1, 2, 0, ...).
    void next() { _camera->wait(1000); }
    // A reference handed out by the camera, dropped at the end of the test.
    tev3d_frame keep(tev3d_frame frame) {
        _handedOut.emplace_back(frame);
        return frame;
    }

    camtest::TempDir _dir;
    std::unique_ptr<Camera> _camera;

private:
    struct Owned {
        explicit Owned(tev3d_frame f) : frame(f) {}
        Owned(Owned&& o) noexcept : frame(o.frame) { o.frame = nullptr; }
        ~Owned() {
            if (frame) tev3d_frame_release(frame, nullptr);
        }
        tev3d_frame frame;
    };
    std::vector<Owned> _handedOut;
};

TEST_F(Pipeline, NothingIsCurrentBeforeTheFirstFrameAndAfterFreeze) {
    float profile[kLines] = {};
    auto expectEmpty = [&] {
        expectCameraError([&] { _camera->rawFrame(true); },
                          "Trying to get current frame when none was grabbed");
        expectCameraError([&] { _camera->frame(true); },
                          "Trying to get current frame when none was grabbed");
        expectCameraError([&] { _camera->profile(profile, kLines, true, 0); },
                          "Trying to get current profile when no frame was grabbed");
        expectCameraError([&] { _camera->width(profile, kLines, true, 0); },
                          "Trying to get current profile when no frame was grabbed");
    };
    expectEmpty();
    next();
    keep(_camera->frame(false));
    _camera->freeze();
    EXPECT_EQ(_camera->currentRawFrame(), nullptr);
    EXPECT_EQ(_camera->currentFrame(), nullptr);
    EXPECT_FALSE(_camera->currentFrameValid());
    expectEmpty();
}

TEST_F(Pipeline, RawFramesAreTakenOnlyWhenNotCurrent) {
    next();
    tev3d_frame first = keep(_camera->rawFrame(false));
    tev3d_frame again = keep(_camera->rawFrame(true));
    EXPECT_EQ(again, first);
    // Grabber, camera and two callers.
    EXPECT_EQ(acqtest_refcount(first), 4);
    next();
    tev3d_frame second = keep(_camera->rawFrame(false));
    EXPECT_NE(second, first);
    // The grabber and the camera let go of the first frame.
    EXPECT_EQ(acqtest_refcount(first), 2);
    EXPECT_EQ(greyPixel(second, 0, 0), 7);
}

TEST_F(Pipeline, SubframeIsDecodedOncePerRawFrame) {
    next();
    tev3d_frame raw = keep(_camera->rawFrame(false));
    EXPECT_FALSE(_camera->currentFrameValid());
    tev3d_frame grey = keep(_camera->frame(true));
    EXPECT_TRUE(_camera->currentFrameValid());
    EXPECT_EQ(keep(_camera->frame(true)), grey);
    EXPECT_EQ(acqtest_refcount(grey), 3);
    EXPECT_EQ(tev3d_frame_get_width(grey, nullptr), kGrey);
    EXPECT_EQ(tev3d_frame_get_height(grey, nullptr), kLines);
    EXPECT_EQ(greyPixel(grey, 2, 3), 5);

    // A new frame makes a new sub-frame; the camera's hold on the old one goes.
    next();
    tev3d_frame newer = keep(_camera->frame(false));
    EXPECT_NE(newer, grey);
    EXPECT_EQ(acqtest_refcount(grey), 2);
    EXPECT_EQ(greyPixel(newer, 2, 3), 7 + 5);
    EXPECT_NE(keep(_camera->rawFrame(true)), raw);
}

// The profile family refreshes the sub-frame, so frame(true) afterwards is
// the grey image of the very frame whose profile was read.
TEST_F(Pipeline, ProfileThenFrameGivesTheGreyImageOfThatFrame) {
    next();
    next();
    float profile[kLines + 2];
    std::fill(std::begin(profile), std::end(profile), -1.0f);
    _camera->profile(profile, kLines + 2, false, 0);
    for (int y = 0; y < kLines; ++y) EXPECT_FLOAT_EQ(profile[y], camtest::rx71Position(1, y));
    EXPECT_EQ(profile[kLines], 0.0f);
    ASSERT_NE(_camera->currentFrame(), nullptr);
    tev3d_frame held = _camera->currentFrame()->handle();
    EXPECT_TRUE(_camera->currentFrameValid());

    tev3d_frame grey = keep(_camera->frame(true));
    EXPECT_EQ(grey, held);
    EXPECT_EQ(greyPixel(grey, 0, 0), 7);

    float width[kLines] = {};
    float quality[kLines] = {};
    _camera->width(width, kLines, true, 0);
    _camera->quality(quality, kLines, true, 1);
    EXPECT_FLOAT_EQ(width[3], 1.0f);
    EXPECT_FLOAT_EQ(quality[3], 257.0f);
    // Refreshed on every call while the mode has a grey image.
    EXPECT_NE(_camera->currentFrame()->handle(), held);
}

// Without a sub-frame the profile family first makes the one-pixel
// placeholder; its failure shows that this path is taken.
TEST_F(Pipeline, ProfileCreatesThePlaceholderFirst) {
    next();
    float profile[kLines] = {};
    acqtest_fail_next("tev3d_frame_new_with_datatype", -2, "placeholder", 11, 0);
    try {
        _camera->profile(profile, kLines, false, 0);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(e.what(), "placeholder");
    }
    // The frame was taken and stays current, not decoded.
    EXPECT_NE(_camera->currentRawFrame(), nullptr);
    EXPECT_FALSE(_camera->currentFrameValid());
    _camera->profile(profile, kLines, true, 0);
    EXPECT_TRUE(_camera->currentFrameValid());
}

TEST_F(Pipeline, LinescanOfAnRx71FailsWithoutWriting) {
    next();
    short gray[kLines] = {3, 3, 3, 3, 3, 3, 3};
    try {
        _camera->linescan(gray, kLines, false, 0);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "Unsupported camera");
    }
    EXPECT_EQ(gray[0], 3);
}

TEST_F(Pipeline, FailedTakeLeavesTheCurrentFrames) {
    next();
    tev3d_frame grey = keep(_camera->frame(false));
    const tev3d::Frame* raw = _camera->currentRawFrame();
    tev3d_frame rawHandle = raw->handle();
    next();
    acqtest_fail_next("tev3d_frame_grabber_get_frame", -9, "lost", 4, 0);
    EXPECT_THROW(_camera->rawFrame(false), tev3d::Error);
    EXPECT_EQ(_camera->currentRawFrame()->handle(), rawHandle);
    EXPECT_TRUE(_camera->currentFrameValid());
    EXPECT_EQ(keep(_camera->frame(true)), grey);
}

// Handing out a frame takes a reference for the caller first; when that share
// fails the call fails and hands out nothing. Before, the failure was ignored,
// and the caller's release dropped the camera's own reference (its frame was
// then used after being freed).
TEST_F(Pipeline, FailedShareHandsOutNothing) {
    next();
    tev3d_frame grey = keep(_camera->frame(false));
    tev3d_frame raw = _camera->currentRawFrame()->handle();
    const int rawCount = acqtest_refcount(raw);
    const int greyCount = acqtest_refcount(grey);
    for (bool wantGrey : {false, true}) {
        SCOPED_TRACE(wantGrey ? "frame" : "rawFrame");
        acqtest_fail_next("tev3d_frame_share", -44, "no share", 8, 0);
        try {
            wantGrey ? _camera->frame(true) : _camera->rawFrame(true);
            ADD_FAILURE() << "a frame was handed out without its reference";
        } catch (const tev3d::Error& e) {
            EXPECT_EQ(e.code, -44);
            EXPECT_STREQ(e.what(), "no share");
        }
    }
    EXPECT_EQ(acqtest_refcount(raw), rawCount);
    EXPECT_EQ(acqtest_refcount(grey), greyCount);
    EXPECT_EQ(_camera->currentRawFrame()->handle(), raw);
    EXPECT_EQ(keep(_camera->frame(true)), grey);
}

TEST_F(Pipeline, FreezeFailureStillDropsTheFrames) {
    next();
    keep(_camera->frame(false));
    acqtest_fail_next("tev3d_frame_grabber_freeze", -1, "stuck", 5, 0);
    EXPECT_THROW(_camera->freeze(), tev3d::Error);
    EXPECT_EQ(_camera->currentRawFrame(), nullptr);
    EXPECT_EQ(_camera->currentFrame(), nullptr);
}

}  // namespace
