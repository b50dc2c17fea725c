/*
 * Decodes the one-peak-per-column data of a frame plane into float arrays, and cuts out the grey
 * image above it. The constructor resolves the plane's data pointer and offset table and derives
 * firstLine, count and bits, which all later reads rely on. Each array getter first checks that
 * its lines exist, then hands their byte offsets to the shared decoders.
 */
#include "VMRX72.hpp"

#include "PeakData.hpp"
#include "tev3d/Error.hpp"

namespace tev3d {
namespace vlmpeakfinder {

VMRX72::VMRX72(tev3d_frame handle, const tev3d_vlm_camera_config& config_, int plane)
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
    const int width = frame.width();
    // The smaller width wins: a configured 2048 on a frame 1024 wide gives 1024 points.
    count = config.roi_width < width ? config.roi_width : width;
    extent = frame.height();
    frame.vpa(plane, &data, &table);
    dataType = tev3d_frame_get_data_type(frame.handle(), plane, nullptr);
    if (dataType & kInvalidPlaneBit) throw Error(-1, "Invalid plane");
    bits = bitsFromResolution(config.data_resolution);
    switch (config.mode) {
        case 1:
            firstLine = config.roi_height;
            // The last peak line is firstLine + 3: with roi_height 1024 a frame of 1028 lines
            // passes and one of 1027 throws.
            if (config.roi_height >= extent - 3) throw Error(-1, "Frame too small");
            break;
        case 2:
            firstLine = 0;
            if (extent <= 3) throw Error(-1, "Frame too small");
            break;
        default:
            throw Error(-1, "Error in camera mode");
    }
}

void VMRX72::requirePeakLines(int last) const {
    requireLines(firstLine, last, extent);
}

void VMRX72::getProfile(float* profile, int length) const { getProfileGeneric(profile, length); }

void VMRX72::getProfileGeneric(float* profile, int length) const {
    requirePeakLines(1);
    const int n = pointsToWrite(length, count);
    decodeLinePositions(profile, n, data, lineOffset(firstLine), lineOffset(firstLine + 1), table,
                        dataType, bits);
    zeroTail(profile, n, length);
}

void VMRX72::getWidth(float* width, int length) const {
    requirePeakLines(2);
    const int n = pointsToWrite(length, count);
    // The mask keeps the low six bits: 0xC5 gives 5.
    decodeFields(width, n, data, lineOffset(firstLine + 2), table, dataType, bits, 0x3Fu, 0);
    zeroTail(width, n, length);
}

void VMRX72::getQuality(float* quality, int length) const {
    requirePeakLines(3);
    const int n = pointsToWrite(length, count);
    // The quality is the upper half of the byte: 0xA7 gives 10.
    decodeFields(quality, n, data, lineOffset(firstLine + 3), table, dataType, bits, 0xF0u, 4);
    zeroTail(quality, n, length);
}

void VMRX72::subframe(tev3d_frame* subframe) const {
    if (config.mode != 1) throw Error(-1, "Camera mode not 2d3d");
    // An empty grey image is no frame; this also keeps count - 1 and
    // firstLine - 1 from overflowing on a bad record.
    if (count < 1 || firstLine < 1) throw Error(-1, "Error creating subframe");
    *subframe = newSubframe(frame.handle(), 0, 0, count - 1, firstLine - 1);
}

void VMRX72::getProfileWidthQuality(float* profile, float* width, float* quality,
                                    int length) const {
    // Checking the furthest line covers the three before it, so a short frame throws before
    // decoding starts.
    requirePeakLines(3);
    decodeProfileWidthQuality(profile, width, quality, count, length, data, table, dataType, bits,
                              lineOffset(firstLine), lineOffset(firstLine + 1),
                              lineOffset(firstLine + 2), lineOffset(firstLine + 3));
}

}  // namespace vlmpeakfinder
}  // namespace tev3d
