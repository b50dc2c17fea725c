// Decoder of the peak data of an RX71 camera: one peak per image line in five
// columns (position high and low byte, width, quality high and low byte), to
// the right of the grey image or from column 0. Profile point y is line y.
#ifndef VLMPEAKFINDER_IMPL_VMRX71_HPP
#define VLMPEAKFINDER_IMPL_VMRX71_HPP

#include <cstddef>
#include <cstdint>

#include "FrameReference.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace tev3d {
namespace vlmpeakfinder {

// A short-lived local object: built for one request, which it checks in its
// constructor, then used once and destroyed.
class VMRX71 {
public:
    VMRX71(tev3d_frame frame, const tev3d_vlm_camera_config& config, int plane);
    ~VMRX71() = default;  // frame drops the reference it took
    VMRX71(const VMRX71&) = delete;
    VMRX71& operator=(const VMRX71&) = delete;

    void getProfile(float* profile, int length) const;
    void getWidth(float* width, int length) const;
    void getQuality(float* quality, int length) const;
    void subframe(tev3d_frame* subframe) const;
    void getProfileWidthQuality(float* profile, float* width, float* quality, int length) const;

private:
    void getProfileGeneric(float* profile, int length) const;
    // Throws unless the peak-data columns firstLine .. firstLine + last exist.
    void requirePeakColumns(int last) const;
    std::ptrdiff_t columnOffset(int column) const { return table[column].x_offset; }

    FrameReference frame;
    const tev3d_vlm_camera_config& config;
    int32_t count;
    int32_t firstLine;
    int32_t bits;
    int32_t dataType;
    char* data;
    tev3d_frame_vpa_entry* table;
    // Columns of the frame: what the reads of each operation are checked against.
    int32_t extent;
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
