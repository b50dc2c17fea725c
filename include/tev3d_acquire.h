/*
 * Acquisition library interface (libacquire): frames, frame grabbers and
 * profiles behind opaque, reference-counted handles, and the error record
 * shared by every tev3d_ function.
 *
 * Every function that takes a tev3d_error* as its last argument accepts a
 * null record. A record passed in should be preset to code -1 and an empty
 * message; afterwards code < 0 means failure and success leaves code >= 0.
 */
#ifndef TEV3D_ACQUIRE_H
#define TEV3D_ACQUIRE_H

/* Version of libacquire this header belongs to. The major number is the one in
 * the library's SONAME: it changes only when the ABI breaks. */
#define TEV3D_ACQUIRE_VERSION_MAJOR 1
#define TEV3D_ACQUIRE_VERSION_MINOR 0
#define TEV3D_ACQUIRE_VERSION_PATCH 0

#include <stdint.h>

#if defined(ACQUIRE_BUILDING)
#define ACQUIRE_API __attribute__((visibility("default")))
#else
#define ACQUIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Error record: 0 success, negative failure; message is NUL-terminated. */
typedef struct tev3d_error {
    int32_t code;
    char message[512];
} tev3d_error;

/* Opaque, pointer-sized, reference-counted handles. */
typedef struct tev3d_frame_object* tev3d_frame;
typedef struct tev3d_frame_grabber_object* tev3d_frame_grabber;
typedef struct tev3d_profile_object* tev3d_profile;

/* Pixel (x, y) of a plane lies at base + table[x].x_offset + table[y].y_offset.
 * The table has max(width, height) entries. */
typedef struct tev3d_frame_vpa_entry {
    int32_t x_offset;
    int32_t y_offset;
} tev3d_frame_vpa_entry;

/* Data type word of a plane. */
#define TEV3D_DATA_TYPE_8BIT 8
#define TEV3D_DATA_TYPE_16BIT 16 /* 16-bit pixels in native (little-endian) order */
#define TEV3D_DATA_TYPE_INVALID 0x100 /* bit set: the plane holds no valid data */

/* Error codes of the acquisition library. */
#define TEV3D_ERR_GENERAL (-1)
#define TEV3D_ERR_NO_MEMORY (-2)
#define TEV3D_ERR_NOT_A_FRAME (-3)
#define TEV3D_ERR_NOT_A_GRABBER (-4)
#define TEV3D_ERR_NOT_A_PROFILE (-5)
#define TEV3D_ERR_TIMEOUT (-16)

/* A function looked up by name from a grabber; cast it to its real type. */
typedef void (*tev3d_function_pointer)(void);

/* Frames */

/* Returns 0 for a valid frame; non-zero (and code < 0) otherwise. */
ACQUIRE_API int tev3d_frame_check_validity(tev3d_frame frame, tev3d_error* err);
/* Columns and lines of the frame, or a negative code. */
ACQUIRE_API int tev3d_frame_get_width(tev3d_frame frame, tev3d_error* err);
ACQUIRE_API int tev3d_frame_get_height(tev3d_frame frame, tev3d_error* err);
/* Base address and VPA table of a plane, valid while the frame is referenced. */
ACQUIRE_API int tev3d_frame_get_vpa(tev3d_frame frame, int plane, char** base,
                                    tev3d_frame_vpa_entry** table, tev3d_error* err);
/* Data type word of a plane (see TEV3D_DATA_TYPE_*), or a negative code. */
ACQUIRE_API int tev3d_frame_get_data_type(tev3d_frame frame, int plane, tev3d_error* err);
/* A view of the inclusive rectangle (x_first, y_first)-(x_last, y_last) that
 * keeps the parent's pixels alive; *out gets one reference. Negative on failure
 * (corners outside the frame or reversed), and *out is set to null. */
ACQUIRE_API int tev3d_frame_new_subframe(tev3d_frame frame, int x_first, int y_first, int x_last,
                                         int y_last, tev3d_frame* out, tev3d_error* err);
