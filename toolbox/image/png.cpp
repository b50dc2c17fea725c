/*
 * Writes and reads PNG in two ways. Whole images go through libpng, whose errors come back by
 * longjmp to a setjmp in encode or readPng and leave there as a return value or a ToolError.
 * PngRowWriter and PngRowReader instead use zlib directly to handle one row at a time, so a scan
 * need not fit in memory or have a known height. The writer takes rows through addRow and needs
 * finish to complete the file; the reader is given the row size and understands only row filters 0
 * and 2.
 */
#include "image/png.hpp"

#include <fcntl.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errors.hpp"

namespace vm3d {
namespace {

struct PngFailure {
    char message[256];
};

// libpng requires that an error handler does not return. The text is copied first, because the
// jump abandons the frames it may live in.
void onPngError(png_structp png, png_const_charp text) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", text);
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which would print warnings to stderr.
void onPngWarning(png_structp, png_const_charp) {}

// Where libpng's output goes: the file, and the first failure, which ends
// the encoding through png_error.
struct PngSink {
    OutputFile* file;
    PngFailure* failure;
};

void onPngWrite(png_structp png, png_bytep data, png_size_t size) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    // Writes to the descriptor directly, past whatever the OutputFile still buffers; writePng
    // therefore flushes it first.
    if (!writeAll(sink->file->fd(), data, size)) png_error(png, std::strerror(errno));
}

void onPngFlush(png_structp) {}

// Only trivially destructible locals live in the frames that libpng may
// longjmp out of; the caller owns every buffer.
bool encode(PngSink* sink, const Image& image, png_bytep* rows, PngFailure* failure) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onPngError,
                                              onPngWarning);
    if (!png) {
        std::snprintf(failure->message, sizeof failure->message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // Later libpng errors come back here as a second return from setjmp, so this one branch cleans
    // up for all the calls below.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_set_write_fn(png, sink, onPngWrite, onPngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), image.depth,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

struct Decoded {
    png_uint_32 width, height;
    int depth, channels;
};

// The conversions must be requested between png_read_info and png_read_update_info. The values
// taken afterwards describe the converted rows: a 4-bit grey file reports a depth of 8. It runs
// under the setjmp of readPng, so errors do not return here.
bool decodeHeader(png_structp png, png_infop info, Decoded* out) {
    png_read_info(png, info);
    int colorType = png_get_color_type(png, info);
    int bitDepth = png_get_bit_depth(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->channels = png_get_channels(png, info);
    return true;
}

}  // namespace

void writePng(OutputFile& file, const Image& image) {
    const std::string& name = file.name();
    if (image.width <= 0 || image.height <= 0)
        throw ToolError("cannot write an empty image to " + name);
    if ((image.depth != 8 && image.depth != 16) || (image.channels != 1 && image.channels != 3))
        throw ToolError("unsupported image format for " + name);
    const size_t bytesPerSample = image.depth == 16 ? 2 : 1;
    // For example, 640 RGB pixels of 16 bits take 640 * 3 * 2 = 3840 bytes.
    const size_t rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels) *
                            bytesPerSample;
    std::vector<png_byte> bytes(rowBytes * static_cast<size_t>(image.height));
    // `bytes` is sized from the dimensions but filled by the number of samples, so the two have to
    // agree, as they do after Image's constructor.
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (bytesPerSample == 2) {  // PNG stores 16-bit samples big-endian
            bytes[2 * i] = static_cast<png_byte>(image.samples[i] >> 8);
            bytes[2 * i + 1] = static_cast<png_byte>(image.samples[i] & 0xFF);
        } else {
            bytes[i] = static_cast<png_byte>(image.samples[i]);
        }
    }
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    // libpng takes one pointer per row; they point into `bytes`, which must not be resized from
    // here on.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = bytes.data() + y * rowBytes;

    file.flush();
    PngFailure failure{};
    PngSink sink{&file, &failure};
    if (!encode(&sink, image, rows.data(), &failure)) throw ToolError("cannot write " + name + ": " + failure.message);
}

void writePng(const std::string& path, const Image& image) {
    ReplacingFile out(path);
    writePng(out.file(), image);
    // Reached only when encoding succeeded; an exception skips the commit.
    out.commit();
}

