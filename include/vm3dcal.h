/**
 * @file vm3dcal.h
 * @brief Calibration library (libvm3dcal): maps the profiles of an RX71, RX72
 * or RX73 camera from sensor units to millimetres in the laser plane.
 *
 * A calibration is fitted from profiles of a sawtooth target lying flat
 * under the laser at two or more known heights, saved to and loaded from a
 * small versioned JSON file, and maps a profile point (its index in the
 * profile and its position in pixels) to (X, Z) in millimetres.
 *
 * The model: the sensor point is corrected for radial lens distortion (two
 * coefficients about a fitted centre, applied in the sensor-to-ideal
 * direction, so mapping needs no iteration), then carried into the laser
 * plane by a plane-to-plane projective map, which holds a pinhole camera
 * viewing the plane at any angle and either sensor axis mirrored.
 *
 * Every function takes a vm3dcal_error* as its last argument, which may be
 * null. Functions return 0 (VM3DCAL_OK) on success and a negative status
 * code on failure; a successful call sets the record's code to 0 and its
 * message to the empty string. No function keeps a pointer it was given.
 * Distinct handles may be used from distinct threads at once; one handle
 * may be shared by threads that only map and query it.
 */
#ifndef VM3DCAL_H
#define VM3DCAL_H

/** @brief Major version of libvm3dcal; the number in its SONAME, changed only when the ABI breaks. */
#define VM3DCAL_VERSION_MAJOR 1
/** @brief Minor version of libvm3dcal: grows with additions to the interface. */
#define VM3DCAL_VERSION_MINOR 0
/** @brief Patch version of libvm3dcal. */
#define VM3DCAL_VERSION_PATCH 0

/** @brief The calibration file version this library writes and the newest it reads. */
#define VM3DCAL_FILE_VERSION 1

#include <stddef.h>
#include <stdint.h>

#if defined(VM3DCAL_BUILDING)
/** @brief Marks the functions the library exports. */
#define VM3DCAL_API __attribute__((visibility("default")))
#else
/** @brief Marks the functions the library exports (nothing for programs using it). */
#define VM3DCAL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @brief Success. */
#define VM3DCAL_OK 0
/** @brief Any other failure (a fault of the library itself). */
#define VM3DCAL_ERR_GENERAL (-1)
/** @brief Memory exhausted. */
#define VM3DCAL_ERR_NO_MEMORY (-2)
/** @brief A bad argument: a null pointer, a count below zero, a non-finite, zero or negative
 *  pitch or depth, a non-finite or negative height. */
#define VM3DCAL_ERR_ARGUMENT (-3)
/** @brief The handle is not a live calibration of this library. */
#define VM3DCAL_ERR_NOT_A_CALIBRATION (-4)
/** @brief A file could not be read or written, or the path names something other than a
 *  regular file. */
#define VM3DCAL_ERR_FILE (-5)
/** @brief The text is not a calibration file this library reads: malformed, of a newer file
 *  version, or of another model. */
#define VM3DCAL_ERR_FORMAT (-6)
/** @brief A pose in which the target is not found or shows too few teeth. */
#define VM3DCAL_ERR_TARGET (-7)
/** @brief The fit is refused: fewer than two poses, two poses at one height, residuals far
 *  above the noise (the data contradict the target description), or a degenerate fit. */
#define VM3DCAL_ERR_FIT (-8)
/** @brief The calibration was made for another camera model, sensor or window. */
#define VM3DCAL_ERR_WINDOW (-9)

/** @brief Error record filled by every function. */
typedef struct vm3dcal_error {
    /** @brief VM3DCAL_OK or one of the negative VM3DCAL_ERR_ codes. */
    int32_t code;
    /** @brief What failed, NUL-terminated; empty on success. */
    char message[512];
} vm3dcal_error;

/** @brief Opaque, pointer-sized handle of one calibration; released with
 *  vm3dcal_calibration_release. */
typedef struct vm3dcal_calibration_object* vm3dcal_calibration;

