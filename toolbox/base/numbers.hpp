// Numbers as people type them, on a command line or a page.
#ifndef VM3D_BASE_NUMBERS_HPP
#define VM3D_BASE_NUMBERS_HPP

#include <string>

namespace vm3d {

// Base for strtol: 16 after "0x", else 10.
int integerBase(const std::string& text);

// Whole-string numbers within [low, high]; throw UsageError naming `what`.
long parseInteger(const std::string& text, const std::string& what, long low, long high);
double parseNumber(const std::string& text, const std::string& what);

}  // namespace vm3d

#endif
