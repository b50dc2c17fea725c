/**
 * @file tev3d_vlmpeakfinder.h
 * @brief Peak data decoding library (libvlmpeakfinder): reads the peak data that an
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

/** @name Version
 * Version of libvlmpeakfinder this header belongs to. The major number is
 * the one in the library's SONAME: it changes only when the ABI breaks. @{ */
#define TEV3D_VLMPEAKFINDER_VERSION_MAJOR 1 /**< major number, the SONAME's */
#define TEV3D_VLMPEAKFINDER_VERSION_MINOR 0 /**< minor number: grows with additions */
#define TEV3D_VLMPEAKFINDER_VERSION_PATCH 0 /**< patch number: fixes */
/** @} */

#include <stdint.h>

#include "tev3d_acquire.h"

#if defined(VLMPEAKFINDER_BUILDING)
#define VLMPEAKFINDER_API __attribute__((visibility("default")))
#else
/** Marks the functions libvlmpeakfinder exports; empty for programs. */
#define VLMPEAKFINDER_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** How the peak finder reads frames; copied as a whole between libraries. */
typedef struct tev3d_vlm_camera_config {
    int32_t camera_model;    /**< 0 RX71, 1 RX72, 2 RX73 */
    int32_t mode;            /**< 0 2D only, 1 2D and 3D, 2 3D only */
    int32_t data_resolution; /**< 0 8 bits, 1 10 bits, 2 12 bits */
    int32_t status_line;     /**< camera's status-line switch, not read here */
    int32_t roi_width;       /**< columns of the camera's window */
    int32_t roi_height;      /**< lines of the camera's window */
    int32_t data_format_3d;  /**< RX73: 0 or non-zero, the packing of width and quality */
} tev3d_vlm_camera_config;

/** A peak finder: opaque, pointer-sized, reference-counted handle. */
typedef struct tev3d_vlm_peak_finder_object* tev3d_vlm_peak_finder;

/** @name Error codes
 * @{ */
#define TEV3D_VLM_ERR_GENERAL (-1)           /**< general failure */
#define TEV3D_VLM_ERR_NO_MEMORY (-2)         /**< memory exhausted */
#define TEV3D_VLM_ERR_NOT_A_FRAME (-3)       /**< the frame handle is no frame */
#define TEV3D_VLM_ERR_NOT_A_PEAK_FINDER (-6) /**< the handle is no peak finder */
#define TEV3D_VLM_ERR_NOT_AVAILABLE (-39)    /**< not available (no peak data, no port layer) */
/** @} */

/** @name Creation and reference counting
 * @{ */

/** Creates a peak finder. The record is not validated here.
 * @param config the configuration, copied
 * @param finder receives the peak finder with one reference
 * @param err    error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_new_with_parameters(
    const tev3d_vlm_camera_config* config, tev3d_vlm_peak_finder* finder, tev3d_error* err);
/** Creates a peak finder from a camera on a numbered port. Not available on
 * this platform: always -39; the arguments are not read.
 * @param port   the port number
 * @param finder would receive the peak finder
 * @param err    error record, may be null
 * @return -39 */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_new_with_port(int port, tev3d_vlm_peak_finder* finder,
                                                          tev3d_error* err);
/** Reads a configuration from a camera on a numbered port. Not available on
 * this platform: always -39; the arguments are not read.
 * @param port   the port number
 * @param config would receive the configuration
 * @param err    error record, may be null
 * @return -39 */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_set_up_from_port(int port,
                                                             tev3d_vlm_camera_config* config,
                                                             tev3d_error* err);

/** Checks a peak finder handle.
 * @param finder the handle to check
 * @param err    error record, may be null
 * @return 0 for a peak finder, -6 otherwise */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_check_validity(tev3d_vlm_peak_finder finder,
                                                           tev3d_error* err);
/** Adds a reference.
 * @param finder the peak finder
 * @param err    error record, may be null
 * @return the count after the change, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_share(tev3d_vlm_peak_finder finder, tev3d_error* err);
/** Drops a reference; the release that reaches 0 destroys the peak finder.
 * @param finder the peak finder
 * @return the count after the change, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_release(tev3d_vlm_peak_finder finder);
/** @} */

/** A copy of the stored configuration.
 * @param finder the peak finder
 * @param config receives the configuration
 * @param err    error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_config(tev3d_vlm_peak_finder finder,
                                                       tev3d_vlm_camera_config* config,
                                                       tev3d_error* err);
/** The number of profile points: roi_height for RX71, roi_width for RX72 and
 * RX73.
 * @param finder the peak finder
 * @param length receives the number
 * @param err    error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_profile_length(tev3d_vlm_peak_finder finder,
                                                               int* length, tev3d_error* err);

/** @name Decoding
 * Each call reads one plane of a frame into an output array of length
 * elements; a failed call leaves the array untouched. @{ */

/** Peak positions in pixels.
 * @param finder  the peak finder
 * @param frame   the frame
 * @param plane   the frame's plane, from 0
 * @param profile receives length positions
 * @param length  elements of profile
 * @param peak    RX73: 0 the first peak, other values the second
 * @param err     error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_profile(tev3d_vlm_peak_finder finder,
                                                        tev3d_frame frame, int plane,
                                                        float* profile, int length, int peak,
                                                        tev3d_error* err);
/** Peak widths.
 * @param finder the peak finder
 * @param frame  the frame
 * @param plane  the frame's plane, from 0
 * @param width  receives length widths
 * @param length elements of width
 * @param peak   RX73: 0 the first peak, other values the second
 * @param err    error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_width(tev3d_vlm_peak_finder finder,
                                                      tev3d_frame frame, int plane, float* width,
                                                      int length, int peak, tev3d_error* err);
/** Peak qualities.
 * @param finder  the peak finder
 * @param frame   the frame
 * @param plane   the frame's plane, from 0
 * @param quality receives length qualities
 * @param length  elements of quality
 * @param peak    RX73: 0 the first peak, other values the second
 * @param err     error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_quality(tev3d_vlm_peak_finder finder,
                                                        tev3d_frame frame, int plane,
                                                        float* quality, int length, int peak,
                                                        tev3d_error* err);
/** Line-scan values; RX73 only.
 * @param finder the peak finder
 * @param frame  the frame
 * @param plane  the frame's plane, from 0
 * @param gray   receives length line-scan values
 * @param length elements of gray
 * @param peak   0 the first peak, other values the second
 * @param err    error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_linescan(tev3d_vlm_peak_finder finder,
                                                         tev3d_frame frame, int plane, short* gray,
                                                         int length, int peak, tev3d_error* err);
/** The grey image of a mode 1 frame.
 * @param finder   the peak finder
 * @param frame    the frame
 * @param plane    the frame's plane, from 0
 * @param subframe receives the grey image with one reference
 * @param err      error record, may be null
 * @return 0, or a negative code */
VLMPEAKFINDER_API int tev3d_vlm_peak_finder_get_subframe(tev3d_vlm_peak_finder finder,
                                                         tev3d_frame frame, int plane,
                                                         tev3d_frame* subframe, tev3d_error* err);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
