// The C interface: handle checks of every function, reference counting,
// record writing per call pattern, creation and the port functions.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "c_calls.h"
#include "impl/Camera.hpp"
#include "tev3d_vlmpeakfinder.h"
#include "unit_support.hpp"

namespace {

using vm3dcam::impl::Camera;

// Width of the recorded grey image in pixels. It differs from kLines, so a swap of width and
// height shows up in the profile length and in the peak finder configuration.
constexpr int kGrey = 8;
// Height of the recorded image. An RX71 yields one profile value per image line, so this is also
// the expected profile length: 6, not 8.
constexpr int kLines = 6;

// A handle carries the address of the camera's RefCount base, so it goes back to that type first.
// The static_cast then applies whatever offset lies between base and Camera, which a direct
// reinterpret_cast would miss. Nothing checks the type here, so the handle must come from a
// successful creation call and still be alive.
Camera& cameraBehind(vm3dcam_camera handle) {
    return *static_cast<Camera*>(reinterpret_cast<tev3d::RefCount*>(handle));
}

// Checks a complete failure record. Records from dirtyRecord start with port code 88 and error
// code 5, so the expected port code 0 shows that a failure overwrites the whole record, while a
// success touches only the failed flag. Converting the message to std::string compares the text
// and not the address.
void expectRecord(const vm3dcam_error& err, int code, const std::string& message) {
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(err.port_code, 0);
    EXPECT_EQ(err.error.code, code);
    EXPECT_EQ(std::string(err.error.message), message);
}

// Fixture that gives each test its own small recording on disk and a way to open it as a camera.
// GoogleTest builds a new fixture object per test, so no test sees the file or the handles of
// another. Each test releases the handles it creates.
class Interface : public camtest::LeakChecked {
protected:
    // This override replaces the one in LeakChecked, so the base version has to be called
    // explicitly, and first, before anything is created here.
    void SetUp() override {
        LeakChecked::SetUp();
        _path = camtest::writeRx71Recording(_dir, kGrey, kLines, 3);
    }
    // Opens the recording and returns a handle with one reference, which the caller must release.
    // EXPECT is used because the ASSERT macros can only return from void functions. If creation
    // fails, the result is the initial null handle and the test is already marked as failed.
    vm3dcam_camera fileCamera() {
        vm3dcam_camera camera = nullptr;
        vm3dcam_error err = camtest::dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_new_file(kGrey, kLines, _path.c_str(), &camera, &err), 0);
        EXPECT_EQ(err.failed, 0);
        return camera;
    }

    // Declared before _path and alive for the whole test, since the path names a file inside this
    // directory.
    camtest::TempDir _dir;
    std::string _path;
};

using HandleCall = std::function<int(vm3dcam_camera, vm3dcam_error*)>;

// A C function with all its arguments bound except the handle and the record, so that functions
// with different signatures can run through one loop. The name only labels failures.
struct NamedCall {
    const char* name;
    HandleCall call;
};

// Every function that takes a handle, with arguments that would otherwise
// be valid. Outputs are sentinels that must stay unwritten.
std::vector<NamedCall> everyHandleFunction(int& out, tev3d_frame& frame, float* f, short* s,
                                           char* text) {
    // The capture modes matter, because the lambdas outlive this call. out and frame are reference
    // parameters, so [&] binds to the caller's variables, which stay valid. f, s and text are
    // pointer parameters local to this function, so they are copied with [=]; captured by
    // reference they would dangle after the return. A new function that takes a handle has to be
    // added to this list by hand to be covered.
    return {
        {"get_vmlib_port", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_vmlib_port(c, &out, e); }},
        {"get_type", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_type(c, &out, e); }},
        {"get_iface", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_iface(c, &out, e); }},
        {"sync_config", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_sync_config(c, e); }},
        {"grab", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_grab(c, e); }},
        {"freeze", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_freeze(c, e); }},
        {"wait", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_wait(c, 10, e); }},
        {"get_raw_frame", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_raw_frame(c, 0, &frame, e); }},
        {"get_frame", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_frame(c, 0, &frame, e); }},
        {"get_profile_length", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_profile_length(c, e); }},
        {"get_profile", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_profile(c, f, 4, 0, 0, e); }},
        {"get_width", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_width(c, f, 4, 0, 0, e); }},
        {"get_quality", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_quality(c, f, 4, 0, 0, e); }},
        {"get_linescan", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_linescan(c, s, 4, 0, 0, e); }},
        {"get_property_s", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_s(c, "CameraName", text, 16, e); }},
        {"get_property_i", [&](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_i(c, "Window.W", &out, e); }},
        {"get_property_f", [=](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_get_property_f(c, "Gain", f, e); }},
        {"set_property_s", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_s(c, "Name", "x", e); }},
        {"set_property_i", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_i(c, "Window.H", 3, e); }},
        {"set_property_f", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_set_property_f(c, "Gain", 1.0f, e); }},
        {"show_window", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_show_window(c, GIGE_WIN_DEVICE, e); }},
        {"save_config_file", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_save_config_file(c, "x.cfg", e); }},
        {"share", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_share(c, e); }},
        {"refcount", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_refcount(c, e); }},
        {"release", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_release(c, e); }},
        {"check_validity", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_check_validity(c, e); }},
        {"lost_count", [](vm3dcam_camera c, vm3dcam_error* e) { return vm3dcam_camera_lost_count(c, e); }},
    };
}

