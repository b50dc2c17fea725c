/*
 * Reads a GigE camera's registers and memory beside Aravis, and can cut Aravis's own socket off
 * from the camera. ControlClient uses a UDP socket of its own. ControlSocket finds Aravis's socket
 * among this process's descriptors and keeps a duplicate, through which it sets kernel filters.
 * Watchdog calls one function when an operation overruns, then another every 10 ms until the
 * operation ends. The kit's sockets are registered by inode so that adopt passes over them. Where
 * both locks are held, ControlSocket's is taken before the registry's.
 */
#include "ControlChannel.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "driver.h"

namespace acquire::gige {

namespace {

constexpr uint16_t kControlPort = 3956;
constexpr uint16_t kReadRegister = 0x0080, kReadMemory = 0x0084, kPendingAck = 0x0089;
// As long as a request waits for its answer before it is sent again.
constexpr auto kResendAfter = std::chrono::milliseconds(500);
// The longest wait a PENDING_ACK may announce to Aravis.
constexpr uint32_t kPendingLimitMs = 1000;
// How often Aravis's waits are ended once the camera is cut off: each of
// its requests gives up after a few of its attempts.
constexpr auto kWakePeriod = std::chrono::milliseconds(10);

uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    // Without the casts p[0] would be promoted to int, and a byte of 0x80 or more shifted by 24
    // would reach the sign bit.
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    // The highest byte goes first: 0x12345678 is stored as 12 34 56 78.
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// False unless the text is a dotted IPv4 address; host names are not looked up.
bool toAddress(const std::string& text, uint16_t port, sockaddr_in& out) {
    out = sockaddr_in{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    return ::inet_pton(AF_INET, text.c_str(), &out.sin_addr) == 1;
}

// A snapshot that owns nothing: the descriptor stays with whoever opened it and may be closed
// before this is used. The inode identifies the socket, which the number alone does not. The port
// is in host order.
struct OpenSocket {
    int fd;
    unsigned long inode;
    uint16_t port;
};

// UDP sockets bound to `local`, read from this process's descriptors.
std::vector<OpenSocket> socketsOn(const std::string& local) {
    std::vector<OpenSocket> found;
    sockaddr_in wanted{};
    if (!toAddress(local, 0, wanted)) return found;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return found;
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Skips "." and "..", which are not numbers, and the descriptor that the listing itself
        // holds open.
        if (*end != '\0' || fd < 0 || fd == own) continue;
        // The link names a socket's inode without touching the descriptor,
        // which another thread may be closing or reusing meanwhile.
        char link[64];
        char path[48];
        std::snprintf(path, sizeof path, "/proc/self/fd/%ld", fd);
        // readlink adds no NUL, so one byte is kept free for it.
        const ssize_t n = ::readlink(path, link, sizeof link - 1);
        if (n <= 0) continue;
        link[n] = '\0';
        unsigned long inode = 0;
        // A socket's link reads like socket:[12345]; files and pipes do not match.
        if (std::sscanf(link, "socket:[%lu]", &inode) != 1) continue;
        int type = 0;
        socklen_t typeLength = sizeof type;
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        // The number may stand for another socket by now, so a match here is provisional until
        // copyOf compares the inode.
        if (::getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            ::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&bound), &length) != 0 ||
            bound.sin_family != AF_INET || bound.sin_addr.s_addr != wanted.sin_addr.s_addr)
            continue;
        found.push_back(OpenSocket{static_cast<int>(fd), inode, ntohs(bound.sin_port)});
    }
    ::closedir(dir);
    return found;
}

// A descriptor of our own for a socket seen by socketsOn, or -1: the
// number may have been closed and reused since the look, and the copy
// counts only if it is the socket that was seen.
int copyOf(const OpenSocket& seen) {
    // Copied first and checked afterwards: other threads do not know the new number, so the socket
    // that fstat sees is the one kept. The copy shares the socket, so options and filters set
    // through it also hold for the original descriptor.
    const int fd = ::fcntl(seen.fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || static_cast<unsigned long>(st.st_ino) != seen.inode) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool attach(int fd, sock_filter* program, unsigned short length) {
    sock_fprog filter{length, program};
    // The kernel copies the program, so it may live on the caller's stack. A new filter replaces
    // the one the socket had.
    return ::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) == 0;
}

// The kit's own UDP sockets, which are never taken for Aravis's.
struct OwnSockets {
    std::mutex mutex;
    std::set<unsigned long> inodes;
};

OwnSockets& ownSockets() {
    static OwnSockets own;
    return own;
}

unsigned long inodeOf(int fd) {
    struct stat st{};
    return ::fstat(fd, &st) == 0 ? static_cast<unsigned long>(st.st_ino) : 0;
}