Image readPng(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    PngFailure failure{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError,
                                             onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        std::fclose(file);
        throw ToolError("cannot read " + path + ": out of memory");
    }
    // Plain pointers, volatile because they change between setjmp and a
    // possible longjmp; the error branch frees them.
    png_bytep volatile bytes = nullptr;
    png_bytepp volatile rows = nullptr;
    Decoded d{};
    // From here on a libpng error lands in this branch, which frees whatever has been allocated so
    // far; free accepts the pointers that are still null.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        std::free(bytes);
        std::free(rows);
        throw ToolError("cannot read " + path + ": " + failure.message);
    }
    png_init_io(png, file);
    // Images wider or taller than 65536 pixels are refused while the header is read, before the
    // buffers are allocated from its numbers.
    png_set_user_limits(png, 1u << 16, 1u << 16);
    decodeHeader(png, info, &d);
    const size_t rowBytes = png_get_rowbytes(png, info);
    bytes = static_cast<png_bytep>(std::malloc(rowBytes * d.height));
    rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * d.height));
    // Joins the common error path, so the buffer that was allocated is freed there.
    if (!bytes || !rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < d.height; ++y) rows[y] = bytes + y * rowBytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);

    // libpng is finished and can no longer jump, so an object with a destructor may be created
    // now.
    Image image(static_cast<int>(d.width), static_cast<int>(d.height), d.channels, d.depth);
    for (size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = d.depth == 16
                               ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                               : bytes[i];
    std::free(bytes);
    std::free(rows);
    return image;
}

namespace {

// PNG stores its integers with the high byte first: 640 becomes 00 00 02 80. getBigEndian is the
// inverse.
void putBigEndian(uint8_t* to, uint32_t value) {
    to[0] = static_cast<uint8_t>(value >> 24);
    to[1] = static_cast<uint8_t>(value >> 16);
    to[2] = static_cast<uint8_t>(value >> 8);
    to[3] = static_cast<uint8_t>(value);
}

uint32_t getBigEndian(const uint8_t* from) {
    // The casts come before the shifts because a uint8_t would be promoted to a signed int, which
    // a shift by 24 can overflow.
    return static_cast<uint32_t>(from[0]) << 24 | static_cast<uint32_t>(from[1]) << 16 |
           static_cast<uint32_t>(from[2]) << 8 | from[3];
}

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
constexpr long kHeightOffset = 8 + 4 + 4 + 4;  // signature, IHDR length and type, width
// Compressed data is gathered up to this size, 262144 bytes, before it goes out as one IDAT chunk.
constexpr size_t kIdatBytes = 1 << 18;
constexpr uint32_t kMaxChunkLength = 0x7fffffffu;

}  // namespace

// Takes over the file and writes the signature and a header whose height is still 0, which PNG
// does not allow; finish puts in the real one. The file must therefore be seekable.
PngRowWriter::PngRowWriter(OutputFile file, int width, int channels, int depth) : _file(std::move(file)) {
    if (width <= 0 || (channels != 1 && channels != 3) || (depth != 8 && depth != 16))
        throw ToolError("unsupported image format for " + _file.name());
    const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels) * (depth / 8u);
    _previous.assign(rowBytes, 0);  // the row above the first is zero for filter Up
    _filtered.resize(rowBytes + 1);
    _out.resize(kIdatBytes);
    if (deflateInit(&_zip, Z_BEST_SPEED) != Z_OK) fail("out of memory");
    _zipOpen = true;
    _file.write(kSignature, sizeof kSignature);
    // _header keeps the chunk type in front of the 13 data bytes because the checksum covers both,
    // and finish computes it again from this copy.
    uint8_t* header = _header + 4;
    std::memcpy(_header, "IHDR", 4);
    putBigEndian(header, static_cast<uint32_t>(width));
    putBigEndian(header + 4, 0);  // the height, once known
    header[8] = static_cast<uint8_t>(depth);
    header[9] = channels == 3 ? 2 : 0;  // colour type RGB or grey
    header[10] = header[11] = header[12] = 0;
    writeChunk("IHDR", header, 13);
    _zip.next_out = _out.data();
    _zip.avail_out = static_cast<uInt>(_out.size());
}