// Null, a peak finder and a frame (objects of other libraries, polymorphic
// like a camera) all fail the exact-type check without being touched.
TEST_F(Interface, EveryFunctionRefusesWhatIsNotACamera) {
    // The same seven values that a file camera gives its own peak finder, so creating this finder
    // succeeds.
    tev3d_vlm_camera_config config{0, 1, 0, 0, kGrey, kLines, 0};
    tev3d_vlm_peak_finder finder = nullptr;
    ASSERT_EQ(tev3d_vlm_peak_finder_new_with_parameters(&config, &finder, nullptr), 0);
    tev3d_frame frame = nullptr;
    ASSERT_EQ(tev3d_frame_new_with_datatype(2, 2, 1, 8, &frame, nullptr), 0);
    const std::pair<const char*, vm3dcam_camera> foreign[] = {
        {"null", nullptr},
        {"peak finder", reinterpret_cast<vm3dcam_camera>(finder)},
        {"frame", reinterpret_cast<vm3dcam_camera>(frame)},
    };

    // Values that a refused call must leave alone; they are compared again after the loop. All
    // calls share them, so a single stray write is enough to fail the test.
    int out = 1234;
    tev3d_frame frameOut = nullptr;
    float f[4] = {9, 9, 9, 9};
    short s[4] = {9, 9, 9, 9};
    char text[16] = "untouched";
    // 27 functions times three handles, each called with and without a record, makes 162 refused
    // calls.
    for (const NamedCall& c : everyHandleFunction(out, frameOut, f, s, text)) {
        for (const auto& handle : foreign) {
            SCOPED_TRACE(std::string(c.name) + " with " + handle.first);
            // A new record for each pair, so that a failure left by the previous function cannot
            // pass for this one.
            vm3dcam_error err = camtest::dirtyRecord();
            EXPECT_EQ(c.call(handle.second, &err), -1);
            expectRecord(err, -1100, "Not a Camera");
            // The record is optional: without one, the return value alone reports the refusal.
            EXPECT_EQ(c.call(handle.second, nullptr), -1);
        }
    }
    EXPECT_EQ(out, 1234);
    EXPECT_EQ(frameOut, nullptr);
    EXPECT_EQ(f[0], 9);
    EXPECT_EQ(s[0], 9);
    EXPECT_STREQ(text, "untouched");
    // Neither foreign object was changed by the calls, release included.
    EXPECT_EQ(tev3d_vlm_peak_finder_share(finder, nullptr), 2);
    // Read directly, without taking a reference, so one release is enough for the frame.
    EXPECT_EQ(acqtest_refcount(frame), 1);
    // Two releases, one for the creation and one for the share above. That share returned 2, which
    // shows the count was still 1 after all the refused release calls.
    tev3d_vlm_peak_finder_release(finder);
    tev3d_vlm_peak_finder_release(finder);
    tev3d_frame_release(frame, nullptr);
}

