// The wrappers over the acquisition and peak-finder libraries: the
// error-record call, frame reference ownership, profiles, peak finders and
// the frame grabber's wait.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "FrameGrabber.hpp"
#include "Profile.hpp"
#include "VlmPeakFinder.hpp"
#include "tev3d/Error.hpp"
#include "tev3d/Frame.hpp"
#include "unit_support.hpp"

namespace {

// A grabbed frame is kGrey + 5 = 11 pixels wide, while the peak finder's configuration and its
// sub-frame use the kGrey columns alone.
constexpr int kGrey = 6;
constexpr int kLines = 4;

class Wrappers : public camtest::LeakChecked {
protected:
    // GoogleTest calls the most derived SetUp, so the base version has to be called from here or
    // its part of the fixture would not run.
    void SetUp() override {
        LeakChecked::SetUp();
        _path = camtest::writeRx71Recording(_dir, kGrey, kLines, 2);
    }
    // Opens a new grabber on the fixture's recording. A failed creation throws through this
    // helper, which GrabberCreationFailureLeavesNothing relies on.
    std::unique_ptr<tev3d::FrameGrabber> grabber() {
        return std::make_unique<tev3d::FrameGrabber>("file.fgd", _path);
    }
    // The fields are set by position, so reordering them in tev3d_vlm_camera_config would change
    // the meaning without a compile error. The tests read kGrey back as roi_width and kLines as
    // the profile length.
    static tev3d_vlm_camera_config rx71Config() { return {0, 1, 0, 0, kGrey, kLines, 0}; }

    camtest::TempDir _dir;
    std::string _path;
};

// Arms the next call of the named function. The length leaves out the NUL, so "freeze refused" is
// passed as 14 bytes, and a null message is passed with length 0 because strlen must not see a
// null pointer.
void injectFailure(const char* function, int code, const char* message) {
    acqtest_fail_next(function, code, message, message ? static_cast<int>(std::strlen(message)) : 0,
                      0);
}

// A callee that reports success by its return value but leaves the record
// alone has failed; a positive code in the record is success, and the
// callee's own result is what the wrapper returns.
TEST_F(Wrappers, OnlyTheRecordCodeDecides) {
    auto fg = grabber();
    acqtest_fail_next("tev3d_frame_grabber_grab", ACQTEST_UNTOUCHED, nullptr, 0, 0);
    try {
        fg->grab();
        // Reached when nothing was thrown; without it a missing exception would let the test pass.
        ADD_FAILURE() << "untouched record taken as success";
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "");
    }
    // The 7 is both the code in the record and the counter's result. The second read gives 0
    // because the injection covers one call.
    acqtest_fail_next("tev3d_frame_grabber_get_lost_frames_counter", 7, nullptr, 0, 0);
    EXPECT_EQ(fg->lostCount(), 7);
    EXPECT_EQ(fg->lostCount(), 0);
}

TEST_F(Wrappers, FailureCarriesTheCalleeRecord) {
    auto fg = grabber();
    injectFailure("tev3d_frame_grabber_freeze", -21, "freeze refused");
    try {
        fg->freeze();
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -21);
        EXPECT_STREQ(e.what(), "freeze refused");
    }
    // A message filling all 512 bytes comes back terminated after 511.
    const std::string full(512, 'f');
    // Called directly rather than through injectFailure, so that exactly 512 bytes without a NUL
    // are handed over.
    acqtest_fail_next("tev3d_frame_grabber_freeze", -21, full.data(), 512, 0);
    try {
        fg->freeze();
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(std::string(e.what()), full.substr(0, 511));
    }
}

TEST_F(Wrappers, GrabberCreationFailureLeavesNothing) {
    injectFailure("tev3d_frame_grabber_new_from_file", -4, "no such fgd");
    EXPECT_THROW(grabber(), tev3d::Error);
    // The injection was used up by the line before, so this open fails by itself, on a recording
    // that does not exist.
    EXPECT_THROW(tev3d::FrameGrabber("file.fgd", _dir.file("missing.pgm")), tev3d::Error);
}

