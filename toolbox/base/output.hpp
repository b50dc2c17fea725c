// Files the kit's programs write: through their descriptors, never through
// a link, a FIFO or a device, and put in place only when complete.
//
// A single file (a recording, a decoded image) is a ReplacingFile: a new
// file beside the target, renamed over it by commit(). The files of a scan
// replace the earlier ones together (scan/folder.hpp). A run killed before
// its commit leaves a hidden temporary; the next run for the same target
// removes it (a temporary is locked while its writer lives, so a run never
// removes another's).
#ifndef VM3D_BASE_OUTPUT_HPP
#define VM3D_BASE_OUTPUT_HPP

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vm3d {

// A file open for writing, buffered; every failure throws ToolError
// "cannot write NAME: reason", NAME being what the user knows the file as
// (the target, not a temporary).
class OutputFile {
public:
    OutputFile() = default;
    // Takes over `fd`.
    OutputFile(int fd, std::string name, size_t bufferBytes = 1 << 20);
    ~OutputFile();
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool isOpen() const { return _fd >= 0; }
    int fd() const { return _fd; }
    const std::string& name() const { return _name; }

    void write(const void* data, size_t size);
    // Unbuffered: what is buffered goes first, then all of `parts`.
    void writeParts(const iovec* parts, int count);
    // Writes what is buffered, then moves to `offset`.
    void seek(uint64_t offset);
    void flush();
    // Flushes and makes the data durable (fsync).
    void sync();
    // Flushes and closes; a failure of either throws.
    void close();
    [[noreturn]] void fail(int error) const;

private:
    void release() noexcept;

    int _fd = -1;
    std::string _name;
    std::vector<char> _buffer;
    size_t _used = 0;
};

// Writes all of `size` bytes (or of the parts), across short writes and
// interruptions; false with errno set on failure.
bool writeAll(int fd, const void* data, size_t size);
bool writeAllParts(int fd, const iovec* parts, int count);

// The folder and the name of a path ("a/b/c.pgm": "a/b", "c.pgm"; "c.pgm":
// ".", "c.pgm").
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// "a symbolic link", "a FIFO", "a device", "a folder", ...
std::string kindOf(mode_t mode);

// What is at `name` in the folder `dirfd`, not following a link: false
// when nothing is, true with `info` filled when a regular file is; anything
// else throws ToolError saying `shown` is that, and that outputs replace
// only regular files.
bool regularOrAbsent(int dirfd, const std::string& name, const std::string& shown, struct stat* info = nullptr);

// Opens a folder to write into (following a link to a folder: the user's
// choice of where outputs go); throws ToolError naming the folder.
int openFolder(const std::string& folder);
// fsync of a folder, so that renames and removals in it are durable.
void syncFolder(int dirfd, const std::string& folder);

// Held while temporaries are created or removed in a folder, so that a run
// never takes another's new temporary, not yet locked, for an abandoned one.
class FolderLock {
public:
    explicit FolderLock(int dirfd);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int _fd;
};

// A new file `prefix` + six random characters in `dirfd`, created
// exclusively (mode 0666 less the umask, as any new file) and locked for as
// long as the descriptor is open. Returns the descriptor and sets `name`;
// throws ToolError blaming the folder when it cannot be created.
int createTemporaryFile(int dirfd, const std::string& folder, const std::string& prefix, std::string* name);
// The same for a folder (mode 0700); the descriptor is the folder's, locked.
int createTemporaryFolder(int dirfd, const std::string& folder, const std::string& prefix, std::string* name);
// Whether `name` is `prefix` followed by six characters of a temporary's
// suffix.
bool isTemporaryName(const std::string& name, const std::string& prefix);
// Removes the temporaries `prefix`XXXXXX in `dirfd` (files, and folders
// with what they hold) that no live writer holds locked: what a killed run
// left. Quietly skips what it cannot remove. Hold the folder's lock.
void removeAbandonedTemporaries(int dirfd, const std::vector<std::string>& prefixes);
// Whether nobody holds the temporary `name` in `dirfd` locked; `fd` gets it
// open (and locked) when so, to be closed by the caller.
bool isAbandoned(int dirfd, const std::string& name, bool folder, int* fd);
// Removes a folder and what it holds (one level: temporaries hold files).
void removeFolder(int dirfd, const std::string& name) noexcept;

// The target's path as written and a new file beside it, renamed over the
// target by commit() once complete. The target must be absent or a regular
// file the user may write; a symbolic link, FIFO, device or folder is
// refused, and a failure leaves whatever was there.
class ReplacingFile {
public:
    explicit ReplacingFile(const std::string& path);
    ~ReplacingFile();  // removes the new file unless committed
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    OutputFile& file() { return _file; }
    const std::string& path() const { return _path; }
    // Makes the data durable, renames the new file over the target and
    // makes the rename durable. Throws ToolError; the target is then as it was.
    void commit();

private:
    void discard() noexcept;

    std::string _path, _folder, _name, _temporary;
    int _dirfd = -1;
    OutputFile _file;
    bool _keepMode = false;
    mode_t _mode = 0;
    int _cleanupSlot = -1;
};

}  // namespace vm3d

#endif
