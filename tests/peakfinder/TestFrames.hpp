// Frames for the peak finder tests, built through the acquisition stand-in
// from exactly-sized buffers, so that any read outside a plane trips the
// sanitizers. Pixels are given as values; the layout decides where they lie.
#ifndef TESTS_PEAKFINDER_TESTFRAMES_HPP
#define TESTS_PEAKFINDER_TESTFRAMES_HPP

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "acquire_testing.h"
#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"

namespace pftest {

// Pixel values of one plane, 8 or 16 bits each.
struct Image {
    Image(int w, int h, uint16_t fill = 0) : width(w), height(h), pixels(size_t(w) * h, fill) {}
    void set(int x, int y, uint16_t v) { pixels.at(size_t(y) * width + x) = v; }
    uint16_t get(int x, int y) const { return pixels.at(size_t(y) * width + x); }
    int width;
    int height;
    std::vector<uint16_t> pixels;
};

enum class Layout {
    Natural,          // lines one after the other, no gaps
    Padded,           // odd pitch and a prefix before the base: 16-bit pixels at odd addresses
    ReversedColumns,  // column 0 at the right end of each line
    BottomUp,         // line 0 last in memory: negative line offsets
    Interleaved,      // two planes sharing one buffer pixel by pixel; the image is plane 1
    Kinked,           // natural, but columns and lines 37 and 38 trade places: the
                      // tables stop being linear there
};

inline const char* layoutName(Layout l) {
    switch (l) {
        case Layout::Natural: return "Natural";
        case Layout::Padded: return "Padded";
        case Layout::ReversedColumns: return "ReversedColumns";
        case Layout::BottomUp: return "BottomUp";
        case Layout::Interleaved: return "Interleaved";
        case Layout::Kinked: return "Kinked";
    }
    return "?";
}

// Owns one frame reference.
class FrameRef {
public:
    FrameRef() = default;
    explicit FrameRef(tev3d_frame f) : handle_(f) {}
    FrameRef(FrameRef&& o) noexcept : handle_(o.handle_) { o.handle_ = nullptr; }
    FrameRef& operator=(FrameRef&& o) noexcept {
        std::swap(handle_, o.handle_);
        return *this;
    }
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
    ~FrameRef() {
        if (handle_) tev3d_frame_release(handle_, nullptr);
    }
    tev3d_frame get() const { return handle_; }
    int refcount() const { return acqtest_refcount(handle_); }

private:
    tev3d_frame handle_ = nullptr;
};

struct PlaneBytes {
    std::vector<unsigned char> bytes;
    size_t baseOffset = 0;
    std::vector<tev3d_frame_vpa_entry> table;
};

inline void putPixel(std::vector<unsigned char>& bytes, long long offset, int bpp, uint16_t v) {
    bytes.at(size_t(offset)) = static_cast<unsigned char>(v & 0xFF);
    if (bpp == 2) bytes.at(size_t(offset) + 1) = static_cast<unsigned char>(v >> 8);
}

// Lays out one image; the buffer ends right after the last pixel.
inline PlaneBytes layOut(const Image& img, int bpp, Layout layout) {
    PlaneBytes p;
    const int w = img.width, h = img.height;
    p.table.assign(size_t(std::max(w, h)), tev3d_frame_vpa_entry{0, 0});
    long long pitch = (long long)w * bpp;
    long long size = pitch * h;
    switch (layout) {
        case Layout::Natural:
        case Layout::Interleaved:
            for (int x = 0; x < w; ++x) p.table[x].x_offset = x * bpp;
            for (int y = 0; y < h; ++y) p.table[y].y_offset = int32_t(y * pitch);
            break;
        case Layout::Padded:
            pitch += 7;
            p.baseOffset = 5;
            size = 5 + pitch * (h - 1) + (long long)w * bpp;
            for (int x = 0; x < w; ++x) p.table[x].x_offset = x * bpp;
            for (int y = 0; y < h; ++y) p.table[y].y_offset = int32_t(y * pitch);
            break;
        case Layout::ReversedColumns:
            for (int x = 0; x < w; ++x) p.table[x].x_offset = (w - 1 - x) * bpp;
            for (int y = 0; y < h; ++y) p.table[y].y_offset = int32_t(y * pitch);
            break;
        case Layout::BottomUp:
            p.baseOffset = size_t(pitch * (h - 1));
            for (int x = 0; x < w; ++x) p.table[x].x_offset = x * bpp;
            for (int y = 0; y < h; ++y) p.table[y].y_offset = int32_t(-y * pitch);
            break;
        case Layout::Kinked:
            for (int x = 0; x < w; ++x) p.table[x].x_offset = x * bpp;
            for (int y = 0; y < h; ++y) p.table[y].y_offset = int32_t(y * pitch);
            if (w > 38) std::swap(p.table[37].x_offset, p.table[38].x_offset);
            if (h > 38) std::swap(p.table[37].y_offset, p.table[38].y_offset);
            break;
    }
    p.bytes.assign(size_t(size), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            putPixel(p.bytes,
                     (long long)p.baseOffset + p.table[x].x_offset + p.table[y].y_offset, bpp,
                     img.get(x, y));
    return p;
}

inline FrameRef newFrame(int width, int height, const std::vector<acqtest_plane>& planes) {
    tev3d_frame f = nullptr;
    tev3d_error err{-1, ""};
    const int rc = acqtest_frame_new(width, height, int(planes.size()), planes.data(), &f, &err);
    EXPECT_EQ(rc, 0) << err.message;
    EXPECT_NE(f, nullptr);
    return FrameRef(f);
}

// One frame holding img in the given layout. dataType 16 stores 16-bit
// pixels; any other word (also with bit 0x100) one byte per pixel. In the
// interleaved layout img is plane 1 and plane 0 holds its bitwise complement.
inline FrameRef makeFrame(const Image& img, int dataType = TEV3D_DATA_TYPE_8BIT,
                          Layout layout = Layout::Natural) {
    const int bpp = dataType == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
    if (layout != Layout::Interleaved) {
        const PlaneBytes p = layOut(img, bpp, layout);
        acqtest_plane plane{dataType, p.bytes.data(), p.bytes.size(), p.baseOffset,
                            p.table.data()};
        return newFrame(img.width, img.height, {plane});
    }
    Image other = img;
    for (auto& v : other.pixels) v = uint16_t(~v & (bpp == 2 ? 0xFFFF : 0xFF));
    PlaneBytes shared;
    shared.bytes.assign(size_t(img.width) * img.height * 2 * bpp, 0);
    shared.table.assign(size_t(std::max(img.width, img.height)), tev3d_frame_vpa_entry{0, 0});
    for (int x = 0; x < img.width; ++x) shared.table[x].x_offset = x * 2 * bpp;
    for (int y = 0; y < img.height; ++y) shared.table[y].y_offset = y * img.width * 2 * bpp;
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const long long o = shared.table[x].x_offset + shared.table[y].y_offset;
            putPixel(shared.bytes, o, bpp, other.get(x, y));
            putPixel(shared.bytes, o + bpp, bpp, img.get(x, y));
        }
    acqtest_plane planes[2] = {
        {dataType, shared.bytes.data(), shared.bytes.size(), 0, shared.table.data()},
        {dataType, shared.bytes.data(), shared.bytes.size(), size_t(bpp), shared.table.data()},
    };
    return newFrame(img.width, img.height, {planes[0], planes[1]});
}

// Plane that holds the image in makeFrame's layout.
inline int imagePlane(Layout layout) { return layout == Layout::Interleaved ? 1 : 0; }

// Owns one peak finder reference.
class Finder {
public:
    explicit Finder(const tev3d_vlm_camera_config& config) {
        tev3d_error err{-1, ""};
        EXPECT_EQ(tev3d_vlm_peak_finder_new_with_parameters(&config, &handle_, &err), 0);
    }
    ~Finder() { tev3d_vlm_peak_finder_release(handle_); }
    Finder(const Finder&) = delete;
    Finder& operator=(const Finder&) = delete;
    tev3d_vlm_peak_finder get() const { return handle_; }

private:
    tev3d_vlm_peak_finder handle_ = nullptr;
};

inline tev3d_vlm_camera_config config(int model, int mode, int resolution, int roiWidth,
                                      int roiHeight, int format3d = 0) {
    return tev3d_vlm_camera_config{model, mode, resolution, 0, roiWidth, roiHeight, format3d};
}

// Result and record of one call.
struct Outcome {
    int code;
    tev3d_error err;
    std::string message() const { return err.message; }
};

inline tev3d_error freshError() {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

enum class Op { Profile, Width, Quality, Linescan };

inline const char* opName(Op op) {
    switch (op) {
        case Op::Profile: return "profile";
        case Op::Width: return "width";
        case Op::Quality: return "quality";
        case Op::Linescan: return "linescan";
    }
    return "?";
}

// Runs one array call; out must hold length entries (floats, or shorts for the line scan).
inline Outcome run(Op op, tev3d_vlm_peak_finder f, tev3d_frame frame, int plane, void* out,
                   int length, int peak) {
    Outcome o{0, freshError()};
    switch (op) {
        case Op::Profile:
            o.code = tev3d_vlm_peak_finder_get_profile(f, frame, plane, static_cast<float*>(out),
                                                       length, peak, &o.err);
            break;
        case Op::Width:
            o.code = tev3d_vlm_peak_finder_get_width(f, frame, plane, static_cast<float*>(out),
                                                     length, peak, &o.err);
            break;
        case Op::Quality:
            o.code = tev3d_vlm_peak_finder_get_quality(f, frame, plane, static_cast<float*>(out),
                                                       length, peak, &o.err);
            break;
        case Op::Linescan:
            o.code = tev3d_vlm_peak_finder_get_linescan(f, frame, plane, static_cast<short*>(out),
                                                        length, peak, &o.err);
            break;
    }
    return o;
}

// A float array call with a buffer of length entries prefilled with a sentinel.
struct FloatResult {
    Outcome outcome;
    std::vector<float> values;
};
constexpr float kSentinel = -12345.0f;

inline FloatResult runFloat(Op op, tev3d_vlm_peak_finder f, tev3d_frame frame, int length,
                            int peak = 0, int plane = 0, size_t capacity = 0) {
    FloatResult r;
    r.values.assign(std::max<size_t>(capacity, size_t(std::max(length, 0))), kSentinel);
    // A non-null pointer even for an empty request.
    float dummy = kSentinel;
    r.outcome = run(op, f, frame, plane, r.values.empty() ? &dummy : r.values.data(), length, peak);
    return r;
}

inline Outcome subframe(tev3d_vlm_peak_finder f, tev3d_frame frame, FrameRef* out,
                        int plane = 0) {
    Outcome o{0, freshError()};
    tev3d_frame sub = nullptr;
    o.code = tev3d_vlm_peak_finder_get_subframe(f, frame, plane, &sub, &o.err);
    if (out) *out = FrameRef(sub);
    else if (sub) tev3d_frame_release(sub, nullptr);
    return o;
}

// Pixel of a plane read through its VPA table (16-bit or 8-bit).
inline uint16_t pixelOf(tev3d_frame frame, int x, int y, int plane = 0) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    tev3d_error err = freshError();
    tev3d_frame_get_vpa(frame, plane, &base, &table, &err);
    EXPECT_GE(err.code, 0) << err.message;
    const int type = tev3d_frame_get_data_type(frame, plane, nullptr);
    const char* p = base + (std::ptrdiff_t(table[x].x_offset) + table[y].y_offset);
    if (type == TEV3D_DATA_TYPE_16BIT) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        return v;
    }
    return static_cast<unsigned char>(*p);
}

}  // namespace pftest

#endif