struct WaitCase {
    int code;
    bool timeout;  // else: a tev3d::Error with the code, or success for code >= 0
};

TEST_F(Wrappers, WaitTellsTimeoutFromOtherFailures) {
    auto fg = grabber();
    // The neighbours -15 and -17 show that -16 alone means a time-out. The positive code 3 counts
    // as success although a message comes with it.
    for (WaitCase c : {WaitCase{-16, true}, WaitCase{-15, false}, WaitCase{-17, false},
                       WaitCase{3, false}}) {
        SCOPED_TRACE(c.code);
        injectFailure("tev3d_frame_grabber_wait", c.code, "wait message");
        if (c.timeout) {
            try {
                fg->wait(10);
                ADD_FAILURE();
            } catch (const tev3d::Timeout& t) {
                // The time-out has its own fixed text; the injected "wait message" does not come
                // through.
                EXPECT_STREQ(t.what(), "timeout");
            }
        } else if (c.code < 0) {
            try {
                fg->wait(10);
                ADD_FAILURE();
            } catch (const tev3d::Error& e) {
                EXPECT_EQ(e.code, c.code);
                EXPECT_STREQ(e.what(), "wait message");
            }
        } else {
            EXPECT_NO_THROW(fg->wait(10));
        }
    }
}

TEST_F(Wrappers, FrameAdoptsTheGrabberReference) {
    auto fg = grabber();
    fg->grab();
    fg->wait(1000);
    tev3d::Frame taken = fg->frame();
    // The grabber keeps its present frame; the holder owns one more.
    int held = acqtest_refcount(taken.handle());
    {
        // No wait lies between the two calls, so both holders get the same present frame and
        // differ by one reference, which goes at the end of the block.
        tev3d::Frame second = fg->frame();
        EXPECT_EQ(second.handle(), taken.handle());
        EXPECT_EQ(acqtest_refcount(taken.handle()), held + 1);
    }
    EXPECT_EQ(acqtest_refcount(taken.handle()), held);
    EXPECT_EQ(taken.width(), kGrey + 5);
}

TEST_F(Wrappers, FrameCopyAndAssignmentCountReferences) {
    tev3d::Frame a(2, 2, 1, 8);
    tev3d::Frame b(3, 3, 1, 8);
    {
        tev3d::Frame copy(a);
        EXPECT_EQ(acqtest_refcount(a.handle()), 2);
    }
    EXPECT_EQ(acqtest_refcount(a.handle()), 1);

    tev3d::Frame target(b);
    // The assignment takes a share of a and gives up the one of b: a goes from 1 to 2 and b from 2
    // back to 1.
    target = a;
    EXPECT_EQ(target.handle(), a.handle());
    EXPECT_EQ(acqtest_refcount(a.handle()), 2);
    EXPECT_EQ(acqtest_refcount(b.handle()), 1);

    // Sharing before releasing keeps a self-assigned frame alive.
    tev3d::Frame& alias = target;
    target = alias;
    EXPECT_EQ(acqtest_refcount(a.handle()), 2);
    EXPECT_EQ(tev3d_frame_check_validity(target.handle(), nullptr), 0);
}

TEST_F(Wrappers, FailedShareLeavesTheTargetAsItWas) {
    tev3d::Frame a(2, 2, 1, 8);
    tev3d::Frame target(3, 3, 1, 8);
    // A plain handle takes no reference, so the count expected below is still the 1 that target
    // holds.
    tev3d_frame old = target.handle();
    // The failing share has to come before the release of the old frame; in the other order target
    // would be left without a valid frame.
    injectFailure("tev3d_frame_share", -3, "Not a Frame");
    EXPECT_THROW(target = a, tev3d::Error);
    EXPECT_EQ(target.handle(), old);
    EXPECT_EQ(acqtest_refcount(old), 1);
    EXPECT_EQ(acqtest_refcount(a.handle()), 1);

    // Armed again because the assignment used up the first injection. A constructor that throws
    // leaves no object and no destructor runs, so the count of a must still be 1.
    injectFailure("tev3d_frame_share", -3, "Not a Frame");
    EXPECT_THROW(tev3d::Frame copy(a), tev3d::Error);
    EXPECT_EQ(acqtest_refcount(a.handle()), 1);
}

