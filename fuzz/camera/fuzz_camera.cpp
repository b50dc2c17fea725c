// Drives the camera library's C interface with random call sequences and
// arguments on a file camera and on simulated GigE cameras. Every run must
// end with all references released: the stand-in's live-object count has to
// return to its start, and each failure record must be well formed.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "tev3d_acquire.h"
#include "vm3dcam.h"

namespace {

// Aborts instead of returning, so a broken rule ends the process on the input that caused it and
// no later check runs on bad state.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "fuzz_camera: %s\n", what);
    std::abort();
}

// Turns the fuzz bytes into choices, front to back. It keeps a pointer and not a copy, so the data
// must outlive it. Past the end each read gives 0, so decoding cannot fail and the same bytes give
// the same run.
class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    bool empty() const { return _pos >= _size; }
    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    // Uses one byte, so n must be at least 1 and results above 255 are out of reach. The tables
    // and lists indexed with it here are far shorter.
    int below(int n) { return byte() % n; }
    // Both ends are inclusive: range(0, 4) with the two bytes forming 7 gives 7 % 5 = 2. An
    // exhausted input gives lo.
    int range(int lo, int hi) { return lo + static_cast<int>((byte() | (byte() << 8)) % (hi - lo + 1)); }
    template <typename T, size_t N>
    const T& pick(const T (&table)[N]) { return table[below(static_cast<int>(N))]; }
    // Letters, dots, '=' and ';' only: garbage settings, but never a number
    // that would make the simulator allocate a huge frame.
    std::string word(int maxLength) {
        static const char alphabet[] = "ABCDEFGHWXYZabcdefwxyz.=;_ ";
        std::string s;
        // The length is 0 to maxLength. The - 1 leaves out the array's terminating NUL, which
        // would otherwise cut the text short once it is passed as a C string.
        for (int n = below(maxLength + 1); n > 0; --n) s += alphabet[below(sizeof alphabet - 1)];
        return s;
    }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

// Declared ahead of its definition because the constructor of Files calls it.
void writePgm(const std::string& path, int width, int height, int frames, int maxval);

