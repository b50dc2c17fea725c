#include "VMRX73.hpp"

#include "PeakData.hpp"
#include "tev3d/Error.hpp"

namespace tev3d {
namespace vlmpeakfinder {

namespace {
// Lines of one peak; the second peak follows the first.
constexpr int kLinesPerPeak = 5;
}  // namespace

VMRX73::VMRX73(tev3d_frame handle, const tev3d_vlm_camera_config& config_, int plane)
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
    if (config.mode == 0) throw Error(-39, "Cannot get peak information with 2D only mode");
    const int width = frame.width();
    count = config.roi_width < width ? config.roi_width : width;
    extent = frame.height();
    frame.vpa(plane, &data, &table);
    dataType = tev3d_frame_get_data_type(frame.handle(), plane, nullptr);
    if (dataType & kInvalidPlaneBit) throw Error(-1, "Invalid plane");
    bits = bitsFromResolution(config.data_resolution);
    switch (config.mode) {
        case 1:
            firstLine = config.roi_height;
            if (config.roi_height >= extent - 4) throw Error(-1, "Frame too small");
            break;
        case 2:
            firstLine = 0;
            if (extent <= 3) throw Error(-1, "Frame too small");
            break;
        default:
            // No producer of the record writes another mode.
            throw Error(-1, "Error in camera mode");
    }
}

int VMRX73::peakLine(int peak, int last) const {
    const int offset = peak != 0 ? kLinesPerPeak : 0;
    requireLines(firstLine, offset + last, extent);
    return firstLine + offset;
}

void VMRX73::getProfile(float* profile, int length, int peak) const {
    getProfileGeneric(profile, length, peak);
}

void VMRX73::getProfileGeneric(float* profile, int length, int peak) const {
    const int b = peakLine(peak, 2);
    const int n = pointsToWrite(length, count);
    decodeLinePositions(profile, n, data, lineOffset(b + 1), lineOffset(b + 2), table, dataType,
                        bits);
    // No zero tail: entries from count on keep the caller's contents.
}

void VMRX73::getWidth(float* width, int length, int peak) const {
    // data_format_3d non-zero: quality in line 3, width in the top bits of line 4.
    const bool secondPacking = config.data_format_3d != 0;
    const int line = secondPacking ? 4 : 3;
    const int b = peakLine(peak, line);
    const int n = pointsToWrite(length, count);
    decodeFields(width, n, data, lineOffset(b + line), table, dataType, bits,
                 secondPacking ? 0xF0u : 0x3Fu, secondPacking ? 4 : 0);
    zeroTail(width, n, length);
}

void VMRX73::getQuality(float* quality, int length, int peak) const {
    // data_format_3d non-zero: quality in line 3, width in the top bits of line 4.
    const bool secondPacking = config.data_format_3d != 0;
    const int line = secondPacking ? 3 : 4;
    const int b = peakLine(peak, line);
    const int n = pointsToWrite(length, count);
    decodeFields(quality, n, data, lineOffset(b + line), table, dataType, bits,
                 secondPacking ? 0xFFu : 0xF0u, secondPacking ? 0 : 4);
    zeroTail(quality, n, length);
}

void VMRX73::getLinescan(short* gray, int length, int peak) const {
    const int b = peakLine(peak, 0);
    const int n = pointsToWrite(length, count);
    const bool wide = dataType == kWideDataType;
    const std::ptrdiff_t line = lineOffset(b);
    const FastRun fast = fastRun(table, n, Field::X, wide ? 2 : 1);
    int done = 0;
    if (fast.kernels) {
        const char* p = at(data, line, fast.first);
        done = wide ? fast.kernels->linescan16(gray, p, fast.run)
                    : fast.kernels->linescan8(gray, p, fast.run);
    }
    const AlongColumns along{table};
    if (wide) {
        // The 16-bit pattern unchanged, so values from 0x8000 on arrive negative.
        decodeValues(gray, done, n, data, line, along, [](const char* p) {
            return static_cast<short>(static_cast<uint16_t>(rawWord(p)));
        });
    } else {
        decodeValues(gray, done, n, data, line, along,
                     [](const char* p) { return static_cast<short>(rawByte(p)); });
    }
    zeroTail(gray, n, length);
}

void VMRX73::subframe(tev3d_frame* subframe) const {
    if (config.mode != 1) throw Error(-1, "Camera mode not 2d3d");
    // An empty grey image is no frame; this also keeps count - 1 and
    // firstLine - 1 from overflowing on a bad record.
    if (count < 1 || firstLine < 1) throw Error(-1, "Error creating subframe");
    *subframe = newSubframe(frame.handle(), 0, 0, count - 1, firstLine - 1);
}

void VMRX73::getProfileWidthQuality(float* profile, float* width, float* quality,
                                    int length) const {
    const int b = peakLine(0, 4);
    decodeProfileWidthQuality(profile, width, quality, count, length, data, table, dataType, bits,
                              lineOffset(b + 1), lineOffset(b + 2), lineOffset(b + 3),
                              lineOffset(b + 4));
}

}  // namespace vlmpeakfinder
}  // namespace tev3d
