/*
 * Writes output files through a buffer and swaps each into place by renaming a finished temporary
 * over its target. A ReplacingFile opens the target's folder once and makes its later checks,
 * creation, rename and removal relative to that descriptor. Under a FolderLock it first clears
 * leftovers of earlier runs, then creates its own temporary; flock on a temporary is what marks it
 * as in use. The caller writes through file() and must call commit(), since destruction without it
 * discards everything. The low-level writes return false with errno set, and the classes turn that
 * into ToolError.
 */
#include "base/output.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/signals.hpp"

namespace vm3d {

// ---- OutputFile

OutputFile::OutputFile(int fd, std::string name, size_t bufferBytes)
    : _fd(fd), _name(std::move(name)), _buffer(bufferBytes > 0 ? bufferBytes : 1) {}

// Bytes still in the buffer are dropped here, not written, because a destructor could not report a
// failed write. Call flush, sync or close first.
OutputFile::~OutputFile() { release(); }

OutputFile::OutputFile(OutputFile&& other) noexcept
    : _fd(std::exchange(other._fd, -1)), _name(std::move(other._name)), _buffer(std::move(other._buffer)),
      _used(std::exchange(other._used, 0)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        // The descriptor held so far is closed and its buffered bytes dropped. Without the
        // self-assignment test above, this would close the very descriptor about to be taken.
        release();
        _fd = std::exchange(other._fd, -1);
        _name = std::move(other._name);
        _buffer = std::move(other._buffer);
        _used = std::exchange(other._used, 0);
    }
    return *this;
}

void OutputFile::release() noexcept {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
    _used = 0;
}

void OutputFile::fail(int error) const {
    throw ToolError("cannot write " + _name + ": " + std::strerror(error));
}

void OutputFile::flush() {
    if (_used == 0) return;
    // The count is reset before the write, so a flush that fails does not send the same bytes
    // again when close or another flush follows.
    const size_t used = std::exchange(_used, 0);
    if (!writeAll(_fd, _buffer.data(), used)) fail(errno);
}

void OutputFile::write(const void* data, size_t size) {
    if (size == 0) return;
    if (_used + size <= _buffer.size()) {
        std::memcpy(_buffer.data() + _used, data, size);
        _used += size;
        return;
    }
    // The new data does not fit behind what is buffered, so the older bytes go out first to keep
    // the order. With a buffer of 1048576 bytes holding 1000000, a write of 100000 flushes the
    // 1000000 and then buffers the 100000.
    flush();
    // Data that would fill the whole buffer goes straight to the descriptor, which saves a copy.
    if (size >= _buffer.size()) {
        if (!writeAll(_fd, data, size)) fail(errno);
    } else {
        std::memcpy(_buffer.data(), data, size);
        _used = size;
    }
}

void OutputFile::writeParts(const iovec* parts, int count) {
    flush();
    if (!writeAllParts(_fd, parts, count)) fail(errno);
}

void OutputFile::seek(uint64_t offset) {
    // Buffered bytes belong at the old position; moving first would put them at the new one.
    flush();
    if (::lseek(_fd, static_cast<off_t>(offset), SEEK_SET) < 0) fail(errno);
}

void OutputFile::sync() {
    flush();
    if (::fsync(_fd) != 0) fail(errno);
}

void OutputFile::close() {
    if (_fd < 0) return;
    try {
        // A failed flush must still close the descriptor, so it is released before the error goes
        // on to the caller.
        flush();
    } catch (...) {
        release();
        throw;
    }
    // The descriptor is given up before the close, so whatever close returns, the destructor does
    // not close the same number again. On Linux an interrupted close has already freed it, which
    // is why EINTR is neither retried nor reported.
    const int fd = std::exchange(_fd, -1);
    // A close that fails after a write on some file systems means the data is lost.
    if (::close(fd) != 0 && errno != EINTR) fail(errno);
}

// ---- plain writes

bool writeAll(int fd, const void* data, size_t size) {
    iovec part{const_cast<void*>(data), size};
    return writeAllParts(fd, &part, 1);
}

