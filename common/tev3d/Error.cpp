#include "tev3d/Error.hpp"

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace tev3d {

static_assert(offsetof(tev3d_error, message) == sizeof(int), "record layout");

namespace {
// Records are copied whole to callers, so nothing of the stack or heap may
// stay behind the text.
void zero_after_text(char* buffer) noexcept {
    const size_t used = strnlen(buffer, 512);
    if (used < 512) std::memset(buffer + used, 0, 512 - used);
}

void format_into(char* buffer, const char* format, va_list args) {
    // vsnprintf cuts at 511 characters and always terminates.
    if (std::vsnprintf(buffer, 512, format, args) < 0) buffer[0] = '\0';
    zero_after_text(buffer);
}
}  // namespace

Error::Error(int code_, const char* format, ...) : code(code_) {
    va_list args;
    va_start(args, format);
    format_into(message, format, args);
    va_end(args);
}

Error::Error(const tev3d_error& rec) : code(rec.code) {
    std::memcpy(message, rec.message, sizeof message);
    // A callee may fill all 512 bytes without a NUL; what() must stay in bounds.
    message[sizeof message - 1] = '\0';
    // Whatever the callee (or the record's owner) left behind the text goes.
    zero_after_text(message);
}

Error::~Error() = default;

const char* Error::what() const noexcept { return message; }

int Error::set_error_msg(tev3d_error* err, int code, const char* format, ...) {
    if (err) {
        err->code = code;
        va_list args;
        va_start(args, format);
        format_into(err->message, format, args);
        va_end(args);
    }
    return code;
}

int Error::set_unknown_error(tev3d_error* err) {
    if (err) {
        err->code = -1;
        std::strcpy(err->message, "Unknown error");
        zero_after_text(err->message);
    }
    return -1;
}

tev3d_error& Error::record() noexcept { return *reinterpret_cast<tev3d_error*>(&code); }
const tev3d_error& Error::record() const noexcept {
    return *reinterpret_cast<const tev3d_error*>(&code);
}

Timeout::Timeout(const char* text) : std::runtime_error(text) {}
Timeout::~Timeout() = default;

}  // namespace tev3d
