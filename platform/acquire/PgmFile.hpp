// Binary greymap (P5) files: images back to back, all of one size and maxval,
// which is what a recording is. The kit reads them with this one reader (the
// recording player behind "file.fgd" and vm3d alike), so a file means the
// same thing everywhere. Internal: never installed.
#ifndef ACQUIRE_PGM_FILE_HPP
#define ACQUIRE_PGM_FILE_HPP

#include <cstddef>
#include <cstdint>
#include <mutex>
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

// An open file. Pixels are read from the file when asked for, so memory does
// not grow with the file, and offsets are 64-bit, so files past 4 GiB read on
// 32-bit hosts too.
//
// Opening costs the same whatever the file's length where it can: when the
// images after the first are evenly spaced as far as the second image, the
// last image and the file's size can tell, the headers between are read with
// their pixels and must be what the file promised; a file that breaks that
// promise is read header by header at that point, and refused if that fails.
// Every other file has all its headers read at open. A last image that the
// end of the file cuts short (a copy cut short) counts as an image whose
// read fails; the first image must be whole.
class File {
public:
    // Opens `path`, or only its first `maxImages` images (the rest of the
    // file is then not looked at). A path that is not a regular file
    // (folder, FIFO, device) is refused before a byte is read. `noun` names
    // the file in messages ("recording"). Throws Error.
    explicit File(const std::string& path, const std::string& noun = "recording",
                  size_t maxImages = SIZE_MAX);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    const std::string& path() const { return _path; }
    int width() const { return static_cast<int>(_format.width); }
    int height() const { return static_cast<int>(_format.height); }
    int maxval() const { return static_cast<int>(_format.maxval); }
    int pixelBytes() const { return _format.maxval > 255 ? 2 : 1; }
    size_t imageBytes() const { return static_cast<size_t>(_format.imageBytes); }
    size_t images() const;

    // The pixels of image `index` in line order into `to` (imageBytes()
    // bytes), two-byte pixels in native byte order (big-endian in the file).
    // Safe to call from several threads. Throws Error when the file no longer
    // holds the image, or when its header is not one the file may have.
    void read(size_t index, void* to) const;

private:
    struct Format {
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t maxval = 0;
        uint64_t imageBytes = 0;
    };
    // Where the images are.
    struct Index {
        size_t count = 0;
        // Images whose headers all have one length lie at first + index *
        // stride; only a file whose headers differ (comments) keeps every offset.
        uint64_t first = 0;
        uint64_t stride = 0;
        std::vector<uint64_t> offsets;
        // The second image's header while the headers between it and the
        // last image are unread: each must be read with its pixels.
        std::string promised;
        // Why the last image cannot be read, when the end of the file cuts
        // it short (its header or its pixels); empty for a whole last image.
        std::string damaged;
        uint64_t pixelOffset(size_t image) const {
            return offsets.empty() ? first + image * stride : offsets[image];
        }
    };

    // Reads the headers. Opening fills `format` from image 0 and stops
    // early where the spacing allows; afterwards image 0 must still have it.
    Index scan(size_t maxImages, bool opening, Format& format) const;
    bool evenlySpaced(Index& index, const Format& format) const;
    bool keepsPromise(const Index& index, size_t image, const Format& format) const;
    void readPixels(size_t image, uint64_t offset, void* to) const;

    std::string _path;
    std::string _noun;
    int _fd = -1;
    uint64_t _size = 0;
    Format _format;
    mutable std::mutex _mutex;  // guards the index, which a broken promise replaces
    mutable Index _index;
};

}  // namespace acquire::pgm

#endif
