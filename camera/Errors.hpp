// Exceptions of the camera library besides tev3d::Error and tev3d::Timeout.
// Nothing here throws them; the C interface still translates both, so that a
// complete record and a port library's code keep a way to the caller.
#ifndef VM3DCAM_ERRORS_HPP
#define VM3DCAM_ERRORS_HPP

#include <cstdint>
#include <exception>

#include "vm3dcam.h"

namespace vm3dcam {

// Carries one complete record, copied to the caller as it stands.
class Error {
public:
    explicit Error(const vm3dcam_error& record) noexcept : record(record) {}

    // failed 1, error.code -1, "Unknown error"; port_code and the rest of the
    // message buffer stay as they are. Returns -1, also for a null record.
    static int set_unknown_error(vm3dcam_error* err) noexcept;

    vm3dcam_error record;
};

// A failure of a port library: its own code and its message.
class VMLibError : public std::exception {
public:
    // The message is cut to 511 characters; a null text counts as empty.
    VMLibError(int32_t code, const char* text) noexcept;
    ~VMLibError() override;
    const char* what() const noexcept override;

    int32_t code;
    char message[512];
};

}  // namespace vm3dcam

#endif
