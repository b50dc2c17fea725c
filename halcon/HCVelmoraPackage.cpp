// C interface of the Velmora package.
#include "HCVelmoraPackage.h"

#include <atomic>

#include "src/HVelmoraPackage.h"

namespace {

// Operator number of index 0 once known; threads resolving it at the same
// time store the same value.
std::atomic<int> offset{-1};

constexpr int kPackageNotFound = 2205;

hs_error call_operator(int proc_index, hs_object Image, hs_object* DemodImage) {
    hs_proc_handle proc_handle = nullptr;
    hs_error r = HcPreCallUser(proc_index, &proc_handle);
    if (r == 2) {
        r = HcStoreIO(proc_handle, 1, Image);
        if (r == 2) {
            r = HcCall(proc_handle);
        }
    }
    r = HcStoreOO(proc_handle, 1, DemodImage, r);
    return HcPostCall(proc_handle, r);
}

}  // namespace

extern "C" hs_error HcPreCallUser(int proc_index, hs_proc_handle* proc_handle) {
    int known = offset.load();
    if (known < 0) {
        known = HVelmoraPackageGetOffset();
        if (known < 0) {
            // HALCON loads its packages when it starts; an empty call of
            // operator 0 starts it.
            hs_proc_handle empty = nullptr;
            HcPreCall(0, &empty);
            HcPostCall(empty, 2);
            known = HVelmoraPackageGetOffset();
        }
        if (known < 0) {
            if (proc_handle != nullptr) {
                *proc_handle = nullptr;
            }
            return kPackageNotFound;
        }
        offset.store(known);
    }
    return HcPreCall(proc_index + known, proc_handle);
}

extern "C" hs_error vm_zl_demod(const hs_object Image, hs_object* DemodImage) {
    return call_operator(1, Image, DemodImage);
}

extern "C" hs_error T_vm_zl_demod(const hs_object Image, hs_object* DemodImage) {
    return call_operator(1, Image, DemodImage);
}

extern "C" hs_error vm_zl_demod_color(const hs_object Image, hs_object* DemodImage) {
    return call_operator(0, Image, DemodImage);
}

extern "C" hs_error T_vm_zl_demod_color(const hs_object Image, hs_object* DemodImage) {
    return call_operator(0, Image, DemodImage);
}
