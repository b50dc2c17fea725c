// The C interface's own rules: handle checks, error records, reference
// counting of camera handles, the port layer and the creation failures.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "scenario_support.hpp"

namespace {

using scenario::dirtyRecord;
using scenario::expectCleanSuccess;
using scenario::Recording;
using scenario::Scenario;
using scenario::TempDir;

// Checks what a caller of the C functions can rely on: return values, the contents of the error
// record, and outputs left alone on failure. A HandleCall pairs a label with a call that takes
// just a handle and a record, so one loop can run many functions in the same way. Tests hand in a
// record prefilled by dirtyRecord and compare it afterwards to see which fields were written.
// Library failures are provoked by arming acqtest_fail_next before the call under test. Apart from
// the port test, fixtures rest on Scenario, which compares live object counts, so references taken
// in a test must be given back.
struct HandleCall {
    const char* name;
    std::function<int(vm3dcam_camera, vm3dcam_error*)> call;
};

// Every function that takes a camera handle, with arguments that would be
// valid for a real camera, so only the handle check can refuse them.
std::vector<HandleCall> handleCalls() {
    // The lambdas run after this function has returned, so their output targets need static
    // storage; as statics they also need no capture.
    static int intOut;
    // Eight elements match the length 8 that the calls below pass.
    static float floatBuf[8];
    static short shortBuf[8];
    static char text[64];
    static tev3d_frame frameOut;
    return {
        {"get_vmlib_port", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_vmlib_port(c, &intOut, e); }},
        {"get_type", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_type(c, &intOut, e); }},
        {"get_iface", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_iface(c, &intOut, e); }},
        {"sync_config", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_sync_config(c, e); }},
        {"grab", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_grab(c, e); }},
        {"freeze", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_freeze(c, e); }},
        {"wait", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_wait(c, 1, e); }},
        {"get_raw_frame", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_raw_frame(c, 0, &frameOut, e); }},
        {"get_frame", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_frame(c, 0, &frameOut, e); }},
        {"get_profile_length", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_profile_length(c, e); }},
        {"get_profile", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_profile(c, floatBuf, 8, 0, 0, e); }},
        {"get_width", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_width(c, floatBuf, 8, 0, 0, e); }},
        {"get_quality", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_quality(c, floatBuf, 8, 0, 0, e); }},
        {"get_linescan", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_linescan(c, shortBuf, 8, 0, 0, e); }},
        {"get_property_s", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_s(c, "CameraName", text, sizeof text, e); }},
        {"get_property_i", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_i(c, "Window.W", &intOut, e); }},
        {"get_property_f", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_f(c, "AcquisitionFrameRate", floatBuf, e); }},
        {"set_property_s", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_s(c, "DeviceUserID", "x", e); }},
        {"set_property_i", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_i(c, "Window.W", 64, e); }},
        {"set_property_f", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_f(c, "AcquisitionFrameRate", 100.0f, e); }},
        {"show_window", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_show_window(c, GIGE_WIN_DEVICE, e); }},
        {"save_config_file", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_save_config_file(c, "/nonexistent/never-written.cfg", e); }},
        {"share", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_share(c, e); }},
        {"refcount", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_refcount(c, e); }},
        {"release", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_release(c, e); }},
        {"check_validity", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_check_validity(c, e); }},
        {"lost_count", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_lost_count(c, e); }},
    };
}

using HandleCheck = Scenario;

// A missing check dereferences foreign memory; a check that looks at the
// base class only accepts a frame of libacquire as a camera.
TEST_F(HandleCheck, NullAndForeignHandlesAreNotCameras) {
    tev3d_frame frame = nullptr;
    ASSERT_EQ(tev3d_frame_new_with_datatype(4, 4, 1, TEV3D_DATA_TYPE_8BIT, &frame, nullptr), 0);
    // Taken before the loop because the table includes share and release: if the frame were
    // accepted as a camera, its count could move.
    const int frameRefs = acqtest_refcount(frame);

    for (const auto& c : handleCalls()) {
        SCOPED_TRACE(c.name);
        // Null exercises the pointer check and the frame the type check: it is a live object of
        // the library, but of another kind.
        for (vm3dcam_camera handle : {vm3dcam_camera(nullptr), reinterpret_cast<vm3dcam_camera>(frame)}) {
            vm3dcam_error err = dirtyRecord();
            EXPECT_EQ(c.call(handle, &err), -1);
            SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_NOT_A_CAMERA, "Not a Camera");
            // The repeat without a record shows that a refusal does not write through a null
            // record pointer.
            EXPECT_EQ(c.call(handle, nullptr), -1) << "a null record changes the result";
        }
    }
    EXPECT_EQ(acqtest_refcount(frame), frameRefs) << "a refused call touched the frame";
    // A result of 0 means the last reference is gone, which TearDown needs before it counts
    // objects.
    EXPECT_EQ(tev3d_frame_release(frame, nullptr), 0);
}

