/*
 * Peak data decoding library (libvlmpeakfinder): reads the peak data that an
 * RX71, RX72 or RX73 camera embeds in a frame into profile, width, quality and
 * line-scan arrays, and cuts out the grey sub-frame.
 *
 * Every function returns 0 or a negative code (share and release return the
 * new reference count) and, when err is not null, fills it: code 0 and an
 * empty message on success, the code and a NUL-terminated message of at most
 * 511 characters on failure. A failed decoding call leaves the output array
 * untouched.
 *
 * Decoding uses SSE2 or AVX2 kernels (chosen for the CPU at the first call)
 * where a frame's table steps evenly along the decode direction, and reads
 * through the table entry by entry elsewhere; the results are identical.
 * VLMPEAKFINDER_FORCE_SCALAR=1 in the environment at the first decoding call
 * keeps every call on the entry-by-entry path, for tests.
 */
#ifndef TEV3D_VLMPEAKFINDER_H
#define TEV3D_VLMPEAKFINDER_H

/* Version of libvlmpeakfinder this header belongs to. The major number is the one in
 * the library's SONAME: it changes only when the ABI breaks. */
#define TEV3D_VLMPEAKFINDER_VERSION_MAJOR 1
#define TEV3D_VLMPEAKFINDER_VERSION_MINOR 0
#define TEV3D_VLMPEAKFINDER_VERSION_PATCH 0

#include <stdint.h>

#include "tev3d_acquire.h"

#if defined(VLMPEAKFINDER_BUILDING)
#define VLMPEAKFINDER_API __attribute__((visibility("default")))
#else
#define VLMPEAKFINDER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* How the peak finder reads frames; copied as a whole between libraries. */
typedef struct tev3d_vlm_camera_config {
    int32_t camera_model;    /* 0 RX71, 1 RX72, 2 RX73 */
    int32_t mode;            /* 0 2D only, 1 2D and 3D, 2 3D only */
    int32_t data_resolution; /* 0 8 bits, 1 10 bits, 2 12 bits */
    int32_t status_line;     /* camera's status-line switch, not read here */
    int32_t roi_width;
    int32_t roi_height;
    int32_t data_format_3d; /* RX73: 0 or non-zero, the packing of width and quality */
} tev3d_vlm_camera_config;

/* Opaque, pointer-sized, reference-counted handle. */
typedef struct tev3d_vlm_peak_finder_object* tev3d_vlm_peak_finder;

/* Error codes. */
#define TEV3D_VLM_ERR_GENERAL (-1)
#define TEV3D_VLM_ERR_NO_MEMORY (-2)
#define TEV3D_VLM_ERR_NOT_A_FRAME (-3)
#define TEV3D_VLM_ERR_NOT_A_PEAK_FINDER (-6)
#define TEV3D_VLM_ERR_NOT_AVAILABLE (-39)

/* Creates a peak finder with a copy of *config and one reference. The record
 * is not validated here. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_new_with_parameters(
    const tev3d_vlm_camera_config* config, tev3d_vlm_peak_finder* finder, tev3d_error* err);
/* Not available on this platform: always -39. The arguments are not read. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_new_with_port(int port, tev3d_vlm_peak_finder* finder,
                                                          tev3d_error* err);
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_set_up_from_port(int port,
                                                             tev3d_vlm_camera_config* config,
                                                             tev3d_error* err);

/* 0 for a peak finder, -6 otherwise. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_check_validity(tev3d_vlm_peak_finder finder,
                                                           tev3d_error* err);
/* Reference count after the change; the release that reaches 0 destroys it. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_share(tev3d_vlm_peak_finder finder, tev3d_error* err);
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_release(tev3d_vlm_peak_finder finder);

/* A copy of the stored record. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_config(tev3d_vlm_peak_finder finder,
                                                       tev3d_vlm_camera_config* config,
                                                       tev3d_error* err);
/* roi_height for RX71, roi_width for RX72 and RX73. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_profile_length(tev3d_vlm_peak_finder finder,
                                                               int* length, tev3d_error* err);

/* Decoding calls: plane of the frame to read, an output array of length
 * elements, and peak (RX73: 0 first peak, other values the second). */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_profile(tev3d_vlm_peak_finder finder,
                                                        tev3d_frame frame, int plane,
                                                        float* profile, int length, int peak,
                                                        tev3d_error* err);
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_width(tev3d_vlm_peak_finder finder,
                                                      tev3d_frame frame, int plane, float* width,
                                                      int length, int peak, tev3d_error* err);
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_quality(tev3d_vlm_peak_finder finder,
                                                        tev3d_frame frame, int plane,
                                                        float* quality, int length, int peak,
                                                        tev3d_error* err);
/* RX73 only. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_linescan(tev3d_vlm_peak_finder finder,
                                                         tev3d_frame frame, int plane, short* gray,
                                                         int length, int peak, tev3d_error* err);
/* The grey image of a mode 1 frame; *subframe gets one reference. */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_subframe(tev3d_vlm_peak_finder finder,
                                                         tev3d_frame frame, int plane,
                                                         tev3d_frame* subframe, tev3d_error* err);

#ifdef __cplusplus
}
#endif

#endif
