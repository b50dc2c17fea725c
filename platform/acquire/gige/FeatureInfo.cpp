/*
 * Builds the text that describes one feature, piece by piece. The constructor sets the type, the
 * range and unit calls append to _fields, and choice gathers its entries apart in _choices, so
 * that it can weigh the whole text before it takes another. text only joins these parts and
 * changes nothing.
 */
#include "FeatureInfo.hpp"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace acquire::gige {

namespace {

bool safe(unsigned char c) {
    // strchr finds the terminator too, so a NUL would pass; encoded stops before the first one.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-._~/()", c) != nullptr;
}

// Cut at a character boundary, so that a cut name still reads as UTF-8.
std::string encoded(const char* text) {
    if (!text) return {};
    size_t length = strnlen(text, kMaxInfoText + 1);
    if (length > kMaxInfoText) {
        // With a two-byte character at bytes 63 and 64, text[64] is its second byte, so the cut
        // moves back to 63 and drops the character whole.
        length = kMaxInfoText;
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    }
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (safe(c)) {
            out += static_cast<char>(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// The shortest of the usual precisions that reads back as the same double.
std::string number(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    // 0.1 stays "0.1", while 0.1 + 0.2 prints as "0.3" at 15 digits, reads back differently and
    // gets 17.
    if (std::strtod(text, nullptr) != value) std::snprintf(text, sizeof text, "%.17g", value);
    return text;
}

}  // namespace

FeatureInfoText::FeatureInfoText(const char* type) : _fields(std::string("type=") + type) {}

void FeatureInfoText::integerRange(long long minimum, long long maximum, long long increment) {
    if (minimum > maximum) return;
    _fields += ";min=" + std::to_string(minimum) + ";max=" + std::to_string(maximum);
    if (increment > 0) _fields += ";inc=" + std::to_string(increment);
}

void FeatureInfoText::floatRange(double minimum, double maximum, double increment) {
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum > maximum) return;
    _fields += ";min=" + number(minimum) + ";max=" + number(maximum);
    // Aravis reads a float without an increment as the smallest normal double.
    if (std::isfinite(increment) && increment > DBL_MIN) _fields += ";inc=" + number(increment);
}

void FeatureInfoText::unit(const char* text) {
    const std::string u = encoded(text);
    if (!u.empty()) _fields += ";unit=" + u;
}

bool FeatureInfoText::choice(long long value, const char* name) {
    if (_more) return false;
    const std::string entry = std::to_string(value) + ":" + encoded(name);
    // Room kept for the separators, "choices=" and ";more=1".
    const size_t after = _fields.size() + 9 + _choices.size() + 1 + entry.size() + 7;
    // Reaching kMaxInfoBytes exactly is refused as well, which leaves the byte for the NUL. After
    // the first refusal _more stays set, so the list has no holes.
    if (_count >= kMaxInfoChoices || after >= kMaxInfoBytes) {
        _more = true;
        return false;
    }
    _choices += (_count ? "," : "") + entry;
    ++_count;
    return true;
}

std::string FeatureInfoText::text() const {
    std::string out = _fields;
    if (_count) out += ";choices=" + _choices;
    if (_more) out += ";more=1";
    return out;
}

}  // namespace acquire::gige
