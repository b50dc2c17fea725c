/**
 * @file tev3d_acquire.h
 * @brief Acquisition library interface (libacquire): frames, frame grabbers
 * and profiles behind opaque, reference-counted handles, and the error
 * record shared by every tev3d_ function.
 *
 * Every function that takes a tev3d_error* as its last argument accepts a
 * null record. A record passed in should be preset to code -1 and an empty
 * message; afterwards code < 0 means failure and success leaves code >= 0.
 */
#ifndef TEV3D_ACQUIRE_H
#define TEV3D_ACQUIRE_H

/** @name Version
 * Version of libacquire this header belongs to. The major number is the one
 * in the library's SONAME: it changes only when the ABI breaks. @{ */
#define TEV3D_ACQUIRE_VERSION_MAJOR 1 /**< major number, the SONAME's */
#define TEV3D_ACQUIRE_VERSION_MINOR 0 /**< minor number: grows with additions */
#define TEV3D_ACQUIRE_VERSION_PATCH 0 /**< patch number: fixes */
/** @} */

#include <stdint.h>

#if defined(ACQUIRE_BUILDING)
#define ACQUIRE_API __attribute__((visibility("default")))
#else
/** Marks the functions libacquire exports; empty for programs. */
#define ACQUIRE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Error record: code 0 (or positive) on success, negative on failure. */
typedef struct tev3d_error {
    int32_t code;       /**< 0 or positive on success, a negative code on failure */
    char message[512];  /**< the failure's message, NUL-terminated; empty on success */
} tev3d_error;

/** A frame: one or more pixel planes; opaque, pointer-sized, reference-counted. */
typedef struct tev3d_frame_object* tev3d_frame;
/** A frame grabber: a camera or a recording that delivers frames; opaque,
 * pointer-sized, reference-counted. */
typedef struct tev3d_frame_grabber_object* tev3d_frame_grabber;
/** A profile: an array of points owned by the caller; opaque, pointer-sized,
 * reference-counted. */
typedef struct tev3d_profile_object* tev3d_profile;

/** One entry of a plane's VPA table. Pixel (x, y) of a plane lies at
 * base + table[x].x_offset + table[y].y_offset; the table has
 * max(width, height) entries. */
typedef struct tev3d_frame_vpa_entry {
    int32_t x_offset; /**< byte offset of column x (entry x) */
    int32_t y_offset; /**< byte offset of line y (entry y) */
} tev3d_frame_vpa_entry;

/** @name Data type word of a plane
 * @{ */
#define TEV3D_DATA_TYPE_8BIT 8        /**< 8-bit pixels */
#define TEV3D_DATA_TYPE_16BIT 16      /**< 16-bit pixels in native (little-endian) order */
#define TEV3D_DATA_TYPE_INVALID 0x100 /**< bit set: the plane holds no valid data */
/** @} */

/** @name Error codes of the acquisition library
 * @{ */
#define TEV3D_ERR_GENERAL (-1)       /**< general failure */
#define TEV3D_ERR_NO_MEMORY (-2)     /**< memory exhausted */
#define TEV3D_ERR_NOT_A_FRAME (-3)   /**< the handle is no frame */
#define TEV3D_ERR_NOT_A_GRABBER (-4) /**< the handle is no frame grabber */
#define TEV3D_ERR_NOT_A_PROFILE (-5) /**< the handle is no profile */
#define TEV3D_ERR_TIMEOUT (-16)      /**< a wait timed out */
/** @} */

/** A function looked up by name from a grabber; cast it to its real type. */
typedef void (*tev3d_function_pointer)(void);

/** @name Frames
 * @{ */

/** Checks a frame handle.
 * @param frame the handle to check
 * @param err   error record, may be null
 * @return 0 for a valid frame; non-zero (and code < 0) otherwise */
ACQUIRE_API int tev3d_frame_check_validity(tev3d_frame frame, tev3d_error* err);
/** Columns of a frame.
 * @param frame the frame
 * @param err   error record, may be null
 * @return the width, or a negative code */
ACQUIRE_API int tev3d_frame_get_width(tev3d_frame frame, tev3d_error* err);
/** Lines of a frame.
 * @param frame the frame
 * @param err   error record, may be null
 * @return the height, or a negative code */
ACQUIRE_API int tev3d_frame_get_height(tev3d_frame frame, tev3d_error* err);
/** Base address and VPA table of a plane, valid while the frame is referenced.
 * @param frame the frame
 * @param plane the plane, from 0
 * @param base  receives the plane's base address
 * @param table receives the plane's VPA table (max(width, height) entries)
 * @param err   error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_get_vpa(tev3d_frame frame, int plane, char** base,
                                    tev3d_frame_vpa_entry** table, tev3d_error* err);
/** Data type word of a plane (see TEV3D_DATA_TYPE_8BIT and the others).
 * @param frame the frame
 * @param plane the plane, from 0
 * @param err   error record, may be null
 * @return the data type word, or a negative code */