// Sends the parts in batches of at most kMaxParts, the limit of one writev call; 2500 parts go out
// as 1024, 1024 and 452. On failure some of the data may already be written.
bool writeAllParts(int fd, const iovec* parts, int count) {
    constexpr int kMaxParts = 1024;  // IOV_MAX on Linux
    iovec local[kMaxParts];
    while (count > 0) {
        const int n = count < kMaxParts ? count : kMaxParts;
        // Short writes change the entries, so the work is done on a copy and the caller's array
        // stays as it was.
        std::memcpy(local, parts, static_cast<size_t>(n) * sizeof(iovec));
        iovec* first = local;
        int left = n;
        while (left > 0) {
            const ssize_t done = ::writev(fd, first, left);
            if (done < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            if (done == 0) {
                // writev sets no errno when it returns 0, yet callers read errno after false.
                // Ending here also prevents an endless loop without progress.
                errno = EIO;
                return false;
            }
            // A short write: skip what went out and go on with the rest.
            size_t skip = static_cast<size_t>(done);
            // Parts that went out whole are stepped over, then the one cut in the middle is
            // trimmed. For parts of 10 and 20 bytes and a write of 15, skip drops to 5 at the
            // second part, which continues 5 bytes in with 15 left.
            while (left > 0 && skip >= first->iov_len) {
                skip -= first->iov_len;
                ++first;
                --left;
            }
            if (left > 0) {
                first->iov_base = static_cast<char*>(first->iov_base) + skip;
                first->iov_len -= skip;
            }
        }
        parts += n;
        count -= n;
    }
    return true;
}

// ---- paths and folders

std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/c.pgm" the general case below would give an empty string instead of the root.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string nameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    // A path that ends in a slash gives an empty name, which ReplacingFile refuses.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "something other than a file";
}