// Opens a recording of two frames, 6 grey columns by 4 lines, as a file camera for each test. A
// test that gives up the last reference itself must set _cam to null, or TearDown releases the
// handle again.
class CameraInterface : public Scenario {
protected:
    void SetUp() override {
        // The base goes first so that its object count is taken before the camera exists. TearDown
        // mirrors this: it releases the camera before the base compares the counts.
        Scenario::SetUp();
        // The stored images are 11 columns wide, 6 grey plus 5 of peak data, while the camera is
        // opened with the grey width 6.
        _rec = scenario::writeRecording(_dir, "rec.pgm", 6, 4, 2);
        ASSERT_EQ(vm3dcam_camera_new_file(6, 4, _rec.path.c_str(), &_cam, nullptr), 0);
    }
    void TearDown() override {
        if (_cam != nullptr) {
            // Release returns the references that remain, so a 1 here would show that a test kept
            // a share.
            EXPECT_EQ(vm3dcam_camera_release(_cam, nullptr), 0);
        }
        Scenario::TearDown();
    }

    // Members are destroyed after TearDown, so the folder and its recording exist for as long as
    // the camera is open.
    TempDir _dir;
    Recording _rec;
    vm3dcam_camera _cam = nullptr;
};

// Success writes failed = 0 and nothing else, so a caller's leftovers (here
// code 5) survive; a camera that clears the record hides earlier errors.
TEST_F(CameraInterface, SuccessWritesOnlyFailed) {
    // Starts at -9 so that the check after the loop proves get_type stored its answer.
    int value = -9;
    // The order matters: wait needs the grab before it, and freeze comes last because it ends the
    // acquisition.
    for (const auto& c : std::vector<HandleCall>{
             {"grab", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_grab(h, e); }},
             {"wait", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_wait(h, 1000, e); }},
             {"get_type", [&](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_type(h, &value, e); }},
             {"sync_config", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_sync_config(h, e); }},
             {"check_validity", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_check_validity(h, e); }},
             {"refcount", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_refcount(h, e); }},
             {"freeze", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_freeze(h, e); }},
         }) {
        SCOPED_TRACE(c.name);
        vm3dcam_error err = dirtyRecord();
        // Refcount answers with the count, 1 here, so success means zero or above, not just zero.
        EXPECT_GE(c.call(_cam, &err), 0);
        expectCleanSuccess(err);
    }
    EXPECT_EQ(value, VM3DCAM_RX71);
}

// Results must not depend on whether the caller passes a record.
TEST_F(CameraInterface, NullRecordGivesTheSameResults) {
    float buffer[4];
    short scan[4];
    int value = 0;
    // The list starts on a camera that is not grabbing and ends with freeze, so it can run twice
    // from a like state. Profile and wait appear both before and after the grab, which covers
    // failing and succeeding paths.
    const std::vector<HandleCall> calls = {
        {"profile before grab", [&](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_profile(h, buffer, 4, 1, 0, e); }},
        {"profile length", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_profile_length(h, e); }},
        {"lost count", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_lost_count(h, e); }},
        {"property", [&](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_property_i(h, "Window.W", &value, e); }},
        {"wait not grabbing", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_wait(h, 1, e); }},
        {"grab", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_grab(h, e); }},
        {"wait", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_wait(h, 1000, e); }},
        {"profile", [&](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_profile(h, buffer, 4, 0, 0, e); }},
        {"linescan", [&](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_get_linescan(h, scan, 4, 1, 0, e); }},
        {"freeze", [](vm3dcam_camera h, vm3dcam_error* e) { return vm3dcam_camera_freeze(h, e); }},
    };
    std::vector<int> withRecord;
    // The whole list runs with records first and then again without. Calling each function twice
    // in a row would compare different states, such as a second grab on a camera already grabbing.
    for (const auto& c : calls) {
        vm3dcam_error err = dirtyRecord();
        withRecord.push_back(c.call(_cam, &err));
    }
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].call(_cam, nullptr), withRecord[i]) << calls[i].name;
    }
    // Two equal results could both be wrong, so three are pinned: a profile before the grab fails,
    // the length is 4, one point for each of the recording's 4 lines, and the lost count gives -1
    // for this file camera.
    EXPECT_EQ(withRecord[0], -1);
    EXPECT_EQ(withRecord[1], 4);
    EXPECT_EQ(withRecord[2], -1);
}

