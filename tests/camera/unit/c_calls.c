/*
 * Casts plain ints to the library's enumeration types and forwards them, with fixed values for the
 * remaining arguments.
 */
#include "c_calls.h"

int call_show_window(vm3dcam_camera camera, int window, vm3dcam_error* err) {
    return vm3dcam_camera_show_window(camera, (GIGE_Win)window, err);
}

int call_new_cameralink(int type, vm3dcam_camera* camera, vm3dcam_error* err) {
    return vm3dcam_camera_new_cameralink((FG_Type)type, 0, 0, "", camera, err);
}
