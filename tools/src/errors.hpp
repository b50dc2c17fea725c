// Failures of the tool and how each one ends the program.
#ifndef VM3D_ERRORS_HPP
#define VM3D_ERRORS_HPP

#include <stdexcept>
#include <string>

namespace vm3d {

// Bad command line: the usage text is shown and the exit status is 2.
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

// Anything else the tool cannot do (unreadable file, bad input data).
class ToolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace vm3d

#endif