// Made and registered under one hold of the lock: an adoption meanwhile
// sees it as the kit's.
int ownSocket() {
    OwnSockets& own = ownSockets();
    std::lock_guard<std::mutex> lock(own.mutex);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) own.inodes.insert(inodeOf(fd));
    return fd;
}

void closeOwnSocket(int fd) {
    if (fd < 0) return;
    OwnSockets& own = ownSockets();
    std::lock_guard<std::mutex> lock(own.mutex);
    // Erased while the descriptor is open, since its inode cannot be asked for later. A number
    // left behind could be given to a socket of Aravis and hide it from adopt.
    own.inodes.erase(inodeOf(fd));
    ::close(fd);
}

}  // namespace

std::mutex& aravisLock() {
    static std::mutex lock;
    return lock;
}

ControlClient::ControlClient(const std::string& localAddress, const std::string& cameraAddress) {
    sockaddr_in local{}, camera{};
    if (!toAddress(localAddress, 0, local) || !toAddress(cameraAddress, kControlPort, camera))
        throw Failure{-1, "Not an IPv4 address: " + localAddress + " or " + cameraAddress};
    _fd = ownSocket();
    // Connecting a UDP socket sends nothing and only fixes the peer, so success does not show that
    // a camera is there.
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(_fd, reinterpret_cast<sockaddr*>(&camera), sizeof camera) != 0) {
        // Taken before closeOwnSocket, whose calls may change errno. The socket is closed by hand
        // because no destructor runs when a constructor throws.
        const std::string why = std::strerror(errno);
        closeOwnSocket(_fd);
        throw Failure{-1, "Cannot reach the camera at " + cameraAddress + " from " + localAddress + ": " + why};
    }
    // Far from where Aravis starts its own numbering.
    _id = 0x1000;
}

ControlClient::~ControlClient() { closeOwnSocket(_fd); }

// Sends one command and waits for its answer until the deadline. The body may have at most 8
// bytes, what packet holds after its header. `answer` is written only for Answered; Refused leaves
// the reason in _status. Nothing is locked, so one client must not serve two threads at once.
ControlClient::Outcome ControlClient::request(uint16_t command, const uint8_t* body, uint16_t length,
                                              uint8_t* answer, size_t answerSize, Clock::time_point deadline) {
    // The id skips 0 when it wraps: 0xFFFF is followed by 1. Resends keep the id, so a late answer
    // to the first copy still counts.
    _id = static_cast<uint16_t>(_id == 0xFFFF ? 1 : _id + 1);
    uint8_t packet[16] = {0x42, 0x01};
    put16(packet + 2, command);
    put16(packet + 4, length);
    put16(packet + 6, _id);
    std::memcpy(packet + 8, body, length);
    bool pending = false;
    // Due at once, so the first pass of the loop does the first send.
    Clock::time_point resend = Clock::now();
    uint8_t ack[1024];
    for (;;) {
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return pending ? Outcome::Pending : Outcome::Silent;
        if (now >= resend) {
            // A connected socket: only the camera's answers arrive here.
            ::send(_fd, packet, 8u + length, MSG_NOSIGNAL);
            resend = now + kResendAfter;
        }
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(resend, deadline) - now);
        pollfd p{_fd, POLLIN, 0};
        // The cast above rounds down, so 0.4 ms left becomes 0; waiting at least 1 ms keeps the
        // loop from spinning.
        if (::poll(&p, 1, static_cast<int>(std::max<int64_t>(1, wait.count()))) <= 0) continue;
        const ssize_t n = ::recv(_fd, ack, sizeof ack, 0);
        // Drops failed receives (n is -1), stubs without a full header and late answers to earlier
        // requests.
        if (n < 8 || get16(ack + 6) != _id) continue;
        const uint16_t answered = get16(ack + 2);
        if (answered == kPendingAck) {
            // Worth waiting for, but never past the deadline.
            pending = true;
            const uint32_t ms = n >= 12 ? get16(ack + 10) : 0;
            // If 3000 ms are announced, the next send moves to 3 s from now; a time shorter than
            // what is left of the 500 ms changes nothing.
            resend = std::max(resend, Clock::now() + std::chrono::milliseconds(ms));
            continue;
        }
        // An answer carries the request's command plus one: 0x0080 is answered by 0x0081.
        if (answered != command + 1) continue;
        _status = get16(ack);
        if (_status != 0) return Outcome::Refused;
        if (static_cast<size_t>(n) < 8 + answerSize) {
            // The camera reported success but sent too little, so 0xFFFF replaces its status of 0.
            _status = 0xFFFF;
            return Outcome::Refused;
        }
        std::memcpy(answer, ack + 8, answerSize);
        return Outcome::Answered;
    }
}