ACQUIRE_API int tev3d_frame_get_data_type(tev3d_frame frame, int plane, tev3d_error* err);
/** A view of the inclusive rectangle (x_first, y_first)-(x_last, y_last) that
 * keeps the parent's pixels alive.
 * @param frame   the parent frame
 * @param x_first first column of the view
 * @param y_first first line of the view
 * @param x_last  last column of the view
 * @param y_last  last line of the view
 * @param out     receives the view with one reference; null on failure
 * @param err     error record, may be null
 * @return 0, or a negative code (corners outside the frame or reversed) */
ACQUIRE_API int tev3d_frame_new_subframe(tev3d_frame frame, int x_first, int y_first, int x_last,
                                         int y_last, tev3d_frame* out, tev3d_error* err);
/** A new zeroed frame. Pixel (x, y) lies at x * b + y * width * b, where b is
 * 2 for data type 16 and 1 otherwise. Pixels and VPA tables of all planes
 * together may not exceed 2^31 - 1 bytes.
 * @param width     columns
 * @param height    lines
 * @param planes    number of planes, 1 to 64
 * @param data_type 8 or 16, optionally with TEV3D_DATA_TYPE_INVALID
 * @param out       receives the frame with one reference
 * @param err       error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_new_with_datatype(int width, int height, int planes, int data_type,
                                              tev3d_frame* out, tev3d_error* err);
/** Adds a reference.
 * @param frame the frame
 * @param err   error record, may be null
 * @return the count after the change, or a negative code */
ACQUIRE_API int tev3d_frame_share(tev3d_frame frame, tev3d_error* err);
/** Drops a reference; the last release frees the frame.
 * @param frame the frame
 * @param err   error record, may be null
 * @return the count after the change, or a negative code */
ACQUIRE_API int tev3d_frame_release(tev3d_frame frame, tev3d_error* err);
/** @} */

/** @name Frame grabbers
 * @{ */

/** Opens a grabber from a description file ("file.fgd": parameters is the
 * path of a PGM recording; "gige.fgd": parameters describe the GigE camera).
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
 * no driver data and no functions to look up.
 * @param description_file "file.fgd" or "gige.fgd"
 * @param parameters       the recording's path, or the camera's description
 * @param out              receives the grabber with one reference; null on failure
 * @param err              error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_new_from_file(const char* description_file,
                                                  const char* parameters,
                                                  tev3d_frame_grabber* out, tev3d_error* err);
/** Starts acquisition.
 * @param grabber the grabber
 * @param err     error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_grab(tev3d_frame_grabber grabber, tev3d_error* err);
/** Stops acquisition.
 * @param grabber the grabber
 * @param err     error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_freeze(tev3d_frame_grabber grabber, tev3d_error* err);
/** Waits for the next frame, which becomes the grabber's present frame.
 * @param grabber the grabber
 * @param timeout milliseconds to wait at most
 * @param err     error record, may be null
 * @return 0, or a negative code: -16 on time-out */
ACQUIRE_API int tev3d_frame_grabber_wait(tev3d_frame_grabber grabber, int timeout,
                                         tev3d_error* err);
/** The present frame.
 * @param grabber the grabber
 * @param out     receives the frame with one new reference for the caller
 * @param err     error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_get_frame(tev3d_frame_grabber grabber, tev3d_frame* out,
                                              tev3d_error* err);
/** Number of frames lost since the grabber was opened.
 * @param grabber the grabber
 * @param err     error record, may be null
 * @return the count, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_get_lost_frames_counter(tev3d_frame_grabber grabber,
                                                            tev3d_error* err);
/** Hands the driver a configuration text; what it means is the driver's.
 * @param grabber       the grabber
 * @param configuration the configuration text
 * @param err           error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_reconfig(tev3d_frame_grabber grabber,
                                             const char* configuration, tev3d_error* err);
/** Opaque first argument of the functions looked up by name.
 * @param grabber the grabber
 * @param err     error record, may be null
 * @return the driver data; null on failure or when the driver has none */
ACQUIRE_API void* tev3d_frame_grabber_get_driver_data(tev3d_frame_grabber grabber,
                                                      tev3d_error* err);
/** A function of the grabber's driver, looked up by name.
 * @param grabber the grabber
 * @param name    the function's name
 * @param err     error record, may be null
 * @return the function, or null when the driver has none of that name */
ACQUIRE_API tev3d_function_pointer tev3d_frame_grabber_get_function_pointer(
    tev3d_frame_grabber grabber, const char* name, tev3d_error* err);
/** Drops the reference; the last release closes the grabber.
 * @param grabber the grabber
 * @return the count after the change, or a negative code */
ACQUIRE_API int tev3d_frame_grabber_release(tev3d_frame_grabber grabber);
/** @} */

/** @name Profiles
 * @{ */

/** Wraps a caller-owned array (not copied).
 * @param data   the points, which must outlive the profile
 * @param length number of points
 * @param out    receives the profile with one reference
 * @param err    error record, may be null
 * @return 0, or a negative code */
ACQUIRE_API int tev3d_profile_new_from_memory(float* data, int length, tev3d_profile* out,
                                              tev3d_error* err);
/** Drops the reference; the last release frees the profile, not its points.
 * @param profile the profile
 * @param err     error record, may be null
 * @return the count after the change, or a negative code */
ACQUIRE_API int tev3d_profile_release(tev3d_profile profile, tev3d_error* err);
/** @} */

#ifdef __cplusplus
}
#endif

#endif
