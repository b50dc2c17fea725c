/*
 * Rethrows the exception being handled and maps its type to a C error record and a result. Each
 * typed handler fills the record by its own row, and anything unlisted ends in the catch-all. Both
 * functions accept a null record, skipping the writes but still returning a result.
 */
#include "Translate.hpp"

#include <cstring>

#include "Errors.hpp"
#include "tev3d/Error.hpp"

namespace vm3dcam {

int translateCurrentException(vm3dcam_error* err, bool timeoutIsWait) noexcept {
    try {
        // Valid only while an exception is being handled; with none, a bare throw ends the program
        // through std::terminate.
        throw;
    } catch (const tev3d::Timeout&) {
        if (!timeoutIsWait) return Error::set_unknown_error(err);
        if (err) {
            err->failed = 1;
            err->port_code = 0;
            err->error.code = VM3DCAM_ERR_TIMEOUT;
            std::memset(err->error.message, 0, sizeof err->error.message);
        }
        return -1;
    } catch (const Error& e) {
        if (err) *err = e.record;
        // The result follows the carried record, so an Error whose failed is 0 yields 0.
        return e.record.failed == 0 ? 0 : -1;
    } catch (const VMLibError& e) {
        if (err) {
            err->failed = 1;
            err->port_code = e.code;
            err->error.code = kPortLibraryErrorCode;
            std::size_t n = 0;
            // Stops one byte short of the buffer, so the memset below has at least the terminator
            // to write.
            while (n < sizeof err->error.message - 1 && e.message[n] != '\0') {
                err->error.message[n] = e.message[n];
                ++n;
            }
            std::memset(err->error.message + n, 0, sizeof err->error.message - n);
        }
        return -1;
    } catch (const tev3d::Error& e) {
        if (err) {
            err->failed = 1;
            err->port_code = 0;
            // The exception holds its text zero-filled behind it, so the whole
            // copy carries nothing else; the caller's text is always terminated.
            err->error = e.record();
            err->error.message[sizeof err->error.message - 1] = '\0';
        }
        return -1;
    } catch (...) {
        return Error::set_unknown_error(err);
    }
}

int notACamera(vm3dcam_error* err) noexcept {
    if (err) {
        err->failed = 1;
        err->port_code = 0;
        err->error.code = VM3DCAM_ERR_NOT_A_CAMERA;
        std::memset(err->error.message, 0, sizeof err->error.message);
        // Copies 13 bytes: 12 characters and the terminator.
        std::memcpy(err->error.message, "Not a Camera", sizeof "Not a Camera");
    }
    return -1;
}

}  // namespace vm3dcam
