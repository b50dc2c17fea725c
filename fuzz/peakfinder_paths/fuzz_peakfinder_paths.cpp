// Differential fuzzing of the peak finder's fast paths: every array call on
// a frame whose geometry, table layout, data type, pixels and configuration
// come from the input runs on the table walk and on each kernel path the CPU
// has, and result, record and every byte of the output buffer must agree.
// Frames are wide or tall enough for whole kernel blocks, and tables are
// linear, strided, reversed, linear only part of the way, or anywhere, so
// both the kernels and the point where they hand over to the walk are hit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "acquire_testing.h"
#include "impl/Kernels.hpp"
#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"

namespace {

using tev3d::vlmpeakfinder::Path;

class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    const uint8_t* rest() const { return _data + _pos; }
    size_t restSize() const { return _size - std::min(_pos, _size); }
    void skip(size_t n) { _pos += std::min(n, restSize()); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

[[noreturn]] void fail() { __builtin_trap(); }

struct Plane {
    int dataType;
    std::vector<unsigned char> bytes;
    size_t base = 0;
    std::vector<tev3d_frame_vpa_entry> table;
};

// Offsets of columns (or lines) 0..count-1 in one of several layouts.
std::vector<long long> offsets(Input& in, int count, long long unit) {
    std::vector<long long> v(static_cast<size_t>(count));
    const int layout = in.byte() % 6;
    const long long spread = 1 + in.byte() % 3;  // a stride of more than one pixel
    const int kink = in.byte() % std::max(count, 1);
    for (int i = 0; i < count; ++i) {
        switch (layout) {
            case 0: v[i] = i * unit; break;                      // natural
            case 1: v[i] = i * unit * spread; break;             // strided
            case 2: v[i] = (long long)(count - 1 - i) * unit; break;  // reversed
            case 3: v[i] = i * unit + (i >= kink ? unit : 0); break;  // linear up to a gap
            case 4: v[i] = (i == kink ? 0 : i) * unit; break;    // one entry out of line
            default: v[i] = static_cast<int8_t>(in.byte()) * unit; break;  // anywhere
        }
    }
    return v;
}

Plane makePlane(Input& in, int width, int height) {
    Plane p;
    switch (in.byte() % 4) {
        case 0: p.dataType = TEV3D_DATA_TYPE_8BIT; break;
        case 1: p.dataType = TEV3D_DATA_TYPE_16BIT; break;
        case 2: p.dataType = 1 + in.byte() % 32; break;  // other words mean 8-bit pixels
        default: p.dataType = TEV3D_DATA_TYPE_16BIT | TEV3D_DATA_TYPE_INVALID; break;
    }
    const int bpp = (p.dataType & ~TEV3D_DATA_TYPE_INVALID) == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
    // Odd padding puts 16-bit pixels at odd addresses.
    const long long pad = in.byte() % 5;
    const std::vector<long long> xs = offsets(in, width, bpp);
    const long long pitch = (*std::max_element(xs.begin(), xs.end()) + bpp) + pad;
    std::vector<long long> ys = offsets(in, height, pitch);
    if (in.byte() & 1)
        for (long long& y : ys) y = -y;  // bottom-up
    const auto [xmin, xmax] = std::minmax_element(xs.begin(), xs.end());
    const auto [ymin, ymax] = std::minmax_element(ys.begin(), ys.end());
    const long long base = pad + std::max(0LL, -(*xmin + *ymin));
    p.base = size_t(base);
    p.table.assign(size_t(std::max(width, height)), tev3d_frame_vpa_entry{0, 0});
    for (int x = 0; x < width; ++x) p.table[x].x_offset = int32_t(xs[x]);
    for (int y = 0; y < height; ++y) p.table[y].y_offset = int32_t(ys[y]);
    p.bytes.resize(size_t(base + *xmax + *ymax + bpp));
    // Pixel bytes: up to 256 input bytes, repeated, mixed with the position
    // so that neighbouring pixels differ.
    const size_t n = std::min<size_t>(in.restSize(), 256);
    for (size_t i = 0; i < p.bytes.size(); ++i)
        p.bytes[i] = static_cast<unsigned char>((n ? in.rest()[i % n] : 0) + i * 7 / 5);
    in.skip(n);
    return p;
}

// Result, record and output bytes of one call on the current path.
std::vector<unsigned char> call(tev3d_vlm_peak_finder finder, tev3d_frame frame, int what,
                                int plane, int length, int peak, bool withRecord) {
    const size_t capacity = size_t(std::max(length, 0)) + 3;
    std::vector<float> out(capacity, -7.5f);
    tev3d_error err;
    err.code = -1;
    err.message[0] = '\0';
    tev3d_error* record = withRecord ? &err : nullptr;
    int rc;
    switch (what) {
        case 0:
            rc = tev3d_vlm_peak_finder_get_profile(finder, frame, plane, out.data(), length, peak,
                                                   record);
            break;
        case 1:
            rc = tev3d_vlm_peak_finder_get_width(finder, frame, plane, out.data(), length, peak,
                                                 record);
            break;
        case 2:
            rc = tev3d_vlm_peak_finder_get_quality(finder, frame, plane, out.data(), length, peak,
                                                   record);
            break;
        default:
            rc = tev3d_vlm_peak_finder_get_linescan(finder, frame, plane,
                                                    reinterpret_cast<short*>(out.data()), length,
                                                    peak, record);
            break;
    }
    std::vector<unsigned char> bytes(sizeof rc);
    std::memcpy(bytes.data(), &rc, sizeof rc);
    if (withRecord) {
        bytes.insert(bytes.end(), reinterpret_cast<const unsigned char*>(&err.code),
                     reinterpret_cast<const unsigned char*>(&err.code) + sizeof err.code);
        const size_t text = strnlen(err.message, sizeof err.message);
        bytes.insert(bytes.end(), err.message, err.message + text);
    }
    const auto* raw = reinterpret_cast<const unsigned char*>(out.data());
    bytes.insert(bytes.end(), raw, raw + out.size() * sizeof(float));
    return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int liveBefore = acqtest_live_objects();
    // One long side for whole blocks of the decode direction, one short.
    const int model = in.byte() % 3;
    const int along = 1 + in.byte() % 90;
    const int across = 1 + in.byte() % 14;
    const int width = model == 0 ? across : along;
    const int height = model == 0 ? along : across;
    const int planeCount = 1 + in.byte() % 2;
    std::vector<Plane> planes;
    for (int i = 0; i < planeCount; ++i) planes.push_back(makePlane(in, width, height));
    std::vector<acqtest_plane> described;
    for (const Plane& p : planes)
        described.push_back({p.dataType, p.bytes.data(), p.bytes.size(), p.base, p.table.data()});

    tev3d_vlm_camera_config config;
    config.camera_model = model;
    config.mode = 1 + in.byte() % 2;
    config.data_resolution = in.byte() % 3;
    config.status_line = 0;
    config.roi_width = in.byte() % (width + 4);
    config.roi_height = in.byte() % (height + 4);
    config.data_format_3d = in.byte() % 2;

    tev3d_frame frame = nullptr;
    if (acqtest_frame_new(width, height, planeCount, described.data(), &frame, nullptr) != 0)
        return 0;
    tev3d_vlm_peak_finder finder = nullptr;
    if (tev3d_vlm_peak_finder_new_with_parameters(&config, &finder, nullptr) != 0) fail();

    const int calls = 1 + in.byte() % 8;
    for (int c = 0; c < calls; ++c) {
        const int what = in.byte() % 4;
        const int plane = in.byte() % planeCount;
        const int length = std::max(width, height) + 2 - in.byte() % 24;
        const int peak = in.byte() % 2;
        const bool withRecord = in.byte() & 1;
        tev3d::vlmpeakfinder::testing::force_path(Path::Scalar);
        const std::vector<unsigned char> reference =
            call(finder, frame, what, plane, length, peak, withRecord);
        for (Path path : {Path::Sse2, Path::Avx2}) {
            if (tev3d::vlmpeakfinder::kernels_for(path) == nullptr) continue;
            tev3d::vlmpeakfinder::testing::force_path(path);
            if (call(finder, frame, what, plane, length, peak, withRecord) != reference) fail();
        }
        if (acqtest_refcount(frame) != 1) fail();
    }
    tev3d::vlmpeakfinder::testing::reset_path();

    if (tev3d_vlm_peak_finder_release(finder) != 0) fail();
    if (tev3d_frame_release(frame, nullptr) != 0) fail();
    if (acqtest_live_objects() != liveBefore) fail();
    return 0;
}