// Creation hands out one reference, share adds one and returns the new count, and release returns
// what is left, so the counts run 1, 2, 1, 0.
TEST_F(CameraInterface, ShareAndReleaseCountReferences) {
    vm3dcam_error err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_refcount(_cam, &err), 1);
    EXPECT_EQ(vm3dcam_camera_share(_cam, &err), 2);
    EXPECT_EQ(vm3dcam_camera_refcount(_cam, &err), 2);
    // The record is not refilled between calls, so this one comparison covers the three calls
    // above.
    expectCleanSuccess(err);
    EXPECT_EQ(vm3dcam_camera_release(_cam, &err), 1);
    // The camera must survive the first release: it still answers.
    int type = -1;
    EXPECT_EQ(vm3dcam_camera_get_type(_cam, &type, &err), 0);
    EXPECT_EQ(type, VM3DCAM_RX71);
    EXPECT_EQ(vm3dcam_camera_release(_cam, &err), 0);
    expectCleanSuccess(err);
    // The last reference is gone, so TearDown must not release this handle.
    _cam = nullptr;
}

// A time-out is told apart by code -16 and an empty message; every other
// grabber failure keeps the acquisition library's own code and message.
TEST_F(CameraInterface, WaitFailuresKeepTheirCodes) {
    vm3dcam_error err = dirtyRecord();
    // No grab has been started, yet the wait must end as an ordinary time-out and not as an error
    // of its own.
    EXPECT_EQ(vm3dcam_camera_wait(_cam, 5, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_TIMEOUT, "");

    ASSERT_EQ(vm3dcam_camera_grab(_cam, nullptr), 0);
    const char broken[] = "grabber broke";
    // The length counts the closing NUL, so the library's message is terminated here.
    acqtest_fail_next("tev3d_frame_grabber_wait", -7, broken, sizeof broken, 0);
    // Refilled before each wait; otherwise a field the call forgot to write could still hold the
    // right value from the failure before.
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_wait(_cam, 1000, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, -7, "grabber broke");

    // The length 4 leaves out the NUL of "late". The text must not reach the caller, whose message
    // stays empty for a time-out whatever the library supplied.
    acqtest_fail_next("tev3d_frame_grabber_wait", TEV3D_ERR_TIMEOUT, "late", 4, 0);
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_wait(_cam, 1000, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_TIMEOUT, "");

    // The armed failures are used up and a failed wait does not end the acquisition, so this one
    // succeeds without a new grab.
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_wait(_cam, 1000, &err), 0) << err.error.message;
}

