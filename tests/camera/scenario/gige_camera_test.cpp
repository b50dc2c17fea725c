// Simulated GigE cameras of every model, mode, resolution, peak count and
// packing: every array against the scene behind the frame, the grey image,
// features and the configuration they shape, lost frames and time-outs.
#include <algorithm>
#include <cstring>
#include <ostream>
#include <functional>
#include <string>
#include <vector>

#include "acqsim_testing.h"
#include "scenario_support.hpp"

namespace {

using scenario::dirtyRecord;
using scenario::expectCleanSuccess;
using scenario::Scenario;
using scenario::TempDir;

constexpr float kUntouched = -12345.0f;
constexpr short kUntouchedScan = 0x5A5A;

struct SimSetup {
    int model = VM3DCAM_RX73;
    int mode = 1;
    int resolution = 0; // the camera's "DataResolution"
    int peaks = 1;      // RX73 only
    int format = 0;     // RX73 "PeakDetector.DataFormat3D"
    int width = 40;     // "Window.W"
    int height = 24;    // "Window.H"
    std::string extra;  // further settings, ';'-separated

    const char* modelName() const {
        return model == VM3DCAM_RX71 ? "RX71" : model == VM3DCAM_RX72 ? "RX72" : "RX73";
    }
    std::string parameters() const {
        std::string p = std::string("sim:CameraName=") + modelName() + " scenario" +
                        ";Window.W=" + std::to_string(width) + ";Window.H=" + std::to_string(height) +
                        ";PeakDetector.Mode=" + std::to_string(mode) +
                        ";DataResolution=" + std::to_string(resolution) +
                        ";AcquisitionFrameRate=2000";
        if (model == VM3DCAM_RX73) {
            p += ";PeakDetector.NrOfPeaks=" + std::to_string(peaks) +
                 ";PeakDetector.DataFormat3D=" + std::to_string(format);
        }
        if (!extra.empty()) p += ";" + extra;
        return p;
    }
    // Bits per sample: RX71 numbers its resolutions the other way round.
    int bits() const {
        const int r = model == VM3DCAM_RX71 ? 2 - resolution : resolution;
        return 8 + 2 * r;
    }
    // Frame geometry of the simulator.
    int rawWidth() const {
        if (model != VM3DCAM_RX71) return width;
        return mode == 0 ? width : mode == 1 ? width + 5 : 5;
    }
    int rawHeight() const {
        if (mode != 2 || model == VM3DCAM_RX71) return height;
        return model == VM3DCAM_RX72 ? 4 : 5 * peaks;
    }
    int profileLength() const { return model == VM3DCAM_RX71 ? height : width; }
    int greyLines() const {
        return model == VM3DCAM_RX71 ? height
               : model == VM3DCAM_RX72 ? height - 4
                                       : height - 5 * peaks;
    }
    std::string name() const {
        std::string n = std::string(modelName()) + "_mode" + std::to_string(mode) + "_res" +
                        std::to_string(resolution);
        if (model == VM3DCAM_RX73) n += "_peaks" + std::to_string(peaks) + "_fmt" + std::to_string(format);
        return n;
    }
};

// The arrays the simulator encoded into a frame.
struct Truth {
    std::vector<float> position, width, quality;
    std::vector<short> linescan;
};

Truth truthOf(tev3d_frame frame, int peak, int length) {
    Truth t;
    t.position.assign(length, 0);
    t.width.assign(length, 0);
    t.quality.assign(length, 0);
    t.linescan.assign(length, 0);
    const int points = acqtest_sim_truth(frame, peak, t.position.data(), t.width.data(),
                                         t.quality.data(), t.linescan.data(), length);
    EXPECT_EQ(points, length) << "the simulator knows no truth for this frame and peak";
    return t;
}

// RX71 reads width and quality as the low byte of each pixel, unshifted; on
// a 16-bit plane that is the data byte shifted up by bits - 8, cut to 8 bits.
float rx71LowByte(int dataByte, int bits) { return static_cast<float>((dataByte << (bits - 8)) & 0xFF); }

class Camera {
public:
    explicit Camera(const std::string& parameters) {
        vm3dcam_error err = dirtyRecord();
        rc = vm3dcam_camera_new_gige(parameters.c_str(), &handle, &err);
        record = err;
    }
    ~Camera() {
        if (handle != nullptr) {
            EXPECT_EQ(vm3dcam_camera_release(handle, nullptr), 0);
        }
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;
    operator vm3dcam_camera() const { return handle; }

    int rc = -1;
    vm3dcam_camera handle = nullptr;
    vm3dcam_error record{};
};

#define ASSERT_OPENED(cam) \
    ASSERT_EQ((cam).rc, 0) << (cam).record.error.code << " " << (cam).record.error.message

void PrintTo(const SimSetup& s, std::ostream* os) { *os << s.parameters(); }

class EveryConfiguration : public Scenario, public ::testing::WithParamInterface<SimSetup> {};

std::vector<SimSetup> everyConfiguration() {
    std::vector<SimSetup> all;
    for (int model : {VM3DCAM_RX71, VM3DCAM_RX72, VM3DCAM_RX73}) {
        for (int mode = 0; mode < 3; ++mode) {
            for (int resolution = 0; resolution < 3; ++resolution) {
                SimSetup s;
                s.model = model;
                s.mode = mode;
                s.resolution = resolution;
                if (model != VM3DCAM_RX73) {
                    all.push_back(s);
                    continue;
                }
                for (int peaks : {1, 2}) {
                    for (int format : {0, 1}) {
                        s.peaks = peaks;
                        s.format = format;
                        all.push_back(s);
                    }
                }
            }
        }
    }
    return all;
}

// One frame of the configuration, decoded through every array: a wrong
// first peak line, packing, shift or sub-frame rectangle shows here.
TEST_P(EveryConfiguration, DecodesTheScene) {
    const SimSetup& s = GetParam();
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    int value = -1;
    ASSERT_EQ(vm3dcam_camera_get_type(cam, &value, nullptr), 0);
    EXPECT_EQ(value, s.model);
    ASSERT_EQ(vm3dcam_camera_get_iface(cam, &value, nullptr), 0);
    EXPECT_EQ(value, IFACE_GIGE);
    const int length = vm3dcam_camera_get_profile_length(cam, nullptr);
    EXPECT_EQ(length, s.profileLength());

    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    vm3dcam_error err = dirtyRecord();
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, &err), 0) << err.error.message;
    tev3d_frame raw = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 0, &raw, &err), 0) << err.error.message;
    EXPECT_EQ(scenario::dataType(raw, 0),
              s.bits() == 8 ? TEV3D_DATA_TYPE_8BIT : TEV3D_DATA_TYPE_16BIT);
    EXPECT_EQ(scenario::frameWidth(raw), s.rawWidth());
    EXPECT_EQ(scenario::frameHeight(raw), s.rawHeight());

    std::vector<float> profile(length, kUntouched), width(profile), quality(profile);
    std::vector<short> scan(length, kUntouchedScan);
    const int peakCount = s.model == VM3DCAM_RX73 ? s.peaks : 1;
    for (int peak = 0; peak < peakCount; ++peak) {
        SCOPED_TRACE("peak " + std::to_string(peak));
        vm3dcam_error ep = dirtyRecord(), ew = dirtyRecord(), eq = dirtyRecord(), es = dirtyRecord();
        const int rp = vm3dcam_camera_get_profile(cam, profile.data(), length, 1, peak, &ep);
        const int rw = vm3dcam_camera_get_width(cam, width.data(), length, 1, peak, &ew);
        const int rq = vm3dcam_camera_get_quality(cam, quality.data(), length, 1, peak, &eq);
        const int rs = vm3dcam_camera_get_linescan(cam, scan.data(), length, 1, peak, &es);

        if (s.mode == 0) {
            // No peak data: every request is refused and writes nothing.
            const int code = s.model == VM3DCAM_RX73 ? -39 : -1;
            const char* message = s.model == VM3DCAM_RX73 ? "Cannot get peak information with 2D only mode"
                                  : s.model == VM3DCAM_RX71 ? "Error reading camera mode"
                                                            : "Error in camera mode";
            for (const auto* e : {&ep, &ew, &eq}) {
                SCENARIO_EXPECT_FAILURE(*e, code, message);
            }
            EXPECT_EQ(rp, -1);
            EXPECT_EQ(rw, -1);
            EXPECT_EQ(rq, -1);
            EXPECT_EQ(rs, -1);
            if (s.model == VM3DCAM_RX73) {
                SCENARIO_EXPECT_FAILURE(es, code, message);
            }
            EXPECT_EQ(profile, std::vector<float>(length, kUntouched));
            EXPECT_EQ(width, std::vector<float>(length, kUntouched));
            EXPECT_EQ(quality, std::vector<float>(length, kUntouched));
            EXPECT_EQ(scan, std::vector<short>(length, kUntouchedScan));
            continue;
        }
        ASSERT_EQ(rp, 0) << ep.error.message;
        ASSERT_EQ(rw, 0) << ew.error.message;
        ASSERT_EQ(rq, 0) << eq.error.message;
        expectCleanSuccess(ep);
        const Truth t = truthOf(raw, peak, length);
        // An all-zero scene would let a decoder that writes zeros pass.
        if (peak == 0) {
            EXPECT_NE(std::count(t.position.begin(), t.position.end(), 0.0f), length);
        }
        for (int i = 0; i < length; ++i) {
            SCOPED_TRACE("point " + std::to_string(i));
            ASSERT_EQ(profile[i], t.position[i]);
            if (s.model == VM3DCAM_RX71 && s.bits() > 8) {
                const int w = static_cast<int>(t.width[i] * 4);
                const int q = static_cast<int>(t.quality[i]);
                ASSERT_EQ(width[i], rx71LowByte(w, s.bits()) * 0.25f);
                ASSERT_EQ(quality[i], rx71LowByte(q >> 8, s.bits()) * 256 + rx71LowByte(q & 0xFF, s.bits()));
            } else {
                ASSERT_EQ(width[i], t.width[i]);
                ASSERT_EQ(quality[i], t.quality[i]);
            }
        }
        if (s.model == VM3DCAM_RX73) {
            ASSERT_EQ(rs, 0) << es.error.message;
            EXPECT_EQ(scan, t.linescan);
        } else {
            EXPECT_EQ(rs, -1);
            SCENARIO_EXPECT_FAILURE(es, -1, "Unsupported camera");
        }
    }

    // Any non-zero peak selects the second RX73 peak; RX71 and RX72 ignore it.
    if (s.mode != 0 && (s.model != VM3DCAM_RX73 || s.peaks == 2)) {
        const int truthPeak = s.model == VM3DCAM_RX73 ? 1 : 0;
        std::vector<float> other(length, kUntouched);
        ASSERT_EQ(vm3dcam_camera_get_profile(cam, other.data(), length, 1, 7, nullptr), 0);
        EXPECT_EQ(other, truthOf(raw, truthPeak, length).position);
    }

    // The grey image: the top-left rectangle of the raw frame, in mode 1 only.
    tev3d_frame grey = nullptr;
    err = dirtyRecord();
    const int rg = vm3dcam_camera_get_frame(cam, 1, &grey, &err);
    if (s.mode == 1) {
        ASSERT_EQ(rg, 0) << err.error.message;
        EXPECT_EQ(scenario::frameWidth(grey), s.width);
        EXPECT_EQ(scenario::frameHeight(grey), s.greyLines());
        EXPECT_EQ(scenario::dataType(grey, 0), scenario::dataType(raw, 0));
        for (int y = 0; y < s.greyLines(); y += 3) {
            for (int x = 0; x < s.width; x += 5) {
                ASSERT_EQ(scenario::pixel(grey, 0, x, y), scenario::pixel(raw, 0, x, y));
            }
        }
        tev3d_frame_release(grey, nullptr);
    } else if (s.mode == 2) {
        // No grey image was decoded with the arrays; whether the camera then
        // refuses or decodes, mode 2 has none to give.
        EXPECT_EQ(rg, -1);
        EXPECT_EQ(err.failed, 1);
        err = dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_get_frame(cam, 0, &grey, &err), -1);
        SCENARIO_EXPECT_FAILURE(err, -1, "Camera mode not 2d3d");
    } else {
        EXPECT_EQ(rg, -1);
        EXPECT_EQ(err.failed, 1);
        EXPECT_EQ(err.error.code, s.model == VM3DCAM_RX73 ? -39 : -1);
    }
    tev3d_frame_release(raw, nullptr);
    EXPECT_EQ(vm3dcam_camera_freeze(cam, nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Sim, EveryConfiguration, ::testing::ValuesIn(everyConfiguration()),
                         [](const ::testing::TestParamInfo<SimSetup>& info) { return info.param.name(); });

using GigeCamera = Scenario;

// Lengths pass through to the RX73 decoder: beyond the window its profile
// keeps the caller's values while width, quality and line scan are zeroed,
// and nothing at or past length is written.
TEST_F(GigeCamera, Rx73LengthsPassThrough) {
    SimSetup s;
    s.peaks = 2;
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    tev3d_frame raw = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 0, &raw, nullptr), 0);
    const Truth t = truthOf(raw, 1, s.width);
    tev3d_frame_release(raw, nullptr);
    constexpr int kSlack = 4;
    for (int length : {0, 3, s.width, s.width + 2}) {
        SCOPED_TRACE("length " + std::to_string(length));
        std::vector<float> p(s.width + kSlack, kUntouched), w(p), q(p);
        std::vector<short> l(s.width + kSlack, kUntouchedScan);
        ASSERT_EQ(vm3dcam_camera_get_profile(cam, p.data(), length, 1, 1, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_get_width(cam, w.data(), length, 1, 1, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_get_quality(cam, q.data(), length, 1, 1, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_get_linescan(cam, l.data(), length, 1, 1, nullptr), 0);
        for (int i = 0; i < s.width + kSlack; ++i) {
            SCOPED_TRACE("entry " + std::to_string(i));
            if (i >= length) {
                ASSERT_EQ(p[i], kUntouched);
                ASSERT_EQ(w[i], kUntouched);
                ASSERT_EQ(q[i], kUntouched);
                ASSERT_EQ(l[i], kUntouchedScan);
            } else if (i >= s.width) {
                ASSERT_EQ(p[i], kUntouched);
                ASSERT_EQ(w[i], 0.0f);
                ASSERT_EQ(q[i], 0.0f);
                ASSERT_EQ(l[i], 0);
            } else {
                ASSERT_EQ(p[i], t.position[i]);
                ASSERT_EQ(w[i], t.width[i]);
                ASSERT_EQ(q[i], t.quality[i]);
                ASSERT_EQ(l[i], t.linescan[i]);
            }
        }
    }
}

TEST_F(GigeCamera, FeaturesReadAndWrite) {
    SimSetup s;
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    expectCleanSuccess(cam.record);

    char name[64] = "";
    vm3dcam_error err = dirtyRecord();
    EXPECT_GE(vm3dcam_camera_get_property_s(cam, "CameraName", name, sizeof name, &err), 0);
    EXPECT_EQ(err.failed, 0);
    EXPECT_STREQ(name, "RX73 scenario");
    int value = 0;
    EXPECT_GE(vm3dcam_camera_get_property_i(cam, "Window.W", &value, &err), 0);
    EXPECT_EQ(value, s.width);
    float rate = 0;
    EXPECT_GE(vm3dcam_camera_get_property_f(cam, "AcquisitionFrameRate", &rate, &err), 0);
    EXPECT_EQ(rate, 2000.0f);
    EXPECT_GE(vm3dcam_camera_set_property_f(cam, "AcquisitionFrameRate", 2500.0f, &err), 0);
    EXPECT_GE(vm3dcam_camera_get_property_f(cam, "AcquisitionFrameRate", &rate, &err), 0);
    EXPECT_EQ(rate, 2500.0f);
    expectCleanSuccess(err);

    // A rejected write reports the camera's code and message and leaves the
    // configuration alone.
    struct Rejected {
        const char* what;
        std::function<int(vm3dcam_error*)> call;
        const char* named; // the simulator's message names the feature
    };
    for (const auto& r : std::vector<Rejected>{
             {"unknown feature", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_i(cam, "NoSuchFeature", 1, e); }, "NoSuchFeature"},
             {"window too wide", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_i(cam, "Window.W", 1 << 30, e); }, "Window.W"},
             {"int read of a float", [&](vm3dcam_error* e) { return vm3dcam_camera_get_property_i(cam, "AcquisitionFrameRate", &value, e); }, "AcquisitionFrameRate"},
             {"read-only", [&](vm3dcam_error* e) { return vm3dcam_camera_set_property_i(cam, "SensorWidth", 8, e); }, "SensorWidth"},
         }) {
        SCOPED_TRACE(r.what);
        err = dirtyRecord();
        EXPECT_EQ(r.call(&err), -1);
        EXPECT_EQ(err.failed, 1);
        EXPECT_EQ(err.port_code, 0);
        EXPECT_EQ(err.error.code, TEV3D_ERR_GENERAL);
        EXPECT_NE(std::strstr(err.error.message, r.named), nullptr) << err.error.message;
        EXPECT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), s.width);
    }

    // Window features are frozen while acquiring: the camera refuses, and the
    // decoding configuration must not be rebuilt from a write that failed.
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_set_property_i(cam, "Window.W", s.width - 8, &err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(err.error.code, TEV3D_ERR_GENERAL);
    EXPECT_NE(std::strstr(err.error.message, "while acquiring"), nullptr) << err.error.message;
    EXPECT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), s.width);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    std::vector<float> profile(s.width);
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 0, 0, &err), 0)
        << err.error.message;
    EXPECT_EQ(vm3dcam_camera_freeze(cam, nullptr), 0);
}

