// Decoder of the peak data of an RX72 camera: one peak per sensor column in
// four lines (position high and low byte, width, quality), below the grey
// image or from line 0.
#ifndef VLMPEAKFINDER_IMPL_VMRX72_HPP
#define VLMPEAKFINDER_IMPL_VMRX72_HPP

#include <cstddef>
#include <cstdint>

#include "FrameReference.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace tev3d {
namespace vlmpeakfinder {

// A short-lived local object: built for one request, which it checks in its
// constructor, then used once and destroyed.
class VMRX72 {
public:
    VMRX72(tev3d_frame frame, const tev3d_vlm_camera_config& config, int plane);
    ~VMRX72() = default;  // frame drops the reference it took
    VMRX72(const VMRX72&) = delete;
    VMRX72& operator=(const VMRX72&) = delete;

    void getProfile(float* profile, int length) const;
    void getWidth(float* width, int length) const;
    void getQuality(float* quality, int length) const;
    void subframe(tev3d_frame* subframe) const;
    void getProfileWidthQuality(float* profile, float* width, float* quality, int length) const;

private:
    void getProfileGeneric(float* profile, int length) const;
    // Throws unless the peak-data lines firstLine .. firstLine + last exist.
    void requirePeakLines(int last) const;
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
