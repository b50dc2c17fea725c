/*
 * Runs the HALCON operator vm_zl_demod through the package's C interface on
 * the HALCON stand-in runtime.
 *
 * The runtime loads the operator library when the first operator is called:
 * name it as the first argument, or list it in HSTANDIN_PACKAGES. The C
 * interface links libVelmoraPackagexl, so that is the library to load.
 *
 * usage: halcon_demod [PATH/libVelmoraPackagexl.so]
 */
#include <stdio.h>
#include <string.h>

#include <HCVelmoraPackage.h>
#include <halcon_standin_testing.h>

enum { WIDTH = 32, HEIGHT = 3, CODED_WIDTH = 20 };

int main(int argc, char** argv) {
    if (argc > 1) hstandin_set_packages(argv[1]);

    /* Three coded lines: 32 pixels from 10, 60 and 110, each pixel +2. */
    unsigned char coded[HEIGHT][CODED_WIDTH];
    memset(coded, 0, sizeof coded);
    for (int y = 0; y < HEIGHT; ++y) {
        coded[y][0] = WIDTH / 32;
        coded[y][1] = (unsigned char)(10 + 50 * y);
        coded[y][2] = 0x00;
        memset(&coded[y][3], 0x11, 16);
    }
    const void* channels[1] = {coded};
    hs_object image = hstandin_object_create(HS_BYTE_IMAGE, CODED_WIDTH, HEIGHT, 1, channels);
    hs_object decoded = 0;
    hs_error result = vm_zl_demod(image, &decoded);
    if (result != HS_MSG_TRUE) {
        fprintf(stderr, "vm_zl_demod failed with %d %s\n", result, hstandin_last_error_text());
        hstandin_object_release(image);
        return 1;
    }

    hstandin_image_info info;
    int status = 1;
    if (hstandin_object_image(decoded, 1, 1, &info) == HS_MSG_TRUE && info.width == WIDTH &&
        info.height == HEIGHT) {
        const unsigned char* pixels = info.pixels;
        printf("vm_zl_demod: %d x %d pixels, rows start", info.width, info.height);
        status = 0;
        for (int y = 0; y < HEIGHT; ++y) {
            printf(" %d", pixels[y * WIDTH]);
            for (int x = 0; x < WIDTH; ++x)
                if (pixels[y * WIDTH + x] != 10 + 50 * y + 2 * (x + 1)) status = 1;
        }
        printf(", end %d: %s\n", pixels[HEIGHT * WIDTH - 1], status ? "unexpected values" : "ok");
    } else {
        fprintf(stderr, "unexpected output image\n");
    }
    hstandin_object_release(decoded);
    hstandin_object_release(image);
    return status;
}
