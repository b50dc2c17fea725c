// Profile functions of the C interface.
#include "Object.hpp"

using namespace acquire;

extern "C" {

// A pending injected result returns before any argument is looked at, so *out then keeps its old
// value.
ACQUIRE_API int tev3d_profile_new_from_memory(float* data, int length, tev3d_profile* out,
                                              tev3d_error* err) {
    int result;
    if (injected("tev3d_profile_new_from_memory", err, result)) return result;
    return guardedInt(err, [&] {
        // Cleared before the checks, so that a refused call leaves a null handle and not a stale
        // one.
        if (out) *out = nullptr;
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        if (length < 0) raise(TEV3D_ERR_GENERAL, "Invalid profile length %d", length);
        // Null data passes with length 0; with length 5 it is refused.
        if (!data && length > 0)
            raise(TEV3D_ERR_GENERAL, "Null profile data with length %d", length);
        *out = handleOf(new ProfileObject(data, length));
        return 0;
    });
}

ACQUIRE_API int tev3d_profile_release(tev3d_profile profile, tev3d_error* err) {
    int result;
    if (injected("tev3d_profile_release", err, result)) return result;
    return guardedInt(err, [&] { return dropReference(profileOf(profile)); });
}

}  // extern "C"
