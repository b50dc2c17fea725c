// GigE Vision test cameras through the camera library: each model opened by
// its address, long runs decoded against the scene across the 16-bit id
// wrap, the pixel formats a frame can hold and parameter strings that are
// refused before anything is sent.
#include <cstring>
#include <string>
#include <vector>

#include "network_support.hpp"
#include "vm3dcam.h"

namespace {

using nettest::NetworkTest;

class Vm3dCamera {
public:
    explicit Vm3dCamera(const std::string& parameters) {
        rc = vm3dcam_camera_new_gige(parameters.c_str(), &handle, &err);
    }
    ~Vm3dCamera() {
        if (handle) {
            EXPECT_EQ(vm3dcam_camera_release(handle, nullptr), 0);
        }
    }
    Vm3dCamera(const Vm3dCamera&) = delete;
    Vm3dCamera& operator=(const Vm3dCamera&) = delete;
    operator vm3dcam_camera() const { return handle; }
    vm3dcam_camera handle = nullptr;
    vm3dcam_error err{};
    int rc = -1;
};

#define ASSERT_OPEN(cam) ASSERT_EQ((cam).rc, 0) << (cam).err.error.message

using Camera = NetworkTest;

// A model told wrongly, or a window read from the wrong feature, shows in
// the type and the profile length.
TEST_F(Camera, EachModelOpensByAddress) {
    const struct {
        gvcam::Model model;
        int type;
        int profileLength;  // RX71: Window.H, else Window.W, at the defaults
        const char* settings;
    } models[] = {
        {gvcam::Model::RX71, VM3DCAM_RX71, 512, ""},
        {gvcam::Model::RX72, VM3DCAM_RX72, 1024, ";GigE.Interface=127.0.0.1"},
        {gvcam::Model::RX73, VM3DCAM_RX73, 2048, ";GigE.PacketSize=1500;GigE.Buffers=4"},
    };
    for (const auto& m : models) {
        SCOPED_TRACE(m.type);
        gvcam::Camera fake(nettest::options(m.model));
        Vm3dCamera cam(fake.address() + m.settings);
        ASSERT_OPEN(cam);
        int type = -1, iface = -1;
        EXPECT_EQ(vm3dcam_camera_get_type(cam, &type, nullptr), 0);
        EXPECT_EQ(vm3dcam_camera_get_iface(cam, &iface, nullptr), 0);
        EXPECT_EQ(type, m.type);
        EXPECT_EQ(iface, IFACE_GIGE);
        EXPECT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), m.profileLength);
    }
}

// Every decoded array equals the scene, frame after frame, in order across
// the id wrap (the fake camera's ids start just below it), and every number
// the camera skipped shows in the lost-frame count.
TEST_F(Camera, LongRunDecodesTheSceneInOrder) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 1000;
    gvcam::Camera fake(o);
    Vm3dCamera cam(fake.address() + ";Window.W=640;Window.H=210;PeakDetector.NrOfPeaks=2;GigE.PacketSize=8192");
    ASSERT_OPEN(cam);
    ASSERT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), 640);
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    const int kFrames = 150;  // the same checks, past the wrap, in a sanitizer's time
#else
    const int kFrames = 1000;
#endif
    std::vector<float> profile(640), width(640), quality(640), truthP(640), truthW(640), truthQ(640);
    std::vector<short> scan(640), truthS(640);
    int64_t first = -1, previous = -1;
    int skipped = 0, mismatches = 0, lostAtFirst = 0;
    for (int n = 0; n < kFrames; ++n) {
        vm3dcam_error e{};
        ASSERT_EQ(vm3dcam_camera_wait(cam, 3000, &e), 0) << n << ": " << e.error.message;
        for (int peak = 0; peak < 2; ++peak) {
            const int current = peak;  // the second peak reads the same frame
            ASSERT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), 640, current, peak, &e), 0) << e.error.message;
            ASSERT_EQ(vm3dcam_camera_get_width(cam, width.data(), 640, 1, peak, &e), 0) << e.error.message;
            ASSERT_EQ(vm3dcam_camera_get_quality(cam, quality.data(), 640, 1, peak, &e), 0) << e.error.message;
            ASSERT_EQ(vm3dcam_camera_get_linescan(cam, scan.data(), 640, 1, peak, &e), 0) << e.error.message;
            tev3d_frame raw = nullptr;
            ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 1, &raw, &e), 0);
            ASSERT_EQ(fake.truth(raw, peak, truthP.data(), truthW.data(), truthQ.data(), truthS.data(), 640), 640)
                << "frame " << n << " is none the camera sent";
            if (peak == 0) {
                const int64_t number = fake.frameNumber(raw);
                if (first < 0) {
                    first = number;
                    lostAtFirst = vm3dcam_camera_lost_count(cam, nullptr);
                }
                if (previous >= 0) {
                    ASSERT_GT(number, previous) << "frames out of order";
                    skipped += static_cast<int>(number - previous - 1);
                }
                previous = number;
            }
            tev3d_frame_release(raw, nullptr);
            if (profile != truthP || width != truthW || quality != truthQ || scan != truthS) ++mismatches;
        }
    }
    EXPECT_EQ(mismatches, 0);
    EXPECT_GE(previous - first + 1, kFrames);
    // The fake camera's ids start at 65401.
    EXPECT_GT(fake.framesSent(), 135u) << "too few frames to cross the 16-bit id wrap";
    EXPECT_EQ(vm3dcam_camera_lost_count(cam, nullptr) - lostAtFirst, skipped);
    EXPECT_EQ(vm3dcam_camera_freeze(cam, nullptr), 0);
}