// libacquire may fill all 512 message bytes without a NUL; the camera's record
// must still hold a terminated message, or a caller printing it reads past it.
TEST_F(CameraInterface, UnterminatedAcquisitionMessageIsTerminated) {
    // Grab and wait succeed first, so that the armed failure is met when get_profile fetches its
    // frame.
    ASSERT_EQ(vm3dcam_camera_grab(_cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(_cam, 1000, nullptr), 0);
    const std::string full(512, 'm');
    acqtest_fail_next("tev3d_frame_grabber_get_frame", -9, full.data(), 512, 0);
    vm3dcam_error err = dirtyRecord();
    float buffer[4];
    EXPECT_EQ(vm3dcam_camera_get_profile(_cam, buffer, 4, 0, 0, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(err.error.code, -9);
    // strnlen stops at the end of the field, so a message without a NUL yields the full size and
    // fails the next check instead of being read beyond its end.
    const size_t length = strnlen(err.error.message, sizeof err.error.message);
    EXPECT_LT(length, sizeof err.error.message) << "message without its NUL";
    // Of the 512 characters the first 511 must survive; the last one gives way to the NUL.
    EXPECT_EQ(std::string(err.error.message, length), full.substr(0, 511));
}

// Runs without the Scenario fixture and so keeps its own count of live objects. Each case is
// called with a dirty record, which must come back with VM3DCAM_ERR_CAMERA and the case's text,
// and then without a record. Arguments such as port -3 or a null name must not change the answer.
TEST(PortLayer, EveryCallFailsWithItsMessage) {
    struct Case {
        const char* name;
        std::function<int(vm3dcam_error*)> call;
        const char* message;
    };
    int count = -5;
    // The address of a local int gives a non-null handle with a known value. It serves as an
    // output to be left alone, not as a camera.
    vm3dcam_camera cam = reinterpret_cast<vm3dcam_camera>(&count);
    const vm3dcam_camera untouched = cam;
    const std::vector<Case> cases = {
        {"get_num_ports", [&](vm3dcam_error* e) { return vm3dcam_get_num_ports(&count, e); }, "GetNumPorts not implemented in this OS"},
        {"open_port 0", [](vm3dcam_error* e) { return vm3dcam_open_port(0, e); }, "Open port not implemented in this OS"},
        {"open_port -3", [](vm3dcam_error* e) { return vm3dcam_open_port(-3, e); }, "Open port not implemented in this OS"},
        {"close_port", [](vm3dcam_error* e) { return vm3dcam_close_port(1, e); }, "Close port not implemented in this OS"},
        {"new_port", [&](vm3dcam_error* e) { return vm3dcam_camera_new_port(2, "x", &cam, e); }, "Open port not implemented in this OS"},
        {"new_port null", [&](vm3dcam_error* e) { return vm3dcam_camera_new_port(0, nullptr, &cam, e); }, "Open port not implemented in this OS"},
        {"new_cameralink", [&](vm3dcam_error* e) { return vm3dcam_camera_new_cameralink(FG_FILE, 0, 0, "p", &cam, e); }, "vm3dcom operation not implemented in this OS"},
        {"new_cameralink null", [&](vm3dcam_error* e) { return vm3dcam_camera_new_cameralink(FG_UNKNOWN, -1, 3, nullptr, &cam, e); }, "vm3dcom operation not implemented in this OS"},
    };
    // A creation call that built part of a camera before failing would raise this count.
    const int live = acqtest_live_objects();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm3dcam_error err = dirtyRecord();
        EXPECT_EQ(c.call(&err), -1);
        SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA, c.message);
        EXPECT_EQ(c.call(nullptr), -1);
    }
    EXPECT_EQ(count, -5) << "the port count was written on failure";
    EXPECT_EQ(cam, untouched) << "the handle was written on failure";
    EXPECT_EQ(acqtest_live_objects(), live);
    // Unlike the calls above, the version query has an answer here.
    EXPECT_EQ(vm3dcam_get_dll_version(), 100);
}

using Creation = Scenario;

// A null text must be refused, not turned into a string; set_unknown_error
// writes failed, code and message only, so port_code keeps the caller's value.
TEST_F(Creation, NullTextsAreUnknownErrors) {
    vm3dcam_camera cam = nullptr;
    // Round 0 takes the GigE path and round 1 the file path, with the same expectations for both.
    for (int which = 0; which < 2; ++which) {
        vm3dcam_error err = dirtyRecord();
        const int rc = which == 0 ? vm3dcam_camera_new_gige(nullptr, &cam, &err)
                                  : vm3dcam_camera_new_file(8, 8, nullptr, &cam, &err);
        EXPECT_EQ(rc, -1);
        // Checked field by field because SCENARIO_EXPECT_FAILURE demands port_code 0, while here
        // the 77 from dirtyRecord remains.
        EXPECT_EQ(err.failed, 1);
        EXPECT_EQ(err.error.code, -1);
        EXPECT_STREQ(err.error.message, "Unknown error");
        EXPECT_EQ(which == 0 ? vm3dcam_camera_new_gige(nullptr, &cam, nullptr)
                             : vm3dcam_camera_new_file(8, 8, nullptr, &cam, nullptr),
                  -1);
        EXPECT_EQ(cam, nullptr);
    }
}

// The acquisition library's code and message pass through creation unchanged,
// and the camera that failed leaves nothing behind.
TEST_F(Creation, GrabberFailuresPassThrough) {
    TempDir dir;
    const Recording rec = scenario::writeRecording(dir, "r.pgm", 4, 3, 1);
    struct Case {
        const char* name;
        std::function<int(vm3dcam_camera*, vm3dcam_error*)> create;
    };
    const std::vector<Case> cases = {
        {"file", [&](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_file(4, 3, rec.path.c_str(), c, e); }},
        {"gige", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_gige("sim:CameraName=RX73 demo", c, e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const char msg[] = "no such grabber";
        // Both creation paths reach this library function, so one armed name serves the file and
        // the GigE case. It is armed inside the loop because it fails a single call.
        acqtest_fail_next("tev3d_frame_grabber_new_from_file", -42, msg, sizeof msg, 0);
        vm3dcam_camera cam = nullptr;
        vm3dcam_error err = dirtyRecord();
        EXPECT_EQ(c.create(&cam, &err), -1);
        SCENARIO_EXPECT_FAILURE(err, -42, "no such grabber");
        EXPECT_EQ(cam, nullptr);
    }
    vm3dcam_camera cam = nullptr;
    vm3dcam_error err = dirtyRecord();
    // Nothing is armed for this call: the file really is absent. The code is the library's own
    // choice, so just its sign is checked.
    EXPECT_EQ(vm3dcam_camera_new_file(4, 3, dir.file("missing.pgm").c_str(), &cam, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_LT(err.error.code, 0);
    EXPECT_EQ(cam, nullptr);
}

} // namespace
