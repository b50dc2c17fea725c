/*
 * The public headers as a C99 application sees them: they compile with only
 * include/ on the path, and the records and handles have the layout that
 * 32-bit callers and the libraries rely on.
 */
#include <stddef.h>
#include <stdio.h>

#include "tev3d_acquire.h"
#include "tev3d_vlmpeakfinder.h"
#include "vm3dcal.h"
#include "vm3dcam.h"
#include "vmZerlin.h"

/* C99 has no static assertion: an array of negative size fails to compile. */
#define LAYOUT_CHECK(name, condition) typedef char layout_check_##name[(condition) ? 1 : -1]

/* The code takes the first 4 bytes and the text the other 512, so 4 + 512 = 516 leaves no room for
   padding. */
LAYOUT_CHECK(error_size, sizeof(tev3d_error) == 516);
LAYOUT_CHECK(error_code, offsetof(tev3d_error, code) == 0);
LAYOUT_CHECK(error_message, offsetof(tev3d_error, message) == 4);

/* Seven 4-byte fields fill the 28 bytes. Each offset is pinned as well as the size, since two
   fields of equal width could trade places without changing the total, and code that fills the
   record by position would then set the wrong ones. */
LAYOUT_CHECK(config_size, sizeof(tev3d_vlm_camera_config) == 28);
LAYOUT_CHECK(config_model, offsetof(tev3d_vlm_camera_config, camera_model) == 0);
LAYOUT_CHECK(config_mode, offsetof(tev3d_vlm_camera_config, mode) == 4);
LAYOUT_CHECK(config_resolution, offsetof(tev3d_vlm_camera_config, data_resolution) == 8);
LAYOUT_CHECK(config_status_line, offsetof(tev3d_vlm_camera_config, status_line) == 12);
LAYOUT_CHECK(config_roi_width, offsetof(tev3d_vlm_camera_config, roi_width) == 16);
LAYOUT_CHECK(config_roi_height, offsetof(tev3d_vlm_camera_config, roi_height) == 20);
LAYOUT_CHECK(config_format, offsetof(tev3d_vlm_camera_config, data_format_3d) == 24);

/* Two 4-byte fields come before the nested error record, which fills the rest: 8 + 516 = 524. */
LAYOUT_CHECK(cam_error_size, sizeof(vm3dcam_error) == 524);
LAYOUT_CHECK(cam_error_failed, offsetof(vm3dcam_error, failed) == 0);
LAYOUT_CHECK(cam_error_port_code, offsetof(vm3dcam_error, port_code) == 4);
LAYOUT_CHECK(cam_error_error, offsetof(vm3dcam_error, error) == 8);

/* The size is also the stride of the table: a pixel's address adds x_offset of entry x to y_offset
   of entry y, so a larger entry would misplace all but entry 0. */
LAYOUT_CHECK(vpa_size, sizeof(tev3d_frame_vpa_entry) == 8);
LAYOUT_CHECK(vpa_x, offsetof(tev3d_frame_vpa_entry, x_offset) == 0);
LAYOUT_CHECK(vpa_y, offsetof(tev3d_frame_vpa_entry, y_offset) == 4);

/* Handles are compared with a pointer, not a fixed number, so the checks hold on 32-bit and 64-bit
   builds alike. */
LAYOUT_CHECK(frame_handle, sizeof(tev3d_frame) == sizeof(void*));
LAYOUT_CHECK(grabber_handle, sizeof(tev3d_frame_grabber) == sizeof(void*));
LAYOUT_CHECK(profile_handle, sizeof(tev3d_profile) == sizeof(void*));
LAYOUT_CHECK(finder_handle, sizeof(tev3d_vlm_peak_finder) == sizeof(void*));
LAYOUT_CHECK(camera_handle, sizeof(vm3dcam_camera) == sizeof(void*));