// 10- and 12-bit data come as Mono10 and Mono12, and as Mono16 when the
// camera says so; all are 16-bit frames with the same pixels. A format a
// frame cannot hold is refused by name.
TEST_F(Camera, PixelFormats) {
    const struct {
        int resolution;
        uint32_t forced;
        const char* refusal;  // null: decodes
    } cases[] = {
        {1, 0, nullptr},            // Mono10
        {2, 0, nullptr},            // Mono12
        {2, 0x01100007, nullptr},   // Mono16
        {0, 0x02180014, "RGB8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.resolution);
        gvcam::Options o = nettest::options(gvcam::Model::RX72);
        o.frameRate = 500;
        gvcam::Camera fake(o);
        if (c.forced) fake.forcePixelFormat(c.forced);
        Vm3dCamera cam(fake.address() + ";Window.W=48;Window.H=20;DataResolution=" + std::to_string(c.resolution));
        ASSERT_OPEN(cam);
        ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
        vm3dcam_error e{};
        if (c.refusal) {
            EXPECT_NE(vm3dcam_camera_wait(cam, 3000, &e), 0);
            EXPECT_NE(std::strstr(e.error.message, c.refusal), nullptr) << e.error.message;
            EXPECT_NE(std::strstr(e.error.message, "Mono8"), nullptr) << e.error.message;
            continue;
        }
        ASSERT_EQ(vm3dcam_camera_wait(cam, 3000, &e), 0) << e.error.message;
        std::vector<float> profile(48), truth(48);
        ASSERT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), 48, 0, 0, &e), 0) << e.error.message;
        tev3d_frame raw = nullptr;
        ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 1, &raw, &e), 0);
        EXPECT_EQ(tev3d_frame_get_data_type(raw, 0, nullptr), TEV3D_DATA_TYPE_16BIT);
        EXPECT_EQ(fake.truth(raw, 0, truth.data(), nullptr, nullptr, nullptr, 48), 48);
        tev3d_frame_release(raw, nullptr);
        EXPECT_EQ(profile, truth);
    }
}

// Anything but an address, a configuration or the simulator is refused at
// once, and so is a bad transport setting, before any camera is asked
// (nobody serves 127.0.0.2 here; that nothing is sent, the isolation test
// shows).
TEST_F(Camera, ParametersAreCheckedBeforeSending) {
    const struct {
        const char* parameters;
        const char* mentions;
    } cases[] = {
        {"camera7", "by its IPv4 address"},
        {"localhost", "by its IPv4 address"},
        {"rx73.example", "by its IPv4 address"},
        {"127.0.0.256", "by its IPv4 address"},
        {"127.0.0.02", "by its IPv4 address"},
        {"127.0.2", "by its IPv4 address"},
        {" 127.0.0.2", "by its IPv4 address"},
        {"127.0.0.2;GigE.PacketSize=100", "GigE.PacketSize"},
        {"127.0.0.2;GigE.Buffers=0", "GigE.Buffers"},
        {"127.0.0.2;GigE.Interface=lo", "GigE.Interface"},
        {"127.0.0.2;GigE.Speed=1", "GigE.Speed"},
        {"127.0.0.2;GigE.Address=127.0.0.3", "named once"},
        {"127.0.0.2;Window.W", "Feature=Value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        tev3d_frame_grabber grabber = nullptr;
        tev3d_error e = simtest::dirty();
        EXPECT_LT(tev3d_frame_grabber_new_from_file("gige.fgd", c.parameters, &grabber, &e), 0);
        EXPECT_EQ(grabber, nullptr);
        EXPECT_NE(std::strstr(e.message, c.mentions), nullptr) << e.message;
    }
}

// An address where nothing answers fails with the address named.
TEST_F(Camera, NothingAnswers) {
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error e = simtest::dirty();
    EXPECT_LT(tev3d_frame_grabber_new_from_file("gige.fgd", "127.0.0.5", &grabber, &e), 0);
    EXPECT_NE(std::strstr(e.message, "No GigE Vision camera answers at 127.0.0.5"), nullptr) << e.message;
}

}  // namespace
