// Owner of one peak finder of the decoding library. Every decoding call reads
// plane 0 and passes length and peak on unchanged.
#ifndef VM3DCAM_VLMPEAKFINDER_HPP
#define VM3DCAM_VLMPEAKFINDER_HPP

#include "Profile.hpp"
#include "tev3d/Frame.hpp"
#include "tev3d_vlmpeakfinder.h"

namespace tev3d {

class VlmPeakFinder {
public:
    // Creates the peak finder and reads its profile length; a failure of the
    // second step releases what the first created.
    explicit VlmPeakFinder(const tev3d_vlm_camera_config& config);
    ~VlmPeakFinder();
    VlmPeakFinder(const VlmPeakFinder&) = delete;
    VlmPeakFinder& operator=(const VlmPeakFinder&) = delete;

    // Decodes into the profile's buffer; its handle takes no part.
    void operator()(const Frame& frame, Profile& profile, int peak) const;
    void width(const Frame& frame, float* values, int length, int peak) const;
    void quality(const Frame& frame, float* values, int length, int peak) const;
    void linescan(const Frame& frame, short* values, int length, int peak) const;
    // The grey sub-frame, holding the one reference the peak finder created.
    Frame subframe(const Frame& frame) const;

    tev3d_vlm_peak_finder handle() const noexcept { return _handle; }
    int profileLength() const noexcept { return _profileLength; }

private:
    tev3d_vlm_peak_finder _handle;
    int _profileLength;
};

}  // namespace tev3d

#endif
