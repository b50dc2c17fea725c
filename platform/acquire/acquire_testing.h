/*
 * Test support of the acquisition stand-in. Not part of the kit's interface:
 * tests use it to build frames of any layout and to reach every error path.
 */
#ifndef ACQUIRE_TESTING_H
#define ACQUIRE_TESTING_H

#include <limits.h>
#include <stddef.h>

#include "tev3d_acquire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One plane of a frame built from memory. The stand-in copies bytes and
 * table into an allocation of exactly that size, so a read outside the
 * described memory is caught by the sanitizers. */
typedef struct acqtest_plane {
    int data_type;                      /* data type word: 8, 16, or with bit 0x100 */
    const void* bytes;                  /* plane memory */
    size_t size;                        /* bytes of plane memory */
    size_t base_offset;                 /* where the plane base lies within bytes */
    const tev3d_frame_vpa_entry* table; /* max(width, height) entries */
} acqtest_plane;

/* A frame of width x height pixels with planes[0..plane_count-1]; *out gets one reference. */
/* Refused (negative code) unless every pixel that the table addresses for
 * columns 0..width-1 and lines 0..height-1 of a valid plane lies inside its
 * bytes; an invalid plane (bit 0x100) may come with no bytes at all. */
ACQUIRE_API int acqtest_frame_new(int width, int height, int plane_count,
                                  const acqtest_plane* planes, tev3d_frame* out, tev3d_error* err);

/* Reference count of a frame, grabber or profile handle; -1 for anything else. */
ACQUIRE_API int acqtest_refcount(const void* handle);

/* Frames, grabbers and profiles alive in the process, for leak checks. */
ACQUIRE_API int acqtest_live_objects(void);

/* Leave the error record untouched while returning success. */
#define ACQTEST_UNTOUCHED INT_MIN

/* The next call of the public function named (for example
 * "tev3d_frame_get_width") does no work and reports code: a negative code
 * fails with the first message_len bytes of message copied into the record
 * as they are (up to 512, no NUL needed); a code >= 0 succeeds with that code
 * in the record; ACQTEST_UNTOUCHED succeeds without writing the record.
 * skip > 0 lets that many calls of the function through first. */
/* The call returns the code (check_validity: 0 when the code is >= 0;
 * ACQTEST_UNTOUCHED: 0; functions returning pointers: null) and writes no
 * output argument. One request is pending per function: a later one for the
 * same function replaces it. Thread-safe. */
ACQUIRE_API void acqtest_fail_next(const char* function, int code, const char* message,
                                   int message_len, int skip);
/* Drops every pending failure. */
ACQUIRE_API void acqtest_reset(void);

#ifdef __cplusplus
}
#endif

#endif