PngRowWriter::~PngRowWriter() {
    if (_zipOpen) deflateEnd(&_zip);
}

void PngRowWriter::fail(const std::string& what) const {
    throw ToolError("cannot write " + _file.name() + ": " + what);
}

void PngRowWriter::writeChunk(const char* type, const uint8_t* data, size_t size) {
    uint8_t head[8];
    putBigEndian(head, static_cast<uint32_t>(size));
    std::memcpy(head + 4, type, 4);
    // The checksum covers type and data but not the length.
    uLong crc = crc32(0, head + 4, 4);
    if (size > 0) crc = crc32(crc, data, static_cast<uInt>(size));
    uint8_t tail[4];
    putBigEndian(tail, static_cast<uint32_t>(crc));
    _file.write(head, sizeof head);
    if (size > 0) _file.write(data, size);
    _file.write(tail, sizeof tail);
}

// Compresses into _out, which fills up across calls, so rows and IDAT chunks do not line up. A row
// may leave nothing in the file yet.
void PngRowWriter::deflateRow(const uint8_t* data, size_t size, int flush) {
    _zip.next_in = const_cast<Bytef*>(data);
    _zip.avail_in = static_cast<uInt>(size);
    for (;;) {
        const int result = deflate(&_zip, flush);
        if (result == Z_STREAM_ERROR) fail("compression failed");
        // A full buffer goes out at once. At the end a partly filled one does too, while an empty
        // one is skipped so that no empty chunk is written.
        if (_zip.avail_out == 0 || (flush == Z_FINISH && _zip.avail_out < _out.size())) {
            writeChunk("IDAT", _out.data(), _out.size() - _zip.avail_out);
            _zip.next_out = _out.data();
            _zip.avail_out = static_cast<uInt>(_out.size());
        }
        // A normal call ends when its input is used up; the final one has to go on until zlib
        // reports the end of the stream, however many buffers that takes.
        if (flush == Z_FINISH ? result == Z_STREAM_END : _zip.avail_in == 0 && _zip.avail_out > 0) break;
    }
}

// `bytes` must hold one full row as PNG stores it, so 16-bit samples come with the high byte
// first.
void PngRowWriter::addRow(const uint8_t* bytes) {
    if (_rows == 0x7fffffffu) fail("more rows than a PNG holds");
    const size_t n = _previous.size();
    _filtered[0] = 2;  // Up: each byte less the one above, which suits a scan's slowly changing rows
    // Differences wrap modulo 256: 101 below 102 gives 255, and the reader gets 255 + 102 = 357,
    // which is 101 again. This has to run before the copy below replaces the row above.
    for (size_t i = 0; i < n; ++i) _filtered[i + 1] = static_cast<uint8_t>(bytes[i] - _previous[i]);
    std::memcpy(_previous.data(), bytes, n);
    deflateRow(_filtered.data(), _filtered.size(), Z_NO_FLUSH);
    ++_rows;
}

void PngRowWriter::finish() {
    if (_rows == 0) fail("no rows");
    // Brings out what zlib still holds back; without it the last rows would be missing from the
    // file.
    deflateRow(nullptr, 0, Z_FINISH);
    deflateEnd(&_zip);
    // Keeps the destructor from ending the stream a second time.
    _zipOpen = false;
    writeChunk("IEND", nullptr, 0);
    // The header now gets its height, and its checksum with it.
    putBigEndian(_header + 8, _rows);
    uint8_t crc[4];
    putBigEndian(crc, static_cast<uint32_t>(crc32(0, _header, sizeof _header)));
    _file.seek(kHeightOffset);
    _file.write(_header + 8, 4);
    // Behind the height's 4 bytes come 5 more of header data, so the checksum starts at 20 + 4 + 5
    // = 29.
    _file.seek(kHeightOffset + 4 + 5);
    _file.write(crc, sizeof crc);
    _file.sync();
    _file.close();
}

PngRowReader::PngRowReader(const std::string& path, size_t rowBytes)
    : PngRowReader(::open(path.c_str(), O_RDONLY | O_CLOEXEC), path, rowBytes) {}

