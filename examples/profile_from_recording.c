/*
 * Plays back a recording through a file camera and prints its profile.
 *
 * The program first writes a tiny recording itself: two RX71 frames of a
 * 4-column grey image with 6 lines, followed by the 5 peak-data columns
 * (position high and low byte, width, quality high and low byte). A file
 * camera reads recordings as exactly that layout.
 *
 * usage: profile_from_recording [RECORDING.pgm]
 */
#include <stdio.h>
#include <string.h>

#include <vm3dcam.h>

enum { GREY_COLUMNS = 4, LINES = 6, FRAME_WIDTH = GREY_COLUMNS + 5 };

static int write_recording(const char* path) {
    FILE* f = fopen(path, "wb");
    if (!f) return -1;
    for (int frame = 0; frame < 2; ++frame) {
        unsigned char pixels[LINES][FRAME_WIDTH];
        memset(pixels, 0, sizeof pixels);
        for (int y = 0; y < LINES; ++y) {
            /* position = 10 + 0.5 y + frame pixels, in 1/64 pixel */
            int v = (10 + frame) * 64 + y * 32;
            for (int x = 0; x < GREY_COLUMNS; ++x) pixels[y][x] = (unsigned char)(40 * x + y);
            pixels[y][GREY_COLUMNS + 0] = (unsigned char)(v >> 8);
            pixels[y][GREY_COLUMNS + 1] = (unsigned char)(v & 0xFF);
            pixels[y][GREY_COLUMNS + 2] = 8;  /* width 2.0 */
            pixels[y][GREY_COLUMNS + 3] = 0;
            pixels[y][GREY_COLUMNS + 4] = 200; /* quality 200 */
        }
        fprintf(f, "P5\n%d %d\n255\n", FRAME_WIDTH, LINES);
        fwrite(pixels, 1, sizeof pixels, f);
    }
    return fclose(f);
}

static int fail(const char* what, const vm3dcam_error* err) {
    fprintf(stderr, "%s: error %d: %s\n", what, err->error.code, err->error.message);
    return 1;
}

int main(int argc, char** argv) {
    const char* path = argc > 1 ? argv[1] : "example-recording.pgm";
    if (write_recording(path) != 0) {
        perror(path);
        return 1;
    }

    vm3dcam_error err;
    vm3dcam_camera cam;
    if (vm3dcam_camera_new_file(GREY_COLUMNS, LINES, path, &cam, &err)) return fail("open", &err);

    int length = vm3dcam_camera_get_profile_length(cam, &err); /* LINES for a recording */
    float profile[LINES], width[LINES], quality[LINES];
    int status = 0;
    if (length != LINES) {
        fprintf(stderr, "profile length %d, expected %d\n", length, LINES);
        status = 1;
    } else if (vm3dcam_camera_grab(cam, &err) || vm3dcam_camera_wait(cam, 1000, &err) ||
               vm3dcam_camera_get_profile(cam, profile, LINES, 0, 0, &err) ||
               vm3dcam_camera_get_width(cam, width, LINES, 1, 0, &err) ||
               vm3dcam_camera_get_quality(cam, quality, LINES, 1, 0, &err)) {
        status = fail("decode", &err);
    } else {
        printf("profile of frame 0 (%d points):", length);
        for (int i = 0; i < LINES; ++i) printf(" %.4g", profile[i]);
        printf("\nwidth %.4g, quality %.4g\n", width[0], quality[0]);
        for (int i = 0; i < LINES; ++i)
            if (profile[i] != 10.0f + 0.5f * (float)i) status = 1;
        if (width[0] != 2.0f || quality[0] != 200.0f) status = 1;
        puts(status ? "unexpected values" : "ok");
    }
    vm3dcam_camera_freeze(cam, NULL);
    vm3dcam_camera_release(cam, NULL);
    return status;
}
