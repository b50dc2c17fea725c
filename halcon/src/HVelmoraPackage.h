/*
 * Velmora HALCON extension package: package initialisation, the operator
 * offset, and the supply and image functions of the two operators
 *   operator index 0  vm_zl_demod_color  CIPvmZLDemodColor / IPvmZLDemodColor
 *   operator index 1  vm_zl_demod        CIPvmZLDemod      / IPvmZLDemod
 * Results are HALCON results: 2 for success, error numbers above 2.
 */
#ifndef HVELMORAPACKAGE_H
#define HVELMORAPACKAGE_H

#include "halcon_standin.h"

#if defined(VM_HPKG_BUILDING)
#define VM_HPKG_API __attribute__((visibility("default")))
#else
#define VM_HPKG_API
#endif

/* Errors of the package itself. */
#define VM_HPKG_ERR_DEMOD 9001     /* channel not decodable; see the error text */
#define VM_HPKG_ERR_NO_CHANNEL 2105 /* input object without a first channel */

#ifdef __cplusplus
extern "C" {
#endif

/* Called once by HALCON when it loads the package: opens the package and
 * registers both operators. 2, or the error of the first call that failed
 * (the offset then stays -1). */
VM_HPKG_API int HXPkgInit(int xpkg_id);

/* Operator number of operator index 0; -1 until HXPkgInit has succeeded. */
VM_HPKG_API int HVelmoraPackageGetOffset(void);

/* Supply functions: decode every channel of every input object into a new
 * byte image, stored as channel 1 of one output object per input object. */
VM_HPKG_API int CIPvmZLDemod(hs_proc_handle proc_handle);
VM_HPKG_API int CIPvmZLDemodColor(hs_proc_handle proc_handle);

/* Decode height coded rows of width bytes (width is also the row pitch) into
 * rows of out_width pixels lying back to back. 2, or 9001 with an error text
 * when a row is refused or the image is narrower than its coded width. */
VM_HPKG_API int IPvmZLDemod(hs_proc_handle proc_handle, unsigned char* image_in, int width,
                            int height, int out_width, unsigned char* image_out);
VM_HPKG_API int IPvmZLDemodColor(hs_proc_handle proc_handle, unsigned char* image_in,
                                 int width, int height, int out_width,
                                 unsigned char* image_out);

#ifdef __cplusplus
}
#endif

#endif
