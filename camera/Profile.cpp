/*
 * Wraps a caller's float buffer in an acquisition-library profile handle and releases only the
 * handle on destruction.
 */
#include "Profile.hpp"

#include "RecordCall.hpp"

namespace tev3d {

Profile::Profile(float* data, int length) : _length(length), _handle(nullptr), _data(data) {
    recordCall(tev3d_profile_new_from_memory, _data, _length, &_handle);
}

Profile::~Profile() { tev3d_profile_release(_handle, nullptr); }

}  // namespace tev3d
