// Network isolation of a test program: its own network namespace with lo
// alone, up, and the extra loopback addresses its cameras need.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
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

#include "gvcam.hpp"

namespace gvcam {

namespace {

// Moves the calling process into a network namespace of its own and sets up lo there with the
// extra loopback addresses. As root a network namespace alone is enough; any other user gets a
// user namespace with it, whose id maps are written next. One datagram socket then carries the
// ioctl calls, first for lo and then for its aliases, until one reports a problem. The last step
// lists the interfaces and ends the process when it finds one besides lo.
bool writeFile(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Reads errno, so call it before anything else can change that.
std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Brings an interface (or an alias "lo:N") up, with an address when given.
std::string configure(int fd, const char* name, const char* address) {
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name);
    if (address) {
        auto* in = reinterpret_cast<sockaddr_in*>(&request.ifr_addr);
        in->sin_family = AF_INET;
        ::inet_pton(AF_INET, address, &in->sin_addr);
        if (::ioctl(fd, SIOCSIFADDR, &request) != 0) return failure("adding a loopback address");
        ::inet_pton(AF_INET, "255.0.0.0", &in->sin_addr);
        if (::ioctl(fd, SIOCSIFNETMASK, &request) != 0) return failure("setting a loopback netmask");
    }
    // The flags share a union with the address in ifreq, so they are read afresh here; IFF_UP is
    // then added to what the interface already has.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) return failure("reading the flags of lo");
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) return failure("bringing lo up");
    return {};
}

}  // namespace

std::string isolateNetwork(int extraAddresses) {
    if (::geteuid() == 0) {
        if (::unshare(CLONE_NEWNET) != 0) return failure("a new network namespace");
    } else {
        // Taken before unshare: in the new user namespace the ids read as the overflow id until
        // the maps are written.
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return failure("a user and network namespace");
        // Without privileges the kernel refuses gid_map until setgroups is denied. A denial that
        // fails shows up in the gid_map write below.
        writeFile("/proc/self/setgroups", "deny");
        if (!writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return failure("mapping the user into its namespace");
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failure("a socket in the new namespace");
    std::string problem = configure(fd, "lo", nullptr);
    for (int i = 0; problem.empty() && i < extraAddresses; ++i) {
        const std::string alias = "lo:" + std::to_string(i + 2);
        const std::string address = "127.0.0." + std::to_string(i + 2);
        problem = configure(fd, alias.c_str(), address.c_str());
    }
    ::close(fd);
    if (!problem.empty()) return problem;

    // Nothing but lo may be there: a test that could reach another network
    // does not run.
    struct if_nameindex* names = ::if_nameindex();
    if (!names) return failure("listing the interfaces of the namespace");
    for (struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
        if (std::strcmp(n->if_name, "lo") != 0) {
            std::fprintf(stderr, "network isolation: interface \"%s\" is present beside lo; not running\n",
                         n->if_name);
            std::exit(2);
        }
    }
    ::if_freenameindex(names);
    return {};
}

}  // namespace gvcam
