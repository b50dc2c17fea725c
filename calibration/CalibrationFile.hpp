// The calibration file: a small versioned JSON text. Reading refuses
// anything that is not exactly a calibration this library understands;
// writing goes through a temporary file that replaces the target only once
// it is complete and on disk.
#ifndef VM3DCAL_CALIBRATION_FILE_HPP
#define VM3DCAL_CALIBRATION_FILE_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "Calibration.hpp"

namespace vm3dcal {

constexpr size_t kMaxFileBytes = 1 << 20;

std::string toText(const Calibration& calibration);

// `origin` names the text in messages ("\"cal.json\"", or empty for text
// from memory). Throws Error (VM3DCAL_ERR_FORMAT).
std::unique_ptr<Calibration> fromText(const char* text, size_t size, const std::string& origin);

// Throw Error (VM3DCAL_ERR_FILE, or what fromText throws).
std::unique_ptr<Calibration> load(const std::string& path);
void save(const Calibration& calibration, const std::string& path);

}  // namespace vm3dcal

#endif
