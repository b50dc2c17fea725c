// Feeds arbitrary parameter strings and configuration files to the simulated
// camera behind "gige.fgd": both are outside input. Every open must either
// fail with a well-formed record or give a camera whose features can be
// read, whose saved configuration reopens to the same features, and which
// releases everything it made.
//
// Input: a flag byte, a 16-bit length and that many bytes of settings, a
// 16-bit length and that many bytes of a reconfiguration, then the bytes of
// a configuration file. Every '@' in the settings becomes the file's path, so
// config= entries may stand anywhere and repeat.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "acquire_testing.h"
#include "tev3d_acquire.h"

namespace {

[[noreturn]] void fail(const char* what, const char* detail = "") {
    std::fprintf(stderr, "fuzz_simulator: %s %s\n", what, detail);
    std::abort();
}

// A folder of the process's own, removed when the process ends normally.
struct Files {
    std::string dir, config, saved;
    Files() {
        char pattern[] = "/tmp/vm3d-fuzz-sim-XXXXXX";
        if (mkdtemp(pattern) == nullptr) fail("cannot create a temporary folder");
        dir = pattern;
        config = dir + "/input.cfg";
        saved = dir + "/saved.cfg";
    }
    ~Files() {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
};

const Files& files() {
    static const Files f;
    return f;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    std::string bytes(size_t wanted) {
        const size_t n = std::min(wanted, _size - _pos);
        std::string s(reinterpret_cast<const char*>(_data + _pos), n);
        _pos += n;
        return s;
    }
    std::string part() {
        const size_t length = byte() | (static_cast<size_t>(byte()) << 8);
        return bytes(length);
    }
    std::string rest() { return bytes(_size - _pos); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

void writeFile(const std::string& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) fail("cannot write", path.c_str());
    if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) fail("short write", path.c_str());
    std::fclose(file);
}

// A failed call leaves a negative code and a terminated message with only
// zeros behind it; a successful one code 0 and an empty message (the bytes
// behind are the caller's own).
void checkRecord(int rc, const tev3d_error& err, const char* call) {
    if (strnlen(err.message, sizeof err.message) == sizeof err.message) fail("unterminated message", call);
    for (size_t i = std::strlen(err.message); rc < 0 && i < sizeof err.message; ++i) {
        if (err.message[i] != '\0') fail("bytes left behind the message of", call);
    }
    if (rc < 0 && err.code >= 0) fail("a failure left a non-negative code", call);
    if (rc >= 0 && (err.code < 0 || err.message[0] != '\0')) fail("a success left a failure", call);
}

tev3d_error dirtyRecord() {
    tev3d_error err;
    std::memset(&err, 0xAA, sizeof err);
    return err;
}

using GetS = int (*)(void*, const char*, char*, int, tev3d_error*);
using GetI = int (*)(void*, const char*, int*, tev3d_error*);
using GetF = int (*)(void*, const char*, float*, tev3d_error*);
using Save = int (*)(void*, const char*, tev3d_error*);

const char* const kIntFeatures[] = {"SensorWidth",       "SensorHeight",          "Window.X",
                                    "Window.Y",          "Window.W",              "Window.H",
                                    "Window.Max",        "DataResolution",        "EnStatusLine",
                                    "PeakDetector.Mode", "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D"};
const char* const kFloatFeatures[] = {"ExposureTime", "AcquisitionFrameRate"};
constexpr int kIntCount = sizeof kIntFeatures / sizeof kIntFeatures[0];

// What a camera reports: its name, every int feature (or that it failed)
// and the floats.
struct Features {
    std::string name;
    int ints[kIntCount];
    bool intRead[kIntCount];
    float floats[2];
    // Features this camera could not read (a simulator setting may make one
    // unreadable, and those settings are not saved) are not compared.
    bool sameAs(const Features& o) const {
        if (name != o.name || floats[0] != o.floats[0] || floats[1] != o.floats[1]) return false;
        for (int i = 0; i < kIntCount; ++i) {
            if (intRead[i] && (!o.intRead[i] || ints[i] != o.ints[i])) return false;
        }
        return true;
    }
};

class Camera {
public:
    explicit Camera(const std::string& parameters) {
        tev3d_error err = dirtyRecord();
        const int rc = tev3d_frame_grabber_new_from_file("gige.fgd", parameters.c_str(), &grabber, &err);
        checkRecord(rc, err, "tev3d_frame_grabber_new_from_file");
        if (rc < 0) {
            grabber = nullptr;
            return;
        }
        err = dirtyRecord();
        data = tev3d_frame_grabber_get_driver_data(grabber, &err);
        checkRecord(err.code, err, "tev3d_frame_grabber_get_driver_data");
        getS = reinterpret_cast<GetS>(lookUp("get_genicam_s"));
        getI = reinterpret_cast<GetI>(lookUp("get_genicam_i"));
        getF = reinterpret_cast<GetF>(lookUp("get_genicam_f"));
        save = reinterpret_cast<Save>(lookUp("saveConfigFile"));
    }
    ~Camera() {
        if (grabber && tev3d_frame_grabber_release(grabber) != 0) fail("grabber not released");
    }
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    Features features() const {
        Features f{};
        char name[128];
        tev3d_error err = dirtyRecord();
        const int rc = getS(data, "CameraName", name, sizeof name, &err);
        checkRecord(rc, err, "get_genicam_s");
        if (rc < 0) fail("CameraName unreadable", err.message);
        if (strnlen(name, sizeof name) == sizeof name) fail("CameraName unterminated");
        f.name = name;
        for (int i = 0; i < kIntCount; ++i) {
            err = dirtyRecord();
            f.intRead[i] = getI(data, kIntFeatures[i], &f.ints[i], &err) >= 0;
            checkRecord(f.intRead[i] ? 0 : -1, err, kIntFeatures[i]);
        }
        for (int i = 0; i < 2; ++i) {
            err = dirtyRecord();
            const int rc2 = getF(data, kFloatFeatures[i], &f.floats[i], &err);
            checkRecord(rc2, err, kFloatFeatures[i]);
            if (rc2 < 0 || !std::isfinite(f.floats[i])) fail("float feature unreadable", kFloatFeatures[i]);
        }
        return f;
    }