// The body is a 4-byte address, two zero bytes and a 2-byte size. The first 4 bytes of the answer
// are not data and are skipped, so reading 64 bytes asks for 68. `out` is untouched unless the
// outcome is Answered.
ControlClient::Outcome ControlClient::readMemory(uint32_t address, void* out, uint16_t size,
                                                 Clock::time_point deadline) {
    uint8_t body[8] = {};
    put32(body, address);
    put16(body + 6, size);
    uint8_t answer[4 + 512];
    // Must come before the request, since `answer` has room for 4 + 512 bytes; 510 is refused as
    // well, not being a multiple of 4.
    if (size > 512 || size % 4 != 0) throw Failure{-1, "Memory reads are whole words of at most 512 bytes"};
    const Outcome outcome = request(kReadMemory, body, sizeof body, answer, 4u + size, deadline);
    if (outcome == Outcome::Answered) std::memcpy(out, answer + 4, size);
    return outcome;
}

ControlClient::Outcome ControlClient::readRegister(uint32_t address, uint32_t& value, Clock::time_point deadline) {
    uint8_t body[4];
    put32(body, address);
    uint8_t answer[4];
    const Outcome outcome = request(kReadRegister, body, sizeof body, answer, sizeof answer, deadline);
    if (outcome == Outcome::Answered) value = get32(answer);
    return outcome;
}

std::set<unsigned long> udpSocketsOn(const std::string& localAddress) {
    std::set<unsigned long> inodes;
    for (const OpenSocket& s : socketsOn(localAddress)) inodes.insert(s.inode);
    return inodes;
}

// Returns the bytes granted, which may be fewer than asked, or 0 when no socket has that port or a
// call fails. If the kernel reports 425984, the result is 212992. The setting belongs to the
// socket and outlasts the copy closed here.
int setReceiveBuffer(const std::string& localAddress, uint16_t port, int bytes) {
    for (const OpenSocket& s : socketsOn(localAddress)) {
        if (s.port != port) continue;
        const int fd = copyOf(s);
        if (fd < 0) return 0;
        int granted = 0;
        socklen_t length = sizeof granted;
        const bool ok = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == 0 &&
                        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &length) == 0;
        ::close(fd);
        // Linux reports twice what it counts against the request.
        return ok ? granted / 2 : 0;
    }
    return 0;
}

ControlSocket::~ControlSocket() {
    // Closes the copy alone; Aravis's own descriptor stays open.
    if (_fd >= 0) ::close(_fd);
    closeOwnSocket(_waker);
}

bool ControlSocket::held() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _fd >= 0;
}

// `before` holds the inodes seen before Aravis opened its socket. What is new on the address and
// not registered as the kit's must be Aravis's. The registry stays locked during the look, so no
// kit socket can be seen before it is registered.
bool ControlSocket::adopt(const std::string& localAddress, const std::set<unsigned long>& before) {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_fd >= 0) return true;
    std::vector<OpenSocket> made;
    {
        OwnSockets& own = ownSockets();
        std::lock_guard<std::mutex> ownLock(own.mutex);
        for (const OpenSocket& s : socketsOn(localAddress))
            if (!before.count(s.inode) && !own.inodes.count(s.inode)) made.push_back(s);
    }
    // With none or several new sockets the right one cannot be told, so nothing is adopted and a
    // later call looks afresh.
    if (made.size() != 1) return false;
    _fd = copyOf(made.front());
    return _fd >= 0;
}

void ControlSocket::limitPending() {
    std::lock_guard<std::mutex> lock(_mutex);
    // Once cut off, the socket must keep the filter of cutOff, which attaching this one would
    // replace.
    if (_fd < 0 || _cut) return;
    // Offsets from the UDP header: the GVCP command at 8 + 2, a
    // PENDING_ACK's time, as Aravis reads it (32 bits), at 8 + 8.
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 8 + 2),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kPendingAck, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 8 + 8),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kPendingLimitMs, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
    };
    // Other commands jump three instructions ahead to the last one, which lets them pass. A
    // PENDING_ACK of 1000 ms passes too, while one of 1001 ms meets the return of 0 and is
    // dropped.
    attach(_fd, program, sizeof program / sizeof program[0]);
}

