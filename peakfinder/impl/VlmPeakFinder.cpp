/*
 * Routes each request to the decoder of the configured camera model. A request passes two
 * callables to dispatch, one for the single-peak decoders and one for VMRX73; dispatch builds the
 * decoder, whose constructor checks the frame, and calls the matching one. Only the configuration
 * outlives a request, so a new one takes effect with the next call.
 */
#include "VlmPeakFinder.hpp"

#include "VMRX71.hpp"
#include "VMRX72.hpp"
#include "VMRX73.hpp"
#include "tev3d/Error.hpp"

namespace tev3d {
namespace vlmpeakfinder {

namespace {

[[noreturn]] void unsupported() { throw Error(-1, "Unsupported camera"); }

// Builds the decoder of the configured model and runs one operation on it.
// rx73 receives the peak; RX71 and RX72 know a single peak. The decoder's
// destructor releases its frame reference on every way out.
template <typename Single, typename Dual>
void dispatch(const tev3d_vlm_camera_config& config, tev3d_frame frame, int plane, Single single,
              Dual dual) {
    switch (config.camera_model) {
        case kRX71: {
            // If the constructor throws, the operation is not run.
            const VMRX71 decoder(frame, config, plane);
            single(decoder);
            break;
        }
        case kRX72: {
            const VMRX72 decoder(frame, config, plane);
            single(decoder);
            break;
        }
        case kRX73: {
            const VMRX73 decoder(frame, config, plane);
            dual(decoder);
            break;
        }
        default:
            // Reached for a camera_model outside 0 to 2, before the frame is touched.
            unsupported();
    }
}

}  // namespace

VlmPeakFinder::VlmPeakFinder(const tev3d_vlm_camera_config& config_) : config(config_) {}

VlmPeakFinder::~VlmPeakFinder() = default;

// VMRX72 and VMRX73 refer to this member instead of copying it, so it must not be replaced while a
// request is running.
void VlmPeakFinder::setConfig(const tev3d_vlm_camera_config& config_) { config = config_; }

tev3d_vlm_camera_config VlmPeakFinder::getConfig() const { return config; }

void VlmPeakFinder::getProfile(tev3d_frame frame, int plane, float* profile, int length,
                               int peak) const {
    // The generic lambda is instantiated for both VMRX71 and VMRX72, so their getters must accept
    // the same arguments. The peak is ignored for them.
    dispatch(
        config, frame, plane, [&](const auto& d) { d.getProfile(profile, length); },
        [&](const VMRX73& d) { d.getProfile(profile, length, peak); });
}

void VlmPeakFinder::getWidth(tev3d_frame frame, int plane, float* width, int length,
                             int peak) const {
    dispatch(
        config, frame, plane, [&](const auto& d) { d.getWidth(width, length); },
        [&](const VMRX73& d) { d.getWidth(width, length, peak); });
}

void VlmPeakFinder::getQuality(tev3d_frame frame, int plane, float* quality, int length,
                               int peak) const {
    dispatch(
        config, frame, plane, [&](const auto& d) { d.getQuality(quality, length); },
        [&](const VMRX73& d) { d.getQuality(quality, length, peak); });
}

void VlmPeakFinder::getLinescan(tev3d_frame frame, int plane, short* gray, int length,
                                int peak) const {
    // The other models are turned away here because dispatch would need a getLinescan on their
    // decoders too.
    if (config.camera_model != kRX73) unsupported();
    const VMRX73 decoder(frame, config, plane);
    decoder.getLinescan(gray, length, peak);
}

void VlmPeakFinder::getSubframe(tev3d_frame frame, int plane, tev3d_frame* subframe) const {
    // VMRX72 and VMRX73 accept this in mode 1 only, where a grey image lies above the peak lines.
    dispatch(
        config, frame, plane, [&](const auto& d) { d.subframe(subframe); },
        [&](const VMRX73& d) { d.subframe(subframe); });
}

}  // namespace vlmpeakfinder
}  // namespace tev3d
