// Decoder of the peak data of an RX73 camera: up to two peaks per sensor
// column, five lines each (line-scan value, position high and low byte, and
// two bytes of width and quality), below the grey image or from line 0.
#ifndef VLMPEAKFINDER_IMPL_VMRX73_HPP
#define VLMPEAKFINDER_IMPL_VMRX73_HPP

#include <cstddef>
#include <cstdint>

#include "FrameReference.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace tev3d {
namespace vlmpeakfinder {

// A short-lived local object: built for one request, which it checks in its
// constructor, then used once and destroyed.
class VMRX73 {
public:
    VMRX73(tev3d_frame frame, const tev3d_vlm_camera_config& config, int plane);
    ~VMRX73() = default;  // frame drops the reference it took
    VMRX73(const VMRX73&) = delete;
    VMRX73& operator=(const VMRX73&) = delete;

    // peak 0 is the first peak, any other value the second.
    void getProfile(float* profile, int length, int peak) const;
    void getWidth(float* width, int length, int peak) const;
    void getQuality(float* quality, int length, int peak) const;
    void getLinescan(short* gray, int length, int peak) const;
    void subframe(tev3d_frame* subframe) const;
    // First peak, data_format_3d 0 packing, all three arrays in one pass.
    void getProfileWidthQuality(float* profile, float* width, float* quality, int length) const;

private:
    void getProfileGeneric(float* profile, int length, int peak) const;
    // First line of the given peak; throws unless the peak data from
    // firstLine to the peak's line offset last (0 to 4) lies inside the frame.
    int peakLine(int peak, int last) const;
    std::ptrdiff_t lineOffset(int line) const { return table[line].y_offset; }

    FrameReference frame;
    const tev3d_vlm_camera_config& config;
    int32_t count;
    int32_t firstLine;
    int32_t bits;
    int32_t dataType;
    char* data;
    tev3d_frame_vpa_entry* table;
    // Lines of the frame: what the reads of each operation are checked against.
    int32_t extent;
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
