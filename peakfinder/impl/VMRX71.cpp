#include "VMRX71.hpp"

#include "PeakData.hpp"
#include "tev3d/Error.hpp"

namespace tev3d {
namespace vlmpeakfinder {

VMRX71::VMRX71(tev3d_frame handle, const tev3d_vlm_camera_config& config_, int plane)
    : frame(handle),
      config(config_),
      count(0),
      firstLine(0),
      bits(8),
      dataType(0),
      data(nullptr),
      table(nullptr),
      extent(0) {
    // The member frame holds a reference of its own from here on and drops
    // it on every way out.
    const int height = frame.height();
    count = config.roi_height < height ? config.roi_height : height;
    extent = frame.width();
    frame.vpa(plane, &data, &table);
    dataType = tev3d_frame_get_data_type(frame.handle(), plane, nullptr);
    if (dataType & kInvalidPlaneBit) throw Error(-1, "Invalid plane");
    bits = bitsFromResolution(config.data_resolution);
    switch (config.mode) {
        case 1:
            firstLine = config.roi_width;
            if (config.roi_width >= extent - 3) throw Error(-1, "Frame too small");
            break;
        case 2:
            firstLine = 0;
            if (extent <= 3) throw Error(-1, "Frame too small");
            break;
        default:
            throw Error(-1, "Error reading camera mode");
    }
}

void VMRX71::requirePeakColumns(int last) const {
    requireLines(firstLine, last, extent);
}

void VMRX71::getProfile(float* profile, int length) const { getProfileGeneric(profile, length); }

void VMRX71::getProfileGeneric(float* profile, int length) const {
    requirePeakColumns(1);
    const int n = pointsToWrite(length, count);
    const AlongLines along{table};
    const std::ptrdiff_t high = columnOffset(firstLine);
    const std::ptrdiff_t low = columnOffset(firstLine + 1);
    const bool wide = dataType == kWideDataType;
    const FastRun fast = fastRun(table, n, Field::Y, 0);
    int done = 0;
    if (fast.kernels) {
        const char* h = at(data, high, fast.first);
        const char* l = at(data, low, fast.first);
        if (wide) {
            done = fast.kernels->stridedPositions16(profile, h, l, bits, fast.run);
        } else if (low == high + 1) {
            done = fast.kernels->stridedSwapped(profile, h, 0.015625f, fast.run);
        } else {
            done = fast.kernels->stridedPairs8(profile, h, l, 0.015625f, fast.run);
        }
    }
    if (wide) {
        decodePositions<true>(profile, done, n, data, high, low, along, bits);
    } else {
        decodePositions<false>(profile, done, n, data, high, low, along, bits);
    }
    zeroTail(profile, n, length);
}

// Width and quality are single bytes at the pixel address whatever the data
// type; on a 16-bit plane that is the pixel's low-order byte, unshifted.
void VMRX71::getWidth(float* width, int length) const {
    requirePeakColumns(2);
    const int n = pointsToWrite(length, count);
    const std::ptrdiff_t column = columnOffset(firstLine + 2);
    const FastRun fast = fastRun(table, n, Field::Y, 0);
    int done = 0;
    if (fast.kernels) {
        const char* p = at(data, column, fast.first);
        // One 16-bit load per line is safe where the byte after the width
        // belongs to the plane: the rest of a 16-bit pixel, or column
        // firstLine + 3 (which construction guarantees) right after it.
        if (dataType == kWideDataType || columnOffset(firstLine + 3) == column + 1) {
            done = fast.kernels->stridedLowBytes(width, p, 0.25f, fast.run);
        } else {
            done = fast.kernels->stridedBytes(width, p, 0.25f, fast.run);
        }
    }
    decodeValues(width, done, n, data, column, AlongLines{table},
                 [](const char* p) { return static_cast<float>(rawByte(p)) * 0.25f; });
    zeroTail(width, n, length);
}

void VMRX71::getQuality(float* quality, int length) const {
    // A frame with only four peak-data columns passes construction but lacks
    // the quality's low byte.
    requirePeakColumns(4);
    const int n = pointsToWrite(length, count);
    const std::ptrdiff_t high = columnOffset(firstLine + 3);
    const std::ptrdiff_t low = columnOffset(firstLine + 4);
    const FastRun fast = fastRun(table, n, Field::Y, 0);
    int done = 0;
    if (fast.kernels) {
        const char* h = at(data, high, fast.first);
        done = low == high + 1
                   ? fast.kernels->stridedSwapped(quality, h, 1.0f, fast.run)
                   : fast.kernels->stridedPairs8(quality, h, at(data, low, fast.first), 1.0f,
                                                 fast.run);
    }
    for (int y = done; y < n; ++y) {
        const std::ptrdiff_t o = table[y].y_offset;
        quality[y] = static_cast<float>(rawByte(at(data, high, o)) * 256u + rawByte(at(data, low, o)));
    }
    zeroTail(quality, n, length);
}

void VMRX71::subframe(tev3d_frame* subframe) const {
    if (config.mode != 1) throw Error(-1, "Camera mode not 2d3d");
    // An empty grey image is no frame; this also keeps firstLine - 1 and
    // count - 1 from overflowing on a bad record.
    if (count < 1 || firstLine < 1) throw Error(-1, "Error creating subframe");
    *subframe = newSubframe(frame.handle(), 0, 0, firstLine - 1, count - 1);
}

// All three from single bytes, the profile included, whatever the data type.
void VMRX71::getProfileWidthQuality(float* profile, float* width, float* quality,
                                    int length) const {
    requirePeakColumns(4);
    const int n = pointsToWrite(length, count);
    const std::ptrdiff_t high = columnOffset(firstLine);
    const std::ptrdiff_t low = columnOffset(firstLine + 1);
    const std::ptrdiff_t widthColumn = columnOffset(firstLine + 2);
    const std::ptrdiff_t qualityHigh = columnOffset(firstLine + 3);
    const std::ptrdiff_t qualityLow = columnOffset(firstLine + 4);
    for (int y = 0; y < n; ++y) {
        const std::ptrdiff_t o = table[y].y_offset;
        profile[y] = position<false>(at(data, high, o), at(data, low, o), 8);
        width[y] = static_cast<float>(rawByte(at(data, widthColumn, o))) * 0.25f;
        quality[y] = static_cast<float>(rawByte(at(data, qualityHigh, o)) * 256u +
                                        rawByte(at(data, qualityLow, o)));
    }
    zeroTail(profile, n, length);
    zeroTail(width, n, length);
    zeroTail(quality, n, length);
}

}  // namespace vlmpeakfinder
}  // namespace tev3d