/* The calibration's records: the same on 32-bit and 64-bit builds. */
LAYOUT_CHECK(cal_error_size, sizeof(vm3dcal_error) == 516);
LAYOUT_CHECK(cal_error_message, offsetof(vm3dcal_error, message) == 4);
LAYOUT_CHECK(cal_window_size, sizeof(vm3dcal_window) == 48);
LAYOUT_CHECK(cal_window_sensor, offsetof(vm3dcal_window, sensor_width) == 12);
LAYOUT_CHECK(cal_window_model, offsetof(vm3dcal_window, camera_model) == 16);
LAYOUT_CHECK(cal_report_size, sizeof(vm3dcal_report) == 224);
LAYOUT_CHECK(cal_report_depth, offsetof(vm3dcal_report, depth) == 72);
LAYOUT_CHECK(cal_report_point_first, offsetof(vm3dcal_report, point_first) == 96);
/* The window record sits inside the report: 112 + 48 = 160, where model begins, so growing the
   window moves the fields after it. */
LAYOUT_CHECK(cal_report_window, offsetof(vm3dcal_report, window) == 112);
LAYOUT_CHECK(cal_report_model, offsetof(vm3dcal_report, model) == 160);
LAYOUT_CHECK(cal_report_time, offsetof(vm3dcal_report, time) == 192);
LAYOUT_CHECK(cal_feature_size, sizeof(vm3dcal_feature) == 72);
LAYOUT_CHECK(cal_feature_pose, offsetof(vm3dcal_feature, pose) == 64);
LAYOUT_CHECK(cal_feature_kind, offsetof(vm3dcal_feature, kind) == 68);
LAYOUT_CHECK(cal_handle, sizeof(vm3dcal_calibration) == sizeof(void*));

/* Compiled callers carry these enumerators as plain numbers, so inserting one ahead of another
   would change what their calls mean. */
LAYOUT_CHECK(fg_file, FG_FILE == 0);
LAYOUT_CHECK(fg_unknown, FG_UNKNOWN == 7);
LAYOUT_CHECK(gige_device, GIGE_WIN_DEVICE == 0);
LAYOUT_CHECK(gige_communication, GIGE_WIN_COMMUNICATION == 1);
LAYOUT_CHECK(gige_stream, GIGE_WIN_STREAM == 2);
LAYOUT_CHECK(iface_port, IFACE_PORT == 0);
LAYOUT_CHECK(iface_gige, IFACE_GIGE == 1);
LAYOUT_CHECK(iface_file, IFACE_FILE == 2);
/* C leaves the width of an enum to the compiler. A build with short enums stops here, before its
   arguments and fields can differ in size. */
LAYOUT_CHECK(enum_size, sizeof(FG_Type) == 4 && sizeof(GIGE_Win) == 4);

static int failures = 0;

/* Reports and counts a failure but carries on, so one run lists every mismatch. */
static void expect(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "layout check failed: %s\n", what);
        ++failures;
    }
}

int main(void) {
    /* The same facts at run time, so a failure also shows as a failed test. */
    tev3d_error err;
    vm3dcam_error camErr;
    expect(sizeof err.message == 512, "tev3d_error message of 512 bytes");
    expect(sizeof camErr == 524 && offsetof(vm3dcam_error, error) == 8, "vm3dcam_error layout");
    /* Measures real addresses: 8 to the nested record plus 4 to its text. Only addresses and sizes
       are used, so camErr can stay uninitialised. */
    expect((char*)&camErr.error.message - (char*)&camErr == 12, "message of vm3dcam_error at 12");
    expect(sizeof(tev3d_vlm_camera_config) == 7 * sizeof(int32_t), "seven 32-bit fields");
    expect(TEV3D_DATA_TYPE_INVALID == 0x100 && TEV3D_DATA_TYPE_16BIT == 16, "data type words");
    expect(TEV3D_VLM_ERR_NOT_A_PEAK_FINDER == -6 && TEV3D_VLM_ERR_NOT_AVAILABLE == -39,
           "peak finder error codes");
    expect(VM3DCAM_RX71 == 0 && VM3DCAM_RX72 == 1 && VM3DCAM_RX73 == 2, "camera models");
    expect(VM3DCAL_OK == 0 && VM3DCAL_ERR_NO_MEMORY == -2 && VM3DCAL_ERR_WINDOW == -9,
           "calibration status codes");
    expect(VM3DCAL_VALLEY == 0 && VM3DCAL_TIP == 1, "feature kinds");
    /* Returns 0 or 1 instead of the count, because a system that keeps only the low 8 bits of the
       status would turn 256 failures into success. */
    return failures == 0 ? 0 : 1;
}