void ControlSocket::cutOff() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (_fd < 0) return;
    // Set even if no waker can be made, so that limitPending cannot let the camera in again.
    _cut = true;
    // The waker sends from the address Aravis's socket is bound to.
    sockaddr_in aravis{}, waker{};
    socklen_t length = sizeof aravis;
    if (_waker < 0 && ::getsockname(_fd, reinterpret_cast<sockaddr*>(&aravis), &length) == 0 &&
        aravis.sin_family == AF_INET) {
        _waker = ownSocket();
        sockaddr_in local = aravis;
        // Port 0 lets the kernel choose; getsockname then tells the filter which port it chose.
        local.sin_port = 0;
        length = sizeof waker;
        if (_waker >= 0 && (::bind(_waker, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
                            ::connect(_waker, reinterpret_cast<sockaddr*>(&aravis), sizeof aravis) != 0 ||
                            ::getsockname(_waker, reinterpret_cast<sockaddr*>(&waker), &length) != 0)) {
            closeOwnSocket(_waker);
            _waker = -1;
        }
    }
    // Without a waker everything is dropped, and wake does nothing.
    if (_waker < 0) {
        sock_filter program[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
        attach(_fd, program, 1);
        return;
    }
    // Only the waker's packets pass: its port (the UDP header's first
    // field) and its address (the IPv4 header's source).
    sock_filter program[] = {
        BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohs(waker.sin_port), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<uint32_t>(SKF_NET_OFF) + 12),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, ntohl(waker.sin_addr.s_addr), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFF),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    // The filter's loads give values in host order, hence the ntohs and ntohl. A wrong port or
    // address jumps to the last instruction, which drops the packet.
    attach(_fd, program, sizeof program / sizeof program[0]);
}

void ControlSocket::wake() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_cut || _waker < 0) return;
    // A header of 8 bytes and a body of 4, with the request id and the announced time left at 0.
    // The send must not block, as the lock is held.
    uint8_t ack[12] = {};
    put16(ack + 2, kPendingAck);
    put16(ack + 4, 4);
    ::send(_waker, ack, sizeof ack, MSG_NOSIGNAL | MSG_DONTWAIT);
}

Watchdog::Watchdog(std::function<void()> onExpiry, std::function<void()> onWake)
    : _onExpiry(std::move(onExpiry)), _onWake(std::move(onWake)) {
    // Started in the body, when the callbacks that run uses are in place.
    _thread = std::thread([this] { run(); });
}

Watchdog::~Watchdog() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopping = true;
    }
    _changed.notify_all();
    // Joined after the lock is released, because run needs it to see _stopping. A callback under
    // way is waited for.
    _thread.join();
}

void Watchdog::run() {
    std::unique_lock<std::mutex> lock(_mutex);
    // Nothing to report to: an operation sees that it expired, and a wake
    // that failed is sent again.
    auto quietly = [&lock](const std::function<void()>& action) {
        // The callback runs unlocked, so operations can begin and end meanwhile; the loop
        // therefore reads the state again afterwards.
        lock.unlock();
        try {
            action();
        } catch (...) {
        }
        lock.lock();
    };
    while (!_stopping) {
        if (!_armed) {
            _changed.wait(lock);
            continue;
        }
        // Nothing in this loop clears _waking, so an operation begun after an expiry is woken from
        // its start.
        if (_waking) {
            quietly(_onWake);
            _changed.wait_for(lock, kWakePeriod);
            continue;
        }
        // A time-out alone proves nothing: before the lock was regained the operation may have
        // ended, or another may have set a later deadline. A notification leads back to the top as
        // well.
        if (_changed.wait_until(lock, _deadline) != std::cv_status::timeout || !_armed || Clock::now() < _deadline)
            continue;
        // Set before the callback, which may release the operation's thread to ask expired() at
        // once.
        _expired = true;
        quietly(_onExpiry);
        _waking = true;
    }
}

// The watchdog has one deadline and one flag, so operations must not overlap: a second would
// overwrite the first's. The notification makes run take up the new deadline.
Watchdog::Operation::Operation(Watchdog& watchdog, std::chrono::milliseconds limit) : _watchdog(watchdog) {
    {
        std::lock_guard<std::mutex> lock(_watchdog._mutex);
        _watchdog._armed = true;
        _watchdog._expired = false;
        _watchdog._deadline = Clock::now() + limit;
    }
    _watchdog._changed.notify_all();
}

Watchdog::Operation::~Operation() {
    {
        std::lock_guard<std::mutex> lock(_watchdog._mutex);
        // From here no new expiry is declared, but a callback already running is not waited for.
        _watchdog._armed = false;
    }
    _watchdog._changed.notify_all();
}

// Ask before the next Operation begins, since its constructor clears the flag.
bool Watchdog::Operation::expired() const {
    std::lock_guard<std::mutex> lock(_watchdog._mutex);
    return _watchdog._expired;
}

}  // namespace acquire::gige
