// Preloaded into vm3d by the tests: a disk that fails or crawls, and a
// rename that fails or kills, for the files the tests name.
//   VM3D_FAULT_WRITE=TEXT        writes to a file whose path contains TEXT
//                                fail with ENOSPC
//   VM3D_FAULT_SLOW=TEXT:US      each such write first sleeps US microseconds
//   VM3D_FAULT_RENAME=N[:kill]   the Nth rename fails with EIO (or the
//                                process gets SIGKILL there)
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<long> renames{0};

bool pathMatches(int fd, const char* text) {
    char link[64], target[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return strstr(target, text) != nullptr;
}

// -1: the write fails; 0: it goes ahead (after any delay).
int beforeWrite(int fd) {
    if (const char* failing = getenv("VM3D_FAULT_WRITE"))
        if (*failing && pathMatches(fd, failing)) {
            errno = ENOSPC;
            return -1;
        }
    if (const char* slow = getenv("VM3D_FAULT_SLOW")) {
        const char* colon = strrchr(slow, ':');
        if (colon) {
            char text[PATH_MAX];
            const size_t length = static_cast<size_t>(colon - slow);
            if (length < sizeof text) {
                memcpy(text, slow, length);
                text[length] = '\0';
                if (pathMatches(fd, text)) usleep(static_cast<useconds_t>(atol(colon + 1)));
            }
        }
    }
    return 0;
}

// -1: the rename fails.
int beforeRename() {
    const char* rule = getenv("VM3D_FAULT_RENAME");
    if (!rule) return 0;
    const long n = ++renames;
    if (n != atol(rule)) return 0;
    if (strstr(rule, ":kill")) raise(SIGKILL);
    errno = EIO;
    return -1;
}

}  // namespace

extern "C" ssize_t write(int fd, const void* data, size_t size) {
    if (beforeWrite(fd) < 0) return -1;
    return syscall(SYS_write, fd, data, size);
}

extern "C" ssize_t writev(int fd, const struct iovec* parts, int count) {
    if (beforeWrite(fd) < 0) return -1;
    return syscall(SYS_writev, fd, parts, count);
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    if (beforeRename() < 0) return -1;
    return static_cast<int>(syscall(SYS_renameat, fromFolder, from, toFolder, to));
}

extern "C" int rename(const char* from, const char* to) {
    if (beforeRename() < 0) return -1;
    return static_cast<int>(syscall(SYS_rename, from, to));
}
