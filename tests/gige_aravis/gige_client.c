/* A program that knows only the camera library's C interface: it opens a
 * GigE Vision camera by its address, reads and writes features, grabs,
 * decodes, counts lost frames and releases everything.
 *     gige_client ADDRESS [FRAMES]
 * Prints one summary line and exits 0, or prints the failure and exits 1. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vm3dcam.h"

/* Runs one camera session as a straight sequence in main, where each step needs the one before it:
   open, set features, size the buffer, grab, then wait and decode per frame. Any library call that
   reports an error ends the run through this helper, which prints the step and the library's own
   code and message to stderr and gives main its exit status of 1. */
static int failed(const char* what, const vm3dcam_error* err) {
    fprintf(stderr, "gige_client: %s: %d %s\n", what, (int)err->error.code, err->error.message);
    return 1;
}

int main(int argc, char** argv) {
    vm3dcam_camera camera = NULL;
    vm3dcam_error err;
    char parameters[256];
    char name[128];
    float exposure = 0.0f;
    float* profile = NULL;
    /* atoi yields 0 for text that is not a number, so "abc" is refused like 0 or -5: usage and
       status 2, before any camera is opened. */
    int frames = argc > 2 ? atoi(argv[2]) : 20;
    int type = -1, height = 0, length = 0, valid = 0, lost = 0, i, k;
    if (argc < 2 || frames <= 0) {
        fprintf(stderr, "usage: gige_client ADDRESS [FRAMES]\n");
        return 2;
    }
    snprintf(parameters, sizeof parameters, "%s;Window.W=320;Window.H=100", argv[1]);
    if (vm3dcam_camera_new_gige(parameters, &camera, &err) != 0) return failed("open", &err);
    if (vm3dcam_camera_get_type(camera, &type, &err) != 0) return failed("type", &err);
    /* Property calls fail by a negative return or by err.failed, so both are tested; a positive
       return is no failure here. */
    if (vm3dcam_camera_get_property_s(camera, "CameraName", name, sizeof name, &err) < 0 || err.failed)
        return failed("CameraName", &err);
    /* Writing the window height rebuilds the decoder's configuration. */
    if (vm3dcam_camera_set_property_i(camera, "Window.H", 80, &err) < 0 || err.failed)
        return failed("Window.H", &err);
    if (vm3dcam_camera_get_property_i(camera, "Window.H", &height, &err) < 0 || err.failed)
        return failed("Window.H", &err);
    if (vm3dcam_camera_set_property_f(camera, "ExposureTime", 1500.0f, &err) < 0 || err.failed)
        return failed("ExposureTime", &err);
    if (vm3dcam_camera_get_property_f(camera, "ExposureTime", &exposure, &err) < 0 || err.failed)
        return failed("ExposureTime", &err);
    /* Asked only after Window.H is final: an RX71 takes its profile length from the height, so it
       gives 80 here, the other models 320 from the width. */
    length = vm3dcam_camera_get_profile_length(camera, &err);
    if (length <= 0) return failed("profile length", &err);
    profile = (float*)malloc(sizeof(float) * (size_t)length);
    if (!profile) return 1;
    if (vm3dcam_camera_grab(camera, &err) != 0) return failed("grab", &err);
    for (i = 0; i < frames; ++i) {
        tev3d_frame raw = NULL;
        if (vm3dcam_camera_wait(camera, 3000, &err) != 0) return failed("wait", &err);
        if (vm3dcam_camera_get_profile(camera, profile, length, 0, 0, &err) != 0) return failed("profile", &err);
        /* Summed over all frames: 20 frames of 320 points give at most 6400. */
        for (k = 0; k < length; ++k) valid += profile[k] > 0.0f;
        /* The 1 asks for the frame just decoded, not a newer one; each raw frame obtained must be
           released. */
        if (vm3dcam_camera_get_raw_frame(camera, 1, &raw, &err) != 0) return failed("raw frame", &err);
        tev3d_frame_release(raw, NULL);
    }
    /* The result is a count, so only a negative value means failure. */
    lost = vm3dcam_camera_lost_count(camera, &err);
    if (lost < 0) return failed("lost count", &err);
    if (vm3dcam_camera_freeze(camera, &err) != 0) return failed("freeze", &err);
    free(profile);
    if (vm3dcam_camera_release(camera, &err) != 0) return failed("release", &err);
    printf("camera \"%s\" type %d height %d exposure %g: %d frames of %d points, %d valid, %d lost\n", name, type,
           height, (double)exposure, frames, length, valid, lost);
    return 0;
}
