// Guarded HALCON calls of the package. Each call is traced with its source
// text, line and file while HALCON's call tracing is on; an error result
// (above 2) goes to HProcessErr, whose own error, if any, replaces it, and
// the enclosing function returns.
#ifndef VM_HPKG_GUARDED_CALL_H
#define VM_HPKG_GUARDED_CALL_H

#include "halcon_standin.h"

namespace vm_hpkg {

inline void trace_call(const char* text, int line, const char* file) {
    if (IOGetSpyProcCallSwitch()) {
        IOSpyProcCall(text, line, file);
    }
}

inline int report_error(const char* text, int error, int line, const char* file) {
    const int reported = HProcessErr(text, error, line, file);
    return reported <= 2 ? error : reported;
}

}  // namespace vm_hpkg

#define VM_GUARDED(call)                                                        \
    do {                                                                        \
        vm_hpkg::trace_call(#call, __LINE__, __FILE__);                         \
        const int vm_guarded_result_ = (call);                                  \
        if (vm_guarded_result_ > 2) {                                           \
            return vm_hpkg::report_error(#call, vm_guarded_result_, __LINE__,   \
                                         __FILE__);                             \
        }                                                                       \
    } while (0)

// A traced call whose result the caller handles itself.
#define VM_TRACED(call) (vm_hpkg::trace_call(#call, __LINE__, __FILE__), (call))

#endif