// Writing "Window.W" (RX73) or "Window.H" (RX71) rebuilds the decoding
// configuration at once: the profile length and the decoded frame follow.
TEST_F(GigeCamera, WindowWritesRebuildTheConfiguration) {
    for (int model : {VM3DCAM_RX73, VM3DCAM_RX71}) {
        SimSetup s;
        s.model = model;
        SCOPED_TRACE(s.modelName());
        Camera cam(s.parameters());
        ASSERT_OPENED(cam);
        const char* feature = model == VM3DCAM_RX71 ? "Window.H" : "Window.W";
        const int changed = (model == VM3DCAM_RX71 ? s.height : s.width) - 7;
        vm3dcam_error err = dirtyRecord();
        EXPECT_GE(vm3dcam_camera_set_property_i(cam, feature, changed, &err), 0) << err.error.message;
        EXPECT_EQ(err.failed, 0);
        ASSERT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), changed);

        ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
        std::vector<float> profile(changed, kUntouched);
        ASSERT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), changed, 0, 0, &err), 0)
            << err.error.message;
        tev3d_frame raw = nullptr;
        ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 1, &raw, nullptr), 0);
        EXPECT_EQ(profile, truthOf(raw, 0, changed).position);
        tev3d_frame grey = nullptr;
        ASSERT_EQ(vm3dcam_camera_get_frame(cam, 1, &grey, nullptr), 0);
        EXPECT_EQ(model == VM3DCAM_RX71 ? scenario::frameHeight(grey) : scenario::frameWidth(grey),
                  changed);
        tev3d_frame_release(grey, nullptr);
        tev3d_frame_release(raw, nullptr);
    }
}

