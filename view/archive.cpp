/*
 * Turns a list of files into one ustar byte stream, generated while it is read. The constructor
 * builds the headers and fixes the total size from what stat() reports; read() then gives each
 * part's header, contents and zero padding, and the closing blocks last. offset_ counts through
 * the whole archive and inPart_ through the current part; they advance together, so pieces may
 * have any size.
 */
#include "view/archive.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/errors.hpp"

namespace vm3d::view {
namespace {

// Writes the lowest digit last and fills the front with zeros: 0644 in a field of 8 becomes
// "0000644" and a NUL.
void octal(char* field, size_t width, uint64_t value) {
    // width - 1 digits and a NUL, as every tar reader takes them; an 11-digit
    // size field holds up to 8 GiB, more than a save of the ring can be.
    for (size_t i = width - 1; i-- > 0;) {
        field[i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
    field[width - 1] = '\0';
}

// Fields sit at fixed offsets in one 512-byte block, and bytes not set stay NUL. A name of exactly
// 100 bytes fills its field without a NUL, which ustar allows.
std::string header(const std::string& name, uint64_t size, std::time_t mtime) {
    if (name.empty() || name.size() > 100) throw ToolError("the archive cannot hold a file named '" + name + "'");
    std::string h(512, '\0');
    std::memcpy(&h[0], name.data(), name.size());
    octal(&h[100], 8, 0644);
    octal(&h[108], 8, 0);
    octal(&h[116], 8, 0);
    octal(&h[124], 12, size);
    // A time before 1970 is negative and would turn into a huge unsigned number, so it is stored
    // as 0.
    octal(&h[136], 12, static_cast<uint64_t>(std::max<std::time_t>(0, mtime)));
    h[156] = '0';
    std::memcpy(&h[257], "ustar", 6);
    std::memcpy(&h[263], "00", 2);
    // The checksum counts its own field as eight spaces, so they must be in place before summing,
    // and the other fields must be final by then.
    std::memset(&h[148], ' ', 8);
    unsigned sum = 0;
    for (char c : h) sum += static_cast<unsigned char>(c);
    std::snprintf(&h[148], 8, "%06o", sum);  // six digits, NUL, and the space already there
    h[155] = ' ';
    return h;
}

// Rounds up to whole 512-byte blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
uint64_t padded(uint64_t bytes) { return (bytes + 511) / 512 * 512; }

}  // namespace

TarStream::TarStream(const std::vector<Entry>& entries) {
    for (const auto& e : entries) {
        struct stat info;
        if (::stat(e.path.c_str(), &info) != 0) throw ToolError("cannot read " + e.path + ": " + std::strerror(errno));
        if (!S_ISREG(info.st_mode)) throw ToolError("cannot archive " + e.path + ": not a regular file");
        Part part;
        part.bytes = static_cast<uint64_t>(info.st_size);
        part.header = header(e.name, part.bytes, info.st_mtime);
        part.path = e.path;
        // A file of 700 bytes takes 512 + 1024 = 1536 bytes.
        size_ += 512 + padded(part.bytes);
        parts_.push_back(std::move(part));
    }
    size_ += 1024;  // two empty blocks end an archive
}

TarStream::~TarStream() {
    if (file_) std::fclose(file_);
}

size_t TarStream::read(char* out, size_t capacity) {
    size_t filled = 0;
    while (filled < capacity && offset_ < size_) {
        if (part_ >= parts_.size()) {  // the closing blocks
            const size_t n = static_cast<size_t>(std::min<uint64_t>(capacity - filled, size_ - offset_));
            std::memset(out + filled, 0, n);
            filled += n;
            offset_ += n;
            continue;
        }
        Part& part = parts_[part_];
        const uint64_t partSize = 512 + padded(part.bytes);
        size_t n = 0;
        if (inPart_ < 512) {
            n = static_cast<size_t>(std::min<uint64_t>(capacity - filled, 512 - inPart_));
            std::memcpy(out + filled, part.header.data() + inPart_, n);
        } else if (inPart_ - 512 < part.bytes) {
            // Opened only when its contents are reached, so one file at most is open. An empty
            // file is never opened: its part ends with the header.
            if (!file_) {
                file_ = std::fopen(part.path.c_str(), "rb");
                if (!file_) throw ToolError("cannot read " + part.path + ": " + std::strerror(errno));
            }
            // Limited to the size in the header, so a file that has grown since adds nothing and
            // the next header stays in its place.
            const size_t want = static_cast<size_t>(std::min<uint64_t>(capacity - filled, part.bytes - (inPart_ - 512)));
            n = std::fread(out + filled, 1, want, file_);
            if (n < want) {
                if (std::ferror(file_)) throw ToolError("cannot read " + part.path + ": " + std::strerror(errno));
                std::memset(out + filled + n, 0, want - n);
                n = want;
            }
        } else {
            n = static_cast<size_t>(std::min<uint64_t>(capacity - filled, partSize - inPart_));
            std::memset(out + filled, 0, n);
        }
        filled += n;
        offset_ += n;
        inPart_ += n;
        if (inPart_ >= partSize) {
            // Resetting file_ makes the next part open its own file.
            if (file_) std::fclose(file_);
            file_ = nullptr;
            ++part_;
            inPart_ = 0;
        }
    }
    return filled;
}

}  // namespace vm3d::view
