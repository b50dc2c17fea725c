/**
 * @file vm3dcam.h
 * @brief 3D camera library (libvm3dcam): opens RX71, RX72 and RX73 cameras over
 * GigE Vision or on a recorded file, reads and writes their features, grabs
 * frames and decodes them into profile, width, quality and line-scan arrays
 * and the grey sub-frame.
 *
 * Every function but vm3dcam_get_dll_version takes a vm3dcam_error* as its
 * last argument, which may be null. Functions return 0 on success and -1 on
 * failure, except those documented to return a value; there only the record
 * tells success from failure. A successful call sets failed to 0 and leaves
 * port_code and error as they were.
 */
#ifndef VM3DCAM_H
#define VM3DCAM_H

/** @name Version
 * Version of libvm3dcam this header belongs to. The major number is the one
 * in the library's SONAME: it changes only when the ABI breaks.
 * vm3dcam_get_dll_version() keeps returning its own fixed number (100),
 * whatever the version. @{ */
#define VM3DCAM_VERSION_MAJOR 1 /**< major number, the SONAME's */
#define VM3DCAM_VERSION_MINOR 0 /**< minor number: grows with additions */
#define VM3DCAM_VERSION_PATCH 0 /**< patch number: fixes */
/** @} */

#include <stdint.h>

#include "tev3d_acquire.h"

#if defined(VM3DCAM_BUILDING)
#define VM3DCAM_API __attribute__((visibility("default")))
#else
/** Marks the functions libvm3dcam exports; empty for programs. */
#define VM3DCAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Error record of every vm3dcam_ function. */
typedef struct vm3dcam_error {
    int32_t failed;    /**< 0 success, 1 failure */
    int32_t port_code; /**< error code of a port library, else 0 */
    tev3d_error error; /**< code and message of the failure */
} vm3dcam_error;

/** A camera: opaque, pointer-sized, reference-counted handle; count 1 at
 * creation. */
typedef struct vm3dcam_camera_object* vm3dcam_camera;

/** Frame grabber type of a Camera Link camera. */
typedef enum FG_Type {
    FG_FILE = 0,   /**< the recording player */
    FG_UNKNOWN = 7 /**< no known frame grabber */
} FG_Type;

/** Configuration window of a GigE camera (vm3dcam_camera_show_window). */
typedef enum GIGE_Win {
    GIGE_WIN_DEVICE = 0,        /**< the device's features */
    GIGE_WIN_COMMUNICATION = 1, /**< the control channel */
    GIGE_WIN_STREAM = 2         /**< the stream channel */
} GIGE_Win;

/** Camera interfaces (vm3dcam_camera_get_iface). */
enum {
    IFACE_PORT = 0, /**< a numbered port or a Camera Link frame grabber */
    IFACE_GIGE = 1, /**< GigE Vision, or the simulator */
    IFACE_FILE = 2  /**< a recording */
};

/** Camera models (vm3dcam_camera_get_type). */
enum {
    VM3DCAM_RX71 = 0, /**< RX71: one peak per sensor line */
    VM3DCAM_RX72 = 1, /**< RX72: one peak per sensor column */
    VM3DCAM_RX73 = 2  /**< RX73: up to two peaks per column, with line-scan values */
};

/** @name Error codes
 * Codes of the acquisition and decoding libraries pass through unchanged,
 * memory exhausted there included (TEV3D_ERR_NO_MEMORY, -2, with "Cannot
 * allocate enough memory: ..."); memory exhausted in the camera library
 * itself gives -1 "Unknown error". @{ */
#define VM3DCAM_ERR_TIMEOUT (-16)        /**< a wait timed out (message empty) */
#define VM3DCAM_ERR_NOT_A_CAMERA (-1100) /**< the handle is no camera */
#define VM3DCAM_ERR_CAMERA (-1101)       /**< a failure inside the camera library */
/** @} */

/** @name Creation
 * Each function gives *camera a handle with one reference on success and
 * leaves it unwritten on failure. @{ */