/** @brief The camera and window that profiles come from, as the camera's features name them.
 *
 * For an RX72 or RX73 a profile point is a sensor column, Window.X + its index; for an RX71,
 * whose profile runs down the sensor lines, the position is a sensor column, Window.X + its
 * value. */
typedef struct vm3dcal_window {
    /** @brief "Window.X": first sensor column of the window. */
    int32_t x;
    /** @brief "Window.Y": first sensor line of the window. */
    int32_t y;
    /** @brief "Window.W": columns of the window. */
    int32_t width;
    /** @brief "SensorWidth": columns of the sensor. */
    int32_t sensor_width;
    /** @brief Camera model, e.g. "RX73", NUL-terminated (at most 31 characters). */
    char camera_model[32];
} vm3dcal_window;

/** @brief What a calibration says about itself: its fit, the range it covers and what it was
 *  made for. The same layout on 32-bit and 64-bit builds. */
typedef struct vm3dcal_report {
    /** @brief Root mean square of the features' residuals in the laser plane, in mm. */
    double rms_mm;
    /** @brief Largest feature residual in the laser plane, in mm. */
    double max_mm;
    /** @brief Root mean square of the features' residuals on the sensor, in pixels. */
    double rms_px;
    /** @brief Largest feature residual on the sensor, in pixels. */
    double max_px;
    /** @brief Lowest height covered (the lowest pose's height), in mm. */
    double z_min;
    /** @brief Highest height covered (the highest pose's height plus the target's depth), in mm. */
    double z_max;
    /** @brief Smallest X of a feature, in mm. */
    double x_min;
    /** @brief Largest X of a feature, in mm. */
    double x_max;
    /** @brief The target's valley-to-valley pitch P, in mm. */
    double pitch;
    /** @brief The target's depth D (valley to tip), in mm. */
    double depth;
    /** @brief Reserved, 0. */
    double reserved[2];
    /** @brief First profile point covered, in the calibrated window. */
    int32_t point_first;
    /** @brief Last profile point covered, in the calibrated window. */
    int32_t point_last;
    /** @brief Number of poses fitted. */
    int32_t poses;
    /** @brief Number of features (valleys and tips) fitted. */
    int32_t features;
    /** @brief The camera and window the calibration was made for. */
    vm3dcal_window window;
    /** @brief Name of the calibration model, NUL-terminated. */
    char model[32];
    /** @brief When the fit was made, UTC, as "YYYY-MM-DDThh:mm:ssZ", NUL-terminated. */
    char time[32];
} vm3dcal_report;

/** @brief Kind of a feature: a valley of the sawtooth. */
#define VM3DCAL_VALLEY 0
/** @brief Kind of a feature: a tip of the sawtooth. */
#define VM3DCAL_TIP 1

/** @brief One feature (a valley or a tip of the target) found in a pose, and how the fit
 *  explains it. The same layout on 32-bit and 64-bit builds. */
typedef struct vm3dcal_feature {
    /** @brief Profile point of the feature as found (sub-pixel), in the calibrated window. */
    double point;
    /** @brief Position of the feature as found, in pixels. */
    double position;
    /** @brief X of the feature on the target, in mm. */
    double x;
    /** @brief Z of the feature on the target (the pose's height, plus the depth for a tip), in mm. */
    double z;
    /** @brief X the calibration maps the found feature to, in mm. */
    double mapped_x;
    /** @brief Z the calibration maps the found feature to, in mm. */
    double mapped_z;
    /** @brief Profile point at which the calibration expects the target's feature. */
    double expected_point;
    /** @brief Position at which the calibration expects the target's feature, in pixels. */
    double expected_position;
    /** @brief Index of the pose, in the order the poses were given. */
    int32_t pose;
    /** @brief VM3DCAL_VALLEY or VM3DCAL_TIP. */
    int32_t kind;
} vm3dcal_feature;

