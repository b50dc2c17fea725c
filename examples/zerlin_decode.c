/*
 * Decodes a small Zerlin-coded image of two lines.
 *
 * Each coded line: the decoded width in units of 32 pixels, a start value,
 * then for every 64 pixels one selector byte (four 2-bit step-table rows)
 * and one code byte per pixel pair (low nibble first). Here: 32 pixels from
 * 100, row 0 of the step table, code 1 (+2) for every pixel.
 */
#include <stdio.h>
#include <string.h>

#include <vmZerlin.h>

enum { WIDTH = 32, HEIGHT = 2 };

int main(void) {
    int coded_width = 0;
    vmZerlin_GetModulatedWidth(WIDTH, &coded_width); /* 20 bytes per line */
    unsigned char coded[HEIGHT][20];
    if (coded_width != (int)sizeof coded[0]) {
        fprintf(stderr, "coded width %d, expected %d\n", coded_width, (int)sizeof coded[0]);
        return 1;
    }
    memset(coded, 0, sizeof coded);
    for (int y = 0; y < HEIGHT; ++y) {
        coded[y][0] = WIDTH / 32;            /* width: 1 x 32 pixels */
        coded[y][1] = (unsigned char)(100 + 50 * y); /* start value */
        coded[y][2] = 0x00;                  /* selector byte: row 0 for all groups */
        memset(&coded[y][3], 0x11, 16);      /* 16 code bytes: +2, +2 */
    }

    unsigned char pixels[HEIGHT][WIDTH];
    if (vmZerlin_DeModulateImage(&pixels[0][0], &coded[0][0], WIDTH, HEIGHT, coded_width) != 0) {
        fprintf(stderr, "the decoder refused a line\n");
        return 1;
    }
    int status = 0;
    for (int y = 0; y < HEIGHT; ++y) {
        printf("line %d:", y);
        for (int x = 0; x < WIDTH; x += 8) printf(" %d", pixels[y][x]);
        printf(" ... %d\n", pixels[y][WIDTH - 1]);
        for (int x = 0; x < WIDTH; ++x) {
            int expected = 100 + 50 * y + 2 * (x + 1);
            if (pixels[y][x] != (expected > 255 ? 255 : expected)) status = 1;
        }
    }
    printf("decoder version %d: %s\n", vmZerlin_GetVersion(), status ? "unexpected values" : "ok");
    return status;
}
