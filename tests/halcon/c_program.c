/* A plain C program against the C interface and the stand-in's test
 * support, as tools and examples use them: the headers must compile as C,
 * and one known coded line must decode to its known pixels. */
#include <stdio.h>

#include "HCVelmoraPackage.h"
#include "halcon_standin_testing.h"

int main(void) {
    /* 32 pixels: width byte 1, start value 100, selector byte 0 (row 0 of
     * the step table), sixteen code bytes 0x11 (+2, +2), one fill byte. */
    unsigned char line[20] = {1, 100, 0};
    const void* channels[1];
    hs_object in;
    hs_object out = 0;
    hs_error result;
    hstandin_image_info info;
    const unsigned char* pixels;
    int i;
    int failures = 0;

    for (i = 3; i < 19; ++i) {
        line[i] = 0x11;
    }
    hstandin_set_packages(VM_TEST_PACKAGE_USED);
    channels[0] = line;
    in = hstandin_object_create(HS_BYTE_IMAGE, 20, 1, 1, channels);
    result = vm_zl_demod(in, &out);
    if (result != HS_MSG_TRUE || hstandin_object_image(out, 1, 1, &info) != HS_MSG_TRUE ||
        info.width != 32 || info.height != 1) {
        fprintf(stderr, "vm_zl_demod gave %d\n", result);
        return 1;
    }
    pixels = (const unsigned char*)info.pixels;
    for (i = 0; i < 32; ++i) {
        if (pixels[i] != 102 + 2 * i) {
            fprintf(stderr, "pixel %d is %d\n", i, pixels[i]);
            ++failures;
        }
    }
    hstandin_object_release(out);
    hstandin_object_release(in);
    return failures == 0 ? 0 : 1;
}