// Takes ownership of the descriptor, also on failure. rowBytes has to match the image, since the
// header chunk is skipped unread; the extra byte in _row is for the filter type.
PngRowReader::PngRowReader(int fd, const std::string& name, size_t rowBytes)
    : _path(name), _in(1 << 16), _row(rowBytes + 1), _previous(rowBytes, 0) {
    if (fd < 0) fail(std::strerror(errno));
    _file = ::fdopen(fd, "rb");
    if (!_file) {
        // Saved first, because close may change errno.
        const int error = errno;
        ::close(fd);
        fail(std::strerror(error));
    }
    // The destructor does not run for a constructor that throws, so the catch block has to release
    // the inflater and the file itself.
    try {
        if (inflateInit(&_zip) != Z_OK) fail("out of memory");
        _zipOpen = true;
        uint8_t signature[8];
        if (std::fread(signature, 1, 8, _file) != 8 || std::memcmp(signature, kSignature, 8) != 0)
            fail("not a PNG file");
    } catch (...) {
        if (_zipOpen) inflateEnd(&_zip);
        std::fclose(_file);
        throw;
    }
}

PngRowReader::~PngRowReader() {
    if (_zipOpen) inflateEnd(&_zip);
    if (_file) std::fclose(_file);
}

void PngRowReader::fail(const std::string& what) const { throw ToolError("cannot read " + _path + ": " + what); }

// Feeds the inflater from the next IDAT bytes; false when there are none.
bool PngRowReader::fillInput() {
    // _chunkLeft counts the unread data of the current IDAT chunk and lasts between calls. At 0
    // the file stands at a chunk's start; other chunks and empty IDATs are skipped until one with
    // data comes.
    while (_chunkLeft == 0) {
        uint8_t head[8];
        if (std::fread(head, 1, 8, _file) != 8) return false;
        const uint32_t length = getBigEndian(head);
        if (std::memcmp(head + 4, "IEND", 4) == 0) return false;
        // Larger lengths are not PNG; a long of 32 bits would make them a
        // step backwards.
        if (length > kMaxChunkLength) fail("a chunk length of " + std::to_string(length) + " bytes");
        if (std::memcmp(head + 4, "IDAT", 4) == 0 && length > 0) {
            _chunkLeft = length;
        } else if (::fseeko(_file, static_cast<off_t>(length) + 4, SEEK_CUR) != 0) {  // data and CRC
            return false;
        }
    }
    // A chunk larger than _in takes several calls: 262144 bytes are read in four pieces of 65536.
    const size_t want = std::min<size_t>(_chunkLeft, _in.size());
    const size_t got = std::fread(_in.data(), 1, want, _file);
    if (got == 0) return false;
    _chunkLeft -= static_cast<uint32_t>(got);
    // The file is our own: its checksums are not checked.
    uint8_t crc[4];
    // Even unchecked, the checksum has to be read past, or the next call would take it for a
    // chunk's length.
    if (_chunkLeft == 0 && std::fread(crc, 1, 4, _file) != 4) return false;
    _zip.next_in = _in.data();
    _zip.avail_in = static_cast<uInt>(got);
    return true;
}

// Returns a pointer into _previous, which the next call overwrites. That buffer is also the row
// above for filter Up, so the caller must copy what it wants to keep and read the rows in order.
// Asking for more rows than the image has throws ToolError.
const uint8_t* PngRowReader::nextRow() {
    _zip.next_out = _row.data();
    _zip.avail_out = static_cast<uInt>(_row.size());
    while (_zip.avail_out > 0) {
        // Input left over from the row before is used first; one filling often holds many rows.
        if (_zip.avail_in == 0 && !fillInput()) fail("image data ends early");
        const int result = inflate(&_zip, Z_NO_FLUSH);
        // The stream may end only together with a complete row; an end in the middle of one is an
        // error.
        if (result != Z_OK && !(result == Z_STREAM_END && _zip.avail_out == 0)) fail("corrupt image data");
    }
    const size_t n = _previous.size();
    if (_row[0] == 2) {
        for (size_t i = 0; i < n; ++i) _previous[i] = static_cast<uint8_t>(_row[i + 1] + _previous[i]);
    } else if (_row[0] == 0) {
        std::memcpy(_previous.data(), _row.data() + 1, n);
    } else {
        fail("unexpected row filter");
    }
    return _previous.data();
}

}  // namespace vm3d
