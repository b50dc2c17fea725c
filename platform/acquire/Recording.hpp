// Recordings for the player behind "file.fgd": PGM files (PgmFile.hpp) whose
// images become frames one at a time.
#ifndef ACQUIRE_RECORDING_HPP
#define ACQUIRE_RECORDING_HPP

#include <cstddef>
#include <memory>
#include <string>

#include "Object.hpp"
#include "PgmFile.hpp"

namespace acquire {

// Opens the recording at path and reads its image headers; throws Failure
// with a message naming the file and what is wrong.
std::unique_ptr<pgm::File> openRecording(const std::string& path);

// A new one-plane frame holding image `index` in native pixel order, read
// from the file now. Throws Failure.
std::unique_ptr<FrameObject> imageFrame(const pgm::File& recording, size_t index);

}  // namespace acquire

#endif
