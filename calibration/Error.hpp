// The library's one exception: a status code and a message, which the C
// interface copies into the caller's record.
#ifndef VM3DCAL_ERROR_HPP
#define VM3DCAL_ERROR_HPP

#include <exception>
#include <string>

#include "vm3dcal.h"

namespace vm3dcal {

class Error : public std::exception {
public:
    Error(int code, std::string message) : code_(code), message_(std::move(message)) {}
    int code() const noexcept { return code_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    int code_;
    std::string message_;
};

// printf-formatted throw helpers.
[[noreturn]] void fail(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vm3dcal

#endif
