#include "PgmFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace acquire::pgm {

namespace {

bool isSpace(uint8_t c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool isDigit(uint8_t c) { return c >= '0' && c <= '9'; }

std::string capitalised(std::string noun) {
    if (!noun.empty() && noun[0] >= 'a' && noun[0] <= 'z') noun[0] = static_cast<char>(noun[0] - 'a' + 'A');
    return noun;
}

[[noreturn]] __attribute__((format(printf, 1, 2))) void raise(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    if (std::vsnprintf(text, sizeof text, format, args) < 0) text[0] = '\0';
    va_end(args);
    throw Error(text);
}

// Reads all of count bytes at offset; false when the file ends first.
bool readAt(int fd, void* to, size_t count, uint64_t offset) {
    auto* bytes = static_cast<char*>(to);
    while (count > 0) {
        const ssize_t got = ::pread(fd, bytes, count, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<size_t>(got);
        offset += static_cast<uint64_t>(got);
    }
    return true;
}

// Reads the headers of a file through a small window; every access checks
// what remains, and the position is 64-bit whatever the word size.
class Cursor {
public:
    Cursor(int fd, uint64_t size, const std::string& path, const std::string& noun)
        : _fd(fd), _size(size), _path(path), _noun(noun), _title(capitalised(noun)) {}

    uint64_t position() const { return _position; }
    uint64_t remaining() const { return _size - _position; }
    bool atEnd() const { return _position == _size; }
    uint8_t peek() {
        if (_position < _windowStart || _position - _windowStart >= _windowLength) fill();
        return _window[_position - _windowStart];
    }
    void advance() { ++_position; }  // after a peek
    void skip(uint64_t count) {
        if (count > remaining()) fail("unexpected end of file");
        _position += count;
    }

    void seek(uint64_t position) { _position = position; }  // inside the file
    void setImage(size_t image) { _image = image; }

    [[noreturn]] void fail(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
        char what[256];
        va_list args;
        va_start(args, format);
        if (std::vsnprintf(what, sizeof what, format, args) < 0) what[0] = '\0';
        va_end(args);
        raise("%s \"%s\", image %zu: %s", _title.c_str(), _path.c_str(), _image, what);
    }

    // Whitespace and '#' comments (to the end of the line) between header fields.
    void skipSeparators() {
        while (!atEnd()) {
            if (isSpace(peek())) {
                advance();
            } else if (peek() == '#') {
                while (!atEnd() && peek() != '\n' && peek() != '\r') advance();
            } else {
                return;
            }
        }
    }

    // A decimal header field; it must be followed by a separator.
    uint32_t number(const char* field) {
        skipSeparators();
        if (atEnd()) fail("header ends before the %s", field);
        if (!isDigit(peek())) fail("%s is not a decimal number", field);
        uint32_t value = 0;
        while (!atEnd() && isDigit(peek())) {
            value = value * 10 + static_cast<uint32_t>(peek() - '0');
            if (value > 99999999u) fail("%s is too large", field);
            advance();
        }
        if (atEnd()) fail("header ends after the %s", field);
        if (!isSpace(peek()) && peek() != '#') fail("%s is not a decimal number", field);
        return value;
    }

private:
    void fill() {
        // Only called for a position inside the file.
        const uint64_t left = remaining();
        _windowLength = left < sizeof _window ? static_cast<size_t>(left) : sizeof _window;
        _windowStart = _position;
        errno = 0;
        if (!readAt(_fd, _window, _windowLength, _windowStart))
            raise("Cannot read %s \"%s\": %s", _noun.c_str(), _path.c_str(),
                  errno ? std::strerror(errno) : "the file became shorter");
    }

    int _fd;
    uint64_t _size;
    uint64_t _position = 0;
    uint64_t _windowStart = 0;
    size_t _windowLength = 0;
    uint8_t _window[512];  // a header or a few: the pixels between are not read
    size_t _image = 0;
    const std::string& _path;
    const std::string& _noun;
    const std::string _title;
};

struct Header {
    uint32_t width;
    uint32_t height;
    uint32_t maxval;
};

Header readHeader(Cursor& cursor, size_t index) {
    // After the first image, bytes that do not start an image are garbage.
    const char* what = index == 0 ? "not" : "trailing data is not";
    if (cursor.remaining() < 2) cursor.fail("%s a binary PGM (P5) image: too short", what);
    const uint8_t p = cursor.peek();
    cursor.advance();
    const uint8_t five = cursor.peek();
    cursor.advance();
    if (p != 'P' || five != '5') cursor.fail("%s a binary PGM (P5) image: bad magic number", what);
    if (cursor.atEnd() || (!isSpace(cursor.peek()) && cursor.peek() != '#'))
        cursor.fail("no separator after the magic number");
    Header header;
    header.width = cursor.number("width");
    header.height = cursor.number("height");
    header.maxval = cursor.number("maxval");
    // Exactly one whitespace byte ends the header; a comment there ends with
    // its line break.
    if (cursor.peek() == '#') {
        while (!cursor.atEnd() && cursor.peek() != '\n' && cursor.peek() != '\r') cursor.advance();
        if (cursor.atEnd()) cursor.fail("header ends inside a comment");
    }
    cursor.skip(1);
    if (header.width == 0 || header.height == 0) cursor.fail("zero width or height");
    if (header.maxval == 0 || header.maxval > 65535) cursor.fail("maxval outside 1 to 65535");
    return header;
}

}  // namespace

// Longest header whose images may be left unread at open: one read of it
// beside the pixels costs nothing, and every real header is far shorter.
constexpr uint64_t kMaxPromisedHeader = 512;

File::File(const std::string& path, const std::string& noun, size_t maxImages)
    : _path(path), _noun(noun) {
    // Non-blocking, so that a FIFO without a writer cannot hold the open up;
    // it is refused right after.
    _fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (_fd < 0) raise("Cannot open %s \"%s\": %s", noun.c_str(), path.c_str(), std::strerror(errno));
    try {
        struct stat info;
        if (::fstat(_fd, &info) != 0)
            raise("Cannot open %s \"%s\": %s", noun.c_str(), path.c_str(), std::strerror(errno));
        if (!S_ISREG(info.st_mode))
            raise("%s \"%s\" is not a regular file", capitalised(noun).c_str(), path.c_str());
        _size = static_cast<uint64_t>(info.st_size);
        if (_size == 0) raise("%s \"%s\" is empty", capitalised(noun).c_str(), path.c_str());
        _index = scan(maxImages, true, _format);
    } catch (...) {
        ::close(_fd);
        throw;
    }
}

File::~File() { ::close(_fd); }

File::Index File::scan(size_t maxImages, bool opening, Format& format) const {
    Index index;
    Cursor cursor(_fd, _size, _path, _noun);
    while (!cursor.atEnd() && index.count < maxImages) {
        const size_t image = index.count;
        cursor.setImage(image);
        Header header{};
        try {
            header = readHeader(cursor, image);
        } catch (const Error& e) {
            // A header that runs into the end of the file: a copy cut short.
            if (image == 0 || !cursor.atEnd()) throw;
            index.damaged = e.what();
            ++index.count;
            break;
        }
        if (image == 0 && opening) {
            if (header.width > kMaxSide || header.height > kMaxSide) cursor.fail("image size is too large");
            format.width = header.width;
            format.height = header.height;
            format.maxval = header.maxval;
            format.imageBytes = static_cast<uint64_t>(header.width) * header.height *
                                (header.maxval > 255 ? 2u : 1u);
            if (format.imageBytes > kMaxImageBytes) cursor.fail("image size is too large");
        } else if (header.width != format.width || header.height != format.height ||
                   header.maxval != format.maxval) {
            cursor.fail(image == 0 ? "size or maxval is no longer what it was at open"
                                   : "size or maxval differs from the first image");
        }
        if (format.imageBytes > cursor.remaining()) {
            try {
                cursor.fail("pixel data is truncated: %llu bytes needed, %llu left",
                            static_cast<unsigned long long>(format.imageBytes),
                            static_cast<unsigned long long>(cursor.remaining()));
            } catch (const Error& e) {
                // The images before a last one cut short still play; its
                // own read fails with this.
                if (image == 0) throw;
                index.damaged = e.what();
                ++index.count;
                break;
            }
        }
        const uint64_t offset = cursor.position();
        if (image == 0) {
            index.first = offset;
        } else if (image == 1 && index.offsets.empty()) {
            index.stride = offset - index.first;
        } else if (index.offsets.empty() && offset != index.first + image * index.stride) {
            // The earlier images were evenly spaced; filled in apart, since
            // pixelOffset reads the table as soon as it is not empty.
            std::vector<uint64_t> offsets;
            offsets.reserve(image + 1);
            for (size_t i = 0; i < image; ++i) offsets.push_back(index.first + i * index.stride);
            index.offsets = std::move(offsets);
        }
        if (!index.offsets.empty()) index.offsets.push_back(offset);
        ++index.count;
        cursor.skip(format.imageBytes);
        if (image == 1 && opening && maxImages == SIZE_MAX && evenlySpaced(index, format)) break;
    }
    return index;
}

// Right after the second image: true, with the count and the promised
// header in `index`, when the rest of the file is a whole number of images
// spaced as the second and the last of them has a header the spacing allows.
bool File::evenlySpaced(Index& index, const Format& format) const {
    const uint64_t end = index.first + index.stride + format.imageBytes;
    const uint64_t headerLength = index.stride - format.imageBytes;
    if (end >= _size || headerLength > kMaxPromisedHeader) return false;
    const uint64_t more = (_size - end) / index.stride;
    if ((_size - end) % index.stride != 0 || more > SIZE_MAX - 2) return false;
    index.promised.assign(static_cast<size_t>(headerLength), '\0');
    if (readAt(_fd, &index.promised[0], index.promised.size(), index.first + index.stride - headerLength) &&
        keepsPromise(index, 1 + static_cast<size_t>(more), format)) {
        index.count = 2 + static_cast<size_t>(more);
        return true;
    }
    // Read header by header instead, which says what is wrong if anything is.
    index.promised.clear();
    return false;
}

// Whether the header in front of an image's pixels, which the file promised,
// is there: the same bytes as the second image's, or a header of the same
// length and format (a comment that differs). Never throws for the file's
// contents; a file that breaks the promise is read again from the start.
bool File::keepsPromise(const Index& index, size_t image, const Format& format) const {
    const uint64_t pixels = index.pixelOffset(image);
    const size_t length = index.promised.size();
    char bytes[kMaxPromisedHeader];
    if (!readAt(_fd, bytes, length, pixels - length)) return false;
    if (std::memcmp(bytes, index.promised.data(), length) == 0) return true;
    try {
        Cursor cursor(_fd, _size, _path, _noun);
        cursor.seek(pixels - length);
        cursor.setImage(image);
        const Header header = readHeader(cursor, image);
        return header.width == format.width && header.height == format.height &&
               header.maxval == format.maxval && cursor.position() == pixels;
    } catch (const Error&) {
        return false;
    }
}

size_t File::images() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _index.count;
}

void File::read(size_t image, void* to) const {
    uint64_t offset = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // The second and the last image's headers were read at open.
        if (!_index.promised.empty() && image >= 2 && image + 1 < _index.count &&
            !keepsPromise(_index, image, _format)) {
            // Read header by header, as any other file was at open: a file
            // that is not what its first images promised is refused here.
            Format format = _format;
            _index = scan(SIZE_MAX, false, format);
        }
        if (image >= _index.count)
            raise("%s \"%s\" has no image %zu", capitalised(_noun).c_str(), _path.c_str(), image);
        if (image + 1 == _index.count && !_index.damaged.empty()) throw Error(_index.damaged);
        offset = _index.pixelOffset(image);
    }
    readPixels(image, offset, to);
}

void File::readPixels(size_t image, uint64_t offset, void* to) const {
    errno = 0;
    if (!readAt(_fd, to, imageBytes(), offset))
        raise("%s \"%s\", image %zu: cannot read the pixels: %s", capitalised(_noun).c_str(),
              _path.c_str(), image, errno ? std::strerror(errno) : "the file became shorter");
    if (pixelBytes() == 2) {
        auto* bytes = static_cast<uint8_t*>(to);
        const size_t pixels = imageBytes() / 2;
        for (size_t i = 0; i < pixels; ++i) {
            const uint16_t value = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
            std::memcpy(bytes + 2 * i, &value, 2);
        }
    }
}

}  // namespace acquire::pgm
