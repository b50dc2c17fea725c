/*
 * An application that knows only the C interfaces of the acquisition library
 * and the peak finder: it writes a PGM recording whose frames carry RX73,
 * RX72 and RX71 peak data, plays it through "file.fgd", and checks that the
 * peak finder of each camera model returns what was encoded.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"

/* RX71_MODE1 needs all 12 columns (7 grey plus 5 peak) and RX73_MODE1 needs 14 of the 16 lines (4
   grey plus two blocks of 5), so smaller sizes break encode. */
#define W 12
#define H 16
#define FRAMES 4

/* Incremented by CHECK alone and read at the end of main, where it decides the exit status. */
static int failures = 0;

/* A failed check is printed and counted but does not stop the run, so code after it must still
   test its pointers. The do/while form makes the macro a single statement, which the unbraced for
   and if bodies below rely on. */
#define CHECK(cond, ...)                                             \
    do {                                                             \
        if (!(cond)) {                                               \
            fprintf(stderr, "%s:%d: ", __FILE__, __LINE__);          \
            fprintf(stderr, __VA_ARGS__);                            \
            fputc('\n', stderr);                                     \
            ++failures;                                              \
        }                                                            \
    } while (0)

/* The code starts at -1, so a later test for 0 or for >= 0 passes only if the called function
   really wrote the code. The empty message keeps %s printable when nothing was written. */
