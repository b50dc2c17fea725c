// C++ interface of the Velmora HALCON package (libVelmoraPackagecpp and
// libVelmoraPackagecppxl): the operators vm_zl_demod and vm_zl_demod_color,
// called like HALCON's own C++ operators. Failures are raised as
// HalconCpp::HOperatorException; 2205 when the package's operators cannot be
// found even after HALCON has been started.
#ifndef HCPPVELMORAPACKAGE_H
#define HCPPVELMORAPACKAGE_H

#include "HalconCpp.h"

#if defined(VM_HCPP_BUILDING)
#define VM_HCPP_API __attribute__((visibility("default")))
#else
#define VM_HCPP_API
#endif

// Pre-call of the package's operator proc_index (0: vm_zl_demod_color,
// 1: vm_zl_demod); the procedure handle.
VM_HCPP_API Hproc_handle PreCallUser(int proc_index);

namespace HalconCpp {

// Decodes the monochrome Zerlin-coded byte images of Image into DemodImage
// (one object per input object).
VM_HCPP_API void VmZlDemod(const HObject& Image, HObject* DemodImage);
// The same for colour-coded images.
VM_HCPP_API void VmZlDemodColor(const HObject& Image, HObject* DemodImage);

}  // namespace HalconCpp

#endif
