/*
 * Helpers for the tests of the simulated camera: they open it through the public grabber
 * interface, fetch frames and read them back. A Camera opens in its constructor, looks up the
 * driver's functions by name and releases the grabber at the end; its first next() starts the
 * grabbing. decode() works out peak data from the pixels alone, while truth() asks the simulator
 * what it encoded, so that a test can compare two independent results. Error structures are filled
 * with junk before the calls that take one, so that a call which leaves its error unset is
 * noticed.
 */
#include "sim_support.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>

namespace simtest {

// A successful call is expected to set the code to 0, so the -77 left behind shows one that
// didn't. The text is terminated and can be printed in any case.
tev3d_error dirty() {
    tev3d_error e;
    e.code = -77;
    std::memset(e.message, 'x', sizeof e.message);
    e.message[sizeof e.message - 1] = '\0';
    return e;
}

namespace {
// The cast to F is unchecked: the type given must match the signature the driver has under that
// name.
template <typename F>
F lookup(tev3d_frame_grabber grabber, const char* name) {
    tev3d_error e = dirty();
    tev3d_function_pointer f = tev3d_frame_grabber_get_function_pointer(grabber, name, &e);
    EXPECT_EQ(e.code, 0) << name << ": " << e.message;
    EXPECT_NE(f, nullptr) << name;
    return reinterpret_cast<F>(f);
}
}  // namespace

// A failed open is no test failure here, since some tests want it: err keeps the reason, the
// grabber stays null and the function pointers are not looked up.
Camera::Camera(const std::string& parameters) {
    err = dirty();
    if (tev3d_frame_grabber_new_from_file("gige.fgd", parameters.c_str(), &grabber, &err) < 0) {
        grabber = nullptr;
        return;
    }
    tev3d_error e = dirty();
    // The driver functions below take this pointer as their first argument.
    data = tev3d_frame_grabber_get_driver_data(grabber, &e);
    EXPECT_EQ(e.code, 0) << e.message;
    get_s = lookup<GetS>(grabber, "get_genicam_s");
    get_i = lookup<GetI>(grabber, "get_genicam_i");
    get_f = lookup<GetF>(grabber, "get_genicam_f");
    set_s = lookup<SetS>(grabber, "set_genicam_s");
    set_i = lookup<SetI>(grabber, "set_genicam_i");
    set_f = lookup<SetF>(grabber, "set_genicam_f");
    showDevice = lookup<Show>(grabber, "showDeviceWindow");
    showCommunication = lookup<Show>(grabber, "showCommunicationWindow");
    showStream = lookup<Show>(grabber, "showStreamWindow");
    save = lookup<Save>(grabber, "saveConfigFile");
}

Camera::~Camera() {
    if (grabber) {
        EXPECT_EQ(tev3d_frame_grabber_release(grabber), 0);
    }
}

int Camera::getI(const char* name) {
    // An unlikely start value, so that a getter which reports success without writing is seen by
    // the caller's comparison.
    int value = -12345;
    tev3d_error e = dirty();
    EXPECT_EQ(get_i(data, name, &value, &e), 0) << name << ": " << e.message;
    EXPECT_EQ(e.code, 0) << name << ": " << e.message;
    return value;
}

float Camera::getF(const char* name) {
    float value = -12345.0f;
    tev3d_error e = dirty();
    EXPECT_EQ(get_f(data, name, &value, &e), 0) << name << ": " << e.message;
    EXPECT_EQ(e.code, 0) << name << ": " << e.message;
    return value;
}

std::string Camera::getS(const char* name) {
    char buffer[256] = "";
    tev3d_error e = dirty();
    EXPECT_EQ(get_s(data, name, buffer, sizeof buffer, &e), 0) << name << ": " << e.message;
    EXPECT_EQ(e.code, 0) << name << ": " << e.message;
    return buffer;
}

// Grabbing starts once, at the first call; later calls just wait for the next frame. The caller
// releases the frame. It starts as null, so tests check for that before using it.
tev3d_frame Camera::next(int timeoutMs) {
    tev3d_error e = dirty();
    if (!_grabbing) {
        EXPECT_EQ(tev3d_frame_grabber_grab(grabber, &e), 0) << e.message;
        _grabbing = true;
    }
    e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(grabber, timeoutMs, &e), 0) << e.message;
    tev3d_frame frame = nullptr;
    e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_get_frame(grabber, &frame, &e), 0) << e.message;
    return frame;
}

// Returns -1, which no pixel can hold, if the frame gives no pixel table. The address is the base
// plus one offset for the column and one for the row.
int pixel(tev3d_frame frame, int x, int y) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    if (tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr) < 0) return -1;
    const char* p = base + table[x].x_offset + table[y].y_offset;
    if (dataType(frame) == TEV3D_DATA_TYPE_16BIT) {
        uint16_t v;
        // Copied bytewise because the address need not be aligned for a 16-bit read.
        std::memcpy(&v, p, sizeof v);
        return v;
    }
    // Without the cast, bytes from 128 up could come out negative.
    return static_cast<unsigned char>(*p);
}

