#include "base/numbers.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/errors.hpp"

namespace vm3d {

// Decimal, or hexadecimal after "0x"; a leading 0 is not octal, since
// "Window.W=0640" means 640 to anyone who types it.
int integerBase(const std::string& text) {
    size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    return text.compare(i, 2, "0x") == 0 || text.compare(i, 2, "0X") == 0 ? 16 : 10;
}

long parseInteger(const std::string& text, const std::string& what, long low, long high) {
    char* end = nullptr;
    errno = 0;
    long value = std::strtol(text.c_str(), &end, integerBase(text));
    if (text.empty() || *end != '\0')
        throw UsageError(what + " must be an integer, not '" + text + "'");
    // Past long's range is past any range asked for here, and says so with
    // the number as written, not what strtol clamped it to.
    if (errno == ERANGE || value < low || value > high)
        throw UsageError(what + " must lie between " + std::to_string(low) + " and " +
                         std::to_string(high) + ", not " + text);
    return value;
}

double parseNumber(const std::string& text, const std::string& what) {
    char* end = nullptr;
    errno = 0;
    double value = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError(what + " must be a number, not '" + text + "'");
    return value;
}

}  // namespace vm3d
