/*
 * Stands in for three C library calls so that a test can check their order and break one. Each
 * wrapper notes its call, then issues the raw system call, because calling the function by name
 * would recurse. The rename countdown works whether or not logging is on.
 */
#include "syscall_log.hpp"

#include <errno.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace syscall_log {
namespace {

std::mutex mutex;
bool logging = false;
std::vector<std::string> entries;
std::atomic<int> renamesBeforeFailure{-1};
int renameError = 0;

void note(const std::string& entry) {
    std::lock_guard<std::mutex> lock(mutex);
    if (logging) entries.push_back(entry);
}

std::string nameOfDescriptor(int fd) {
    char link[64], target[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return "?";
    const std::string path(target, static_cast<size_t>(n));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is returned.
    return path.substr(path.rfind('/') + 1);
}

}  // namespace

void start() {
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
    logging = true;
}

std::vector<std::string> stop() {
    std::lock_guard<std::mutex> lock(mutex);
    logging = false;
    renamesBeforeFailure = -1;
    return entries;
}

void exitAtRename(int skip) { failRename(skip, 0); }

void failRename(int skip, int error) {
    // Set before the counter arms it, so a rename that sees the new count also sees its error.
    renameError = error;
    renamesBeforeFailure = skip;
}

}  // namespace syscall_log

extern "C" int fsync(int fd) {
    syscall_log::note("fsync " + syscall_log::nameOfDescriptor(fd));
    return static_cast<int>(syscall(SYS_fsync, fd));
}

extern "C" int renameat(int fromFolder, const char* from, int toFolder, const char* to) {
    syscall_log::note(std::string("rename ") + from + " " + to);
    // With skip 2 the counter reads 2 and 1 for renames that pass, then 0 for the one that fails;
    // it is left at -1, which disarms it.
    if (syscall_log::renamesBeforeFailure.load() >= 0 && syscall_log::renamesBeforeFailure.fetch_sub(1) == 0) {
        if (syscall_log::renameError == 0) _exit(9);
        errno = syscall_log::renameError;
        return -1;
    }
    return static_cast<int>(syscall(SYS_renameat, fromFolder, from, toFolder, to));
}

extern "C" mode_t umask(mode_t mask) {
    syscall_log::note("umask");
    return static_cast<mode_t>(syscall(SYS_umask, mask));
}
