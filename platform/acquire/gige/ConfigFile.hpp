// What both GigE transports share: refusing with a formatted message, and
// reading a saved configuration file, which is outside input.
#ifndef ACQUIRE_GIGE_CONFIGFILE_HPP
#define ACQUIRE_GIGE_CONFIGFILE_HPP

#include <cstddef>
#include <string>

namespace acquire::gige {

// A configuration file holds Feature=Value lines; anything larger is not one.
constexpr size_t kMaxConfigBytes = 1 << 16;

// Throws acquire::Failure (TEV3D_ERR_GENERAL) with the formatted message.
[[noreturn]] __attribute__((format(printf, 1, 2))) void refuse(const char* format, ...);

// The whole file; refuses anything that is not a regular file of at most
// kMaxConfigBytes.
std::string readConfigurationFile(const std::string& path);

}  // namespace acquire::gige

#endif