// "PeakDetector.NrOfPeaks" and "PeakDetector.DataFormat3D" shape how frames
// are read, so writing them re-derives the configuration at once. Without
// that, every later decode read the wrong lines or the wrong packing and
// reported success.
TEST_F(GigeCamera, WritesOfPeakFeaturesRederiveTheConfiguration) {
    SimSetup s;
    s.peaks = 2;
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    ASSERT_GE(vm3dcam_camera_set_property_i(cam, "PeakDetector.NrOfPeaks", 1, nullptr), 0);
    ASSERT_GE(vm3dcam_camera_set_property_i(cam, "PeakDetector.DataFormat3D", 1, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    tev3d_frame grey = nullptr;
    vm3dcam_error err = dirtyRecord();
    ASSERT_EQ(vm3dcam_camera_get_frame(cam, 0, &grey, &err), 0) << err.error.message;
    EXPECT_EQ(scenario::frameHeight(grey), s.height - 5);
    tev3d_frame_release(grey, nullptr);

    std::vector<float> width(s.width, kUntouched), quality(s.width, kUntouched);
    ASSERT_EQ(vm3dcam_camera_get_width(cam, width.data(), s.width, 1, 0, &err), 0)
        << err.error.message;
    ASSERT_EQ(vm3dcam_camera_get_quality(cam, quality.data(), s.width, 1, 0, &err), 0)
        << err.error.message;
    tev3d_frame raw = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 1, &raw, nullptr), 0);
    const Truth truth = truthOf(raw, 0, s.width);
    EXPECT_EQ(width, truth.width);
    EXPECT_EQ(quality, truth.quality);
    tev3d_frame_release(raw, nullptr);
}

