// Binary greymap (P5) files: images back to back, all of one size and maxval,
// which is what a recording is. The kit reads them with this one reader (the
// recording player behind "file.fgd" and vm3d alike), so a file means the
// same thing everywhere. Internal: never installed.
#ifndef ACQUIRE_PGM_FILE_HPP
#define ACQUIRE_PGM_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace acquire::pgm {

// What a file is refused for; the message names the file and what is wrong.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Limits of a frame of libacquire: every side addressable through 32-bit
// offsets and every size inside size_t on 32-bit hosts.
constexpr uint32_t kMaxSide = 1u << 24;
constexpr uint64_t kMaxImageBytes = 0x7fffffffu;

// An open file whose image headers have been read. Pixels are read from the
// file when asked for, so memory does not grow with the file, and offsets
// are 64-bit, so files past 4 GiB read on 32-bit hosts too.
class File {
public:
    // Opens `path` and reads the header of every image, or of the first
    // `maxImages` only (the rest of the file is then not looked at). A path
    // that is not a regular file (folder, FIFO, device) is refused before a
    // byte is read. `noun` names the file in messages ("recording").
    // Throws Error.
    explicit File(const std::string& path, const std::string& noun = "recording",
                  size_t maxImages = SIZE_MAX);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& path() const { return _path; }
    int width() const { return _width; }
    int height() const { return _height; }
    int maxval() const { return _maxval; }
    int pixelBytes() const { return _pixelBytes; }  // 2 above maxval 255
    size_t imageBytes() const { return static_cast<size_t>(_imageBytes); }
    size_t images() const { return _count; }

    // The pixels of image `index` in line order into `to` (imageBytes()
    // bytes), two-byte pixels in native byte order (big-endian in the file).
    // Safe to call from several threads. Throws Error when the file no longer
    // holds the image.
    void read(size_t index, void* to) const;

private:
    uint64_t pixelOffset(size_t index) const;
    void scan(size_t maxImages);

    std::string _path;
    std::string _noun;
    int _fd = -1;
    uint64_t _size = 0;
    int _width = 0;
    int _height = 0;
    int _maxval = 0;
    int _pixelBytes = 1;
    uint64_t _imageBytes = 0;
    size_t _count = 0;
    // Images whose headers all have one length lie at first + index * stride;
    // only a file whose headers differ (comments) keeps every offset.
    uint64_t _first = 0;
    uint64_t _stride = 0;
    std::vector<uint64_t> _offsets;
};

}  // namespace acquire::pgm

#endif
