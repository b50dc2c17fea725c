// The decoder's own reference to a frame: the frame is validated, then
// shared. When either fails nothing has been taken and nothing is released,
// so the caller's reference stays intact.
#ifndef VLMPEAKFINDER_IMPL_FRAMEREFERENCE_HPP
#define VLMPEAKFINDER_IMPL_FRAMEREFERENCE_HPP

#include "tev3d_acquire.h"

namespace tev3d {
namespace vlmpeakfinder {

class FrameReference {
public:
    // Validates and shares the frame; throws the acquisition library's error
    // if either fails.
    explicit FrameReference(tev3d_frame handle);
    ~FrameReference();
    FrameReference(const FrameReference&) = delete;
    FrameReference& operator=(const FrameReference&) = delete;

    // Error-record calls: a negative code throws a copy of the record.
    int width() const;
    int height() const;
    // Also throws when the call reports success but leaves base or table unset.
    void vpa(int plane, char** data, tev3d_frame_vpa_entry** table) const;
    tev3d_frame handle() const noexcept { return _handle; }

private:
    tev3d_frame _handle;
};

}  // namespace vlmpeakfinder
}  // namespace tev3d

#endif