// The peak finder's code and message pass through unchanged, also for the
// second peak of a camera that sends one: the lines are missing ("Frame too
// small"), and whatever else the peak finder refuses ("Invalid plane") is not
// explained as a missing peak. The buffer stays as it was and a camera with
// two peaks still answers. Once the camera rewrote every -1 of a second-peak
// request on a one-peak camera into its own -1101 "sends one peak".
TEST_F(GigeCamera, SecondPeakFailuresAreThePeakFindersOwn) {
    for (int mode : {1, 2}) {
        SCOPED_TRACE(mode);
        SimSetup s;
        s.mode = mode;
        s.peaks = 1;
        Camera cam(s.parameters());
        ASSERT_OPENED(cam);
        ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
        std::vector<float> profile(s.width, kUntouched);
        vm3dcam_error err = dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 0, 1, &err), -1);
        EXPECT_EQ(err.error.code, -1);
        EXPECT_STREQ(err.error.message, "Frame too small");
        EXPECT_EQ(profile, std::vector<float>(s.width, kUntouched));
        std::vector<short> scan(s.width, kUntouchedScan);
        EXPECT_EQ(vm3dcam_camera_get_linescan(cam, scan.data(), s.width, 1, 3, &err), -1);
        EXPECT_EQ(err.error.code, -1);
        EXPECT_STREQ(err.error.message, "Frame too small");

        // The peak finder reads the plane's data type before anything else;
        // an invalid plane is its own failure, whichever peak is asked for.
        acqtest_fail_next("tev3d_frame_get_data_type", TEV3D_DATA_TYPE_INVALID | TEV3D_DATA_TYPE_8BIT,
                          "", 0, 0);
        EXPECT_EQ(vm3dcam_camera_get_width(cam, profile.data(), s.width, 1, 1, &err), -1);
        EXPECT_EQ(err.error.code, -1);
        EXPECT_STREQ(err.error.message, "Invalid plane");
        acqtest_reset();

        EXPECT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 1, 0, &err), 0);
        EXPECT_EQ(vm3dcam_camera_freeze(cam, nullptr), 0);

        ASSERT_GE(vm3dcam_camera_set_property_i(cam, "PeakDetector.NrOfPeaks", 2, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
        ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
        EXPECT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 0, 1, &err), 0)
            << err.error.message;
    }
}

