/*
 * C interface of the Velmora HALCON package (libVelmoraPackagec): the
 * operators vm_zl_demod and vm_zl_demod_color, called like HALCON's own C
 * operators. Results are HALCON results: 2 for success, else an error
 * number; 2205 when the package's operators cannot be found even after
 * HALCON has been started.
 */
#ifndef HCVELMORAPACKAGE_H
#define HCVELMORAPACKAGE_H

#include "Halcon.h"

#if defined(VM_HC_BUILDING)
#define VM_HC_API __attribute__((visibility("default")))
#else
#define VM_HC_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Pre-call of the package's operator proc_index (0: vm_zl_demod_color,
 * 1: vm_zl_demod); *proc_handle receives the procedure handle, or null with
 * the result 2205. */
VM_HC_API Herror HcPreCallUser(int proc_index, Hproc_handle* proc_handle);

/* Decodes the monochrome Zerlin-coded byte images of Image; *DemodImage
 * receives the decoded images (one object per input object), or 0 when the
 * call failed. */
VM_HC_API Herror vm_zl_demod(const Hobject Image, Hobject* DemodImage);
VM_HC_API Herror T_vm_zl_demod(const Hobject Image, Hobject* DemodImage);
/* The same for colour-coded images. */
VM_HC_API Herror vm_zl_demod_color(const Hobject Image, Hobject* DemodImage);
VM_HC_API Herror T_vm_zl_demod_color(const Hobject Image, Hobject* DemodImage);

#ifdef __cplusplus
}
#endif

#endif