static tev3d_error fresh(void) {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

/* Encoded values of point i of frame f. */
static unsigned position_of(int f, int i) { return (unsigned)(((i * 7 + f) & 0x3F) << 8 | ((i * 13 + 5 * f) & 0xFF)); }
/* Six bits, 0 to 63, the most that the RX73 and RX72 width field holds. Point 11 of set 3 gives 33
   + 3 = 36. */
static unsigned width_of(int f, int i) { return (unsigned)((i * 3 + f) & 0x3F); }
/* Four bits, 0 to 15, so that the value fits the upper half of a byte. */
static unsigned quality_of(int f, int i) { return (unsigned)((i + 2 * f) & 0x0F); }
static unsigned linescan_of(int f, int i) { return (unsigned)((i * 19 + f * 31) & 0xFF); }

/* Frame layouts, one per camera model and mode (8-bit recording). */
enum { RX73_MODE1 = 0, RX72_MODE1 = 1, RX71_MODE1 = 2, RX73_MODE2_FORMAT1 = 3 };
/* Indexed by frame number, which is also the enum value, so the order here must match both the
   enum and the order of images in the recording. The last entry reads 10 points although encode
   fills all 12 columns. */
static const tev3d_vlm_camera_config configs[FRAMES] = {
    {2, 1, 0, 0, W, 4, 0},     /* grey lines 0-3, two peaks in lines 4-13 */
    {1, 1, 0, 0, W, 6, 0},     /* grey lines 0-5, peak lines 6-9 */
    {0, 1, 0, 0, 7, H, 0},     /* grey columns 0-6, peak columns 7-11 */
    {2, 2, 0, 0, W - 2, 0, 1}, /* two peaks from line 0, other packing */
};

/* Inside this frame the largest value is 55 + 165 = 220, so nothing wraps and a grey pixel can be
   compared directly after it has been stored as a byte. */
static unsigned grey_of(int x, int y) { return (unsigned)((x * 5 + y * 11) & 0xFF); }

/* Builds one 8-bit image: grey everywhere first, then the peak data of layout f over it. The part
   left grey is what check_frame later expects in the subframe. */
static void encode(int f, unsigned char img[H][W]) {
    int x, y, peak;
    for (y = 0; y < H; ++y)
        for (x = 0; x < W; ++x) img[y][x] = (unsigned char)grey_of(x, y);
    switch (f) {
        case RX73_MODE1:
        case RX73_MODE2_FORMAT1:
            for (peak = 0; peak < 2; ++peak) {
                /* b is the first line of the peak's five-line block: 4 and 9 for RX73_MODE1, 0 and
                   5 for RX73_MODE2_FORMAT1. g selects the value set, so the second peak of frame 0
                   uses set 8; check_frame must derive g the same way. */
                const int b = configs[f].roi_height + 5 * peak, g = f + 8 * peak;
                for (x = 0; x < W; ++x) {
                    const unsigned w = width_of(g, x), q = quality_of(g, x);
                    img[b][x] = (unsigned char)linescan_of(g, x);
                    img[b + 1][x] = (unsigned char)(position_of(g, x) >> 8);
                    img[b + 2][x] = (unsigned char)(position_of(g, x) & 0xFF);
                    if (configs[f].data_format_3d == 0) {
                        /* The two top bits and the low half of the next line are filler that the
                           decoder has to mask off. Set 0, column 2 has width 6 and quality 2,
                           stored as 0xC6 and 0x2A. */
                        img[b + 3][x] = (unsigned char)(0xC0 | w);
                        img[b + 4][x] = (unsigned char)(q << 4 | 0x0A);
                    } else {
                        /* This packing puts quality first as a full byte and keeps just four width
                           bits, in the upper half of the next line. Set 3, column 4 has quality 10
                           and width 15, stored as 170 and 0xF5. */
                        img[b + 3][x] = (unsigned char)(q * 17);
                        img[b + 4][x] = (unsigned char)((w & 0x0F) << 4 | 0x05);
                    }
                }
            }
            break;
        case RX72_MODE1: {
            const int b = configs[f].roi_height;
            for (x = 0; x < W; ++x) {
                img[b][x] = (unsigned char)(position_of(f, x) >> 8);
                img[b + 1][x] = (unsigned char)(position_of(f, x) & 0xFF);
                /* Bit 6 and the low half of the quality line are filler again; the expected values
                   in check_frame contain neither. */
                img[b + 2][x] = (unsigned char)(0x40 | width_of(f, x));
                img[b + 3][x] = (unsigned char)(quality_of(f, x) << 4 | 0x03);
            }
            break;
        }
        case RX71_MODE1: {
            /* Here a point is an image line, not a column, so the loop runs over H and the five
               values sit side by side from column 7. */
            const int c = configs[f].roi_width;
            for (y = 0; y < H; ++y) {
                img[y][c] = (unsigned char)(position_of(f, y) >> 8);
                img[y][c + 1] = (unsigned char)(position_of(f, y) & 0xFF);
                /* The whole byte is the width in quarter units, hence the factor 0.25 in
                   check_frame. */
                img[y][c + 2] = (unsigned char)width_of(f, y);
                img[y][c + 3] = (unsigned char)(quality_of(f, y) * 3);
                img[y][c + 4] = (unsigned char)(y * 9);
            }
            break;
        }
    }
}

/* Recomputes from f what encode stored and compares it with what the finder returns, then compares
   the grey image for mode 1. The finder must have been created from configs[f]. */
static void check_frame(int f, tev3d_frame frame, tev3d_vlm_peak_finder finder) {
    const tev3d_vlm_camera_config* c = &configs[f];
    /* RX71 delivers one point per line, the other two models one per column, so the length comes
       from a different ROI side. */
    const int points = c->camera_model == 0 ? c->roi_height : c->roi_width;
    const int peaks = c->camera_model == 2 ? 2 : 1;
    /* W + H entries are enough for either direction, whether points counts columns or lines. */
    float profile[W + H], width[W + H], quality[W + H];
    short gray[W + H];
    int peak, i;
    for (peak = 0; peak < peaks; ++peak) {
        const int g = f + 8 * peak;
        tev3d_error err = fresh();
        /* This is the first call on the new error struct, so testing err.code == 0 as well proves
           that success is written to it. The later calls reuse the struct and are judged by their
           return code. */
        int rc = tev3d_vlm_peak_finder_get_profile(finder, frame, 0, profile, points, peak, &err);
        CHECK(rc == 0 && err.code == 0, "frame %d profile: %d %s", f, rc, err.message);
        rc = tev3d_vlm_peak_finder_get_width(finder, frame, 0, width, points, peak, &err);
        CHECK(rc == 0, "frame %d width: %d %s", f, rc, err.message);
        rc = tev3d_vlm_peak_finder_get_quality(finder, frame, 0, quality, points, peak, &err);
        CHECK(rc == 0, "frame %d quality: %d %s", f, rc, err.message);
        for (i = 0; i < points; ++i) {
            /* Starts from the plain values, valid for RX72 and for RX73 with the first packing;
               the branches below adjust them for the other two layouts. */
            float w = (float)width_of(g, i), q = (float)quality_of(g, i);
            if (c->camera_model == 0) {
                w *= 0.25f;
                q = (float)(quality_of(g, i) * 3 * 256 + i * 9);
            } else if (c->data_format_3d != 0) {
                /* Only four width bits were stored in this packing, so a width of 36 is expected
                   back as 4, and quality comes back as the full byte. */
                w = (float)(width_of(g, i) & 0x0F);
                q = (float)(quality_of(g, i) * 17);
            }
            /* Exact comparison works because a 14-bit integer divided by 64 has an exact float
               value. Frame 0, point 1 encodes 7 * 256 + 13 = 1805 and must give 28.203125. */
            CHECK(profile[i] == (float)position_of(g, i) / 64.0f, "frame %d peak %d profile[%d] %f",
                  f, peak, i, profile[i]);
            CHECK(width[i] == w, "frame %d peak %d width[%d] %f, not %f", f, peak, i, width[i], w);
            CHECK(quality[i] == q, "frame %d peak %d quality[%d] %f, not %f", f, peak, i,
                  quality[i], q);
        }
        if (c->camera_model == 2) {
            rc = tev3d_vlm_peak_finder_get_linescan(finder, frame, 0, gray, points, peak, &err);
            CHECK(rc == 0, "frame %d linescan: %d %s", f, rc, err.message);
            for (i = 0; i < points; ++i)
                CHECK(gray[i] == (short)linescan_of(g, i), "frame %d linescan[%d] %d", f, i, gray[i]);
        }
    }
    /* Mode 2 images hold no grey part, so a subframe is requested for mode 1 alone. */
    if (c->mode == 1) {
        tev3d_frame sub = NULL;
        tev3d_error err = fresh();
        const int rc = tev3d_vlm_peak_finder_get_subframe(finder, frame, 0, &sub, &err);
        CHECK(rc == 0 && sub != NULL, "frame %d subframe: %d %s", f, rc, err.message);
        if (sub) {
            /* The grey image: roi_width columns and roi_height lines for every model. */
            const int sw = c->roi_width, sh = c->roi_height;
            char* base = NULL;
            tev3d_frame_vpa_entry* table = NULL;
            int x, y;
            CHECK(tev3d_frame_get_width(sub, NULL) == sw && tev3d_frame_get_height(sub, NULL) == sh,
                  "frame %d subframe size", f);
            err = fresh();
            /* A pixel's address is base plus the x offset of its column entry plus the y offset of
               its line entry; no fixed line pitch is assumed. */
            tev3d_frame_get_vpa(sub, 0, &base, &table, &err);
            CHECK(err.code >= 0, "frame %d subframe vpa: %s", f, err.message);
            /* The error code is part of the loop condition so that base and table are not read
               after a failed call. */
            for (y = 0; err.code >= 0 && y < sh; ++y)
                for (x = 0; x < sw; ++x)
                    CHECK((unsigned char)base[table[x].x_offset + table[y].y_offset] == grey_of(x, y),
                          "frame %d grey pixel %d,%d", f, x, y);
            /* The caller owns the subframe. It is released after the last pixel read because base
               and table were obtained from it. */
            tev3d_frame_release(sub, NULL);
        }
    }
}

/* Writes the images one after another into a single file, each with its own P5 header, and returns
   0 or -1. The buffer is reused, so fill must set every byte of it for each frame. */
static int write_recording(const char* path, int frames, unsigned maxval,
                           void (*fill)(int, unsigned char*, size_t)) {
    FILE* out = fopen(path, "wb");
    /* PGM samples take two bytes once maxval exceeds 255: 192 bytes per image at 255, 384 at 4095. */
    const size_t bytes = (size_t)W * H * (maxval > 255 ? 2 : 1);
    unsigned char* image = malloc(bytes);
    int f;
    if (!out || !image) {
        if (out) fclose(out);
        free(image);
        return -1;
    }
    for (f = 0; f < frames; ++f) {
        /* Exactly one whitespace character may stand between maxval and the pixel data, so the
           format ends in a single newline. */
        fprintf(out, "P5\n# frame %d\n%d %d\n%u\n", f, W, H, maxval);
        fill(f, image, bytes);
        fwrite(image, 1, bytes, out);
    }
    free(image);
    /* Buffered data may not reach the disk until fclose, so its result counts as part of the
       write. */
    return fclose(out) == 0 ? 0 : -1;
}

static void fill8(int f, unsigned char* image, size_t bytes) {
    (void)bytes;
    /* The flat buffer is viewed as H rows of W bytes, which matches the order of pixels in the
       file. */
    encode(f, (unsigned char(*)[W])image);
}

/* One RX73 frame at 12 bits: data bytes in the top bits, big-endian in the file. */
static const tev3d_vlm_camera_config wide_config = {2, 2, 2, 0, W, 0, 0};
static uint16_t wide_pixel(int x, int y) {
    const int peak = y / 5, line = y % 5, g = 20 + peak;
    if (y >= 10) return (uint16_t)(x * 100 + y);
    switch (line) {
        /* The largest value is 2048 + 704 + 1 = 2753. It fits 12 bits but not a byte, so a line
           scan cut to 8 bits would fail the comparison. */
        case 0: return (uint16_t)(0x800 + x * 64 + peak); /* line scan: raw 12-bit value */
        case 1: return (uint16_t)((position_of(g, x) >> 8) << 4);
        case 2: return (uint16_t)((position_of(g, x) & 0xFF) << 4);
        case 3: return (uint16_t)(width_of(g, x) << 4);
        /* Quality belongs in the upper half of the data byte, so it moves by 4 for that and by 4
           more for the 12-bit position: 11 becomes 0xB00. */
        default: return (uint16_t)(quality_of(g, x) << 8);
    }
}
static void fill16(int f, unsigned char* image, size_t bytes) {
    int x, y;
    (void)f;
    (void)bytes;
    for (y = 0; y < H; ++y)
        for (x = 0; x < W; ++x) {
            const uint16_t v = wide_pixel(x, y);
            /* The bytes are split by shifting, so the high byte comes first in the file whatever
               the byte order of the host. */
            image[2 * (y * W + x)] = (unsigned char)(v >> 8);
            image[2 * (y * W + x) + 1] = (unsigned char)(v & 0xFF);
        }
}

/* Opens the recording and starts grabbing, which has to happen before next_frame can wait. NULL
   means the open failed; that is already counted, and callers only have to skip their work. */
static tev3d_frame_grabber open_grabber(const char* path) {
    tev3d_frame_grabber grabber = NULL;
    tev3d_error err = fresh();
    const int rc = tev3d_frame_grabber_new_from_file("file.fgd", path, &grabber, &err);
    CHECK(rc == 0 && err.code >= 0 && grabber, "open %s: %d %s", path, rc, err.message);
    if (grabber) {
        err = fresh();
        tev3d_frame_grabber_grab(grabber, &err);
        CHECK(err.code >= 0, "grab: %s", err.message);
    }
    return grabber;
}

/* The caller must release the returned frame. NULL is possible and already counted as a failure. */
static tev3d_frame next_frame(tev3d_frame_grabber grabber) {
    tev3d_frame frame = NULL;
    tev3d_error err = fresh();
    tev3d_frame_grabber_wait(grabber, 2000, &err);
    CHECK(err.code >= 0, "wait: %d %s", err.code, err.message);
    err = fresh();
    tev3d_frame_grabber_get_frame(grabber, &frame, &err);
    CHECK(err.code >= 0 && frame, "get frame: %s", err.message);
    return frame;
}

int main(void) {
    /* These must be writable arrays, not pointers to literals, because mkstemp replaces the X
       characters in place. */
    char path8[] = "/tmp/pf_recording8_XXXXXX";
    char path16[] = "/tmp/pf_recording16_XXXXXX";
    const int fd8 = mkstemp(path8), fd16 = mkstemp(path16);
    tev3d_vlm_peak_finder finders[FRAMES], wide = NULL;
    tev3d_frame_grabber grabber;
    int f, round;
    if (fd8 < 0 || fd16 < 0) {
        perror("mkstemp");
        return 1;
    }
    /* Only the unique names are needed; write_recording opens the files again by path. */
    close(fd8);
    close(fd16);
    if (write_recording(path8, FRAMES, 255, fill8) || write_recording(path16, 1, 4095, fill16)) {
        perror("writing the recordings");
        return 1;
    }
    for (f = 0; f < FRAMES; ++f) {
        tev3d_error err = fresh();
        /* Cleared before creation so that the release loop at the end can tell which finders
           exist. */
        finders[f] = NULL;
        CHECK(tev3d_vlm_peak_finder_new_with_parameters(&configs[f], &finders[f], &err) == 0,
              "peak finder %d: %s", f, err.message);
    }

    /* Two rounds: the recording loops back to image 0 after the last one. */
    grabber = open_grabber(path8);
    for (round = 0; grabber && round < 2; ++round) {
        /* Frames are matched to configs purely by arrival order, so one dropped or repeated image
           would make the following comparisons fail too. */
        for (f = 0; f < FRAMES; ++f) {
            tev3d_frame frame = next_frame(grabber);
            if (!frame) continue;
            check_frame(f, frame, finders[f]);
            tev3d_frame_release(frame, NULL);
        }
    }
    if (grabber) {
        tev3d_frame_grabber_freeze(grabber, NULL);
        tev3d_frame_grabber_release(grabber);
    }

    grabber = open_grabber(path16);
    {
        tev3d_error err = fresh();
        CHECK(tev3d_vlm_peak_finder_new_with_parameters(&wide_config, &wide, &err) == 0,
              "wide peak finder: %s", err.message);
    }
    if (grabber && wide) {
        tev3d_frame frame = next_frame(grabber);
        if (frame) {
            float profile[W], width[W], quality[W];
            short gray[W];
            int peak, x;
            /* A maxval of 4095 must lead to 16-bit frames; otherwise wide_config with its 12-bit
               data would not fit them. */
            CHECK(tev3d_frame_get_data_type(frame, 0, NULL) == TEV3D_DATA_TYPE_16BIT,
                  "16-bit recording gives 16-bit frames");
            for (peak = 0; peak < 2; ++peak) {
                const int g = 20 + peak;
                /* No error struct is passed, so the return codes alone are tested. The && chain
                   stops at the first call that fails. */
                CHECK(tev3d_vlm_peak_finder_get_profile(wide, frame, 0, profile, W, peak, NULL) == 0 &&
                          tev3d_vlm_peak_finder_get_width(wide, frame, 0, width, W, peak, NULL) == 0 &&
                          tev3d_vlm_peak_finder_get_quality(wide, frame, 0, quality, W, peak, NULL) == 0 &&
                          tev3d_vlm_peak_finder_get_linescan(wide, frame, 0, gray, W, peak, NULL) == 0,
                      "16-bit decoding, peak %d", peak);
                for (x = 0; x < W; ++x) {
                    /* The expected values are the unshifted ones: set 20, point 0 encodes 20 * 256
                       + 100 = 5220 and must give 81.5625. */
                    CHECK(profile[x] == (float)position_of(g, x) / 64.0f, "16-bit profile[%d] %f", x,
                          profile[x]);
                    CHECK(width[x] == (float)width_of(g, x), "16-bit width[%d] %f", x, width[x]);
                    CHECK(quality[x] == (float)quality_of(g, x), "16-bit quality[%d] %f", x,
                          quality[x]);
                    CHECK(gray[x] == (short)(0x800 + x * 64 + peak), "16-bit linescan[%d] %d", x,
                          gray[x]);
                }
            }
            tev3d_frame_release(frame, NULL);
        }
    }
    /* Released without a freeze first, so the run covers both ways of ending an acquisition. */
    if (grabber) tev3d_frame_grabber_release(grabber);
    if (wide) tev3d_vlm_peak_finder_release(wide);
    for (f = 0; f < FRAMES; ++f)
        if (finders[f]) tev3d_vlm_peak_finder_release(finders[f]);
    /* The files are deleted after both grabbers that read them are released. */
    remove(path8);
    remove(path16);
    if (failures) fprintf(stderr, "%d checks failed\n", failures);
    /* The count itself is not returned, since exit statuses are cut to 8 bits and 256 failures
       would look like success. */
    return failures == 0 ? 0 : 1;
}
