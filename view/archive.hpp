// A tar archive (POSIX ustar) of files on disk, produced piece by piece as
// it is sent, so that a download never holds a save in memory nor writes a
// second copy of it to disk.
#ifndef VM3D_VIEW_ARCHIVE_HPP
#define VM3D_VIEW_ARCHIVE_HPP

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace vm3d::view {

class TarStream {
public:
    struct Entry {
        std::string name;  // at most 100 bytes
        std::string path;
    };
    // Takes the files' sizes now; throws ToolError for a file that cannot
    // be read or a name that does not fit.
    explicit TarStream(const std::vector<Entry>& entries);
    ~TarStream();
    TarStream(const TarStream&) = delete;
    TarStream& operator=(const TarStream&) = delete;

    uint64_t size() const { return size_; }
    bool done() const { return offset_ >= size_; }
    // The next bytes, up to `capacity`; 0 at the end. A file that shrank
    // since is filled up with zeros, so that the archive keeps its length.
    // Throws ToolError when a file cannot be read.
    size_t read(char* out, size_t capacity);

private:
    struct Part {
        std::string header;  // 512 bytes
        std::string path;
        uint64_t bytes = 0;  // the file's, without padding
    };
    std::vector<Part> parts_;
    uint64_t size_ = 0;
    uint64_t offset_ = 0;
    size_t part_ = 0;        // the part being read
    uint64_t inPart_ = 0;    // bytes of it already read, header included
    std::FILE* file_ = nullptr;
};

}  // namespace vm3d::view

#endif
