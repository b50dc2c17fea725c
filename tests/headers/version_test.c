/*
 * The version macros of the public headers agree with the version the
 * libraries are built with (the project version, passed in by CMake), so a
 * release cannot bump one and forget the other.
 */
#include <stdio.h>

#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"
#include "vm3dcal.h"
#include "vm3dcam.h"
#include "vmZerlin.h"

static int failures = 0;

static void expect_version(const char* header, int major, int minor, int patch) {
    if (major != KIT_VERSION_MAJOR || minor != KIT_VERSION_MINOR || patch != KIT_VERSION_PATCH) {
        fprintf(stderr, "%s says %d.%d.%d, the libraries are %d.%d.%d\n", header, major, minor,
                patch, KIT_VERSION_MAJOR, KIT_VERSION_MINOR, KIT_VERSION_PATCH);
        ++failures;
    }
}

int main(void) {
    expect_version("tev3d_acquire.h", TEV3D_ACQUIRE_VERSION_MAJOR, TEV3D_ACQUIRE_VERSION_MINOR,
                   TEV3D_ACQUIRE_VERSION_PATCH);
    expect_version("tev3d_vlmpeakfinder.h", TEV3D_VLMPEAKFINDER_VERSION_MAJOR,
                   TEV3D_VLMPEAKFINDER_VERSION_MINOR, TEV3D_VLMPEAKFINDER_VERSION_PATCH);
    expect_version("vm3dcam.h", VM3DCAM_VERSION_MAJOR, VM3DCAM_VERSION_MINOR,
                   VM3DCAM_VERSION_PATCH);
    expect_version("vmZerlin.h", VMZERLIN_VERSION_MAJOR, VMZERLIN_VERSION_MINOR,
                   VMZERLIN_VERSION_PATCH);
    expect_version("vm3dcal.h", VM3DCAL_VERSION_MAJOR, VM3DCAL_VERSION_MINOR,
                   VM3DCAL_VERSION_PATCH);
    return failures == 0 ? 0 : 1;
}
