// What keeps a GigE Vision camera's control channel within bounds whatever
// the camera answers: one lock for the parts of Aravis that are not
// thread-safe, reads of our own before Aravis acts, a filter on Aravis's
// control socket, and a deadline on every control operation.
#ifndef ACQUIRE_GIGE_CONTROL_CHANNEL_HPP
#define ACQUIRE_GIGE_CONTROL_CHANNEL_HPP

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace acquire::gige {

using Clock = std::chrono::steady_clock;

// Aravis parses descriptions with state shared by all devices. Held while
// a device is made (which parses its description) and while a stream is
// made (the sockets made meanwhile are told apart by it), nothing else.
std::mutex& aravisLock();

// GigE Vision control requests from a socket of our own, each bounded by
// the deadline whatever the camera answers (PENDING_ACK included).
class ControlClient {
public:
    ControlClient(const std::string& localAddress, const std::string& cameraAddress);
    ~ControlClient();
    ControlClient(const ControlClient&) = delete;
    ControlClient& operator=(const ControlClient&) = delete;

    enum class Outcome { Answered, Refused, Silent, Pending };
    // `size` bytes (a multiple of 4, at most 512) from the camera's memory.
    Outcome readMemory(uint32_t address, void* out, uint16_t size, Clock::time_point deadline);
    Outcome readRegister(uint32_t address, uint32_t& value, Clock::time_point deadline);
    // The camera's status of the last refused request.
    uint16_t status() const { return _status; }

private:
    Outcome request(uint16_t command, const uint8_t* body, uint16_t length, uint8_t* answer, size_t answerSize,
                    Clock::time_point deadline);
    int _fd = -1;
    uint16_t _id = 0;
    uint16_t _status = 0;
};

// The UDP sockets of this process bound to one local IPv4 address, by
// inode: what Aravis made in between two looks is its own.
std::set<unsigned long> udpSocketsOn(const std::string& localAddress);

// Asks for a receive buffer of `bytes` on this process's UDP socket bound
// to localAddress:port; the size granted (the kernel caps it at
// net.core.rmem_max), 0 when there is no such socket or it refuses.
int setReceiveBuffer(const std::string& localAddress, uint16_t port, int bytes);

// Aravis's control socket of one device, held by a descriptor of our own so
// that it stays the same socket while filters are put on it.
class ControlSocket {
public:
    ControlSocket() = default;
    ~ControlSocket();
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;

    // The one socket on localAddress that is not in `before` nor the
    // kit's own; false (and nothing held) when there is none or more than
    // one.
    bool adopt(const std::string& localAddress, const std::set<unsigned long>& before);
    bool held() const;
    // A PENDING_ACK that announces more than a second is dropped. Not once
    // cut off.
    void limitPending();
    // Nothing the camera sends reaches Aravis any more, only what wake
    // sends.
    void cutOff();
    // Ends the wait of Aravis's present attempt at once, whatever the
    // camera announced before: a PENDING_ACK of no time, which Aravis takes
    // from any sender, from a socket of the kit's own. After cutOff only.
    void wake();

private:
    mutable std::mutex _mutex;
    int _fd = -1;
    int _waker = -1;
    bool _cut = false;
};

// Runs `onExpiry` on a thread of its own when an operation outlives its
// deadline. From then on, while any operation runs, `onWake` runs every few
// milliseconds: each of Aravis's waits ends at once instead of running out
// its time. One operation at a time.
class Watchdog {
public:
    Watchdog(std::function<void()> onExpiry, std::function<void()> onWake);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    class Operation {
    public:
        Operation(Watchdog& watchdog, std::chrono::milliseconds limit);
        ~Operation();
        Operation(const Operation&) = delete;
        Operation& operator=(const Operation&) = delete;
        bool expired() const;

    private:
        Watchdog& _watchdog;
    };

private:
    void run();
    std::function<void()> _onExpiry, _onWake;
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _armed = false, _expired = false, _stopping = false;
    bool _waking = false;  // an operation expired before
    Clock::time_point _deadline;
    std::thread _thread;
};

}  // namespace acquire::gige

#endif
