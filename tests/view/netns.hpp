// Every test program that opens sockets calls this first thing in main: it
// moves the process into a network namespace of its own with only `lo` up,
// so that nothing it does can reach or be reached from outside.
#ifndef VIEW_TEST_NETNS_HPP
#define VIEW_TEST_NETNS_HPP

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace viewtest {

inline void writeFile(const char* path, const std::string& text) {
    const int fd = open(path, O_WRONLY);
    if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::fprintf(stderr, "cannot write %s: %s\n", path, std::strerror(errno));
        std::exit(1);
    }
    close(fd);
}

// Must run while the process has a single thread.
inline void enterPrivateNetwork() {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter a network namespace: %s\n", std::strerror(errno));
            std::exit(1);
        }
    } else {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            std::fprintf(stderr, "cannot enter a user and network namespace: %s\n", std::strerror(errno));
            std::exit(1);
        }
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &request) != 0 ||
        (request.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &request) != 0)) {
        std::fprintf(stderr, "cannot bring up lo: %s\n", std::strerror(errno));
        std::exit(1);
    }
    close(fd);
}

}  // namespace viewtest

#endif