// With "PeakDetector.DataFormat3D" unreadable the camera decodes with packing
// 0: a packing-1 frame then yields quality bits as width and width as quality.
TEST_F(GigeCamera, UnreadablePackingFallsBackToZero) {
    SimSetup s;
    s.format = 1;
    s.extra = "Sim.DataFormat3DUnreadable=1";
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    std::vector<float> profile(s.width), width(s.width), quality(s.width);
    ASSERT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 0, 0, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_get_width(cam, width.data(), s.width, 1, 0, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_get_quality(cam, quality.data(), s.width, 1, 0, nullptr), 0);
    tev3d_frame raw = nullptr;
    ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 1, &raw, nullptr), 0);
    const Truth t = truthOf(raw, 0, s.width);
    for (int x = 0; x < s.width; ++x) {
        ASSERT_EQ(profile[x], t.position[x]) << x;
        ASSERT_EQ(width[x], static_cast<float>(static_cast<int>(t.quality[x]) & 0x3F)) << x;
        ASSERT_EQ(quality[x], static_cast<float>(static_cast<int>(t.width[x]) & 0x0F)) << x;
    }
    tev3d_frame_release(raw, nullptr);
}

// Every frame the simulator skipped is counted: the frame numbers delivered
// and the counter must agree.
TEST_F(GigeCamera, LostFramesAreCounted) {
    for (int dropEvery : {0, 2, 3}) {
        SimSetup s;
        if (dropEvery > 0) s.extra = "Sim.DropEvery=" + std::to_string(dropEvery);
        SCOPED_TRACE(s.extra);
        Camera cam(s.parameters());
        ASSERT_OPENED(cam);
        vm3dcam_error err = dirtyRecord();
        EXPECT_EQ(vm3dcam_camera_lost_count(cam, &err), 0);
        ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
        constexpr int kWaits = 6;
        for (int i = 0; i < kWaits; ++i) ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
        tev3d_frame raw = nullptr;
        ASSERT_EQ(vm3dcam_camera_get_raw_frame(cam, 0, &raw, nullptr), 0);
        const int last = acqtest_sim_frame_number(raw);
        tev3d_frame_release(raw, nullptr);
        err = dirtyRecord();
        const int lost = vm3dcam_camera_lost_count(cam, &err);
        expectCleanSuccess(err);
        EXPECT_EQ(lost, last + 1 - kWaits);
        if (dropEvery == 0) {
            EXPECT_EQ(lost, 0);
        } else {
            EXPECT_GT(lost, 0);
        }
    }
}

