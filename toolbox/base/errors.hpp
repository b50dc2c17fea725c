// Failures of the toolbox's pieces, by kind. Each program ends on them in its
// own way: vm3d by its exit status, the view by a reply to the page, the
// Python package by an exception.
#ifndef VM3D_BASE_ERRORS_HPP
#define VM3D_BASE_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace vm3d {

// A bad argument from the user (vm3d shows its usage and exits with 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A failure reported by one of the kit's libraries, with its code.
class KitError : public std::runtime_error {
public:
    KitError(int code, const std::string& message)
        : std::runtime_error(message), code_(code) {}
    int code() const noexcept { return code_; }

private:
    int code_;
};

// Anything else that cannot be done (unreadable file, bad input data).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vm3d

#endif
