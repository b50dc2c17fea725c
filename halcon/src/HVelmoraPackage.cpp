// Package initialisation and operator registration.
#include <atomic>

#include "HVelmoraPackage.h"
#include "guarded_call.h"

namespace {

// Read by the language interfaces from any thread, possibly while another
// thread's first operator call is still initialising the package.
std::atomic<int> m_offset{-1};

// clang-format off
// One line per registration call: each call's text and line are traced.
int HSystem0(int xid) {
    VM_GUARDED(HXPkgSetOpInfo(xid,0,0,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,1,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,2,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,3,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,4,"vm_zl_demod_color"));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,5,"CIPvmZLDemodColor"));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,50,CIPvmZLDemodColor));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,51,1ul));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,8,1<<0));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,25,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,9,(1<<5)));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,12,0,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,10,0,0x0000));
    VM_GUARDED(HXPkgSetOpInfo(xid,0,11,0,0x0000));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,0,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,1,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,2,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,3,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,4,"vm_zl_demod"));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,5,"CIPvmZLDemod"));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,50,CIPvmZLDemod));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,51,1ul));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,8,1<<0));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,25,0));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,9,(1<<5)));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,12,0,1));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,10,0,0x0000));
    VM_GUARDED(HXPkgSetOpInfo(xid,1,11,0,0x0000));
    return 2;
}

int open_and_register(int xpkg_id) {
    int osid = -1;
    VM_GUARDED(HXPkgOpenId(xpkg_id,(((11)<<16) + ((0)<<8) + (1)),( (0x0400<<16) | (1<<0)),2,&osid));
    m_offset = osid;
    VM_GUARDED(HSystem0(xpkg_id));
    return 2;
}
// clang-format on

}  // namespace

extern "C" int HXPkgInit(int xpkg_id) {
    const int result = open_and_register(xpkg_id);
    // HALCON drops the operators of a package whose registration failed, so
    // an offset must not be handed out for them: the interfaces then report
    // 2205 instead of calling an operator number nobody owns.
    if (result != 2) {
        m_offset = -1;
    }
    return result;
}

extern "C" int HVelmoraPackageGetOffset(void) { return m_offset; }
