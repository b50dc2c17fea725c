// Operator vm_zl_demod: monochrome Zerlin-coded byte images to byte images.
#include <cstdio>

#include "HVelmoraPackage.h"
#include "coded_image_check.h"
#include "guarded_call.h"
#include "vmZerlin.h"

// clang-format off
// Guarded calls stay on one line each: their text and line are traced.
extern "C" int CIPvmZLDemod(hs_proc_handle proc_handle) {
    int flag = 0;
    // A count call that does not return 2, or a raised flag, ends the operator here; N_OBJ_RESULT
    // starts at 2 and is returned unless the guarded call changes it or fails.
    if (VM_TRACED(HNoInpObj(proc_handle,&flag)) != 2 || flag) {
        hs_error N_OBJ_RESULT = 2;
        VM_GUARDED(HAccessGlVar(proc_handle,44,1,&N_OBJ_RESULT,0.0,nullptr,nullptr,0));
        return N_OBJ_RESULT;
    }
    // The loop has no upper bound: the first index that HCheckObjNum does not confirm ends the
    // operator with 2.
    for (long i = 1;; ++i) {
        hs_key obj_key = 0;
        if (VM_TRACED(HCheckObjNum(proc_handle,1,i)) != 1) {
            return 2;
        }
        if (VM_TRACED(HPGetObj(proc_handle,1,i,&obj_key)) != 2 || obj_key == 0) {
            return 2;
        }
        hs_key obj_out_key = 0;
        VM_GUARDED(HPCrObj(proc_handle,1,&obj_out_key));
        hs_key comp_key = 0;
        // The result is ignored because the key, preset to 0, already tells whether channel 1
        // exists.
        VM_TRACED(HPGetComp(proc_handle,obj_key,1,&comp_key));
        if (comp_key == 0) {
            return VM_HPKG_ERR_NO_CHANNEL;
        }
        for (long j = 1;; ++j) {
            // Cleared on each pass so that a key left from the previous channel cannot pass the
            // test below.
            comp_key = 0;
            if (VM_TRACED(HPGetComp(proc_handle,obj_key,j,&comp_key)) != 2 || comp_key == 0) {
                break;
            }
            hs_image image_in{};
            if (VM_TRACED(HPGetImage(proc_handle,comp_key,&image_in)) != 2) {
                break;
            }
            if (image_in.kind != (int)(1<<0)) {
                return VM_HPKG_ERR_DEMOD;
            }
            // Must come before the width lookup, which is given the pixel pointer and takes the
            // width from the first byte.
            const int empty = vm_hpkg::check_not_empty(image_in);
            if (empty != 2) {
                return empty;
            }
            int out_width = 0;
            vmZerlin_GetDeModulatedWidth(image_in.pixel.b, &out_width);
            hs_image image_out{};
            VM_GUARDED(HNewImage(proc_handle,&image_out,1,out_width,image_in.height));
            VM_GUARDED(IPvmZLDemod(proc_handle,image_in.pixel.b,image_in.width,image_in.height,out_width,image_out.pixel.b));
            hs_key image_out_key = 0;
            VM_GUARDED(HPPutDImage(proc_handle,obj_out_key,1,&image_out,0,&image_out_key));
            VM_GUARDED(HPPutRect(proc_handle,obj_out_key,out_width,image_in.height));
        }
    }
}
// clang-format on

extern "C" int IPvmZLDemod(hs_proc_handle proc_handle, unsigned char* image_in, int width,
                           int height, int out_width, unsigned char* image_out) {
    (void)proc_handle;
    // With false the line header counts 2 bytes: an out_width of 640 needs 2 + 10 + 320 = 332
    // bytes per row, so a width of 331 is refused.
    const int checked =
        vm_hpkg::check_coded_width(image_in, width, height, out_width, image_out, false);
    if (checked != 2) {
        return checked;
    }
    const int r = vmZerlin_DeModulateImage(image_out, image_in, out_width, height, width);
    if (r == 0) {
        return 2;
    }
    char message[128];
    std::snprintf(message, sizeof message, "Demodulation error %i", r);
    // Every decoder failure returns the same code, so only this text carries the value of r.
    HSetErrText(message);
    return VM_HPKG_ERR_DEMOD;
}
