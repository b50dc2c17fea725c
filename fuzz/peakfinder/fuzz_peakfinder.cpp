// Fuzzes every decoding call of the peak finder on frames whose geometry,
// VPA layout, data type, pixels and camera configuration come from the input.
// Frames are well-formed per their own tables (the library trusts the
// acquisition library's tables); everything else may be nonsense. Output
// buffers are exactly `length` long, so a write beyond the output-array rule
// or a read outside the plane trips the sanitizers; a failed call must leave
// its buffer untouched and no call may change the frame's reference count.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "acquire_testing.h"
#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"

namespace {

class Input {
public:
    Input(const uint8_t* data, size_t size) : _data(data), _size(size) {}
    uint8_t byte() { return _pos < _size ? _data[_pos++] : 0; }
    // The first byte is the most significant: 00 00 01 02 gives 258.
    int32_t int32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return static_cast<int32_t>(v);
    }
    // Mostly small values near the interesting range, sometimes any 32-bit value.
    int32_t around(int low, int span) {
        const uint8_t selector = byte();
        // around(-1, 5) with selector 7 gives -1 + 2 = 1, and the small values span -1 to 3. The
        // 16 selectors from 0xF0 up read four more bytes instead. span must be positive.
        if (selector < 0xF0) return low + selector % span;
        return int32();
    }
    bool empty() const { return _pos >= _size; }
    const uint8_t* rest() const { return _data + _pos; }
    size_t restSize() const { return _size - std::min(_pos, _size); }

private:
    const uint8_t* _data;
    size_t _size;
    size_t _pos = 0;
};

// Stops the process at once without a message; the stack trace tells which check failed.
[[noreturn]] void fail() { __builtin_trap(); }

// Pixel (x, y) starts at base + table[x].x_offset + table[y].y_offset within bytes. Offsets may be
// negative, as long as that sum stays inside.
struct Plane {
    int dataType;
    std::vector<unsigned char> bytes;
    size_t base = 0;
    std::vector<tev3d_frame_vpa_entry> table;
};

// Offsets outside the frame's columns and lines: a decoder that used such an
// entry would address far outside the plane.
constexpr int32_t kPoison = 0x20000000;