// A camera that is not acquiring times out with -16 and an empty message,
// and freeze drops the current frames.
TEST_F(GigeCamera, WaitTimesOutWhenNotAcquiring) {
    SimSetup s;
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    vm3dcam_error err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_wait(cam, 3, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_TIMEOUT, "");

    ASSERT_EQ(vm3dcam_camera_grab(cam, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_wait(cam, 1000, nullptr), 0);
    std::vector<float> profile(s.width);
    ASSERT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 0, 0, nullptr), 0);
    ASSERT_EQ(vm3dcam_camera_freeze(cam, nullptr), 0);
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_get_profile(cam, profile.data(), s.width, 1, 0, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_CAMERA,
                            "Trying to get current profile when no frame was grabbed");
    err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_wait(cam, 3, &err), -1);
    SCENARIO_EXPECT_FAILURE(err, VM3DCAM_ERR_TIMEOUT, "");
}

// A saved configuration opens a camera with the same features.
TEST_F(GigeCamera, SavedConfigurationReopens) {
    TempDir dir;
    const std::string path = dir.file("saved.cfg");
    SimSetup s;
    s.model = VM3DCAM_RX72;
    {
        Camera cam(s.parameters());
        ASSERT_OPENED(cam);
        ASSERT_GE(vm3dcam_camera_set_property_i(cam, "Window.W", 33, nullptr), 0);
        vm3dcam_error err = dirtyRecord();
        ASSERT_EQ(vm3dcam_camera_save_config_file(cam, path.c_str(), &err), 0) << err.error.message;
        expectCleanSuccess(err);
    }
    Camera cam("config=" + path);
    ASSERT_OPENED(cam);
    int value = -1;
    ASSERT_EQ(vm3dcam_camera_get_type(cam, &value, nullptr), 0);
    EXPECT_EQ(value, VM3DCAM_RX72);
    EXPECT_EQ(vm3dcam_camera_get_profile_length(cam, nullptr), 33);
}

