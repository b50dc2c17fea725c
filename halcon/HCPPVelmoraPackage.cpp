// C++ interface of the Velmora package.
#include "HCPPVelmoraPackage.h"

#include <atomic>

#include "src/HVelmoraPackage.h"

namespace {

// Operator number of index 0 once known; threads resolving it at the same
// time store the same value.
std::atomic<int> offset{-1};

constexpr int kPackageNotFound = 2205;

void call_operator(int proc_index, const HalconCpp::HObject& Image,
                   HalconCpp::HObject* DemodImage) {
    using HalconCpp::HalconAPI;
    hs_proc_handle proc = PreCallUser(proc_index);
    HalconAPI::Store(proc, 1, Image);
    HalconAPI::InitOutp(proc, 1);
    HalconAPI::CallProcedure(proc);
    HalconAPI::Load(proc, 1, DemodImage);
    HalconAPI::PostCall(proc, 2);
}

}  // namespace

hs_proc_handle PreCallUser(int proc_index) {
    using HalconCpp::HalconAPI;
    int known = offset.load();
    if (known < 0) {
        known = HVelmoraPackageGetOffset();
        if (known < 0) {
            // HALCON loads its packages when it starts; an empty call of
            // operator 0 starts it.
            HalconAPI::PostCall(HalconAPI::PreCall(0), 2);
            known = HVelmoraPackageGetOffset();
        }
        if (known < 0) {
            HalconCpp::HOperatorException::Throw(proc_index, kPackageNotFound);
        }
        offset.store(known);
    }
    return HalconAPI::PreCall(proc_index + known);
}

namespace HalconCpp {

void VmZlDemod(const HObject& Image, HObject* DemodImage) {
    call_operator(1, Image, DemodImage);
}

void VmZlDemodColor(const HObject& Image, HObject* DemodImage) {
    call_operator(0, Image, DemodImage);
}

}  // namespace HalconCpp