// Follows the count through 1, 2, 1 and 0. share and release both return the count after their
// change, so a result of 0 from release means the camera is gone.
TEST_F(Interface, ReferenceCountingAndDestruction) {
    vm3dcam_camera camera = fileCamera();
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_refcount(camera, &err), 1);
    EXPECT_EQ(vm3dcam_camera_share(camera, &err), 2);
    EXPECT_EQ(vm3dcam_camera_refcount(camera, nullptr), 2);
    EXPECT_EQ(vm3dcam_camera_check_validity(camera, &err), 0);
    EXPECT_EQ(err.failed, 0);
    // The 5 comes from dirtyRecord and has survived several successful calls.
    EXPECT_EQ(err.error.code, 5);

    // Frames handed out outlive the camera, which drops only its own.
    ASSERT_EQ(vm3dcam_camera_grab(camera, nullptr), 0);
    // A frame must have arrived before a grey image can be decoded from it.
    ASSERT_EQ(vm3dcam_camera_wait(camera, 1000, nullptr), 0);
    tev3d_frame grey = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_frame(camera, 0, &grey, nullptr), 0);
    // One reference belongs to the camera, which keeps the image as its current frame, and one to
    // the caller.
    EXPECT_EQ(acqtest_refcount(grey), 2);
    EXPECT_EQ(vm3dcam_camera_release(camera, &err), 1);
    // The last release happens while the camera is still grabbing, with no freeze before it.
    // Destruction drops the camera's own reference to the grey frame, so its count falls from 2 to
    // 1.
    EXPECT_EQ(vm3dcam_camera_release(camera, &err), 0);
    EXPECT_EQ(acqtest_refcount(grey), 1);
    EXPECT_EQ(tev3d_frame_check_validity(grey, nullptr), 0);
    tev3d_frame_release(grey, nullptr);
}

TEST_F(Interface, FileCameraIsAnRx71InModeOne) {
    vm3dcam_camera camera = fileCamera();
    // Start values that differ from every expected result. The expected port is -1, so a start
    // value of -1 would hide a missing write.
    int type = -5, iface = -5, port = -5;
    EXPECT_EQ(vm3dcam_camera_get_type(camera, &type, nullptr), 0);
    EXPECT_EQ(vm3dcam_camera_get_iface(camera, &iface, nullptr), 0);
    EXPECT_EQ(vm3dcam_camera_get_vmlib_port(camera, &port, nullptr), 0);
    EXPECT_EQ(type, VM3DCAM_RX71);
    EXPECT_EQ(iface, IFACE_FILE);
    EXPECT_EQ(port, -1);
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_profile_length(camera, &err), kLines);
    EXPECT_EQ(err.failed, 0);
    EXPECT_EQ(err.error.code, 5);

    tev3d_vlm_camera_config config{};
    // The configuration is read through the C++ object behind the handle. The peak finder still
    // belongs to the camera and must not be released here.
    ASSERT_EQ(tev3d_vlm_peak_finder_get_config(cameraBehind(camera).peakFinder().handle(), &config,
                                               nullptr),
              0);
    // Model 0 is the RX71 and mode 1 the one with a grey image; the full grey width and height are
    // passed on as the region.
    const int expected[] = {0, 1, 0, 0, kGrey, kLines, 0};
    const int actual[] = {config.camera_model, config.mode,     config.data_resolution,
                          config.status_line,  config.roi_width, config.roi_height,
                          config.data_format_3d};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(actual[i], expected[i]) << "field " << i;

    // No features on a file, no lost-frame counter either.
    err = camtest::dirtyRecord();
    // Here -1 is a valid answer, not an error. A failing counter also returns -1, so callers can
    // tell the two apart only by the failed flag, which stays 0 in this case.
    EXPECT_EQ(vm3dcam_camera_lost_count(camera, &err), -1);
    EXPECT_EQ(err.failed, 0);
    int value = 0;
    err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_property_i(camera, "Window.W", &value, &err), -1);
    expectRecord(err, -1101, "Unknown Camera Interface");
    err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_set_property_i(camera, "Window.H", 3, &err), -1);
    expectRecord(err, -1101, "Unknown Camera Interface");
    err = camtest::dirtyRecord();
    // Windows and configuration files are refused with "Invalid", feature access with "Unknown".
    // Callers may compare these texts, so the difference is pinned.
    EXPECT_EQ(vm3dcam_camera_show_window(camera, GIGE_WIN_STREAM, &err), -1);
    expectRecord(err, -1101, "Invalid Camera Interface");
    err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_save_config_file(camera, "x.cfg", &err), -1);
    expectRecord(err, -1101, "Invalid Camera Interface");
    err = camtest::dirtyRecord();
    // Synchronising succeeds on a file camera, although it has no features to read.
    EXPECT_EQ(vm3dcam_camera_sync_config(camera, &err), 0);
    EXPECT_EQ(err.failed, 0);
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