TEST_F(Wrappers, ProfileOwnsOneHandleOverTheBuffer) {
    // The buffer outlives the profile: the wrapper points at the caller's memory, as the equal
    // addresses show, and does not copy it.
    float values[4] = {};
    {
        tev3d::Profile profile(values, 4);
        EXPECT_EQ(profile.data(), values);
        EXPECT_EQ(profile.length(), 4);
        EXPECT_EQ(acqtest_refcount(profile.handle()), 1);
    }
    injectFailure("tev3d_profile_new_from_memory", -2, "no memory");
    try {
        tev3d::Profile failed(values, 4);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -2);
        EXPECT_STREQ(e.what(), "no memory");
    }
}

// A model the peak finder does not know fails at the profile-length query;
// the handle created before is released (the sanitizer build sees a leak).
TEST_F(Wrappers, PeakFinderCreationFailsOnUnknownModel) {
    tev3d_vlm_camera_config config = rx71Config();
    // The constructor throws here, so the finder's destructor does not run and cannot release the
    // handle.
    config.camera_model = 3;
    try {
        tev3d::VlmPeakFinder finder(config);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "Unknown camera model in config: 3 ");
    }
    tev3d::VlmPeakFinder finder(rx71Config());
    EXPECT_EQ(finder.profileLength(), kLines);
    tev3d_vlm_camera_config stored{};
    ASSERT_EQ(tev3d_vlm_peak_finder_get_config(finder.handle(), &stored, nullptr), 0);
    EXPECT_EQ(stored.roi_width, kGrey);
}

TEST_F(Wrappers, SubframeHoldsTheOnlyReferenceOfTheNewFrame) {
    auto fg = grabber();
    fg->grab();
    fg->wait(1000);
    tev3d::Frame raw = fg->frame();
    int rawCount = acqtest_refcount(raw.handle());
    tev3d::VlmPeakFinder finder(rx71Config());
    // Counted once the raw frame and the finder exist, so the comparison at the end covers just
    // what the block creates.
    int live = acqtest_live_objects();
    {
        tev3d::Frame sub = finder.subframe(raw);
        EXPECT_EQ(acqtest_refcount(sub.handle()), 1);
        EXPECT_EQ(sub.width(), kGrey);
        EXPECT_EQ(sub.height(), kLines);
        // The placeholder can be assigned over by the sub-frame.
        tev3d::Frame placeholder(1, 1, 1, 8);
        // The sub-frame goes from 1 to 2 references, and the placeholder's own 1 x 1 frame must be
        // released, or the live count after the block would be one too high.
        placeholder = sub;
        EXPECT_EQ(acqtest_refcount(sub.handle()), 2);
    }
    EXPECT_EQ(acqtest_live_objects(), live);
    EXPECT_EQ(acqtest_refcount(raw.handle()), rawCount);
}

TEST_F(Wrappers, DecodingFailureCarriesThePeakFinderRecord) {
    auto fg = grabber();
    fg->grab();
    fg->wait(1000);
    tev3d::Frame raw = fg->frame();
    tev3d::VlmPeakFinder finder(rx71Config());
    // The sevens show whether the refused call wrote into the caller's buffer.
    short gray[kLines] = {7, 7, 7, 7};
    try {
        finder.linescan(raw, gray, kLines, 0);
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, -1);
        EXPECT_STREQ(e.what(), "Unsupported camera");
    }
    EXPECT_EQ(gray[0], 7);
    float profile[kLines] = {};
    tev3d::Profile values(profile, kLines);
    // The same finder and frame still decode after the refused linescan, so that failure leaves
    // both usable.
    finder(raw, values, 0);
    EXPECT_FLOAT_EQ(profile[2], camtest::rx71Position(0, 2));
}

}  // namespace