// Creation fails cleanly at every step: a model the library does not know,
// and each grabber call the GigE wrapper makes (driver data, ten lookups).
TEST_F(GigeCamera, CreationFailuresLeaveNothing) {
    Camera unknown("sim:CameraName=XY99 scenario;AcquisitionFrameRate=2000");
    EXPECT_EQ(unknown.rc, -1);
    EXPECT_EQ(unknown.handle, nullptr);
    SCENARIO_EXPECT_FAILURE(unknown.record, VM3DCAM_ERR_CAMERA, "Unsupported camera XY99 scenario");

    SimSetup s;
    for (int step = 0; step <= 10; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const int live = acqtest_live_objects();
        const char msg[] = "injected";
        if (step == 0) {
            acqtest_fail_next("tev3d_frame_grabber_get_driver_data", -21, msg, sizeof msg, 0);
        } else {
            acqtest_fail_next("tev3d_frame_grabber_get_function_pointer", -21, msg, sizeof msg, step - 1);
        }
        {
            Camera cam(s.parameters());
            EXPECT_EQ(cam.rc, -1);
            EXPECT_EQ(cam.handle, nullptr);
            SCENARIO_EXPECT_FAILURE(cam.record, -21, "injected");
        }
        acqtest_reset();
        EXPECT_EQ(acqtest_live_objects(), live) << "the grabber of a failed camera was not released";
    }
}

// A window kind beyond the three is refused, not dispatched. (3 is the only
// such value a C++ caller can form without undefined behaviour.)
TEST_F(GigeCamera, UnknownWindowKindIsRefused) {
    SimSetup s;
    Camera cam(s.parameters());
    ASSERT_OPENED(cam);
    vm3dcam_error err = dirtyRecord();
    EXPECT_EQ(vm3dcam_camera_show_window(cam, static_cast<GIGE_Win>(3), &err), -1);
    EXPECT_EQ(err.failed, 1);
}

} // namespace