/** Opens a camera behind a Camera Link frame grabber. Not available on this
 * platform: fails with -1101.
 * @param type       the frame grabber's type
 * @param board      the frame grabber board
 * @param channel    the channel on the board
 * @param parameters the camera's parameters
 * @param camera     receives the camera
 * @param err        error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_new_cameralink(FG_Type type, int board, int channel,
                                              const char* parameters, vm3dcam_camera* camera,
                                              vm3dcam_error* err);
/** Opens a camera on a numbered port. Not available on this platform: fails
 * with -1101.
 * @param port       the port number
 * @param parameters the camera's parameters
 * @param camera     receives the camera
 * @param err        error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_new_port(int port, const char* parameters, vm3dcam_camera* camera,
                                        vm3dcam_error* err);
/** Plays back a recording, decoded as RX71 data in mode 1 at 8 bits: its
 * frames are width + 5 columns wide.
 * @param width  columns of the grey image
 * @param height lines
 * @param file   path of the PGM recording
 * @param camera receives the camera
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_new_file(int width, int height, const char* file,
                                        vm3dcam_camera* camera, vm3dcam_error* err);
/** Opens a GigE Vision camera or the simulator.
 * @param parameters the camera's IPv4 address or "sim:" with settings, then
 *                   ";"-separated Feature=value settings
 * @param camera     receives the camera
 * @param err        error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_new_gige(const char* parameters, vm3dcam_camera* camera,
                                        vm3dcam_error* err);
/** @} */

/** The camera's port number.
 * @param camera the camera
 * @param port   receives the port, -1 when the camera has none
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_vmlib_port(vm3dcam_camera camera, int* port,
                                              vm3dcam_error* err);
/** The camera model.
 * @param camera the camera
 * @param type   receives 0 (RX71), 1 (RX72) or 2 (RX73)
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_type(vm3dcam_camera camera, int* type, vm3dcam_error* err);
/** The camera's interface.
 * @param camera the camera
 * @param iface  receives IFACE_PORT, IFACE_GIGE or IFACE_FILE
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_iface(vm3dcam_camera camera, int* iface, vm3dcam_error* err);
/** Rebuilds the decoding configuration from the camera's features.
 * @param camera the camera
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_sync_config(vm3dcam_camera camera, vm3dcam_error* err);

/** @name Acquisition
 * @{ */

/** Starts acquisition.
 * @param camera the camera
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_grab(vm3dcam_camera camera, vm3dcam_error* err);
/** Stops acquisition.
 * @param camera the camera
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_freeze(vm3dcam_camera camera, vm3dcam_error* err);
/** Waits for the next frame.
 * @param camera  the camera
 * @param timeout milliseconds to wait at most
 * @param err     error record, may be null; a time-out sets error.code -16
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_wait(vm3dcam_camera camera, int timeout, vm3dcam_error* err);

/** The raw frame, as the camera sent it.
 * @param camera  the camera
 * @param current 0 takes the grabber's present frame first; non-zero uses
 *                the frame taken last
 * @param frame   receives the frame with one reference, which the caller
 *                drops with tev3d_frame_release
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_raw_frame(vm3dcam_camera camera, int current,
                                             tev3d_frame* frame, vm3dcam_error* err);
/** The grey image of the frame.
 * @param camera  the camera
 * @param current as for vm3dcam_camera_get_raw_frame
 * @param frame   receives the grey image with one reference, which the
 *                caller drops with tev3d_frame_release
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_frame(vm3dcam_camera camera, int current, tev3d_frame* frame,
                                         vm3dcam_error* err);
/** @} */

/** @name Decoded arrays
 * Each fills a caller buffer of length elements from the frame.
 * @{ */

/** The number of profile points.
 * @param camera the camera
 * @param err    error record, may be null
 * @return the length; -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_profile_length(vm3dcam_camera camera, vm3dcam_error* err);
/** Peak positions in pixels.
 * @param camera  the camera
 * @param buffer  receives length positions
 * @param length  elements of buffer
 * @param current 0 takes the grabber's present frame first; non-zero
 *                decodes the frame taken last
 * @param peak    the RX73 peak: 0 the first, 1 the second
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_profile(vm3dcam_camera camera, float* buffer, int length,
                                           int current, int peak, vm3dcam_error* err);
/** Peak widths.
 * @param camera  the camera
 * @param buffer  receives length widths
 * @param length  elements of buffer
 * @param current as for vm3dcam_camera_get_profile
 * @param peak    as for vm3dcam_camera_get_profile
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_width(vm3dcam_camera camera, float* buffer, int length,
                                         int current, int peak, vm3dcam_error* err);
/** Peak qualities.
 * @param camera  the camera
 * @param buffer  receives length qualities
 * @param length  elements of buffer
 * @param current as for vm3dcam_camera_get_profile
 * @param peak    as for vm3dcam_camera_get_profile
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_quality(vm3dcam_camera camera, float* buffer, int length,
                                           int current, int peak, vm3dcam_error* err);
/** Line-scan values; RX73 only.
 * @param camera  the camera
 * @param buffer  receives length line-scan values
 * @param length  elements of buffer
 * @param current as for vm3dcam_camera_get_profile
 * @param peak    as for vm3dcam_camera_get_profile
 * @param err     error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_get_linescan(vm3dcam_camera camera, short* buffer, int length,
                                            int current, int peak, vm3dcam_error* err);
/** @} */