Plane makePlane(Input& in, int width, int height) {
    Plane p;
    switch (in.byte() % 5) {
        case 0: p.dataType = TEV3D_DATA_TYPE_8BIT; break;
        case 1: p.dataType = TEV3D_DATA_TYPE_16BIT; break;
        case 2: p.dataType = TEV3D_DATA_TYPE_8BIT | TEV3D_DATA_TYPE_INVALID; break;
        case 3: p.dataType = TEV3D_DATA_TYPE_16BIT | TEV3D_DATA_TYPE_INVALID; break;
        default: p.dataType = 1 + in.byte() % 32; break;  // other words mean 8-bit pixels
    }
    // As the acquisition library sizes pixels, also for invalid planes.
    const int bpp = (p.dataType & ~TEV3D_DATA_TYPE_INVALID) == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
    // One table serves both axes, so it needs the longer side. In a 3 x 5 plane, entries 3 and 4
    // have a real line offset but keep the poison as column offset.
    const int entries = std::max(width, height);
    p.table.assign(size_t(entries), tev3d_frame_vpa_entry{kPoison, kPoison});
    std::vector<long long> xs(static_cast<size_t>(width)), ys(static_cast<size_t>(height));
    const int layout = in.byte() % 5;
    const long long pad = in.byte() % 8;
    // An odd pad puts 16-bit pixels at odd addresses: 5 columns of 2 bytes plus 3 give a pitch of
    // 13.
    const long long pitch = (long long)width * bpp + pad;
    for (int x = 0; x < width; ++x) {
        switch (layout) {
            case 2: xs[x] = (long long)(width - 1 - x) * bpp; break;   // reversed columns
            case 4: xs[x] = static_cast<int8_t>(in.byte()); break;    // anywhere, even overlapping
            default: xs[x] = (long long)x * bpp; break;
        }
    }
    for (int y = 0; y < height; ++y) {
        switch (layout) {
            case 3: ys[y] = -(long long)y * pitch; break;  // bottom-up
            case 4: ys[y] = static_cast<int8_t>(in.byte()) * (1 + (long long)(pad)); break;
            default: ys[y] = (long long)y * pitch; break;
        }
    }
    // Dereferencing these results needs non-empty lists, hence a width and height of at least 1.
    const auto [xmin, xmax] = std::minmax_element(xs.begin(), xs.end());
    const auto [ymin, ymax] = std::minmax_element(ys.begin(), ys.end());
    // Layout 1 is the natural order with pad unused bytes in front of the first pixel.
    const long long prefix = layout == 1 ? pad : 0;
    // Shifts the origin so that the lowest pixel lands at 0 or above. Bottom-up with 4 one-byte
    // columns, 3 lines and no pad has line offsets 0, -4 and -8, so base is 8 and the size below
    // is 8 + 3 + 0 + 1 = 12.
    const long long base = prefix + std::max(0LL, -(*xmin + *ymin));
    const long long size = base + *xmax + *ymax + bpp;
    p.base = size_t(base);
    for (int x = 0; x < width; ++x) p.table[x].x_offset = int32_t(xs[x]);
    for (int y = 0; y < height; ++y) p.table[y].y_offset = int32_t(ys[y]);
    p.bytes.resize(size_t(size));
    // Pixel bytes: up to 64 input bytes, repeated over the plane.
    const size_t n = std::min({in.restSize(), p.bytes.size(), size_t(64)});
    // rest() is read in place, so the n bytes may be consumed only after this loop; doing it
    // earlier would shift the source. With no input left the plane is all zero.
    for (size_t i = 0; i < p.bytes.size(); ++i) p.bytes[i] = n ? in.rest()[i % n] : 0;
    for (size_t i = 0; i < n; ++i) in.byte();
    return p;
}

template <typename T>
void checkUntouched(const T* out, int length, T fill) {
    // Compares bit patterns rather than values. A negative length skips the loop, matching the
    // empty buffer allocated for it.
    for (int i = 0; i < length; ++i)
        if (std::memcmp(&out[i], &fill, sizeof fill) != 0) fail();
}

