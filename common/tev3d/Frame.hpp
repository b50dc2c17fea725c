// Holder of one frame reference. Every call into the acquisition library is an
// error-record call: a fresh record (code -1, empty message) is passed, only
// its code decides, and a negative code throws a copy of the whole record.
#ifndef TEV3D_COMMON_FRAME_HPP
#define TEV3D_COMMON_FRAME_HPP

#include "tev3d_acquire.h"

namespace tev3d {

class Frame {
public:
    // Adopts the caller's reference (none is added) and validates the handle.
    explicit Frame(tev3d_frame handle);
    // A new frame from tev3d_frame_new_with_datatype, arguments in order.
    Frame(int width, int height, int planes, int dataType);
    // Adds a reference to the same frame.
    Frame(const Frame& other);
    // Shares the source first, so self-assignment is safe and a failed share
    // leaves this frame unchanged.
    Frame& operator=(const Frame& other);
    ~Frame();

    int width() const;
    int height() const;
    void vpa(int plane, char** data, tev3d_frame_vpa_entry** table) const;
    tev3d_frame handle() const noexcept { return _handle; }

private:
    tev3d_frame _handle;
};

}  // namespace tev3d

#endif