/**
 * @brief Fits a calibration to profiles of a sawtooth target at known heights.
 *
 * The target has symmetric teeth of valley-to-valley pitch @p pitch and depth @p depth and
 * lies flat under the laser. In each pose its valleys lie at Z = the pose's height and its
 * tips at that height plus the depth. X = 0 at the valley nearest the middle profile point of
 * the first pose, and X grows with the profile point; Z grows with the heights given,
 * whichever way the positions run. The target must not move along X between poses, and the
 * middle profile point must move by less than half a pitch along the target from one height
 * to the next. Each pose must show at least three whole teeth.
 *
 * @param pitch Valley-to-valley pitch P of the target, in mm (finite, above 0).
 * @param depth Depth D of the teeth, valley to tip, in mm (finite, above 0).
 * @param poses Number of poses, at least 2, at distinct heights (1 um apart or more).
 * @param heights @p poses heights of the target's valleys, in mm (finite, 0 or above).
 * @param positions @p poses arrays of @p points positions each, in pixels, one per profile
 *        point; 0, a negative or a non-finite value means no peak.
 * @param points Profile points per pose, at least 1.
 * @param window The camera and window the profiles come from, recorded in the calibration;
 *        null records an unknown camera (empty model name) with Window.X and Window.Y 0 and
 *        Window.W and SensorWidth equal to @p points.
 * @param calibration Receives the new calibration's handle on success; untouched on failure.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_ARGUMENT for bad arguments; VM3DCAL_ERR_TARGET when a pose
 *         shows no target or too few teeth; VM3DCAL_ERR_FIT when the fit is refused;
 *         VM3DCAL_ERR_NO_MEMORY.
 */
VM3DCAL_API int vm3dcal_calibration_fit(double pitch, double depth, int poses,
                                        const double* heights, const float* const* positions,
                                        int points, const vm3dcal_window* window,
                                        vm3dcal_calibration* calibration, vm3dcal_error* err);

/**
 * @brief Loads a calibration file.
 *
 * Only a regular file (or a symbolic link to one) of at most 1 MiB is read.
 *
 * @param path File name.
 * @param calibration Receives the new calibration's handle on success; untouched on failure.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_FILE when the file cannot be read; VM3DCAL_ERR_FORMAT when
 *         it is not a calibration file, is of a newer file version or of another model;
 *         VM3DCAL_ERR_ARGUMENT for null arguments; VM3DCAL_ERR_NO_MEMORY.
 */
VM3DCAL_API int vm3dcal_calibration_load(const char* path, vm3dcal_calibration* calibration,
                                         vm3dcal_error* err);

/**
 * @brief Reads a calibration from the text of a calibration file in memory.
 *
 * @param text The file's bytes; need not be NUL-terminated.
 * @param size Number of bytes of @p text (at most 1 MiB).
 * @param calibration Receives the new calibration's handle on success; untouched on failure.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_FORMAT when the text is not a calibration file, is of a
 *         newer file version or of another model; VM3DCAL_ERR_ARGUMENT for null arguments;
 *         VM3DCAL_ERR_NO_MEMORY.
 */
VM3DCAL_API int vm3dcal_calibration_parse(const char* text, size_t size,
                                          vm3dcal_calibration* calibration, vm3dcal_error* err);

/**
 * @brief Saves a calibration as a file.
 *
 * The file is written under a temporary name beside @p path, flushed to disk and then
 * renamed to @p path, so a failure leaves whatever was there and a reader never sees a
 * partial file. An existing @p path must be a regular file that the caller may write: a
 * symbolic link, folder, FIFO, device or socket is refused and left alone. The file holds
 * the calibrated window, whatever window was applied since.
 *
 * @param calibration The calibration.
 * @param path File name.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_FILE when the file cannot be written or the path is refused;
 *         VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null path;
 *         VM3DCAL_ERR_NO_MEMORY.
 */
VM3DCAL_API int vm3dcal_calibration_save(vm3dcal_calibration calibration, const char* path,
                                         vm3dcal_error* err);

/**
 * @brief Releases a calibration.
 *
 * @param calibration The calibration; null is accepted and does nothing.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_NOT_A_CALIBRATION for a handle that is not a live
 *         calibration (nothing is freed then).
 */
