/*
 * Forwards decoding requests to a C peak finder whose handle this object holds from construction
 * to destruction. The constructor must obtain the handle first, as the length query and the
 * decoding calls all take it. Results go into the caller's buffers, except for the sub-frame,
 * which comes back as a Frame.
 */
#include "VlmPeakFinder.hpp"

#include "RecordCall.hpp"

namespace tev3d {

VlmPeakFinder::VlmPeakFinder(const tev3d_vlm_camera_config& config)
    : _handle(nullptr), _profileLength(0) {
    recordCall(tev3d_vlm_peak_finder_new_with_parameters, &config, &_handle);
    try {
        recordCall(tev3d_vlm_peak_finder_get_profile_length, _handle, &_profileLength);
    } catch (...) {
        // The destructor does not run when a constructor throws, so the handle would leak without
        // this release.
        tev3d_vlm_peak_finder_release(_handle);
        throw;
    }
}

VlmPeakFinder::~VlmPeakFinder() { tev3d_vlm_peak_finder_release(_handle); }

void VlmPeakFinder::operator()(const Frame& frame, Profile& profile, int peak) const {
    // The length is the profile's own, not _profileLength.
    recordCall(tev3d_vlm_peak_finder_get_profile, _handle, frame.handle(), 0, profile.data(),
               profile.length(), peak);
}

void VlmPeakFinder::width(const Frame& frame, float* values, int length, int peak) const {
    recordCall(tev3d_vlm_peak_finder_get_width, _handle, frame.handle(), 0, values, length, peak);
}

void VlmPeakFinder::quality(const Frame& frame, float* values, int length, int peak) const {
    recordCall(tev3d_vlm_peak_finder_get_quality, _handle, frame.handle(), 0, values, length,
               peak);
}

void VlmPeakFinder::linescan(const Frame& frame, short* values, int length, int peak) const {
    recordCall(tev3d_vlm_peak_finder_get_linescan, _handle, frame.handle(), 0, values, length,
               peak);
}

Frame VlmPeakFinder::subframe(const Frame& frame) const {
    tev3d_frame out = nullptr;
    recordCall(tev3d_vlm_peak_finder_get_subframe, _handle, frame.handle(), 0, &out);
    return Frame(out);
}

}  // namespace tev3d