/* A new zeroed frame of width x height pixels with the given number of planes
 * (1 to 64) and data type (8 or 16, optionally with TEV3D_DATA_TYPE_INVALID);
 * *out gets one reference. Pixel (x, y) lies at x * b + y * width * b, where
 * b is 2 for data type 16 and 1 otherwise. Pixels and VPA tables of all planes
 * together may not exceed 2^31 - 1 bytes. */
ACQUIRE_API int tev3d_frame_new_with_datatype(int width, int height, int planes, int data_type,
                                              tev3d_frame* out, tev3d_error* err);
/* Add or drop a reference; both return the count after the change. The last
 * release frees the frame. */
ACQUIRE_API int tev3d_frame_share(tev3d_frame frame, tev3d_error* err);
ACQUIRE_API int tev3d_frame_release(tev3d_frame frame, tev3d_error* err);

/* Frame grabbers */

/* Opens a grabber from a description file ("file.fgd": parameters is the path
 * of a PGM recording; "gige.fgd": parameters describe the GigE camera).
 * *out gets one reference; on failure *out is set to null.
 *
 * "file.fgd" plays binary PGM (P5) images stored back to back, all of one size
 * and maxval: maxval up to 255 gives 8-bit frames, above 255 16-bit frames
 * (big-endian in the file, native in the frame). A file whose first image is
 * malformed or incomplete is refused here with a message naming it. A later
 * image that cannot be played (a header unlike the first image's, or a last
 * image that the end of the file cuts short, as in a copy cut short) fails
 * only its own wait, with the reason; the other images play. The first wait
 * after grab presents image 0, each further wait the next one, looping at
 * the end; get_frame fails until then. A wait while not acquiring times out after the given milliseconds
 * (at most 60 s); a negative time-out is an error. Lost frames are always 0,
 * reconfig accepts any configuration and changes nothing, and the player has
 * no driver data and no functions to look up. */
ACQUIRE_API int tev3d_frame_grabber_new_from_file(const char* description_file,
                                                  const char* parameters,
                                                  tev3d_frame_grabber* out, tev3d_error* err);
/* Start and stop acquisition. */
ACQUIRE_API int tev3d_frame_grabber_grab(tev3d_frame_grabber grabber, tev3d_error* err);
ACQUIRE_API int tev3d_frame_grabber_freeze(tev3d_frame_grabber grabber, tev3d_error* err);
/* Waits up to timeout milliseconds for the next frame, which becomes the
 * grabber's present frame. Code -16 on time-out. */
ACQUIRE_API int tev3d_frame_grabber_wait(tev3d_frame_grabber grabber, int timeout,
                                         tev3d_error* err);
/* The present frame, with one new reference for the caller. */
ACQUIRE_API int tev3d_frame_grabber_get_frame(tev3d_frame_grabber grabber, tev3d_frame* out,
                                              tev3d_error* err);
/* Number of frames lost since the grabber was opened. */
ACQUIRE_API int tev3d_frame_grabber_get_lost_frames_counter(tev3d_frame_grabber grabber,
                                                            tev3d_error* err);
ACQUIRE_API int tev3d_frame_grabber_reconfig(tev3d_frame_grabber grabber,
                                             const char* configuration, tev3d_error* err);
/* Opaque first argument of the functions looked up by name. */
ACQUIRE_API void* tev3d_frame_grabber_get_driver_data(tev3d_frame_grabber grabber,
                                                      tev3d_error* err);
ACQUIRE_API tev3d_function_pointer tev3d_frame_grabber_get_function_pointer(
    tev3d_frame_grabber grabber, const char* name, tev3d_error* err);
/* Drops the reference; returns the count after the change, or a negative code. */
ACQUIRE_API int tev3d_frame_grabber_release(tev3d_frame_grabber grabber);

/* Profiles */

/* Wraps a caller-owned array (not copied); *out gets one reference. */
ACQUIRE_API int tev3d_profile_new_from_memory(float* data, int length, tev3d_profile* out,
                                              tev3d_error* err);
ACQUIRE_API int tev3d_profile_release(tev3d_profile profile, tev3d_error* err);

#ifdef __cplusplus
}
#endif

#endif
