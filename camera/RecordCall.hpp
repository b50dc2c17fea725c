// The error-record call: every C function that takes a tev3d_error* is called
// with a fresh record (code -1, empty message), and only the code left in the
// record decides. A callee that leaves the record untouched has failed with
// -1 and an empty message; a positive code is success.
#ifndef VM3DCAM_RECORDCALL_HPP
#define VM3DCAM_RECORDCALL_HPP

#include <utility>

#include "tev3d/Error.hpp"

namespace tev3d {

// Calls function(args..., &record) and throws a copy of the record when its
// code is negative; otherwise returns the function's own result.
template <typename Function, typename... Args>
auto recordCall(Function function, Args&&... args) {
    tev3d_error record = fresh_record();
    auto result = function(std::forward<Args>(args)..., &record);
    check_record(record);
    return result;
}

}  // namespace tev3d

#endif
