// Exception carrying a tev3d_error record; shared by the peak finder and the
// camera library (each carries its own copy of the type).
#ifndef TEV3D_COMMON_ERROR_HPP
#define TEV3D_COMMON_ERROR_HPP

#include <exception>
#include <stdexcept>

#include "tev3d_acquire.h"

namespace tev3d {

class Error : public std::exception {
public:
    // Formats by printf rules; the message is cut to 511 characters. Every
    // message written here or by the helpers below is zero-filled to the end
    // of its buffer, since records travel to callers whole.
    Error(int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // A copy of a record: the code and the text, cut to 511 characters and
    // zero-filled behind it.
    explicit Error(const tev3d_error& record);
    ~Error() override;
    const char* what() const noexcept override;

    // Fills err (if not null) and returns code either way.
    static int set_error_msg(tev3d_error* err, int code, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    // Code -1, "Unknown error"; returns -1.
    static int set_unknown_error(tev3d_error* err);

    // The record view of the exception (same layout as tev3d_error).
    tev3d_error& record() noexcept;
    const tev3d_error& record() const noexcept;

    int code;
    char message[512];
};

// A grabber time-out; carries only its text.
class Timeout : public std::runtime_error {
public:
    explicit Timeout(const char* text);
    ~Timeout() override;
};

// Makes a record preset as an error-record call expects: code -1, empty message.
inline tev3d_error fresh_record() noexcept {
    tev3d_error record;
    record.code = -1;
    record.message[0] = '\0';
    return record;
}

// Throws a copy of the record when its code is negative.
inline void check_record(const tev3d_error& record) {
    if (record.code < 0) throw Error(record);
}

}  // namespace tev3d

#endif