void decode(Input& in, tev3d_vlm_peak_finder finder, tev3d_frame frame, int planes) {
    const int calls = 1 + in.byte() % 12;
    for (int c = 0; c < calls; ++c) {
        const int what = in.byte() % 6;
        const int plane = in.byte() % (planes + 1);  // one index past the last plane
        int length;
        // The choices are 0 to 39, 0 down to -255, exactly 0, and one more than a multiple of 8:
        // 1, 9, 17 or 25.
        switch (in.byte() % 4) {
            case 0: length = in.byte() % 40; break;
            case 1: length = -int(in.byte()); break;
            case 2: length = 0; break;
            default: length = int(in.byte() % 4) * 8 + 1; break;
        }
        // The remainder keeps the sign, so peaks run from -8 to 8; byte 0xFF gives -1.
        const int peak = static_cast<int8_t>(in.byte()) % 9;
        tev3d_error err;
        // Starts as a failure with an empty text, so a success must overwrite the code and a
        // failure must supply a message to pass the checks below.
        err.code = -1;
        err.message[0] = '\0';
        tev3d_error* record = in.byte() & 1 ? &err : nullptr;
        const size_t n = size_t(std::max(length, 0));
        int rc = 0;
        if (what == 5) {
            tev3d_frame sub = nullptr;
            rc = tev3d_vlm_peak_finder_get_subframe(finder, frame, plane, &sub, record);
            // The handle must be written on success and stay null on failure.
            if ((rc == 0) != (sub != nullptr)) fail();
            if (sub) {
                if (tev3d_frame_check_validity(sub, nullptr) != 0) fail();
                // Gives back the subframe's reference, so that the parent's count can be 1 again
                // at the end of this iteration.
                tev3d_frame_release(sub, nullptr);
            }
        } else if (what == 4) {
            std::unique_ptr<short[]> gray(new short[n]);
            std::fill_n(gray.get(), n, short(0x5A5A));
            rc = tev3d_vlm_peak_finder_get_linescan(finder, frame, plane, gray.get(), length,
                                                    peak, record);
            if (rc != 0) checkUntouched(gray.get(), length, short(0x5A5A));
        } else {
            std::unique_ptr<float[]> out(new float[n]);
            std::fill_n(out.get(), n, -7.5f);
            switch (what) {
                case 0:
                    rc = tev3d_vlm_peak_finder_get_profile(finder, frame, plane, out.get(), length,
                                                           peak, record);
                    break;
                case 1:
                    rc = tev3d_vlm_peak_finder_get_width(finder, frame, plane, out.get(), length,
                                                         peak, record);
                    break;
                // Values 2 and 3 both arrive here, since 4 and 5 were handled above, so quality is
                // decoded twice as often as profile or width.
                default:
                    rc = tev3d_vlm_peak_finder_get_quality(finder, frame, plane, out.get(),
                                                           length, peak, record);
                    break;
            }
            if (rc != 0) checkUntouched(out.get(), length, -7.5f);
        }
        // Results are 0 for success and negative for an error; a positive one breaks that
        // contract.
        if (rc > 0) fail();
        if (record) {
            if (record->code != rc) fail();
            // The terminator is searched for within the array's bounds before the message is used
            // as text.
            if (std::memchr(record->message, '\0', sizeof record->message) == nullptr) fail();
            if ((rc == 0) != (record->message[0] == '\0')) fail();
        }
        if (acqtest_refcount(frame) != 1) fail();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const int liveBefore = acqtest_live_objects();
    const int width = 1 + in.byte() % 12;
    const int height = 1 + in.byte() % 16;
    const int planeCount = 1 + in.byte() % 2;
    // This vector owns the pixels and tables that described only points to. It is complete before
    // those pointers are taken and stays unchanged until the frame is released.
    std::vector<Plane> planes;
    for (int i = 0; i < planeCount; ++i) planes.push_back(makePlane(in, width, height));
    std::vector<acqtest_plane> described;
    for (const Plane& p : planes)
        described.push_back({p.dataType, p.bytes.data(), p.bytes.size(), p.base, p.table.data()});

    tev3d_vlm_camera_config config;
    config.camera_model = in.around(-1, 5);
    config.mode = in.around(-1, 5);
    config.data_resolution = in.around(-1, 5);
    config.status_line = in.int32();
    // Reaches from -2 to width + 3, so regions smaller than, equal to and larger than the frame
    // all occur.
    config.roi_width = in.around(-2, width + 6);
    config.roi_height = in.around(-2, height + 6);
    config.data_format_3d = in.around(0, 3);

    tev3d_frame frame = nullptr;
    // A refused frame leaves nothing to release, so the input simply ends here.
    if (acqtest_frame_new(width, height, planeCount, described.data(), &frame, nullptr) != 0)
        return 0;
    tev3d_vlm_peak_finder finder = nullptr;
    // Creation must succeed even for a nonsensical configuration; errors may come only from later
    // calls.
    if (tev3d_vlm_peak_finder_new_with_parameters(&config, &finder, nullptr) != 0) fail();
    int length = -1;
    tev3d_vlm_peak_finder_get_profile_length(finder, &length, nullptr);
    // The second reference lets the end of the run check both counts, 1 and then 0.
    if (tev3d_vlm_peak_finder_share(finder, nullptr) != 2) fail();

    decode(in, finder, frame, planeCount);

    if (tev3d_vlm_peak_finder_release(finder) != 1) fail();
    if (tev3d_vlm_peak_finder_release(finder) != 0) fail();
    // Reaching 0 shows that the finder and its decoding calls kept no reference to the frame.
    if (tev3d_frame_release(frame, nullptr) != 0) fail();
    if (acqtest_live_objects() != liveBefore) fail();
    return 0;
}