// The recordings, written once per process into a folder that goes with it.
struct Files {
    std::string dir;
    std::string rec8;
    std::string rec16;
    std::string config;
    Files() {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/vm3dcam-fuzz-XXXXXX";
        if (mkdtemp(pattern) == nullptr) fail("cannot create a temporary folder");
        dir = pattern;
        rec8 = dir + "/rec8.pgm";
        rec16 = dir + "/rec16.pgm";
        // Only the name is set here. The file appears when run() saves a configuration, and run()
        // deletes it again at its start.
        config = dir + "/saved.cfg";
        writePgm(rec8, 11, 4, 3, 255); // RX71 layout: 6 grey columns, 5 peak columns
        writePgm(rec16, 11, 4, 2, 1023);
    }
    ~Files() {
        // The overload taking an error code reports trouble through it, so a failed removal does
        // not throw out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // A copy would remove the folder in its own destructor while the other object still names
    // files in it.
    Files(const Files&) = delete;
    Files& operator=(const Files&) = delete;
};

void writePgm(const std::string& path, int width, int height, int frames, int maxval) {
    std::ofstream out(path, std::ios::binary);
    // Samples take two bytes once maxval exceeds 255, so an 11 x 4 frame has 44 data bytes in rec8
    // and 88 in rec16.
    const int bytesPerPixel = maxval > 255 ? 2 : 1;
    for (int f = 0; f < frames; ++f) {
        out << "P5\n" << width << " " << height << "\n" << maxval << "\n";
        // The cast keeps the low 8 bits. Byte 2 of frame 1 is 37 + 22 = 59, while in frame 0 it is
        // 22, so successive frames differ.
        for (int i = 0; i < width * height * bytesPerPixel; ++i) out.put(static_cast<char>(f * 37 + i * 11));
    }
}

const Files& files() {
    // Built on the first call and shared by all later runs. Its destructor runs at normal exit,
    // but not after the abort in fail(), which leaves the folder behind.
    static const Files f;
    return f;
}

// simParameters() refers to entries 2 and 4 by index, so reordering this table changes which
// models get the peak settings.
const char* const kModels[] = {"RX71 fuzz", "RX72 fuzz", "RX73 fuzz", "RX72 RX73", "XY99"};
const char* const kFeatures[] = {
    "Window.W", "Window.H", "Window.X", "Window.Y", "Window.Max", "Window.Wide",
    "PeakDetector.Mode", "PeakDetector.NrOfPeaks", "PeakDetector.DataFormat3D",
    "DataResolution", "EnStatusLine", "CameraName", "AcquisitionFrameRate", "NoSuchFeature", ""};
const int kIntValues[] = {-1, 0, 1, 2, 3, 5, 7, 16, 33, 64, 100, -100000};

// Mostly settings the simulator accepts, now and then one it refuses.
std::string simParameters(Input& in) {
    // One time in eight the range grows by 2 at each end, so a width of 1 to 96 may come out as -1
    // to 98. An exhausted input takes that branch and gives lo - 2.
    auto value = [&](int lo, int hi) { return std::to_string(in.below(8) == 0 ? in.range(lo - 2, hi + 2) : in.range(lo, hi)); };
    // Draws the index rather than using pick(), because the model number is needed again for the
    // peak settings below.
    const int model = in.below(static_cast<int>(sizeof kModels / sizeof kModels[0]));
    std::string p = std::string("sim:CameraName=") + kModels[model];
    p += ";Window.W=" + value(1, 96);
    p += ";Window.H=" + value(1, 48);
    p += ";PeakDetector.Mode=" + value(0, 2);
    p += ";DataResolution=" + value(0, 2);
    // The simulator knows the peak settings on RX73s only (and simulates an
    // unknown name as one).
    if (model == 2 || model == 4 || in.below(16) == 0) {
        p += ";PeakDetector.NrOfPeaks=" + value(1, 2);
        p += ";PeakDetector.DataFormat3D=" + value(0, 1);
    }
    p += ";AcquisitionFrameRate=" + std::to_string(in.range(2000, 5000));
    if (in.below(4) == 0) p += ";Sim.DropEvery=" + std::to_string(in.range(0, 4));
    if (in.below(4) == 0) p += ";Sim.DataFormat3DUnreadable=1";
    // The word may contain '=' and ';', so it can form further settings as well as plain garbage.
    if (in.below(8) == 0) p += ";" + in.word(12);
    return p;
}

// A failure record says failed 1 with a terminated message; success says 0.
void checkRecord(int rc, const vm3dcam_error& err, bool valueResult) {
    // freshRecord() presets failed to 9, so a call that leaves the record unwritten is caught
    // here.
    if (err.failed != 0 && err.failed != 1) fail("record.failed is neither 0 nor 1");
    if (err.failed == 1) {
        // strnlen returns the full array size only when there is no NUL inside the array.
        if (strnlen(err.error.message, sizeof err.error.message) == sizeof err.error.message)
            fail("unterminated error message");
        // With valueResult set, the return value is not held to 0 or -1, since it may be a length,
        // a count or a property value. Only the record is judged then.
        if (!valueResult && rc != -1) fail("a failed call did not return -1");
    } else if (!valueResult && rc != 0) {
        fail("a successful call did not return 0");
    }
}

vm3dcam_error freshRecord() {
    vm3dcam_error e;
    std::memset(&e, 0, sizeof e);
    // Any value other than 0 and 1 would do; it must differ from both for checkRecord() to notice
    // an unwritten record.
    e.failed = 9;
    return e;
}

int pickLength(Input& in, int profileLength) {
    // Clamped to 0 to 4096, so that an odd profile length cannot lead to a huge buffer.
    const int p = profileLength < 0 ? 0 : (profileLength > 4096 ? 4096 : profileLength);
    // Selectors 6 and 7 both reach the default, so the exact length comes up twice as often as
    // each other choice. For a profile of 11, the cases give lengths such as 10, 11 and 18,
    // besides negative, zero and unrelated ones.
    switch (in.below(8)) {
    case 0: return -in.range(1, 5);
    case 1: return 0;
    case 2: return 1;
    case 3: return p > 0 ? p - 1 : 0;
    case 4: return p + 7;
    case 5: return in.range(0, 300);
    default: return p;
    }
}

template <typename T>
int decode(Input& in, vm3dcam_camera cam,
           int (*fn)(vm3dcam_camera, T*, int, int, int, vm3dcam_error*)) {
    const int length = pickLength(in, vm3dcam_camera_get_profile_length(cam, nullptr));
    // The result is 1 in roughly one call out of three and 0 otherwise.
    const int current = in.below(3) == 0 ? 0 : in.below(2);
    const int peak = in.pick(kIntValues);
    // Exactly length elements: a write beyond them is an ASan report.
    std::unique_ptr<T[]> buffer(new T[length > 0 ? length : 0]);
    vm3dcam_error err = freshRecord();
    // A negative length is passed on as it is, while the buffer then has no elements, so the
    // callee must not write at all.
    const int rc = fn(cam, buffer.get(), length, current, peak, &err);
    checkRecord(rc, err, false);
    return rc;
}

void run(Input& in) {
    const Files& f = files();
    // Each run starts without a saved configuration, so runs do not depend
    // on each other.
    std::remove(f.config.c_str());
    vm3dcam_camera cam = nullptr;
    vm3dcam_error err = freshRecord();
    int rc;
    if (in.below(3) == 0) {
        // 6 and 5 are the grey and peak column counts of the recordings and 11 is their sum. The
        // other entries do not fit that layout or are not valid sizes.
        static const int dims[] = {6, 5, 0, -1, 1, 11, 7, 3};
        const int width = in.pick(dims);
        const int height = in.below(2) ? 4 : in.pick(dims);
        rc = vm3dcam_camera_new_file(width, height, in.below(4) ? f.rec8.c_str() : f.rec16.c_str(),
                                     &cam, &err);
    } else {
        // The temporary string lives until the end of the full expression, so its c_str() stays
        // valid throughout the call.
        rc = vm3dcam_camera_new_gige(simParameters(in).c_str(), &cam, &err);
    }
    checkRecord(rc, err, false);
    if (rc != 0) {
        // cam started as null, so any other value means the failed call stored something. With no
        // camera made, there is nothing to release before returning.
        if (cam != nullptr) fail("a failed creation wrote the handle");
        return;
    }

    // Each entry stands for one reference that this run must release, either in case 19 or in the
    // final loop.
    std::vector<tev3d_frame> frames;
    // Counts references beyond the one from creation, so the run holds shares + 1 in total.
    int shares = 0;
    // Stops with the input, since the zeros read after its end would only repeat operation 0.
    for (int ops = 0; ops < 48 && !in.empty(); ++ops) {
        err = freshRecord();
        int value = 0;
        float fvalue = 0;
        // Cases 0 to 22 are listed and the default takes 23. A new case needs a larger bound here
        // or it takes over the default's number.
        switch (in.below(24)) {
        case 0: checkRecord(vm3dcam_camera_grab(cam, &err), err, false); break;
        case 1: checkRecord(vm3dcam_camera_freeze(cam, &err), err, false); break;
        case 2: checkRecord(vm3dcam_camera_wait(cam, in.range(0, 4), &err), err, false); break;
        case 3:
        case 4: {
            tev3d_frame frame = nullptr;
            const int current = in.below(2);
            rc = in.below(2) ? vm3dcam_camera_get_raw_frame(cam, current, &frame, &err)
                             : vm3dcam_camera_get_frame(cam, current, &frame, &err);
            checkRecord(rc, err, false);
            if (rc == 0) {
                if (tev3d_frame_check_validity(frame, nullptr) != 0) fail("handed out an invalid frame");
                frames.push_back(frame);
            }
            break;
        }
        case 5: decode<float>(in, cam, vm3dcam_camera_get_profile); break;
        case 6: decode<float>(in, cam, vm3dcam_camera_get_width); break;
        case 7: decode<float>(in, cam, vm3dcam_camera_get_quality); break;
        case 8: decode<short>(in, cam, vm3dcam_camera_get_linescan); break;
        case 9:
            checkRecord(vm3dcam_camera_get_profile_length(cam, &err), err, true);
            checkRecord(vm3dcam_camera_lost_count(cam, &err), err, true);
            break;
        case 10:
            checkRecord(vm3dcam_camera_get_property_i(cam, in.pick(kFeatures), &value, &err), err, true);
            break;
        case 11: {
            const char* name = in.pick(kFeatures);
            // The window stays small so frames stay small.
            const int v = std::strncmp(name, "Window", 6) == 0 ? in.range(-3, 80) : in.pick(kIntValues);
            checkRecord(vm3dcam_camera_set_property_i(cam, name, v, &err), err, true);
            break;
        }
        case 12: {
            const int size = in.range(0, 40);
            // Allocated with exactly size characters, so AddressSanitizer reports a write past the
            // size given to the call. A size of 0 still yields a non-null pointer.
            std::unique_ptr<char[]> text(new char[size]);
            checkRecord(vm3dcam_camera_get_property_s(cam, in.pick(kFeatures), text.get(), size, &err),
                        err, true);
            break;
        }
        case 13: {
            const std::string v = in.below(2) ? std::string(in.pick(kModels)) : in.word(16);
            checkRecord(vm3dcam_camera_set_property_s(cam, in.pick(kFeatures), v.c_str(), &err), err, true);
            break;
        }
        case 14:
            checkRecord(vm3dcam_camera_get_property_f(cam, in.pick(kFeatures), &fvalue, &err), err, true);
            break;
        case 15:
            checkRecord(vm3dcam_camera_set_property_f(cam, "AcquisitionFrameRate",
                                                      static_cast<float>(in.range(1000, 6000)), &err),
                        err, true);
            break;
        case 16: checkRecord(vm3dcam_camera_sync_config(cam, &err), err, false); break;
        case 17:
            // The call returns the new count, which is at least 2 because the creation reference
            // is still held.
            if (vm3dcam_camera_share(cam, &err) < 2) fail("share did not add a reference");
            ++shares;
            break;
        case 18:
            // Without this guard the creation reference could be given up here, and the later
            // operations would use a dead camera.
            if (shares > 0) {
                if (vm3dcam_camera_release(cam, &err) < 1) fail("release of a shared camera destroyed it");
                --shares;
            }
            break;
        case 19:
            if (!frames.empty()) {
                const size_t i = in.below(static_cast<int>(frames.size()));
                // Zero and positive counts are both fine, because other holders of the frame may
                // or may not remain. Only a negative result means an error.
                if (tev3d_frame_release(frames[i], nullptr) < 0) fail("a handed-out frame was already gone");
                frames.erase(frames.begin() + static_cast<long>(i));
            }
            break;
        case 20:
            checkRecord(vm3dcam_camera_show_window(cam, static_cast<GIGE_Win>(in.range(0, 3)), &err), err, false);
            break;
        case 21: {
            // A saved configuration reopens as a camera of the same model.
            rc = vm3dcam_camera_save_config_file(cam, f.config.c_str(), &err);
            checkRecord(rc, err, false);
            // Leaves only the switch; the run goes on with the next operation.
            if (rc != 0) break;
            vm3dcam_camera copy = nullptr;
            const std::string p = "config=" + f.config + ";AcquisitionFrameRate=3000";
            // A refused reopening is accepted. Only a camera that does open has to match the
            // original.
            if (vm3dcam_camera_new_gige(p.c_str(), &copy, &err) == 0) {
                // The start values differ, so if neither type query writes its result, the
                // comparison below still fails.
                int a = -1, b = -2;
                vm3dcam_camera_get_type(cam, &a, nullptr);
                vm3dcam_camera_get_type(copy, &b, nullptr);
                if (a != b) fail("a saved configuration reopened as another model");
                if (vm3dcam_camera_release(copy, nullptr) != 0) fail("reopened camera not released");
            }
            break;
        }
        case 22: {
            // Handles that are not cameras must be refused without touching them.
            tev3d_frame foreign = frames.empty() ? nullptr : frames.front();
            rc = vm3dcam_camera_grab(reinterpret_cast<vm3dcam_camera>(foreign), &err);
            if (rc != -1 || err.error.code != VM3DCAM_ERR_NOT_A_CAMERA) fail("a foreign handle was accepted");
            break;
        }
        default:
            checkRecord(vm3dcam_camera_get_type(cam, &value, &err), err, false);
            checkRecord(vm3dcam_camera_get_iface(cam, &value, &err), err, false);
            checkRecord(vm3dcam_camera_get_vmlib_port(cam, &value, &err), err, false);
            checkRecord(vm3dcam_camera_check_validity(cam, &err), err, false);
            break;
        }
    }

    // The extra references go first and each must leave at least one behind, so that the creation
    // reference released afterwards brings the count to exactly 0.
    for (; shares > 0; --shares) {
        if (vm3dcam_camera_release(cam, nullptr) < 1) fail("camera gone before its last release");
    }
    if (vm3dcam_camera_release(cam, nullptr) != 0) fail("last release did not reach 0");
    // The caller's frames outlive the camera; one handle may be held twice.
    for (tev3d_frame frame : frames) {
        // Checked before the release, because that release may be the frame's last one.
        if (tev3d_frame_check_validity(frame, nullptr) != 0) fail("a caller's frame died with the camera");
        if (tev3d_frame_release(frame, nullptr) < 0) fail("a caller's frame was released too often");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)files();
    // Taken anew for each input, so only the difference counts: a higher number afterwards is a
    // leak, a lower one a release too many.
    const int live = acqtest_live_objects();
    Input in(data, size);
    run(in);
    if (acqtest_live_objects() != live) fail("frames, grabbers or profiles leaked or released twice");
    return 0;
}
