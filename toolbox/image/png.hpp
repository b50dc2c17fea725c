// PNG files through libpng: grey or RGB, 8 or 16 bits.
#ifndef VM3D_IMAGE_PNG_HPP
#define VM3D_IMAGE_PNG_HPP

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <zlib.h>

#include "base/output.hpp"
#include "image/image.hpp"

namespace vm3d {

// A new file that replaces `path` once complete (see ReplacingFile); throws
// ToolError when it cannot be written.
void writePng(const std::string& path, const Image& image);
// Into a file open for writing, which is left open.
void writePng(OutputFile& file, const Image& image);
// Grey, grey+alpha dropped to grey, RGB or RGBA dropped to RGB; palette
// images are expanded. Throws ToolError on unreadable or malformed files.
Image readPng(const std::string& path);

// A PNG written row by row, of a height known only when it is finished:
// rows are compressed as they come (fastest zlib level, filter Up), and the
// header's height is filled in at the end, so memory stays a row whatever
// the height. The file must be seekable.
class PngRowWriter {
public:
    // Grey (1) or RGB (3) channels of 8 or 16 bits, into `file` from its
    // start. Throws ToolError.
    PngRowWriter(OutputFile file, int width, int channels, int depth);
    ~PngRowWriter();
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    size_t rowBytes() const { return _previous.size(); }
    // One row in PNG order: samples interleaved, 16-bit ones big-endian.
    void addRow(const uint8_t* bytes);
    // Completes the file, makes it durable and closes it; at least one row
    // must have been added.
    void finish();
    uint32_t rows() const { return _rows; }

private:
    void deflateRow(const uint8_t* data, size_t size, int flush);
    void writeChunk(const char* type, const uint8_t* data, size_t size);
    [[noreturn]] void fail(const std::string& what) const;

    OutputFile _file;
    z_stream _zip{};
    bool _zipOpen = false;
    std::vector<uint8_t> _previous, _filtered, _out;
    uint8_t _header[4 + 13] = {};  // IHDR type and data, for its checksum
    uint32_t _rows = 0;
};

// Reads back, row by row, a PNG that PngRowWriter wrote (filters None and
// Up); for images too large to hold. Throws ToolError.
class PngRowReader {
public:
    PngRowReader(const std::string& path, size_t rowBytes);
    // Takes over `fd`, open for reading at the file's start; `name` is
    // what messages call the file.
    PngRowReader(int fd, const std::string& name, size_t rowBytes);
    ~PngRowReader();
    PngRowReader(const PngRowReader&) = delete;
    PngRowReader& operator=(const PngRowReader&) = delete;
    // The next row in PNG order, valid until the next call; throws at the end.
    const uint8_t* nextRow();

private:
    bool fillInput();
    [[noreturn]] void fail(const std::string& what) const;

    std::string _path;
    std::FILE* _file = nullptr;
    z_stream _zip{};
    bool _zipOpen = false;
    uint32_t _chunkLeft = 0;
    std::vector<uint8_t> _in, _row, _previous;
};

}  // namespace vm3d

#endif
