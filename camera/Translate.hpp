// The one rule by which every C function of the library turns the exception
// in flight into its error record and result.
#ifndef VM3DCAM_TRANSLATE_HPP
#define VM3DCAM_TRANSLATE_HPP

#include "vm3dcam.h"

namespace vm3dcam {

// Code written to error.code for a VMLibError. The row itself only fixes
// failed, port_code and the message; -1101 is the code of every failure
// raised inside this library, which the port layer is part of.
constexpr int kPortLibraryErrorCode = VM3DCAM_ERR_CAMERA;

// Must be called from inside a catch block. timeoutIsWait enables the
// time-out row, which only vm3dcam_camera_wait has; elsewhere a time-out is
// an unknown failure. Returns the C function's result.
int translateCurrentException(vm3dcam_error* err, bool timeoutIsWait) noexcept;

// The record of a failed handle check: failed 1, port_code 0, -1100
// "Not a Camera". Returns -1.
int notACamera(vm3dcam_error* err) noexcept;

}  // namespace vm3dcam

#endif