/** @name Features
 * Feature access (GigE cameras). The result is the status of the underlying
 * read or write, passed on unchanged; it may be negative on success, so only
 * the record tells success from failure. Writing a feature the decoding
 * configuration is read from re-derives that configuration. @{ */

/** Reads a string feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param buffer receives at most size bytes, which the camera library
 *               neither terminates nor truncates
 * @param size   bytes of buffer
 * @param err    error record, may be null
 * @return the status of the read */
VM3DCAM_API int vm3dcam_camera_get_property_s(vm3dcam_camera camera, const char* name,
                                              char* buffer, int size, vm3dcam_error* err);
/** Reads an integer feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param value  receives the value
 * @param err    error record, may be null
 * @return the status of the read */
VM3DCAM_API int vm3dcam_camera_get_property_i(vm3dcam_camera camera, const char* name,
                                              int* value, vm3dcam_error* err);
/** Reads a floating-point feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param value  receives the value
 * @param err    error record, may be null
 * @return the status of the read */
VM3DCAM_API int vm3dcam_camera_get_property_f(vm3dcam_camera camera, const char* name,
                                              float* value, vm3dcam_error* err);
/** Writes a string feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param value  the new value
 * @param err    error record, may be null
 * @return the status of the write */
VM3DCAM_API int vm3dcam_camera_set_property_s(vm3dcam_camera camera, const char* name,
                                              const char* value, vm3dcam_error* err);
/** Writes an integer feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param value  the new value
 * @param err    error record, may be null
 * @return the status of the write */
VM3DCAM_API int vm3dcam_camera_set_property_i(vm3dcam_camera camera, const char* name, int value,
                                              vm3dcam_error* err);
/** Writes a floating-point feature.
 * @param camera the camera
 * @param name   the feature's name
 * @param value  the new value
 * @param err    error record, may be null
 * @return the status of the write */
VM3DCAM_API int vm3dcam_camera_set_property_f(vm3dcam_camera camera, const char* name,
                                              float value, vm3dcam_error* err);
/** Shows a configuration window of the camera; on this platform the windows
 * show nothing.
 * @param camera the camera
 * @param window the window
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_show_window(vm3dcam_camera camera, GIGE_Win window,
                                           vm3dcam_error* err);
/** Saves the camera's features into a configuration file, from which
 * "gige:config=PATH" opens the camera again.
 * @param camera the camera
 * @param file   path of the file
 * @param err    error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_camera_save_config_file(vm3dcam_camera camera, const char* file,
                                                vm3dcam_error* err);
/** @} */

/** @name Reference counting
 * @{ */

/** Adds a reference.
 * @param camera the camera
 * @param err    error record, may be null
 * @return the count after the change */
VM3DCAM_API int vm3dcam_camera_share(vm3dcam_camera camera, vm3dcam_error* err);
/** The reference count.
 * @param camera the camera
 * @param err    error record, may be null
 * @return the count */
VM3DCAM_API int vm3dcam_camera_refcount(vm3dcam_camera camera, vm3dcam_error* err);
/** Drops a reference; at 0 the camera is destroyed. Frames obtained from it
 * stay valid.
 * @param camera the camera
 * @param err    error record, may be null
 * @return the count after the change */
VM3DCAM_API int vm3dcam_camera_release(vm3dcam_camera camera, vm3dcam_error* err);
/** Checks a camera handle.
 * @param camera the handle to check
 * @param err    error record, may be null
 * @return 0 for a camera, -1 (code -1100) otherwise */
VM3DCAM_API int vm3dcam_camera_check_validity(vm3dcam_camera camera, vm3dcam_error* err);
/** @} */

/** Frames a GigE camera lost since it was opened.
 * @param camera the camera
 * @param err    error record, may be null
 * @return the count; -1 for other interfaces (failed 0) and on failure */
VM3DCAM_API int vm3dcam_camera_lost_count(vm3dcam_camera camera, vm3dcam_error* err);

/** @name Port layer
 * Not available on this platform: every call fails with -1101. @{ */

/** The number of ports.
 * @param count receives the count
 * @param err   error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_get_num_ports(int* count, vm3dcam_error* err);
/** Opens a port.
 * @param port the port number
 * @param err  error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_open_port(int port, vm3dcam_error* err);
/** Closes a port.
 * @param port the port number
 * @param err  error record, may be null
 * @return 0 on success, -1 on failure */
VM3DCAM_API int vm3dcam_close_port(int port, vm3dcam_error* err);
/** @} */

/** The library's own fixed number.
 * @return always 100 */
VM3DCAM_API int vm3dcam_get_dll_version(void);

#ifdef __cplusplus
}
#endif

#endif