    tev3d_frame_grabber grabber = nullptr;
    void* data = nullptr;
    GetS getS = nullptr;
    GetI getI = nullptr;
    GetF getF = nullptr;
    Save save = nullptr;

private:
    tev3d_function_pointer lookUp(const char* name) const {
        tev3d_error err = dirtyRecord();
        tev3d_function_pointer f = tev3d_frame_grabber_get_function_pointer(grabber, name, &err);
        checkRecord(err.code, err, name);
        if (!f) fail("no function", name);
        return f;
    }
};

int intFeature(const Features& f, const char* name) {
    for (int i = 0; i < kIntCount; ++i) {
        if (std::strcmp(kIntFeatures[i], name) == 0) return f.intRead[i] ? f.ints[i] : -1;
    }
    return -1;
}

// One frame, if it is small and comes soon.
void takeFrame(const Camera& camera, const Features& f) {
    const long pixels = static_cast<long>(intFeature(f, "Window.W")) * intFeature(f, "Window.H");
    if (pixels <= 0 || pixels > 65536 || f.floats[1] < 500.0f) return;
    tev3d_error err = dirtyRecord();
    checkRecord(tev3d_frame_grabber_grab(camera.grabber, &err), err, "grab");
    err = dirtyRecord();
    const int waited = tev3d_frame_grabber_wait(camera.grabber, 100, &err);
    checkRecord(waited, err, "wait");
    if (waited >= 0) {
        tev3d_frame frame = nullptr;
        err = dirtyRecord();
        const int rc = tev3d_frame_grabber_get_frame(camera.grabber, &frame, &err);
        checkRecord(rc, err, "get_frame");
        if (rc >= 0) {
            if (tev3d_frame_check_validity(frame, nullptr) != 0) fail("an invalid frame");
            tev3d_frame_release(frame, nullptr);
        }
    }
    err = dirtyRecord();
    checkRecord(tev3d_frame_grabber_freeze(camera.grabber, &err), err, "freeze");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Files& paths = files();
    const int live = acqtest_live_objects();
    Input in(data, size);
    const uint8_t flags = in.byte();
    const std::string settings = in.part();
    const std::string reconfiguration = in.part();
    writeFile(paths.config, in.rest());

    std::string parameters = "sim:";
    for (char c : settings) {
        if (c == '@') parameters += paths.config;
        else parameters += c;
    }
    if (flags & 1) parameters += ";config=" + paths.config;
    {
        Camera camera(parameters);
        if (camera.grabber) {
            const Features before = camera.features();
            // A saved configuration is a configuration file too, and reopens
            // to the very same camera.
            if (flags & 2) {
                tev3d_error err = dirtyRecord();
                const int rc = camera.save(camera.data, paths.saved.c_str(), &err);
                checkRecord(rc, err, "saveConfigFile");
                if (rc < 0) fail("saving failed", err.message);
                Camera reopened("config=" + paths.saved);
                if (!reopened.grabber) fail("a saved configuration did not reopen");
                if (!before.sameAs(reopened.features())) fail("a saved configuration reopened differently");
            }
            if (flags & 4) {
                tev3d_error err = dirtyRecord();
                checkRecord(tev3d_frame_grabber_reconfig(camera.grabber, reconfiguration.c_str(), &err),
                            err, "reconfig");
                camera.features();
            }
            if (flags & 8) takeFrame(camera, camera.features());
        }
    }
    if (acqtest_live_objects() != live) fail("frames or grabbers leaked or released twice");
    return 0;
}
