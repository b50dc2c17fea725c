/*
 * Reads a saved configuration file in one piece, each failed check going through refuse, which
 * throws and so ends the read.
 */
#include "ConfigFile.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "driver.h"

namespace acquire::gige {

void refuse(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    // A message longer than 511 characters is cut, and still ends in a NUL.
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    va_end(args);
    throw Failure{TEV3D_ERR_GENERAL, text};
}

std::string readConfigurationFile(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        refuse("Cannot read configuration file \"%s\": %s", path.c_str(), std::strerror(errno));
    // Checked before the open, because fopen on a FIFO would block until a writer came.
    if (!S_ISREG(info.st_mode)) refuse("Configuration file \"%s\" is not a regular file", path.c_str());
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) refuse("Cannot read configuration file \"%s\": %s", path.c_str(), std::strerror(errno));
    // The extra byte tells a file of exactly 65536 bytes, which is accepted, from a longer one,
    // which fills all 65537.
    std::string text(kMaxConfigBytes + 1, '\0');
    const size_t got = std::fread(&text[0], 1, text.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) refuse("Cannot read configuration file \"%s\"", path.c_str());
    if (got > kMaxConfigBytes)
        refuse("Configuration file \"%s\" is not a camera configuration (over %zu bytes)", path.c_str(),
               kMaxConfigBytes);
    text.resize(got);
    return text;
}

}  // namespace acquire::gige