// After a success, port code and error code may still hold values from an earlier call, here 88
// and 5. Callers must therefore look at the failed flag before they read anything else.
TEST_F(Interface, SuccessWritesOnlyFailed) {
    vm3dcam_camera camera = fileCamera();
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_grab(camera, &err), 0);
    EXPECT_EQ(err.failed, 0);
    EXPECT_EQ(err.port_code, 88);
    EXPECT_EQ(err.error.code, 5);
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

// Null buffers are the caller's fault, but they reach the libraries that
// refuse them and end in a failed call, not a crash.
TEST_F(Interface, NullBuffersAreRefusedDownstream) {
    vm3dcam_camera camera = fileCamera();
    // A frame has to be present first; otherwise the calls below could fail for lack of one and
    // not because of the null buffer.
    ASSERT_EQ(vm3dcam_camera_grab(camera, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(camera, 1000, nullptr), 0);
    vm3dcam_error err = camtest::dirtyRecord();
    // Only the return value and the failed flag are checked, since code and message are chosen by
    // the library that refuses the buffer.
    EXPECT_EQ(vm3dcam_camera_get_profile(camera, nullptr, kLines, 0, 0, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(vm3dcam_camera_get_width(camera, nullptr, kLines, 1, 0, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(vm3dcam_camera_get_quality(camera, nullptr, kLines, 1, 0, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

TEST_F(Interface, WaitTimeoutBecomesMinusSixteenWithEmptyMessage) {
    vm3dcam_camera camera = fileCamera();
    vm3dcam_error err = camtest::dirtyRecord();
    // The arguments are the function to fail, the error code, its text, the text's length (11
    // characters here) and the number of calls to let through first. With 0, the very next wait
    // fails.
    acqtest_fail_next("tev3d_frame_grabber_wait", -16, "driver text", 11, 0);
    EXPECT_EQ(vm3dcam_camera_wait(camera, 5, &err), -1);
    // Code -16 is treated apart from other errors: the code is kept, but the driver's text is
    // dropped.
    expectRecord(err, -16, "");
    // Any neighbouring code shows the normal path, where -17 keeps both its number and its text.
    acqtest_fail_next("tev3d_frame_grabber_wait", -17, "other failure", 13, 0);
    EXPECT_EQ(vm3dcam_camera_wait(camera, 5, &err), -1);
    expectRecord(err, -17, "other failure");
    // Not acquiring: the stand-in times out for real.
    EXPECT_EQ(vm3dcam_camera_wait(camera, 1, &err), -1);
    EXPECT_EQ(err.error.code, -16);
    EXPECT_EQ(vm3dcam_camera_release(camera, nullptr), 0);
}

TEST_F(Interface, CreationFailuresWriteNoHandle) {
    // One way to fail a creation, with the code and text the record must then hold.
    struct Case {
        const char* name;
        std::function<int(vm3dcam_camera*, vm3dcam_error*)> create;
        int code;
        std::string message;
    };
    // A local copy lets the [=] lambdas hold their own string; naming _path inside them would
    // capture the this pointer instead.
    const std::string path = _path;
    // Null parameters for a GigE or file camera end in the general code -1, whereas a bad size
    // gets -1101 and a text with both numbers, such as 6 x -3. The port and camera link cases fail
    // the same way with or without parameters, and these texts hold only on a platform without
    // port support.
    const Case cases[] = {
        {"gige null parameters", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_gige(nullptr, c, e); }, -1, "Unknown error"},
        {"file null name", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_file(4, 4, nullptr, c, e); }, -1, "Unknown error"},
        // An empty or negative size made a camera whose profile length was
        // negative and reported success.
        {"file zero width", [=](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_file(0, 4, path.c_str(), c, e); }, -1101, "Invalid recording size 0 x 4: width and height must be at least 1"},
        {"file negative height", [=](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_file(6, -3, path.c_str(), c, e); }, -1101, "Invalid recording size 6 x -3: width and height must be at least 1"},
        {"file zero height", [=](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_file(6, 0, path.c_str(), c, e); }, -1101, "Invalid recording size 6 x 0: width and height must be at least 1"},
        {"port", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_port(2, "p", c, e); }, -1101, "Open port not implemented in this OS"},
        {"port null parameters", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_port(0, nullptr, c, e); }, -1101, "Open port not implemented in this OS"},
        {"camera link", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_cameralink(FG_FILE, 0, 0, "p", c, e); }, -1101, "vm3dcom operation not implemented in this OS"},
        {"camera link null parameters", [](vm3dcam_camera* c, vm3dcam_error* e) { return vm3dcam_camera_new_cameralink(FG_UNKNOWN, 1, 2, nullptr, c, e); }, -1101, "vm3dcom operation not implemented in this OS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The variable's own address serves as a non-null marker that no creation call would
        // produce. It is only compared, never used as a camera.
        vm3dcam_camera camera = reinterpret_cast<vm3dcam_camera>(&camera);
        const vm3dcam_camera sentinel = camera;
        vm3dcam_error err = camtest::dirtyRecord();
        EXPECT_EQ(c.create(&camera, &err), -1);
        EXPECT_EQ(err.failed, 1);
        EXPECT_EQ(err.error.code, c.code);
        EXPECT_EQ(std::string(err.error.message), c.message);
        EXPECT_EQ(camera, sentinel);
        EXPECT_EQ(c.create(&camera, nullptr), -1);
    }
    // Any number as the unused frame-grabber type, and as a window.
    vm3dcam_camera link = nullptr;
    vm3dcam_error linkErr = camtest::dirtyRecord();
    // The helper takes a plain number, so a value outside the enumeration can be passed just as a
    // C caller could.
    EXPECT_EQ(call_new_cameralink(99, &link, &linkErr), -1);
    EXPECT_EQ(linkErr.error.code, -1101);
    EXPECT_EQ(link, nullptr);
    vm3dcam_camera file = fileCamera();
    // The interface is checked before the window number: a file camera reports the wrong interface
    // even for 1234, while a GigE camera would name the unknown window.
    EXPECT_EQ(call_show_window(file, 1234, &linkErr), -1);
    EXPECT_STREQ(linkErr.error.message, "Invalid Camera Interface");
    EXPECT_EQ(vm3dcam_camera_release(file, nullptr), 0);

    // A recording that cannot be read fails in the acquisition library,
    // whose code passes through.
    vm3dcam_camera camera = nullptr;
    vm3dcam_error err = camtest::dirtyRecord();
    // The size 4 x 4 passes the size check, so the failure comes from opening the file. Only the
    // sign of the code is tested, because the number belongs to the acquisition library.
    EXPECT_EQ(vm3dcam_camera_new_file(4, 4, _dir.file("missing.pgm").c_str(), &camera, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_LT(err.error.code, 0);
    EXPECT_EQ(camera, nullptr);
}

TEST_F(Interface, PortFunctionsAlwaysFail) {
    // An arbitrary start value that shows a failed query leaves the caller's count untouched.
    int count = 77;
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam_get_num_ports(&count, &err), -1);
    expectRecord(err, -1101, "GetNumPorts not implemented in this OS");
    EXPECT_EQ(count, 77);
    EXPECT_EQ(vm3dcam_open_port(1, &err), -1);
    expectRecord(err, -1101, "Open port not implemented in this OS");
    EXPECT_EQ(vm3dcam_close_port(1, &err), -1);
    expectRecord(err, -1101, "Close port not implemented in this OS");
    // Neither an impossible port number nor a missing record changes the outcome.
    EXPECT_EQ(vm3dcam_close_port(-1, nullptr), -1);
    // The version is returned directly and has no failure path, so it takes no record.
    EXPECT_EQ(vm3dcam_get_dll_version(), 100);
}

}  // namespace