VM3DCAL_API int vm3dcal_calibration_release(vm3dcal_calibration calibration, vm3dcal_error* err);

/**
 * @brief Maps points given by profile point and position to millimetres.
 *
 * Point @p i is (@p points[i], @p positions[i]) in the window applied last (see
 * vm3dcal_calibration_set_window; initially the calibrated one). Its (X, Z) in mm goes to
 * @p x[i] and @p z[i]; both are NaN where the position is 0, negative or not finite, where
 * the point lies outside the profile points covered, or where Z falls outside the heights
 * covered by more than 1% of their span. Input and output arrays may be the same.
 *
 * @param calibration The calibration.
 * @param n Number of points; 0 does nothing (the arrays may then be null).
 * @param points @p n profile points (their index in the profile; fractions allowed).
 * @param positions @p n positions, in pixels.
 * @param x Receives @p n X values, in mm.
 * @param z Receives @p n Z values, in mm.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null array.
 */
VM3DCAL_API int vm3dcal_calibration_map(vm3dcal_calibration calibration, size_t n,
                                        const float* points, const float* positions, float* x,
                                        float* z, vm3dcal_error* err);

/**
 * @brief Maps a profile (or a part of one) to millimetres.
 *
 * The same as vm3dcal_calibration_map with profile point @p first_point + i for position
 * @p positions[i], the way a profile comes from the camera.
 *
 * @param calibration The calibration.
 * @param first_point Profile point of @p positions[0].
 * @param n Number of positions; 0 does nothing (the arrays may then be null).
 * @param positions @p n positions, in pixels.
 * @param x Receives @p n X values, in mm.
 * @param z Receives @p n Z values, in mm.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null array.
 */
VM3DCAL_API int vm3dcal_calibration_map_profile(vm3dcal_calibration calibration,
                                                int first_point, size_t n,
                                                const float* positions, float* x, float* z,
                                                vm3dcal_error* err);

/**
 * @brief Applies the calibration to profiles of another window of the same camera.
 *
 * Accepted when the camera model, "SensorWidth" and "Window.Y" equal the calibrated ones and
 * the window's columns (Window.X up to Window.X + Window.W) lie inside the calibrated
 * columns. From then on points shift by the Window.X difference: for an RX72 or RX73 the
 * profile points, for an RX71 (a camera model starting with "RX71") the positions. Any other
 * difference is refused and leaves the window applied before. The calibrated window itself
 * is always accepted.
 *
 * @param calibration The calibration.
 * @param window The window the profiles to map come from.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_WINDOW when the window is refused;
 *         VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null window.
 */
VM3DCAL_API int vm3dcal_calibration_set_window(vm3dcal_calibration calibration,
                                               const vm3dcal_window* window, vm3dcal_error* err);

/**
 * @brief Reports the fit, the covered range and what the calibration was made for.
 *
 * @param calibration The calibration.
 * @param report Receives the report.
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null report.
 */
VM3DCAL_API int vm3dcal_calibration_get_report(vm3dcal_calibration calibration,
                                               vm3dcal_report* report, vm3dcal_error* err);

/**
 * @brief Copies out the features that the fit found, in pose order and along each profile.
 *
 * A calibration made by vm3dcal_calibration_fit has them; a loaded one has none (the file
 * keeps only their residuals).
 *
 * @param calibration The calibration.
 * @param features Receives up to @p capacity features; may be null when @p capacity is 0.
 * @param capacity Room in @p features, in features.
 * @param count Receives the number of features the calibration has (which may exceed
 *        @p capacity).
 * @param err Error record, or null.
 * @return VM3DCAL_OK; VM3DCAL_ERR_NOT_A_CALIBRATION; VM3DCAL_ERR_ARGUMENT for a null count,
 *         a negative capacity, or a null array with a capacity.
 */
VM3DCAL_API int vm3dcal_calibration_get_features(vm3dcal_calibration calibration,
                                                 vm3dcal_feature* features, int capacity,
                                                 int* count, vm3dcal_error* err);

#ifdef __cplusplus
}
#endif

#endif