bool regularOrAbsent(int dirfd, const std::string& name, const std::string& shown, struct stat* info) {
    struct stat local;
    struct stat* s = info ? info : &local;
    if (::fstatat(dirfd, name.c_str(), s, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing entry counts as absent; other errors throw, so a target that cannot be
        // examined is not mistaken for a free name.
        if (errno == ENOENT) return false;
        throw ToolError("cannot write " + shown + ": " + std::strerror(errno));
    }
    if (!S_ISREG(s->st_mode))
        throw ToolError(shown + " is " + kindOf(s->st_mode) +
                        ", not a regular file: an output replaces only a regular file or goes to a new path");
    return true;
}

int openFolder(const std::string& folder) {
    // Folders can only be opened for reading; the descriptor serves for the calls relative to it,
    // for flock and for fsync. The caller closes it.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot write into folder " + folder + ": " + std::strerror(errno));
    return fd;
}

void syncFolder(int dirfd, const std::string& folder) {
    // Some file systems cannot sync a folder (EINVAL): their renames are as
    // durable as they get.
    if (::fsync(dirfd) != 0 && errno != EINVAL && errno != EROFS)
        throw ToolError("cannot make the files in " + folder + " durable: " + std::strerror(errno));
}

namespace {

constexpr size_t kSuffixLength = 6;
constexpr char kSuffixCharacters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string randomSuffix() {
    unsigned char bytes[kSuffixLength];
    if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
        // No entropy yet (early boot): names need only differ.
        static std::atomic<uint64_t> counter{0};
        // Process id, clock and a counter are mixed so that runs, and calls within one run, get
        // differing values. The loop below takes the low byte and rotates by 8 bits each time.
        uint64_t v = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^
                     static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                     ++counter * 0xBF58476D1CE4E5B9ull;
        for (unsigned char& b : bytes) {
            b = static_cast<unsigned char>(v);
            v = v >> 8 | v << 56;
        }
    }
    std::string suffix(kSuffixLength, 'X');
    // The size less one leaves out the terminating zero, so the index runs from 0 to 61. A byte of
    // 200 gives 200 % 62 = 14, the letter O.
    for (size_t i = 0; i < kSuffixLength; ++i) suffix[i] = kSuffixCharacters[bytes[i] % (sizeof kSuffixCharacters - 1)];
    return suffix;
}

[[noreturn]] void cannotCreateIn(const std::string& folder, int error) {
    // A folder the user may not write is the folder's fault, not the file's.
    throw ToolError("cannot create files in folder " + folder + ": " + std::strerror(error));
}

// flock where the file system has it; where it has none, runs cannot tell
// each other's temporaries apart and none is removed.
bool lockNow(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace

// Waits until the current holder lets go, starting again when a signal interrupts. Any other
// error, such as a file system without flock, ends the loop without a lock.
FolderLock::FolderLock(int dirfd) : _fd(dirfd) {
    while (::flock(_fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

// Unlocked explicitly because the descriptor belongs to the caller and may stay open long after,
// as it does in ReplacingFile.
FolderLock::~FolderLock() { ::flock(_fd, LOCK_UN); }

bool isTemporaryName(const std::string& name, const std::string& prefix) {
    // The exact length keeps targets with related names apart: prefix ".a." does not claim
    // ".a.pgm.Xy12Zk", which belongs to the target "a.pgm".
    if (name.size() != prefix.size() + kSuffixLength || name.compare(0, prefix.size(), prefix) != 0) return false;
    // strchr also finds the terminating zero of the character list, so a zero byte in the name
    // needs its own test.
    for (size_t i = prefix.size(); i < name.size(); ++i)
        if (!std::strchr(kSuffixCharacters, name[i]) || name[i] == '\0') return false;
    return true;
}

int createTemporaryFile(int dirfd, const std::string& folder, const std::string& prefix, std::string* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + randomSuffix();
        // O_EXCL makes the kernel refuse a name that exists, even as a link, so nothing already
        // there is opened. A collision just draws another suffix, up to 100 times.
        const int fd = ::openat(dirfd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            cannotCreateIn(folder, errno);
        }
        lockNow(fd);
        *name = candidate;
        return fd;
    }
    cannotCreateIn(folder, EEXIST);
}

int createTemporaryFolder(int dirfd, const std::string& folder, const std::string& prefix, std::string* name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = prefix + randomSuffix();
        if (::mkdirat(dirfd, candidate.c_str(), 0700) != 0) {
            if (errno == EEXIST) continue;
            cannotCreateIn(folder, errno);
        }
        // mkdirat returns no descriptor, so the folder is opened in a second step that refuses a
        // link or a file under that name.
        const int fd = ::openat(dirfd, candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            // Saved first, since the removal below can overwrite errno.
            const int error = errno;
            ::unlinkat(dirfd, candidate.c_str(), AT_REMOVEDIR);
            cannotCreateIn(folder, error);
        }
        lockNow(fd);
        *name = candidate;
        return fd;
    }
    cannotCreateIn(folder, EEXIST);
}

void removeFolder(int dirfd, const std::string& name) noexcept {
    const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        if (DIR* folder = ::fdopendir(fd)) {
            // Names are collected before anything is deleted, because removing entries while
            // readdir runs leaves open which ones it still returns. A subfolder is not removed by
            // these calls, and then the folder itself stays too.
            std::vector<std::string> names;
            while (const dirent* entry = ::readdir(folder))
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    names.emplace_back(entry->d_name);
            for (const std::string& n : names) ::unlinkat(::dirfd(folder), n.c_str(), 0);
            ::closedir(folder);
        } else {
            ::close(fd);
        }
    }
    ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
}

// Getting the lock shows that no writer is left, since the kernel drops a flock when its last
// descriptor closes. A file that cannot be opened or locked counts as in use. O_NONBLOCK keeps the
// open from hanging if a FIFO has taken the name.
bool isAbandoned(int dirfd, const std::string& name, bool folder, int* fd) {
    *fd = ::openat(dirfd, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (folder ? O_DIRECTORY : 0));
    if (*fd < 0) return false;
    if (lockNow(*fd)) return true;
    ::close(*fd);
    *fd = -1;
    return false;
}

void removeAbandonedTemporaries(int dirfd, const std::vector<std::string>& prefixes) {
    // Opened afresh rather than passing dirfd on: closedir closes the descriptor it was given, and
    // the caller still needs its own.
    const int listed = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    DIR* folder = ::fdopendir(listed);
    if (!folder) {
        ::close(listed);
        return;
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(folder))
        for (const std::string& prefix : prefixes)
            if (isTemporaryName(entry->d_name, prefix)) names.emplace_back(entry->d_name);
    ::closedir(folder);
    for (const std::string& name : names) {
        struct stat info;
        // The entry may have vanished since the listing. Links, devices and other kinds are left
        // alone even when their name matches.
        if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const bool isFolder = S_ISDIR(info.st_mode);
        if (!isFolder && !S_ISREG(info.st_mode)) continue;
        // Stays open, and so locked, until the entry is removed.
        int fd = -1;
        if (!isAbandoned(dirfd, name, isFolder, &fd)) continue;
        if (isFolder)
            removeFolder(dirfd, name);
        else
            ::unlinkat(dirfd, name.c_str(), 0);
        ::close(fd);
    }
}

// ---- ReplacingFile

ReplacingFile::ReplacingFile(const std::string& path) : _path(path), _folder(folderOf(path)), _name(nameOf(path)) {
    if (_name.empty() || _name == "." || _name == "..")
        throw ToolError(path + " names a folder: an output needs a file name");
    _dirfd = openFolder(_folder);
    // The destructor does not run when a constructor throws, so the temporary and the folder's
    // descriptor are cleaned up in the catch below.
    try {
        struct stat info;
        if (regularOrAbsent(_dirfd, _name, path, &info)) {
            // Replacing by rename needs only the folder's permission; a file
            // the user may not write stays as it is, as it did when written in place.
            if (::faccessat(_dirfd, _name.c_str(), W_OK, 0) != 0)
                throw ToolError("cannot write " + path + ": " + std::strerror(errno));
            _keepMode = true;
            // Only the permission bits are kept: a regular file's 0100640 becomes 0640, and
            // set-user-ID, set-group-ID and sticky bits are dropped.
            _mode = info.st_mode & 0777;
        }
        const std::string prefix = "." + _name + ".";
        {
            // Held only in this block, so other runs writing to the same folder wait for the
            // cleanup and creation, not for the whole output.
            FolderLock lock(_dirfd);
            removeAbandonedTemporaries(_dirfd, {prefix});
            _file = OutputFile(createTemporaryFile(_dirfd, _folder, prefix, &_temporary), path);
        }
        const int fd = _file.fd();
        _cleanupSlot = registerTemporary(joinPath(_folder, _temporary.c_str()), false);
        // A new file gets 0666 less the umask from the kernel; one that
        // replaces another keeps that one's mode.
        if (_keepMode && ::fchmod(fd, _mode) != 0) _file.fail(errno);
    } catch (...) {
        discard();
        throw;
    }
}

ReplacingFile::~ReplacingFile() { discard(); }

// Also runs after a commit or a partly finished constructor, so each step copes with what is
// already gone. The folder's descriptor is closed last because unlinkat needs it.
void ReplacingFile::discard() noexcept {
    _file = OutputFile();
    if (!_temporary.empty()) ::unlinkat(_dirfd, _temporary.c_str(), 0);
    _temporary.clear();
    // The slot is still -1 here if the constructor failed before registering the temporary.
    forgetTemporary(_cleanupSlot);
    _cleanupSlot = -1;
    if (_dirfd >= 0) ::close(_dirfd);
    _dirfd = -1;
}

void ReplacingFile::commit() {
    // On disk before it replaces anything, so a crash leaves the old file or the new one.
    _file.sync();
    // Closed before the rename, so an error that only close reports still stops the commit with
    // the target untouched.
    _file.close();
    // Something that appeared at the target meanwhile is not replaced either.
    regularOrAbsent(_dirfd, _name, _path);
    // Both names lie in the same folder, so the rename stays on one file system and other
    // processes see either the old file or the new one.
    if (::renameat(_dirfd, _temporary.c_str(), _dirfd, _name.c_str()) != 0)
        throw ToolError("cannot move the new file into place at " + _path + ": " + std::strerror(errno));
    // Cleared before syncFolder, which can throw: the temporary's name no longer exists, and
    // discard must not try to unlink it.
    _temporary.clear();
    forgetTemporary(_cleanupSlot);
    _cleanupSlot = -1;
    syncFolder(_dirfd, _folder);
}

}  // namespace vm3d
