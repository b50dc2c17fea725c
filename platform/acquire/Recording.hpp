// Reader of PGM recordings: binary greymap (P5) images back to back, all of
// one size and maxval.
#ifndef ACQUIRE_RECORDING_HPP
#define ACQUIRE_RECORDING_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Object.hpp"

namespace acquire {

struct Recording {
    std::vector<uint8_t> bytes;  // the whole file
    int width = 0;
    int height = 0;
    int maxval = 0;
    int pixelBytes = 1;          // 2 for maxval above 255, big-endian in the file
    std::vector<size_t> images;  // offset of each image's pixels in bytes
};

// Parses a whole recording; throws Failure with a message naming `name` and
// what is wrong. Every read goes through one bounds-checked cursor.
Recording parseRecording(std::vector<uint8_t> bytes, const std::string& name);

// Reads and parses the file at path.
Recording readRecording(const std::string& path);

// A new one-plane frame holding image `index` in native pixel order.
std::unique_ptr<FrameObject> imageFrame(const Recording& recording, size_t index);

}  // namespace acquire

#endif
