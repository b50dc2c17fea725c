// A profile handle over a caller's float buffer, alive for one decoding call.
#ifndef VM3DCAM_PROFILE_HPP
#define VM3DCAM_PROFILE_HPP

#include "tev3d_acquire.h"

namespace tev3d {

class Profile {
public:
    // The buffer is not owned and must outlive the profile.
    Profile(float* data, int length);
    ~Profile();
    Profile(const Profile&) = delete;
    Profile& operator=(const Profile&) = delete;

    float* data() const noexcept { return _data; }
    int length() const noexcept { return _length; }
    tev3d_profile handle() const noexcept { return _handle; }

private:
    int _length;
    tev3d_profile _handle;
    float* _data;
};

}  // namespace tev3d

#endif
