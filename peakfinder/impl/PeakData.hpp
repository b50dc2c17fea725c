// Pixel access, byte values, positions and the output-array rule shared by the
// three decoders. Every loop here is one pass over the profile points with one
// table look-up per pixel; the caller has checked that every line (RX71: every
// column) it names lies inside the frame.
#ifndef VLMPEAKFINDER_IMPL_PEAKDATA_HPP
#define VLMPEAKFINDER_IMPL_PEAKDATA_HPP

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "Kernels.hpp"
#include "tev3d/Error.hpp"
#include "tev3d_acquire.h"

namespace tev3d {
namespace vlmpeakfinder {

// Data type word of a plane of 16-bit pixels.
constexpr int kWideDataType = 16;
// Bit of the data type word that marks a plane without valid data.
constexpr int kInvalidPlaneBit = 0x100;

// Bit depth of a pixel for the record's data_resolution; throws for any other value.
inline int bitsFromResolution(int dataResolution) {
    switch (dataResolution) {
        case 0: return 8;
        case 1: return 10;
        case 2: return 12;
        default: throw Error(-1, "Error in camera data resolution");
    }
}

// The construction checks of the decoders do not cover every line an
// operation reads, nor a negative first line from a bad record. So each
// operation names the last line it reads (relative to firstLine) and is
// refused before anything is written unless the peak data from firstLine to
// that line lies inside the frame.
inline void requireLines(int firstLine, int last, int extent) {
    if (firstLine < 0 || static_cast<long long>(firstLine) + last >= extent) {
        throw Error(-1, "Frame too small");
    }
}

// tev3d_frame_new_subframe with inclusive corners and no record: every
// failure is "Error creating subframe", as callers of the decoders know it.
// A call that reports success without a frame is a failure too.
inline tev3d_frame newSubframe(tev3d_frame frame, int xFirst, int yFirst, int xLast, int yLast) {
    tev3d_frame result = nullptr;
    const int rc = tev3d_frame_new_subframe(frame, xFirst, yFirst, xLast, yLast, &result, nullptr);
    if (rc < 0 || result == nullptr) throw Error(-1, "Error creating subframe");
    return result;
}

// Entries decoded from the frame: the smaller of length and count, never negative.
inline int pointsToWrite(int length, int count) {
    const int n = length < count ? length : count;
    return n > 0 ? n : 0;
}

// Entries from..length-1 become 0; from is pointsToWrite(), so nothing at or
// beyond length is written.
template <typename T>
inline void zeroTail(T* out, int from, int length) {
    for (int i = from; i < length; ++i) out[i] = T(0);
}

// Offset of profile point i along the peak-data lines: columns for RX72 and
// RX73, lines for RX71.
struct AlongColumns {
    const tev3d_frame_vpa_entry* table;
    std::ptrdiff_t operator()(int i) const { return table[i].x_offset; }
};
struct AlongLines {
    const tev3d_frame_vpa_entry* table;
    std::ptrdiff_t operator()(int i) const { return table[i].y_offset; }
};

// Pixel values; 16-bit pixels are read by memcpy because a VPA table may
// place them at odd addresses.
inline uint32_t rawByte(const char* p) { return static_cast<unsigned char>(*p); }
inline uint32_t rawWord(const char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <bool Wide>
inline uint32_t pixel(const char* p) {
    return Wide ? rawWord(p) : rawByte(p);
}

// B of a pixel: each data byte sits in the top eight bits of a bits-bit pixel.
template <bool Wide>
inline uint32_t byteValue(const char* p, int bits) {
    return Wide ? rawWord(p) >> (bits - 8) : rawByte(p);
}

// Sub-pixel position in 1/64 pixel from the high and the low pixel. On a
// 16-bit plane low bits of the high pixel below the data byte are or-ed into
// the result, as the camera's own conversion does.
template <bool Wide>
inline float position(const char* high, const char* low, int bits) {
    uint32_t v;
    if (Wide) {
        v = (rawWord(high) << (16 - bits)) | (rawWord(low) >> (bits - 8));
    } else {
        v = rawByte(high) * 256u + rawByte(low);
    }
    return static_cast<float>(v) * 0.015625f;
}

// Base address plus two table offsets, summed before the pointer moves.
inline const char* at(const char* data, std::ptrdiff_t fixed, std::ptrdiff_t along) {
    return data + (fixed + along);
}

// out[i] = position of the pixels at fixed offsets high and low, points
// from to n - 1.
template <bool Wide, typename Along>
inline void decodePositions(float* out, int from, int n, const char* data, std::ptrdiff_t high,
                            std::ptrdiff_t low, Along along, int bits) {
    for (int i = from; i < n; ++i) {
        const std::ptrdiff_t o = along(i);
        out[i] = position<Wide>(at(data, high, o), at(data, low, o), bits);
    }
}

// out[i] = convert(pixel at fixed offset, point i), points from to n - 1.
template <typename T, typename Along, typename Convert>
inline void decodeValues(T* out, int from, int n, const char* data, std::ptrdiff_t fixed,
                         Along along, Convert convert) {
    for (int i = from; i < n; ++i) out[i] = convert(at(data, fixed, along(i)));
}

// Where the kernels may take a request: the run of its points along the
// decode direction (x offsets for RX72 and RX73, y offsets for RX71) as the
// table's first entry and the distance from one point to the next. The
// kernels check every entry before they read through it and return the
// points they wrote; the table walk does the rest.
struct FastRun {
    const Kernels* kernels = nullptr;
    Run run{};
    std::ptrdiff_t first = 0;  // offset of point 0 along the decode direction
};

// step 0: whatever distance the first two entries have (RX71, along the
// lines); otherwise exactly step bytes (consecutive pixels of a line).
inline FastRun fastRun(const tev3d_frame_vpa_entry* table, int n, Field field, int step) {
    FastRun fast;
    const Kernels* kernels = fast_kernels();
    if (kernels == nullptr || n < kBlock) return fast;
    const auto offset = [&](int i) -> long long {
        return field == Field::X ? table[i].x_offset : table[i].y_offset;
    };
    const long long first = offset(0);
    const long long stride = step != 0 ? step : offset(1) - first;
    // The kernels step in 32-bit arithmetic and pointers: keep the run and
    // every offset in it inside that.
    const long long span = stride * (n - 1);
    if (stride < INT32_MIN || stride > INT32_MAX || span < INT32_MIN || span > INT32_MAX ||
        first + span < INT32_MIN || first + span > INT32_MAX)
        return fast;
    fast.kernels = kernels;
    fast.run = Run{table, n, field, static_cast<int32_t>(first), static_cast<int32_t>(stride)};
    fast.first = static_cast<std::ptrdiff_t>(first);
    return fast;
}

// out[i] = (B & mask) >> shift as a float for points 0..n-1 of the line at
// fixed offset `line` (RX72, RX73 width and quality).
inline void decodeFields(float* out, int n, const char* data, std::ptrdiff_t line,
                         const tev3d_frame_vpa_entry* table, int dataType, int bits,
                         uint32_t mask, int shift) {
    const bool wide = dataType == kWideDataType;
    const FastRun fast = fastRun(table, n, Field::X, wide ? 2 : 1);
    int done = 0;
    if (fast.kernels) {
        const char* p = at(data, line, fast.first);
        done = wide ? fast.kernels->fields16(out, p, bits, mask, shift, fast.run)
                    : fast.kernels->fields8(out, p, mask, shift, fast.run);
    }
    const AlongColumns along{table};
    if (wide) {
        decodeValues(out, done, n, data, line, along, [=](const char* p) {
            return static_cast<float>((byteValue<true>(p, bits) & mask) >> shift);
        });
    } else {
        decodeValues(out, done, n, data, line, along, [=](const char* p) {
            return static_cast<float>((byteValue<false>(p, bits) & mask) >> shift);
        });
    }
}

// Positions for points 0..n-1 from the lines at fixed offsets high and low
// (RX72, RX73).
inline void decodeLinePositions(float* out, int n, const char* data, std::ptrdiff_t high,
                                std::ptrdiff_t low, const tev3d_frame_vpa_entry* table,
                                int dataType, int bits) {
    const bool wide = dataType == kWideDataType;
    const FastRun fast = fastRun(table, n, Field::X, wide ? 2 : 1);
    int done = 0;
    if (fast.kernels) {
        const char* h = at(data, high, fast.first);
        const char* l = at(data, low, fast.first);
        done = wide ? fast.kernels->positions16(out, h, l, bits, fast.run)
                    : fast.kernels->positions8(out, h, l, fast.run);
    }
    if (wide) {
        decodePositions<true>(out, done, n, data, high, low, AlongColumns{table}, bits);
    } else {
        decodePositions<false>(out, done, n, data, high, low, AlongColumns{table}, bits);
    }
}

// The one-pass profile, width (bits 0-5) and quality (bits 4-7) of peak
// data along the columns, with zero tails on all three arrays (RX72, and the
// first peak of RX73 in its first packing). The offsets are those of the
// high, low, width and quality lines.
inline void decodeProfileWidthQuality(float* profile, float* width, float* quality, int count,
                                      int length, const char* data,
                                      const tev3d_frame_vpa_entry* table, int dataType, int bits,
                                      std::ptrdiff_t high, std::ptrdiff_t low,
                                      std::ptrdiff_t widthLine, std::ptrdiff_t qualityLine) {
    const int n = pointsToWrite(length, count);
    auto run = [&](auto wide) {
        constexpr bool Wide = decltype(wide)::value;
        for (int x = 0; x < n; ++x) {
            const std::ptrdiff_t o = table[x].x_offset;
            profile[x] = position<Wide>(at(data, high, o), at(data, low, o), bits);
            width[x] = static_cast<float>(byteValue<Wide>(at(data, widthLine, o), bits) & 0x3Fu);
            quality[x] =
                static_cast<float>((byteValue<Wide>(at(data, qualityLine, o), bits) & 0xF0u) >> 4);
        }
    };
    if (dataType == kWideDataType) {
        run(std::true_type{});
    } else {
        run(std::false_type{});
    }
    zeroTail(profile, n, length);
    zeroTail(width, n, length);
    zeroTail(quality, n, length);
}

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
