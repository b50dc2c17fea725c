// One configured decoder front: keeps the camera configuration and, for every
// request, builds the decoder of the configured camera model on the stack,
// lets it read the frame, and drops it again.
#ifndef VLMPEAKFINDER_IMPL_VLMPEAKFINDER_HPP
#define VLMPEAKFINDER_IMPL_VLMPEAKFINDER_HPP

#include "tev3d/RefCount.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace tev3d {
namespace vlmpeakfinder {

// Camera models of the record.
enum CameraModel { kRX71 = 0, kRX72 = 1, kRX73 = 2 };

class VlmPeakFinder : public tev3d::RefCount {
public:
    explicit VlmPeakFinder(const tev3d_vlm_camera_config& config);
    ~VlmPeakFinder() override;

    void setConfig(const tev3d_vlm_camera_config& config);
    tev3d_vlm_camera_config getConfig() const;

    // Each throws tev3d::Error; on failure the output is not written.
    void getProfile(tev3d_frame frame, int plane, float* profile, int length, int peak) const;
    void getWidth(tev3d_frame frame, int plane, float* width, int length, int peak) const;
    void getQuality(tev3d_frame frame, int plane, float* quality, int length, int peak) const;
    // RX73 only.
    void getLinescan(tev3d_frame frame, int plane, short* gray, int length, int peak) const;
    void getSubframe(tev3d_frame frame, int plane, tev3d_frame* subframe) const;

private:
    tev3d_vlm_camera_config config;
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
