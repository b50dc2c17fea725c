#include "base/signals.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vm3d {
namespace {

std::atomic<int> stopSignal{0};
constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};
struct sigaction savedStop[3];

void onStopSignal(int signal) {
    int none = 0;
    stopSignal.compare_exchange_strong(none, signal);
}

// Registered temporaries, read by a signal handler: fixed storage, and a
// slot's state tells whether its path may be read.
enum SlotState : int { kFree, kFilling, kArmed };
struct Slot {
    std::atomic<int> state{kFree};
    bool folder = false;
    char path[PATH_MAX];
};
constexpr int kSlots = 32;
Slot slots[kSlots];

// What a handler may call: system calls only, no allocation.
void removeFolderNow(const char* path) {
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        alignas(8) char entries[4096];
        // Removing entries while reading may skip some: read again until a
        // pass finds nothing left to remove.
        for (bool removed = true; removed;) {
            removed = false;
            ::lseek(fd, 0, SEEK_SET);
            long got;
            while ((got = ::syscall(SYS_getdents64, fd, entries, sizeof entries)) > 0) {
                for (long at = 0; at < got;) {
                    // struct linux_dirent64: ino (8), off (8), reclen (2), type (1), name
                    unsigned short length;
                    std::memcpy(&length, entries + at + 16, sizeof length);
                    const char* name = entries + at + 19;
                    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0)
                        removed = ::unlinkat(fd, name, 0) == 0 || removed;
                    at += length;
                }
            }
        }
        ::close(fd);
    }
    ::rmdir(path);
}

void onFatalSignal(int signal) {
    for (Slot& slot : slots) {
        if (slot.state.load() != kArmed) continue;
        if (slot.folder)
            removeFolderNow(slot.path);
        else
            ::unlink(slot.path);
    }
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
    // Pending until this handler returns, then the default action; a fault
    // raises itself again on return.
    ::raise(signal);
}

bool endsTheProcess(int signal) {
    switch (signal) {
        case SIGKILL: case SIGSTOP: case SIGCHLD: case SIGCONT: case SIGTSTP: case SIGTTIN:
        case SIGTTOU: case SIGURG: case SIGWINCH:
            return false;
    }
    return true;
}

}  // namespace

StopSignals::StopSignals() {
    stopSignal = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) {
        ::sigaction(kStopSignals[i], nullptr, &savedStop[i]);
        // An ignored signal stays ignored: nohup and background jobs rely on it.
        if (!(savedStop[i].sa_flags & SA_SIGINFO) && savedStop[i].sa_handler == SIG_IGN) continue;
        ::sigaction(kStopSignals[i], &action, nullptr);
    }
}

StopSignals::~StopSignals() {
    for (int i = 0; i < 3; ++i) ::sigaction(kStopSignals[i], &savedStop[i], nullptr);
}

int stopRequested() { return stopSignal.load(); }

const char* signalName(int signal) {
    switch (signal) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

void removeTemporariesOnFatalSignals() {
    for (int signal = 1; signal < NSIG; ++signal) {
        if (!endsTheProcess(signal)) continue;
        struct sigaction old {};
        // Numbers the C library keeps for itself fail here and stay as they are.
        if (::sigaction(signal, nullptr, &old) != 0) continue;
        // A handler of the program's or a sanitizer's stays.
        if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
        struct sigaction action {};
        action.sa_handler = onFatalSignal;
        sigfillset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

int registerTemporary(const std::string& path, bool folder) noexcept {
    char absolute[PATH_MAX];
    size_t used = 0;
    if (path.empty() || path[0] != '/') {
        if (!::getcwd(absolute, sizeof absolute)) return -1;
        used = std::strlen(absolute);
        if (used + 1 < sizeof absolute) absolute[used++] = '/';
    }
    if (used + path.size() + 1 > sizeof absolute) return -1;
    std::memcpy(absolute + used, path.c_str(), path.size() + 1);
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!slots[i].state.compare_exchange_strong(expected, kFilling)) continue;
        std::memcpy(slots[i].path, absolute, std::strlen(absolute) + 1);
        slots[i].folder = folder;
        slots[i].state = kArmed;
        return i;
    }
    return -1;
}

void forgetTemporary(int slot) noexcept {
    if (slot >= 0 && slot < kSlots) slots[slot].state = kFree;
}

}  // namespace vm3d
