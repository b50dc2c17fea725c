/* Calls that pass numbers outside an enumeration, as C callers may; made
 * from C, where that is well defined. */
#ifndef CAMERA_UNIT_C_CALLS_H
#define CAMERA_UNIT_C_CALLS_H

#include "vm3dcam.h"

#ifdef __cplusplus
extern "C" {
#endif

int call_show_window(vm3dcam_camera camera, int window, vm3dcam_error* err);
int call_new_cameralink(int type, vm3dcam_camera* camera, vm3dcam_error* err);

#ifdef __cplusplus
}
#endif

#endif
