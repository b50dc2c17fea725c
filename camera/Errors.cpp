/*
 * Fills a caller's record for failures of unknown kind, and builds exceptions that hold their own
 * copy of the message.
 */
#include "Errors.hpp"

#include <cstring>

namespace vm3dcam {

int Error::set_unknown_error(vm3dcam_error* err) noexcept {
    if (err) {
        err->failed = 1;
        err->error.code = -1;
        // sizeof counts the terminator, so 14 bytes are written.
        std::memcpy(err->error.message, "Unknown error", sizeof "Unknown error");
    }
    return -1;
}

VMLibError::VMLibError(int32_t code_, const char* text) noexcept : code(code_) {
    std::size_t n = 0;
    if (text) {
        while (n < sizeof message - 1 && text[n] != '\0') {
            message[n] = text[n];
            ++n;
        }
    }
    message[n] = '\0';
}

VMLibError::~VMLibError() = default;

const char* VMLibError::what() const noexcept { return message; }

}  // namespace vm3dcam
