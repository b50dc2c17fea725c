/*
 * 3D camera library (libvm3dcam): opens RX71, RX72 and RX73 cameras over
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

/* Version of libvm3dcam this header belongs to. The major number is the one in
 * the library's SONAME: it changes only when the ABI breaks. vm3dcam_get_dll_version() keeps
 * returning its own fixed number (100), whatever the version. */
#define VM3DCAM_VERSION_MAJOR 1
#define VM3DCAM_VERSION_MINOR 0
#define VM3DCAM_VERSION_PATCH 0

#include <stdint.h>

#include "tev3d_acquire.h"

#if defined(VM3DCAM_BUILDING)
#define VM3DCAM_API __attribute__((visibility("default")))
#else
#define VM3DCAM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vm3dcam_error {
    int32_t failed;    /* 0 success, 1 failure */
    int32_t port_code; /* error code of a port library, else 0 */
    tev3d_error error; /* code and message of the failure */
} vm3dcam_error;

/* Opaque, pointer-sized, reference-counted handle; count 1 at creation. */
typedef struct vm3dcam_camera_object* vm3dcam_camera;

typedef enum FG_Type { FG_FILE = 0, FG_UNKNOWN = 7 } FG_Type;

typedef enum GIGE_Win {
    GIGE_WIN_DEVICE = 0,
    GIGE_WIN_COMMUNICATION = 1,
    GIGE_WIN_STREAM = 2
} GIGE_Win;

/* Camera interfaces. */
enum { IFACE_PORT = 0, IFACE_GIGE = 1, IFACE_FILE = 2 };

/* Camera models. */
enum { VM3DCAM_RX71 = 0, VM3DCAM_RX72 = 1, VM3DCAM_RX73 = 2 };

/* Error codes. Codes of the acquisition and decoding libraries pass through
 * unchanged, memory exhausted there included (TEV3D_ERR_NO_MEMORY, -2, with
 * "Cannot allocate enough memory: ..."); memory exhausted in the camera
 * library itself gives -1 "Unknown error". */
#define VM3DCAM_ERR_TIMEOUT (-16)
#define VM3DCAM_ERR_NOT_A_CAMERA (-1100)
#define VM3DCAM_ERR_CAMERA (-1101)

/* Creation: *camera receives a handle with one reference. */
VM3DCAM_API int vm3dcam_camera_new_cameralink(FG_Type type, int board, int channel,
                                              const char* parameters, vm3dcam_camera* camera,
                                              vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_new_port(int port, const char* parameters, vm3dcam_camera* camera,
                                        vm3dcam_error* err);
/* Plays back a recording, decoded as RX71 data in mode 1 at 8 bits. */
VM3DCAM_API int vm3dcam_camera_new_file(int width, int height, const char* file,
                                        vm3dcam_camera* camera, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_new_gige(const char* parameters, vm3dcam_camera* camera,
                                        vm3dcam_error* err);

VM3DCAM_API int vm3dcam_camera_get_vmlib_port(vm3dcam_camera camera, int* port,
                                              vm3dcam_error* err);
/* Camera model: 0 RX71, 1 RX72, 2 RX73. */
VM3DCAM_API int vm3dcam_camera_get_type(vm3dcam_camera camera, int* type, vm3dcam_error* err);
/* IFACE_PORT, IFACE_GIGE or IFACE_FILE. */
VM3DCAM_API int vm3dcam_camera_get_iface(vm3dcam_camera camera, int* iface, vm3dcam_error* err);
/* Rebuilds the decoding configuration from the camera's features. */
VM3DCAM_API int vm3dcam_camera_sync_config(vm3dcam_camera camera, vm3dcam_error* err);

VM3DCAM_API int vm3dcam_camera_grab(vm3dcam_camera camera, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_freeze(vm3dcam_camera camera, vm3dcam_error* err);
/* Waits for the next frame; a time-out fails with error.code -16. */
VM3DCAM_API int vm3dcam_camera_wait(vm3dcam_camera camera, int timeout, vm3dcam_error* err);

/* current 0 takes the grabber's present frame first; non-zero uses the frame
 * taken last. *frame gets one reference, dropped with tev3d_frame_release. */
VM3DCAM_API int vm3dcam_camera_get_raw_frame(vm3dcam_camera camera, int current,
                                             tev3d_frame* frame, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_get_frame(vm3dcam_camera camera, int current, tev3d_frame* frame,
                                         vm3dcam_error* err);

/* The number of profile points; -1 on failure. */
VM3DCAM_API int vm3dcam_camera_get_profile_length(vm3dcam_camera camera, vm3dcam_error* err);
/* Fill a caller buffer of length elements; peak selects the RX73 peak. */
VM3DCAM_API int vm3dcam_camera_get_profile(vm3dcam_camera camera, float* buffer, int length,
                                           int current, int peak, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_get_width(vm3dcam_camera camera, float* buffer, int length,
                                         int current, int peak, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_get_quality(vm3dcam_camera camera, float* buffer, int length,
                                           int current, int peak, vm3dcam_error* err);
/* RX73 only. */
VM3DCAM_API int vm3dcam_camera_get_linescan(vm3dcam_camera camera, short* buffer, int length,
                                            int current, int peak, vm3dcam_error* err);

/* Feature access (GigE cameras). The result is the status of the underlying
 * read or write, passed on unchanged; it may be negative on success, so only
 * the record tells success from failure. A read's value goes through the
 * pointer (get_property_s: into buffer, at most size bytes, which the camera
 * library neither terminates nor truncates). Writing a feature the decoding
 * configuration is read from re-derives that configuration. */
VM3DCAM_API int vm3dcam_camera_get_property_s(vm3dcam_camera camera, const char* name,
                                              char* buffer, int size, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_get_property_i(vm3dcam_camera camera, const char* name,
                                              int* value, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_get_property_f(vm3dcam_camera camera, const char* name,
                                              float* value, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_set_property_s(vm3dcam_camera camera, const char* name,
                                              const char* value, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_set_property_i(vm3dcam_camera camera, const char* name, int value,
                                              vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_set_property_f(vm3dcam_camera camera, const char* name,
                                              float value, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_show_window(vm3dcam_camera camera, GIGE_Win window,
                                           vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_save_config_file(vm3dcam_camera camera, const char* file,
                                                vm3dcam_error* err);

/* Reference counting: share and release return the count after the change. */
VM3DCAM_API int vm3dcam_camera_share(vm3dcam_camera camera, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_refcount(vm3dcam_camera camera, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_release(vm3dcam_camera camera, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_camera_check_validity(vm3dcam_camera camera, vm3dcam_error* err);
/* Lost frames of a GigE camera; -1 for other interfaces and on failure. */
VM3DCAM_API int vm3dcam_camera_lost_count(vm3dcam_camera camera, vm3dcam_error* err);

/* Port layer: not available on this platform, every call fails with -1101. */
VM3DCAM_API int vm3dcam_get_num_ports(int* count, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_open_port(int port, vm3dcam_error* err);
VM3DCAM_API int vm3dcam_close_port(int port, vm3dcam_error* err);

/* Always 100. */
VM3DCAM_API int vm3dcam_get_dll_version(void);

#ifdef __cplusplus
}
#endif

#endif