int frameWidth(tev3d_frame frame) { return tev3d_frame_get_width(frame, nullptr); }
int frameHeight(tev3d_frame frame) { return tev3d_frame_get_height(frame, nullptr); }
int dataType(tev3d_frame frame) { return tev3d_frame_get_data_type(frame, 0, nullptr); }

// Written without the simulator's help, so that an encoding error can't cancel itself out.
// Positions count in steps of 1/64; RX71 and RX72 have no line-scan value and get 0, as their
// truth does.
Decoded decode(tev3d_frame frame, const Layout& l, int peak) {
    const bool wide = dataType(frame) == TEV3D_DATA_TYPE_16BIT;
    const int shift = l.bits - 8;
    const bool rx71 = l.model == 71;
    // Pixel (x, y) of the layout's point i and peak-data row k: RX71 has
    // its points along the lines and its peak data in columns.
    auto raw = [&](int i, int k) { return rx71 ? pixel(frame, k, i) : pixel(frame, i, k); };
    auto byte = [&](int i, int k) { return wide ? raw(i, k) >> shift : raw(i, k); };
    auto position = [&](int i, int high, int low) {
        // The high byte sits in the top bits of its pixel and is moved to bits 8 to 15, the low
        // byte is shifted down. With 10 bits, pixels 0x200 and 0x080 give 0x8000 | 0x20 = 32800, a
        // position of 512.5.
        const int v = wide ? (raw(i, high) << (16 - l.bits)) | (raw(i, low) >> shift)
                           : byte(i, high) * 256 + byte(i, low);
        return static_cast<float>(v) * 0.015625f;
    };
    const int points = rx71 ? l.height : l.width;
    int first = 0;
    // In mode 1 the peak data follows the grey image; in mode 2 it starts at 0.
    if (l.mode == 1) first = rx71 ? l.width : l.model == 72 ? l.height - 4 : l.height - 5 * l.peaks;
    Decoded d;
    for (int i = 0; i < points; ++i) {
        if (rx71) {
            d.position.push_back(position(i, first, first + 1));
            d.width.push_back(byte(i, first + 2) * 0.25f);
            d.quality.push_back(static_cast<float>(byte(i, first + 3) * 256 + byte(i, first + 4)));
            d.linescan.push_back(0);
        } else if (l.model == 72) {
            d.position.push_back(position(i, first, first + 1));
            d.width.push_back(static_cast<float>(byte(i, first + 2) & 0x3F));
            d.quality.push_back(static_cast<float>((byte(i, first + 3) & 0xF0) >> 4));
            d.linescan.push_back(0);
        } else {
            const int b = first + 5 * peak;
            // The line-scan value uses the full pixel, so it is taken unshifted.
            d.linescan.push_back(static_cast<short>(raw(i, b)));
            d.position.push_back(position(i, b + 1, b + 2));
            // Format 0 holds the width before the quality, format 1 the other way round and with
            // other bit widths.
            if (l.format == 0) {
                d.width.push_back(static_cast<float>(byte(i, b + 3) & 0x3F));
                d.quality.push_back(static_cast<float>((byte(i, b + 4) & 0xF0) >> 4));
            } else {
                d.quality.push_back(static_cast<float>(byte(i, b + 3) & 0xFF));
                d.width.push_back(static_cast<float>((byte(i, b + 4) & 0xF0) >> 4));
            }
        }
    }
    return d;
}

// The -1 in each array stands out if the simulator leaves an entry unwritten.
Decoded truth(tev3d_frame frame, int peak, int points) {
    Decoded t;
    t.position.assign(points, -1.0f);
    t.width.assign(points, -1.0f);
    t.quality.assign(points, -1.0f);
    t.linescan.assign(points, -1);
    EXPECT_EQ(acqtest_sim_truth(frame, peak, t.position.data(), t.width.data(), t.quality.data(),
                                t.linescan.data(), points),
              points);
    return t;
}

TempFile::TempFile(const std::string& name) {
    // A writable array, because mkdtemp puts the folder's real name in place of the X's.
    char pattern[] = "/tmp/gige-sim-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
    _dir = pattern;
    _path = _dir + "/" + name;
}

TempFile::~TempFile() {
    // The file goes first, as rmdir removes only empty folders.
    unlink(_path.c_str());
    rmdir(_dir.c_str());
}

void TempFile::write(const std::string& text) const {
    // The stream closes at the end of the function, so the text is in the file when a camera opens
    // it.
    std::ofstream out(_path, std::ios::binary);
    out << text;
}

std::string TempFile::read() const {
    std::ifstream in(_path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace simtest
