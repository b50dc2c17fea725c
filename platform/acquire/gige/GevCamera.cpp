// A GigE Vision camera through Aravis, opened by its address alone: no
// device list, no discovery, no name look-up. Features follow the
// simulator's rules (strict types, the node's own range, access and locks
// checked here, since neither the library nor a camera has to), frames are
// the stream's own buffers (copied only when callers hold too many), and
// lost frames are counted from the gaps between the ids of complete frames.
#include <arpa/inet.h>
#include <arv.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <sstream>
#include <vector>

#include "ConfigFile.hpp"
#include "ControlChannel.hpp"
#include "Description.hpp"
#include "FeatureInfo.hpp"
#include "GigeTransport.hpp"
#include "StreamBuffers.hpp"
#include "driver.h"

namespace acquire::gige {

namespace {

constexpr const char* kAddressSetting = "GigE.Address";
constexpr int kDefaultBuffers = 16;
constexpr int kMaxBuffers = 256;
constexpr int kMinPacketSize = 576;
constexpr int kMaxPacketSize = 65000;
// Large enough for a burst of big frames; the kernel caps it at
// net.core.rmem_max unless that is raised.
constexpr int kSocketBufferBytes = 4 << 20;
// One GiB. startAcquisition holds PayloadSize against it before it allocates a buffer.
constexpr uint64_t kMaxPayload = 1u << 30;
// Room past the payload in each buffer: Aravis cuts what does not fit
// silently, so a frame larger than the payload shows only by filling it.
constexpr size_t kPayloadSlack = 64;
// Stream buffers mapped before the start, at most.
constexpr size_t kPrefaultBytes = size_t{512} << 20;
// 64 KiB. readString asks for the register's length first and refuses a longer one before it reads
// the value.
constexpr int kMaxStringBytes = 1 << 16;
// Memory of copied frames kept for reuse: what consumers still hold, and
// one to fill.
constexpr size_t kPooledFrames = 4;
constexpr uint16_t kControlPort = 3956;
// The first URL register of the bootstrap: where the description lies.
constexpr uint32_t kUrlRegister = 0x0200;
constexpr uint16_t kUrlBytes = 512;
// How long the camera has to say so, and for any control operation (open:
// plus a second per MiB of description).
constexpr auto kProbeLimit = std::chrono::milliseconds(3000);
// Used by controlled for each operation, and by stop and the destructor for the steps they run
// outside controlled.
constexpr auto kControlLimit = std::chrono::milliseconds(3000);
// Control privilege: asked when Aravis's heartbeat lost the camera.
constexpr uint32_t kControlPrivilegeRegister = 0x0a00;
constexpr auto kLossProbeLimit = std::chrono::milliseconds(1000);
// nextFrame waits in steps of at most this length, so a control loss raised during a long wait is
// noticed after one step instead of at the end of the wait.
constexpr auto kLossCheckSlice = std::chrono::milliseconds(100);
// Frames in a row that arrive incomplete before a wait that times out
// says so: a stream that never completes one is misconfigured.
constexpr uint64_t kIncompleteRun = 8;
// Restoring a saved configuration: features that depend on each other (a
// window offset beyond the present width) take a later pass.
constexpr int kRestorePasses = 4;

// A text of blanks alone returns early, which keeps npos out of the length computed below.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// The whole text has to be one decimal number: "12x" and "0x10" leave characters behind and fail,
// and a number beyond 64 bits sets errno. out is written on success only, so setFromText can try
// an enumeration's text as a number and go on with it as a name.
bool parseInt64(const std::string& text, long long& out) {
    const std::string t = trimmed(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return false;
    out = v;
    return true;
}

bool parseDouble(const std::string& text, double& out) {
    const std::string t = trimmed(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod reads "inf" and "nan" without an error, so they are refused by isfinite.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

// Nine significant digits tell any two 32-bit floats apart: the float 0.1 shows as 0.100000001.
std::string formatDouble(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

// Owns one GError and frees it.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    // GLib calls expect a null error on entry, so what an earlier call left is cleared first. One
    // holder can serve several calls in a row, but an error has to be looked at before the next
    // out(), which discards it.
    GError** out() {
        if (error) g_clear_error(&error);
        return &error;
    }
    explicit operator bool() const { return error != nullptr; }
    std::string message() const { return error && error->message ? error->message : "unknown error"; }
    // Tells a camera that stays silent from one that answers with a refusal. failCall and stop set
    // _silent by it; without an error it is false.
    bool noAnswer() const {
        return error && error->domain == arv_device_error_quark() &&
               (error->code == ARV_DEVICE_ERROR_TIMEOUT || error->code == ARV_DEVICE_ERROR_NOT_CONNECTED);
    }
};

// One Feature=Value with the place it was read from. where opens the messages about it, so that a
// refusal points at the setting or at the line of the file.
struct Assignment {
    std::string name;
    std::string value;
    std::string where;
};

Assignment splitAssignment(const std::string& item, const std::string& where) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos) refuse("%s: \"%s\" is not Feature=Value", where.c_str(), item.c_str());
    // Split at the first '=', so "A=b=c" names A with the value "b=c". The value keeps its blanks
    // because a string feature is written exactly as given; the other kinds trim it when they
    // parse it.
    Assignment a{trimmed(item.substr(0, eq)), item.substr(eq + 1), where};
    if (a.name.empty()) refuse("%s: \"%s\" names no feature", where.c_str(), item.c_str());
    return a;
}

// There is no escape for ';', so a value in a parameter string cannot contain one, while a line of
// a configuration file can. Blank items are dropped: "a.b.c.d;;Width=640;" gives two.
std::vector<std::string> splitSettings(const std::string& text) {
    std::vector<std::string> items;
    std::stringstream stream(text);
    std::string item;
    while (std::getline(stream, item, ';'))
        if (!trimmed(item).empty()) items.push_back(item);
    return items;
}

// The settings of a configuration file, comments and empty lines skipped.
std::vector<Assignment> readConfiguration(const std::string& path) {
    std::stringstream in(readConfigurationFile(path));
    std::vector<Assignment> out;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (line.find('\0') != std::string::npos)
            refuse("Configuration file \"%s\" is not a camera configuration (binary data in line %d)",
                   path.c_str(), number);
        // Taken off line itself and not only off its trimmed copy, because splitAssignment gets
        // the line and would keep the CR of a CR LF file in a string value.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string t = trimmed(line);
        // A '#' starts a comment only as the first character that is not blank; further on it
        // belongs to the value.
        if (t.empty() || t[0] == '#') continue;
        out.push_back(splitAssignment(
            line, "Configuration file \"" + path + "\", line " + std::to_string(number)));
        if (out.back().name == "config")
            refuse("%s: configuration files do not nest", out.back().where.c_str());
    }
    return out;
}

// How the transport reaches the camera, from the GigE.* settings.
struct Link {
    std::string address;
    std::string interfaceAddress;  // empty: the one the route to the camera uses
    int packetSize = 0;            // 0: negotiated
    int buffers = kDefaultBuffers;
};

bool isTransportSetting(const std::string& name) { return name.compare(0, 5, "GigE.") == 0; }

// A later setting overwrites an earlier one of the same name, which is how the further settings of
// openNetworkConfiguration win over those in the file. Numbers are held against their range as
// 64-bit values before they are narrowed to int.
void applyTransportSetting(Link& link, const Assignment& a) {
    const std::string value = trimmed(a.value);
    long long n = 0;
    if (a.name == "GigE.PacketSize") {
        if (!parseInt64(value, n) || n < kMinPacketSize || n > kMaxPacketSize)
            refuse("%s: GigE.PacketSize \"%s\" is not a packet size of %d .. %d bytes", a.where.c_str(),
                   value.c_str(), kMinPacketSize, kMaxPacketSize);
        link.packetSize = static_cast<int>(n);
    } else if (a.name == "GigE.Buffers") {
        if (!parseInt64(value, n) || n < 2 || n > kMaxBuffers)
            refuse("%s: GigE.Buffers \"%s\" is not a buffer count of 2 .. %d", a.where.c_str(),
                   value.c_str(), kMaxBuffers);
        link.buffers = static_cast<int>(n);
    } else if (a.name == "GigE.Interface") {
        if (!isIpv4Address(value))
            refuse("%s: GigE.Interface \"%s\" is not the IPv4 address of a local interface (a.b.c.d)",
                   a.where.c_str(), value.c_str());
        link.interfaceAddress = value;
    } else if (a.name == kAddressSetting) {
        if (!isIpv4Address(value))
            refuse("%s: GigE.Address \"%s\" is not an IPv4 address (a.b.c.d)", a.where.c_str(), value.c_str());
        link.address = value;
    } else {
        refuse("%s: unknown transport setting \"%s\" (GigE.PacketSize, GigE.Interface and "
               "GigE.Buffers are known)",
               a.where.c_str(), a.name.c_str());
    }
}

// The local address that the route to the camera leaves from. Connecting a
// datagram socket only picks the route; it sends nothing.
std::string routeSource(const std::string& address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) refuse("Cannot reach the camera at %s: %s", address.c_str(), std::strerror(errno));
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(kControlPort);
    ::inet_pton(AF_INET, address.c_str(), &peer.sin_addr);
    sockaddr_in local{};
    socklen_t length = sizeof local;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0;
    // Kept because close may change errno before the message is made.
    const int savedErrno = errno;
    ::close(fd);
    if (!ok)
        refuse("No route to the camera at %s: %s (name the local interface with GigE.Interface=ADDRESS)",
               address.c_str(), std::strerror(savedErrno));
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
    return text;
}

enum class Kind { Int, Float, String, Enumeration, Boolean, Command, Other };

// The first match decides the type. A node class may offer more than one of the integer, float and
// string interfaces, so enumerations, booleans, commands and the concrete node classes are told
// first, and the bare interfaces serve only for what is left. Changing the order can change which
// reads and writes a feature accepts.
Kind kindOf(ArvGcNode* node) {
    if (ARV_IS_GC_ENUMERATION(node)) return Kind::Enumeration;
    if (ARV_IS_GC_BOOLEAN(node)) return Kind::Boolean;
    if (ARV_IS_GC_COMMAND(node)) return Kind::Command;
    if (ARV_IS_GC_FLOAT_NODE(node) || ARV_IS_GC_FLOAT_REG_NODE(node) || ARV_IS_GC_CONVERTER_NODE(node) ||
        ARV_IS_GC_SWISS_KNIFE_NODE(node))
        return Kind::Float;
    if (ARV_IS_GC_INTEGER_NODE(node) || ARV_IS_GC_INT_REG_NODE(node) || ARV_IS_GC_MASKED_INT_REG_NODE(node) ||
        ARV_IS_GC_INT_SWISS_KNIFE_NODE(node) || ARV_IS_GC_INT_CONVERTER_NODE(node) ||
        ARV_IS_GC_STRUCT_ENTRY_NODE(node))
        return Kind::Int;
    if (ARV_IS_GC_STRING_REG_NODE(node)) return Kind::String;
    if (ARV_IS_GC_INTEGER(node)) return Kind::Int;
    if (ARV_IS_GC_FLOAT(node)) return Kind::Float;
    if (ARV_IS_GC_STRING(node)) return Kind::String;
    return Kind::Other;
}

// With its article, for sentences such as: Feature "Width" is an int, not a float.
const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::Int: return "an int";
        case Kind::Float: return "a float";
        case Kind::String: return "a string";
        case Kind::Enumeration: return "an enumeration";
        case Kind::Boolean: return "a boolean";
        case Kind::Command: return "a command";
        case Kind::Other: break;
    }
    return "no value";
}

// Bytes per pixel of the formats a frame can hold; 0 for any other.
int pixelBytes(ArvPixelFormat format) {
    // The 10 to 16-bit formats listed are unpacked, with two bytes for each pixel. Packed and
    // colour formats fall to 0, which imageOf turns into a refusal.
    switch (format) {
        case ARV_PIXEL_FORMAT_MONO_8: return 1;
        case ARV_PIXEL_FORMAT_MONO_10:
        case ARV_PIXEL_FORMAT_MONO_12:
        case ARV_PIXEL_FORMAT_MONO_14:
        case ARV_PIXEL_FORMAT_MONO_16: return 2;
        default: return 0;
    }
}

bool littleEndianHost() {
    const uint16_t probe = 1;
    // The low byte of 1 comes first in memory only on a little-endian host.
    unsigned char first;
    std::memcpy(&first, &probe, 1);
    return first == 1;
}

// Frames between two block ids: 16-bit ids run 1 .. 65535 and skip 0;
// larger ones are the camera's extended 64-bit ids. A step back is a late
// or repeated frame, not a wrap.
uint64_t idDistance(uint64_t previous, uint64_t current) {
    // Examples: 10 then 14 gives 4, three frames missing between them. 65534 then 2 gives 2 +
    // 65535 - 65534 = 3, for the steps to 65535, 1 and 2. 7 then 6 is less than 0x8000 back and
    // gives 0. With an id above 65535 on either side there is no wrap, so any step back gives 0.
    if (previous > 0xFFFF || current > 0xFFFF) return current > previous ? current - previous : 0;
    if (current > previous) return current - previous;
    if (current == previous || previous - current < 0x8000) return 0;
    return current + 0xFFFF - previous;
}

// What a camera's features say its frames will be, read when grabbing
// starts; -1 and an empty name: a feature the camera does not have.
struct Promise {
    long long width = -1, height = -1, payload = 0;
    ArvPixelFormat format = 0;
    std::string formatName;
};

// One open camera. Two locks divide the work: _control serialises what talks to the device
// (features, start, stop), and _streamMutex guards the stream and its counters, so a wait in
// nextFrame does not hold up a feature write. Where both are needed _control is taken first; code
// that holds _streamMutex must not take _control. Requests to the device go through controlled or
// a Watchdog operation of their own, which bounds them in time.
class GevCamera final : public Transport {
public:
    explicit GevCamera(const Link& link)
        : _link(link),
          _local(_link.interfaceAddress.empty() ? routeSource(_link.address) : _link.interfaceAddress),
          _watchdog([this] { cutOff(); }, [this] { _socket.wake(); }) {
        // Our own probe comes first: it settles where the description lies and how large it is,
        // and openDevice derives its deadline from that size.
        const DescriptionLocation where = lookAtDescription();
        _device = openDevice(where);
        // The destructor does not run for a constructor that throws, so the device is released
        // here.
        if (!arv_gv_device_is_controller(ARV_GV_DEVICE(_device))) {
            g_object_unref(_device);
            refuse("The GigE Vision camera at %s is controlled by another program or host: close it "
                   "there first",
                   _link.address.c_str());
        }
        // The handler gets a bare this, so the destructor disconnects it before the object goes
        // away.
        _controlLostHandler =
            g_signal_connect(_device, "control-lost", G_CALLBACK(&GevCamera::onControlLost), this);
    }

    // stop comes first because it still needs the device and the watchdog. The handler is
    // disconnected next, so that a control loss signalled during the release finds no
    // half-destroyed object.
    ~GevCamera() override {
        try {
            stop();
        } catch (...) {
            // The camera may be gone; the local side is torn down anyway.
        }
        g_signal_handler_disconnect(_device, _controlLostHandler);
        // Leaving control is one more request, bounded like every other;
        // so is the heartbeat's last one, which the release waits for.
        {
            Watchdog::Operation release(_watchdog, kControlLimit);
            g_object_unref(_device);
        }
    }

    GevCamera(const GevCamera&) = delete;
    GevCamera& operator=(const GevCamera&) = delete;

    // Settings of a parameter string or a file, in order: transport
    // settings were taken at open, the rest are features.
    void applySettings(const std::vector<Assignment>& settings) {
        // Ends at the first refusal; the settings before it stay written.
        for (const Assignment& a : settings) {
            if (isTransportSetting(a.name)) continue;
            try {
                write(a);
            } catch (const Failure& failure) {
                refuse("%s: %s", a.where.c_str(), failure.message.c_str());
            }
        }
    }

    // A saved configuration: passes over what is left until nothing more
    // goes in; the first setting still refused fails the open.
    void restore(std::vector<Assignment> settings) {
        std::vector<Assignment> left;
        for (Assignment& a : settings)
            if (!isTransportSetting(a.name)) left.push_back(std::move(a));
        // Refused settings keep their order for the next pass. With OffsetX saved before the Width
        // that makes room for it, the first pass refuses OffsetX and writes Width, and the second
        // writes OffsetX. A pass that writes nothing ends the loop, since another would meet the
        // same refusals.
        for (int pass = 0; pass < kRestorePasses && !left.empty(); ++pass) {
            std::vector<Assignment> refused;
            for (Assignment& a : left) {
                try {
                    write(a);
                } catch (const Failure&) {
                    // After a cut-off controlled refuses every write, so further passes could not
                    // succeed; the failure that names the deadline goes to the caller.
                    if (_cutOff) throw;
                    refused.push_back(std::move(a));
                }
            }
            const bool progress = refused.size() < left.size();
            left = std::move(refused);
            if (!progress) break;
        }
        if (!left.empty()) {
            try {
                write(left.front());
            } catch (const Failure& failure) {
                refuse("%s: %s", left.front().where.c_str(), failure.message.c_str());
            }
        }
    }

    void start() override {
        std::lock_guard<std::mutex> control(_control);
        // Starting a camera that is already acquiring does nothing.
        if (_acquiring) return;
        requireAnswering();
        controlled("the start of acquisition", [&] { startAcquisition(); });
    }

    // Goes through its whole teardown before it reports anything: whatever the camera answers, the
    // stream is gone and _acquiring is false by the time a failure is thrown. The command to the
    // camera comes first, then the stream is taken from the waits, and its release follows outside
    // _streamMutex.
    void stop() override {
        std::lock_guard<std::mutex> control(_control);
        if (!_acquiring) return;
        GErrorHolder error;
        // A camera that let its last request time out is not asked again:
        // the local side goes down within one control time-out.
        const bool silent = _controlLost || _silent || _cutOff;
        bool expired = false;
        {
            Watchdog::Operation operation(_watchdog, kControlLimit);
            if (!silent) arv_device_execute_command(_device, "AcquisitionStop", error.out());
            // A register on some cameras: a request of its own.
            setLocked(false);
            expired = !silent && operation.expired();
        }
        ArvStream* stream = nullptr;
        {
            std::lock_guard<std::mutex> lock(_streamMutex);
            stream = _stream;
            _stream = nullptr;
            // A wait may still hold a reference to the old stream and pop a buffer from it. The
            // new generation makes nextFrame leave such a buffer out of the counters and go back
            // to waiting.
            ++_generation;
            _lender.detach();
            _acquiring = false;
            // Frames that failed after the last complete one lie in no gap.
            _lost += _failedSinceComplete;
            _failedSinceComplete = 0;
            _streamChanged.notify_all();
        }
        // Before the release, as the counters go with the stream.
        addStatistics(stream);
        // Tells the camera to stop streaming, under a deadline of its own;
        // one that did not answer before is still reported so.
        {
            Watchdog::Operation operation(_watchdog, kControlLimit);
            g_object_unref(stream);
            // Looked at only for a camera that was asked and reported no error, so that the
            // messages below name the first thing that went wrong.
            expired = expired || (!silent && !error && operation.expired());
        }
        if (expired)
            refuse("The camera at %s did not stop acquisition within the GigE Vision control deadline of %lld s: "
                   "stopped on this side only",
                   _link.address.c_str(), static_cast<long long>(kControlLimit.count() / 1000));
        // Reported even though this side is stopped, since the camera may still be sending.
        if (silent)
            refuse("The camera at %s does not answer: acquisition stopped on this side only",
                   _link.address.c_str());
        if (error && error.noAnswer()) {
            _silent = true;
            refuse("The camera at %s does not answer (%s): acquisition stopped on this side only",
                   _link.address.c_str(), error.message().c_str());
        }
        if (error)
            refuse("The camera at %s does not stop acquisition (%s): stopped on this side only",
                   _link.address.c_str(), error.message().c_str());
    }

private:
    // Under _control.
    void startAcquisition() {
        // Order of the steps: payload and promise are read, the packet size is set before the
        // stream is made, the buffers are queued before the camera may send, and the stream is
        // shown to the waits only after the camera has accepted AcquisitionStart. A refusal on the
        // way leaves _acquiring false.
        GErrorHolder error;
        const long long payload = readInteger("PayloadSize");
        if (payload <= 0 || static_cast<uint64_t>(payload) > kMaxPayload)
            refuse("The camera at %s reports a PayloadSize of %lld bytes", _link.address.c_str(), payload);
        readPromise(payload);
        ArvGvDevice* gv = ARV_GV_DEVICE(_device);
        // Done once for each open camera: a later start keeps the packet size that the first one
        // set or negotiated.
        if (!_packetSizeSet) {
            if (_link.packetSize > 0) {
                arv_gv_device_set_packet_size(gv, _link.packetSize, error.out());
                if (error)
                    refuse("The camera at %s refuses GigE.PacketSize=%d: %s", _link.address.c_str(),
                           _link.packetSize, error.message().c_str());
            } else {
                // Negotiation may not be offered; the camera's own size stays.
                arv_gv_device_auto_packet_size(gv, error.out());
            }
            _packetSizeSet = true;
        }
        // Packet sockets need privileges; without them root and others
        // would receive differently.
        arv_gv_device_set_stream_options(gv, ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
        ArvStream* stream = nullptr;
        {
            // Making a stream opens sockets too. Without the lock, openDevice of another camera on
            // the same local address could see one of them as a new socket and fail to tell its
            // control socket.
            std::lock_guard<std::mutex> lock(aravisLock());
            stream = arv_device_create_stream(_device, nullptr, nullptr, error.out());
        }
        if (!stream)
            refuse("Cannot open the stream of the camera at %s: %s", _link.address.c_str(),
                   error.message().c_str());
        g_object_set(stream, "socket-buffer", ARV_GV_STREAM_SOCKET_BUFFER_FIXED, "socket-buffer-size",
                     kSocketBufferBytes, nullptr);
        // Aravis sizes the socket only when the first frame arrives, which
        // then meets the kernel's default buffer: a camera that sends a
        // frame in one burst overflows it, and the frame is lost. Sized
        // before the start instead (Aravis sets the same size again).
        _receiveBuffer = ARV_IS_GV_STREAM(stream)
                             ? setReceiveBuffer(_local, arv_gv_stream_get_port(ARV_GV_STREAM(stream)),
                                                kSocketBufferBytes)
                             : 0;
        // A new buffer's pages are mapped on first touch: left to Aravis's
        // stream thread as the first frames arrive, at hundreds of frames/s
        // it falls behind and the socket drops the first few dozen frames.
        // Touched here instead, up to kPrefaultBytes in all, so that an
        // absurd PayloadSize commits no more memory than its frames would.
        const size_t bufferBytes = static_cast<size_t>(payload) + kPayloadSlack;
        size_t prefaulted = 0;
        for (int i = 0; i < _link.buffers; ++i) {
            // Aravis allocates the size asked for; the size it reports is
            // that of a frame received, none yet.
            ArvBuffer* buffer = arv_buffer_new(bufferBytes, nullptr);
            void* data = const_cast<void*>(arv_buffer_get_data(buffer, nullptr));
            // A buffer that no longer fits the limit is still queued, only untouched. With a
            // payload of 100 MiB five buffers are touched, about 500 MiB, and the rest are mapped
            // when frames arrive.
            if (data && prefaulted + bufferBytes <= kPrefaultBytes) {
                std::memset(data, 0, bufferBytes);
                prefaulted += bufferBytes;
            }
            // The stream owns the buffer from here on, so there is nothing to free if the start
            // fails, beyond the stream itself.
            arv_stream_push_buffer(stream, buffer);
        }
        // Locked after the last feature was read and before the camera starts, so that the shape
        // in _promise holds for the frames to come. A refused start unlocks it again.
        setLocked(true);
        arv_device_execute_command(_device, "AcquisitionStart", error.out());
        if (error) {
            setLocked(false);
            g_object_unref(stream);
            refuse("The camera at %s does not start acquisition: %s", _link.address.c_str(),
                   error.message().c_str());
        }
        std::lock_guard<std::mutex> lock(_streamMutex);
        _stream = stream;
        ++_generation;
        _lender.attach(stream, _generation, _link.buffers);
        _acquiring = true;
        // Block ids of two acquisitions are not compared: the first complete frame of this one
        // sets a new base for the gaps.
        _haveComplete = false;
        _failedSinceComplete = 0;
        _streamChanged.notify_all();
    }

public:
    // Returns the next complete frame, or null when timeoutMs passes without one. Each round takes
    // its own reference to the stream with the generation and promise that belong to it, then
    // waits without any lock, so stop can run meanwhile. Incomplete buffers are counted, given
    // back to the stream and waited past. A lost control, a frame of the wrong shape and a run of
    // incomplete frames throw instead of returning null.
    tev3d_frame nextFrame(int timeoutMs) override {
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            ArvStream* stream = nullptr;
            uint64_t generation = 0;
            Promise promise;
            {
                std::unique_lock<std::mutex> lock(_streamMutex);
                // Without an acquisition the wait is for start to be called from another thread.
                // _stream is looked at once more on a time-out, so that a start at the last moment
                // still counts.
                while (!_stream) {
                    if (_streamChanged.wait_until(lock, deadline) == std::cv_status::timeout && !_stream)
                        return nullptr;
                }
                // This reference keeps the stream alive after the lock is given up, even if stop
                // releases its own. Each way out of the round below gives it back.
                stream = static_cast<ArvStream*>(g_object_ref(_stream));
                generation = _generation;
                promise = _promise;
            }
            // In slices, so that a lost control shows at once.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
                std::min(deadline - Clock::now(), Clock::duration(kLossCheckSlice)));
            ArvBuffer* buffer =
                arv_stream_timeout_pop_buffer(stream, static_cast<guint64>(std::max<int64_t>(0, left.count())));
            if (!buffer) {
                g_object_unref(stream);
                // Checked only when no buffer came: frames that are already queued are still
                // delivered after a loss.
                if (_controlLost) refuse("%s", lossOfControl().c_str());
                // With a timeout of 250 ms the waits last 100, 100 and 50 ms before this test
                // fails.
                if (Clock::now() < deadline) continue;
                refuseIncompleteStream(timeoutMs);
                return nullptr;
            }
            // Called before _streamMutex is taken, because its messages use formatName, which
            // takes _control; the other way round it could deadlock with stop, which takes the two
            // in the opposite order.
            const std::string refusal = shapeRefusal(buffer, promise);
            const bool complete = refusal.empty() && arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS;
            bool current = false;
            {
                std::lock_guard<std::mutex> lock(_streamMutex);
                current = generation == _generation;
                if (current) {
                    // Counted under the same lock as the generation check, so that a stop between
                    // the two cannot put a frame of the old stream into the counters of the next.
                    if (complete)
                        countComplete(arv_buffer_get_frame_id(buffer));
                    else
                        countFailed();
                }
            }
            if (!current || !complete) {
                arv_stream_push_buffer(stream, buffer);
                g_object_unref(stream);
                // A wrong shape is thrown at once and not waited past, since following frames
                // would most likely have it too. The buffer is back in the stream by then, so the
                // caller may simply ask again.
                if (current && !refusal.empty()) throw Failure{TEV3D_ERR_GENERAL, refusal};
                if (Clock::now() < deadline) continue;
                refuseIncompleteStream(timeoutMs);
                return nullptr;
            }
            // taken tells who has the buffer. While it is false the buffer still belongs here and
            // has to go back to the stream, on a failure as well, or the stream would run short of
            // buffers.
            tev3d_frame frame = nullptr;
            bool taken = false;
            try {
                frame = handOver(buffer, generation, taken);
            } catch (...) {
                if (!taken) arv_stream_push_buffer(stream, buffer);
                g_object_unref(stream);
                throw;
            }
            if (!taken) arv_stream_push_buffer(stream, buffer);
            g_object_unref(stream);
            return frame;
        }
    }

    int lostFrames() override {
        std::lock_guard<std::mutex> lock(_streamMutex);
        // The counter has 64 bits and stops at INT_MAX in the answer instead of wrapping to a
        // negative number.
        return static_cast<int>(std::min<uint64_t>(_lost, INT_MAX));
    }

    // Totals over all acquisitions since the camera was opened. The members hold those of stopped
    // streams, added by addStatistics; the running stream's own counters are read on top. _control
    // keeps stop from moving the counters over between the two.
    std::string statistics() override {
        std::lock_guard<std::mutex> control(_control);
        uint64_t missing = 0, resent = 0, received = 0;
        uint64_t failed = 0;
        {
            std::lock_guard<std::mutex> lock(_streamMutex);
            missing = _missingPackets;
            resent = _resentPackets;
            received = _receivedPackets;
            failed = _failedBuffers;
            if (_stream) {
                guint64 r = 0, m = 0;
                arv_gv_stream_get_statistics(ARV_GV_STREAM(_stream), &r, &m);
                resent += r;
                missing += m;
                received += arv_stream_get_info_uint64_by_name(_stream, "n_received_packets");
            }
        }
        char text[512];
        int n = std::snprintf(text, sizeof text,
                              "%llu packets received, %llu missing, %llu resent; %llu incomplete frames; "
                              "%llu frames passed on without a copy, %llu copied",
                              static_cast<unsigned long long>(received), static_cast<unsigned long long>(missing),
                              static_cast<unsigned long long>(resent), static_cast<unsigned long long>(failed),
                              static_cast<unsigned long long>(_framesLent.load()),
                              static_cast<unsigned long long>(_framesCopied.load()));
        const int granted = _receiveBuffer;
        // Left out when no size is known (0), or when the text above already fills the buffer.
        if (granted > 0 && n > 0 && static_cast<size_t>(n) < sizeof text)
            std::snprintf(text + n, sizeof text - static_cast<size_t>(n), "; receive buffer %d of %d bytes asked%s",
                          granted, kSocketBufferBytes, granted < kSocketBufferBytes ? " (raise net.core.rmem_max)" : "");
        return text;
    }

    std::string getString(const std::string& name) override {
        std::lock_guard<std::mutex> control(_control);
        return controlled("reading \"" + name + "\"", [&] { return readString(name); });
    }

    int getInt(const std::string& name) override {
        std::lock_guard<std::mutex> control(_control);
        const long long value = controlled("reading \"" + name + "\"", [&] { return readInteger(name); });
        // Features have 64 bits while this interface has 32, so a large value is refused instead
        // of cut.
        if (value < INT_MIN || value > INT_MAX)
            refuse("Feature \"%s\": value %lld does not fit 32 bits", name.c_str(), value);
        return static_cast<int>(value);
    }

    float getFloat(const std::string& name) override {
        std::lock_guard<std::mutex> control(_control);
        const double value = controlled("reading \"" + name + "\"", [&] { return readFloat(name); });
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused along with infinities and values too large.
        if (!(std::fabs(value) <= 3.4e38))
            refuse("Feature \"%s\": value %g does not fit a 32-bit float", name.c_str(), value);
        return static_cast<float>(value);
    }

    // A bound may be a register read, or a formula over several: under the
    // control deadline as any read.
    std::string featureInfo(const std::string& name) override {
        std::lock_guard<std::mutex> control(_control);
        return controlled("describing \"" + name + "\"", [&] { return describe(name); });
    }

    void setString(const std::string& name, const std::string& value) override {
        std::lock_guard<std::mutex> control(_control);
        controlled("writing \"" + name + "\"", [&] { writeString(name, value); });
    }

    void setInt(const std::string& name, int value) override {
        std::lock_guard<std::mutex> control(_control);
        // The last argument is the value as messages show it; setFromText passes the user's own
        // text there.
        controlled("writing \"" + name + "\"", [&] { writeInteger(name, value, std::to_string(value)); });
    }

    void setFloat(const std::string& name, float value) override {
        std::lock_guard<std::mutex> control(_control);
        controlled("writing \"" + name + "\"", [&] { writeFloat(name, static_cast<double>(value)); });
    }

private:
    std::string readString(const std::string& name) const {
        ArvGcNode* node = readable(name, "a string");
        GErrorHolder error;
        const char* value = nullptr;
        switch (kindOf(node)) {
            case Kind::String: {
                // The register is read whole: its length is the camera's word.
                const long long longest = arv_gc_string_get_max_length(ARV_GC_STRING(node), error.out());
                checkRead(name, error);
                if (longest > kMaxStringBytes)
                    refuse("Feature \"%s\" on the camera at %s is a string of up to %lld bytes, more than the "
                           "%d the kit reads",
                           name.c_str(), _link.address.c_str(), longest, kMaxStringBytes);
                value = arv_gc_string_get_value(ARV_GC_STRING(node), error.out());
                break;
            }
            case Kind::Enumeration:
                value = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), error.out());
                break;
            default: wrongType(name, node, "a string");
        }
        // Also covers the enumeration case; the string case has checked its length query
        // separately before.
        checkRead(name, error);
        return value ? value : "";
    }

    // Uses feature and not readable, so write-only features and commands are described too. The
    // error is checked after each call because the next out() would discard it, and a bound that
    // was not read would go into the text as if it were real.
    std::string describe(const std::string& name) const {
        ArvGcNode* node = feature(name, nullptr);
        GErrorHolder error;
        switch (kindOf(node)) {
            case Kind::Int: {
                ArvGcInteger* integer = ARV_GC_INTEGER(node);
                const long long lo = arv_gc_integer_get_min(integer, error.out());
                checkRead(name, error);
                const long long hi = arv_gc_integer_get_max(integer, error.out());
                checkRead(name, error);
                const long long inc = arv_gc_integer_get_inc(integer, error.out());
                checkRead(name, error);
                FeatureInfoText info("integer");
                info.integerRange(lo, hi, inc);
                info.unit(arv_gc_integer_get_unit(integer));
                return info.text();
            }
            case Kind::Float: {
                ArvGcFloat* f = ARV_GC_FLOAT(node);
                const double lo = arv_gc_float_get_min(f, error.out());
                checkRead(name, error);
                const double hi = arv_gc_float_get_max(f, error.out());
                checkRead(name, error);
                double inc = arv_gc_float_get_inc(f, error.out());
                // A description without an increment says so by an error of
                // its own; one the camera caused still fails.
                if (error && error.error->domain == arv_gc_error_quark()) {
                    inc = 0;
                    error.out();
                }
                checkRead(name, error);
                FeatureInfoText info("float");
                info.floatRange(lo, hi, inc);
                info.unit(arv_gc_float_get_unit(f));
                return info.text();
            }
            case Kind::Enumeration: {
                // The entries on offer now, as a write would accept them, by
                // value.
                std::vector<std::pair<gint64, const char*>> entries;
                // Collects up to one entry more than kMaxInfoChoices. That extra one makes choice
                // refuse and set its mark, so a list of exactly 64 is shown as complete and one of
                // 65 as cut.
                for (const GSList* item = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node));
                     item && entries.size() <= static_cast<size_t>(kMaxInfoChoices); item = item->next) {
                    if (!ARV_IS_GC_ENUM_ENTRY(item->data)) continue;
                    ArvGcFeatureNode* entry = ARV_GC_FEATURE_NODE(item->data);
                    const bool offered = arv_gc_feature_node_is_implemented(entry, error.out()) && !error &&
                                         arv_gc_feature_node_is_available(entry, error.out()) && !error;
                    // An entry that could not be queried fails the description. Taken as not
                    // offered, it would silently be missing from the list.
                    checkRead(name, error);
                    if (!offered) continue;
                    const gint64 value = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(item->data), error.out());
                    checkRead(name, error);
                    entries.emplace_back(value, arv_gc_feature_node_get_name(entry));
                }
                // Stable, so entries that share a value keep the order of the description.
                std::stable_sort(entries.begin(), entries.end(),
                                 [](const auto& a, const auto& b) { return a.first < b.first; });
                FeatureInfoText info("enumeration");
                for (const auto& entry : entries)
                    if (!info.choice(entry.first, entry.second)) break;
                return info.text();
            }
            case Kind::Boolean: {
                FeatureInfoText info("boolean");
                info.integerRange(0, 1, 1);
                return info.text();
            }
            case Kind::String: return FeatureInfoText("string").text();
            case Kind::Command: return FeatureInfoText("command").text();
            case Kind::Other: break;
        }
        return FeatureInfoText("other").text();
    }

    double readFloat(const std::string& name) const {
        ArvGcNode* node = readable(name, "a float");
        if (kindOf(node) != Kind::Float) wrongType(name, node, "a float");
        GErrorHolder error;
        const double value = arv_gc_float_get_value(ARV_GC_FLOAT(node), error.out());
        checkRead(name, error);
        return value;
    }

    // Takes _control itself, so it must not be called with the lock held. restore, applySettings
    // and reconfigure call it once for each setting, and each setting therefore gets a full
    // deadline of its own.
    void write(const Assignment& a) {
        std::lock_guard<std::mutex> control(_control);
        controlled("writing \"" + a.name + "\"", [&] { setFromText(a.name, a.value); });
    }

public:
    // The text is complete before the file is opened, so a camera that fails to answer leaves an
    // existing file as it was. The address goes first because isNetworkConfiguration recognises
    // the file by it. Other transport settings, such as GigE.Buffers, are not saved.
    void saveConfiguration(const std::string& path) override {
        if (path.empty()) refuse("No file name for the camera configuration");
        std::string text;
        {
            std::lock_guard<std::mutex> control(_control);
            text = std::string(kAddressSetting) + "=" + _link.address + "\n";
            std::set<std::string> seen;
            controlled("reading the configuration", [&] { collect("Root", seen, text); });
        }
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) refuse("Cannot write configuration file \"%s\": %s", path.c_str(), std::strerror(errno));
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        const int savedErrno = errno;
        // Buffered data may reach the disk only at fclose, so its result counts as much as that of
        // fwrite.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed)
            refuse("Cannot write configuration file \"%s\": %s", path.c_str(),
                   std::strerror(written ? errno : savedErrno));
    }

    // Written one by one in the order given: when one is refused, those before it stay in the
    // camera.
    void reconfigure(const std::string& settings) override {
        for (const std::string& item : splitSettings(settings)) {
            const Assignment a = splitAssignment(item, "Setting \"" + item + "\"");
            if (isTransportSetting(a.name))
                refuse("%s: transport settings apply only when the camera is opened", a.where.c_str());
            write(a);
        }
    }

private:
    // Where the camera says its description lies, read with a socket of our
    // own before Aravis reads anything: an absurd size or a place outside
    // the camera is refused here.
    DescriptionLocation lookAtDescription() const {
        ControlClient client(_local, _link.address);
        char url[kUrlBytes + 1] = {};
        // Each case but Answered throws through refuse, so none runs into the next. The answers
        // are kept apart because they point to different causes: nobody at that address, a camera
        // that keeps putting off its answer, and one that refuses the read.
        switch (client.readMemory(kUrlRegister, url, kUrlBytes, Clock::now() + kProbeLimit)) {
            case ControlClient::Outcome::Answered: break;
            case ControlClient::Outcome::Silent:
                refuse("No GigE Vision camera answers at %s (from %s)", _link.address.c_str(), _local.c_str());
            case ControlClient::Outcome::Pending:
                refuse("The GigE Vision camera at %s answers every request with \"pending\" and completes none "
                       "within %lld s: not opened",
                       _link.address.c_str(), static_cast<long long>(kProbeLimit.count() / 1000));
            case ControlClient::Outcome::Refused:
                refuse("The GigE Vision camera at %s refuses to say where its description is (GigE Vision "
                       "status 0x%04x)",
                       _link.address.c_str(), client.status());
        }
        // The register need not end in a NUL when the text fills all 512 bytes; strnlen stops at
        // that length.
        return locateDescription(std::string(url, strnlen(url, kUrlBytes)), _link.address);
    }

    // Aravis opens the device and parses its description under the lock
    // and a deadline; the node graph is checked before any feature is read.
    ArvDevice* openDevice(const DescriptionLocation& where) {
        GInetAddress* interfaceAddress = g_inet_address_new_from_string(_local.c_str());
        GInetAddress* deviceAddress = g_inet_address_new_from_string(_link.address.c_str());
        GErrorHolder error;
        ArvDevice* device = nullptr;
        bool expired = false;
        std::string badGraph;
        // Only whole MiB count: a description of 2.5 MiB gets 3 + 2 = 5 s. locateDescription
        // allows at most 32 MiB, so the limit stays at or below 35 s.
        const auto limit = kControlLimit + std::chrono::milliseconds(1000 * (where.size >> 20));
        {
            std::lock_guard<std::mutex> lock(aravisLock());
            // Taken before the operation is armed, because cutOff reads it on the watchdog's
            // thread if the deadline passes. Taken under the lock, so that the one new socket on
            // this address afterwards is this device's.
            _socketsBefore = udpSocketsOn(_local);
            {
                Watchdog::Operation open(_watchdog, limit);
                if (interfaceAddress && deviceAddress)
                    device = arv_gv_device_new(interfaceAddress, deviceAddress, error.out());
                // Asked while the operation still exists; its end disarms the watchdog.
                expired = open.expired();
            }
            // Still under aravisLock: a second device made at this moment would add another new
            // socket, and adopt holds nothing when it finds more than one.
            if (device && !expired && _socket.adopt(_local, _socketsBefore)) _socket.limitPending();
            if (device && !expired) {
                try {
                    checkNodeGraph(arv_device_get_genicam(device), _link.address);
                } catch (const Failure& failure) {
                    // Kept as text and thrown further down. Thrown from here, it would skip the
                    // release of the device.
                    badGraph = failure.message;
                }
            }
        }
        if (interfaceAddress) g_object_unref(interfaceAddress);
        if (deviceAddress) g_object_unref(deviceAddress);
        if (device && (expired || !badGraph.empty())) {
            // Its release asks the camera too.
            Watchdog::Operation release(_watchdog, kControlLimit);
            g_object_unref(device);
        }
        // Tested before the other causes: after a cut-off Aravis reports some failure of its own,
        // which would hide that the deadline was the reason.
        if (expired)
            refuse("The GigE Vision camera at %s did not complete its opening within %lld s: not opened",
                   _link.address.c_str(), static_cast<long long>(limit.count() / 1000));
        if (!badGraph.empty()) throw Failure{TEV3D_ERR_GENERAL, badGraph};
        if (!device && error.noAnswer())
            refuse("The GigE Vision camera at %s stopped answering while it was opened: %s", _link.address.c_str(),
                   error.message().c_str());
        if (!device)
            refuse("The GigE Vision camera at %s answers, but its description (\"%s\", %llu bytes) cannot be "
                   "read: %s",
                   _link.address.c_str(), where.name.c_str(), static_cast<unsigned long long>(where.size),
                   error.message().c_str());
        return device;
    }

    // The watchdog's action when a control operation outlives its deadline.
    void cutOff() {
        // Runs on the watchdog's thread while the operation is still blocked in Aravis. adopt is
        // tried here because a deadline that passes during the opening comes before openDevice has
        // adopted the socket. _cutOff is set last and makes controlled refuse whatever follows.
        _socket.adopt(_local, _socketsBefore);
        _socket.cutOff();
        _cutOff = true;
    }

    // Every control operation runs under a deadline: one that passes it
    // fails naming the deadline, and the camera is not asked again.
    template <typename Body>
    auto controlled(const std::string& what, Body&& body) -> decltype(body()) {
        // Refused before anything is sent: with the control socket cut off a request could only
        // run out its time.
        if (_cutOff)
            refuse("The camera at %s did not answer within the GigE Vision control deadline of %lld s before: "
                   "not asked again (%s)",
                   _link.address.c_str(), static_cast<long long>(kControlLimit.count() / 1000), what.c_str());
        Watchdog::Operation operation(_watchdog, kControlLimit);
        try {
            // A body that returns is passed on as it is. Only a Failure is looked at again: one
            // that came after the deadline is replaced by the message below, since its own text
            // would describe what the cut-off caused.
            return body();
        } catch (const Failure&) {
            if (!operation.expired()) throw;
        }
        refuse("The camera at %s did not complete %s within the GigE Vision control deadline of %lld s",
               _link.address.c_str(), what.c_str(), static_cast<long long>(kControlLimit.count() / 1000));
    }

    static void onControlLost(ArvGvDevice*, gpointer self) {
        // Only sets a flag, because it runs inside Aravis's signal emission: taking _control here
        // could block the heartbeat behind an operation that waits for the same camera. nextFrame
        // and requireAnswering pick the flag up.
        static_cast<GevCamera*>(self)->_controlLost = true;
    }

    void requireAnswering() const {
        if (_controlLost) refuse("%s", lossOfControl().c_str());
    }

    // Why Aravis's heartbeat lost the camera, told apart by asking the
    // camera ourselves: one that still answers restarted or was taken over.
    std::string lossOfControl() const {
        // Held during the probe, so that several threads that notice the loss wait for one answer
        // instead of each asking the camera.
        std::lock_guard<std::mutex> lock(_lossMutex);
        // The first finding is kept for good. Later calls give the same reason at once, even if
        // the camera has come back meanwhile.
        if (!_loss.empty()) return _loss;
        uint32_t privilege = 0;
        ControlClient::Outcome outcome = ControlClient::Outcome::Silent;
        try {
            ControlClient client(_local, _link.address);
            outcome = client.readRegister(kControlPrivilegeRegister, privilege, Clock::now() + kLossProbeLimit);
        } catch (const Failure&) {
            // Unreachable from here: as good as silent.
        }
        char text[512];
        // Any reaction at all, a refusal or a pending answer included, shows that the camera is
        // there, so only silence gives the first message.
        if (outcome == ControlClient::Outcome::Silent)
            std::snprintf(text, sizeof text, "The camera at %s does not answer (its control channel is lost)",
                          _link.address.c_str());
        else
            std::snprintf(text, sizeof text,
                          "The camera at %s is no longer controlled by this program: it restarted, or another "
                          "controller took it (open it again)",
                          _link.address.c_str());
        _loss = text;
        return _loss;
    }

    [[noreturn]] void failCall(const std::string& name, const GErrorHolder& error) const {
        // Remembered so that stop does not send AcquisitionStop to a camera that has just failed
        // to answer, which would cost another time-out.
        if (error.noAnswer()) _silent = true;
        if (error.noAnswer() || _controlLost)
            refuse("Feature \"%s\": the camera at %s does not answer (%s)", name.c_str(), _link.address.c_str(),
                   error.message().c_str());
        refuse("Feature \"%s\" on the camera at %s: %s", name.c_str(), _link.address.c_str(),
               error.message().c_str());
    }

    void checkRead(const std::string& name, const GErrorHolder& error) const {
        if (error) failCall(name, error);
    }

    [[noreturn]] static void wrongType(const std::string& name, ArvGcNode* node, const char* wanted) {
        refuse("Feature \"%s\" is %s, not %s", name.c_str(), kindName(kindOf(node)), wanted);
    }

    // Looks a feature up and makes sure that it can be used now. value is the text of a pending
    // write, which the messages then call not written; null means a read. Categories are refused
    // like unknown names, as they have no value. Access mode and locks are left to readable and
    // writable.
    ArvGcNode* feature(const std::string& name, const char* value) const {
        requireAnswering();
        ArvGcNode* node = arv_device_get_feature(_device, name.c_str());
        if (!node || !ARV_IS_GC_FEATURE_NODE(node) || ARV_IS_GC_CATEGORY(node)) {
            // The model is read from it: a camera without it is none of ours.
            if (name == "CameraName")
                refuse("Unknown feature \"CameraName\" on the camera at %s: it is not an RX71, RX72 or RX73, "
                       "which name their model there",
                       _link.address.c_str());
            if (value)
                refuse("Unknown feature \"%s\" on the camera at %s: %s not written", name.c_str(),
                       _link.address.c_str(), value);
            refuse("Unknown feature \"%s\" on the camera at %s", name.c_str(), _link.address.c_str());
        }
        GErrorHolder error;
        ArvGcFeatureNode* f = ARV_GC_FEATURE_NODE(node);
        // The error is tested between the two calls because the second out() would clear what the
        // first one reported, and a failed query would pass for a feature that is merely not
        // implemented.
        const bool available = arv_gc_feature_node_is_implemented(f, error.out()) &&
                               !error && arv_gc_feature_node_is_available(f, error.out());
        if (error) failCall(name, error);
        if (!available) {
            if (value) refuse("Feature \"%s\" is not available: %s not written", name.c_str(), value);
            refuse("Feature \"%s\" is not available", name.c_str());
        }
        return node;
    }

    ArvGcNode* readable(const std::string& name, const char* wanted) const {
        ArvGcNode* node = feature(name, nullptr);
        if (kindOf(node) == Kind::Command) wrongType(name, node, wanted);
        // The actual access mode and not the one in the description: it can be narrower at the
        // moment.
        if (arv_gc_feature_node_get_actual_access_mode(ARV_GC_FEATURE_NODE(node)) == ARV_GC_ACCESS_MODE_WO)
            refuse("Feature \"%s\" is write-only", name.c_str());
        return node;
    }

    ArvGcNode* writable(const std::string& name, const std::string& value) const {
        ArvGcNode* node = feature(name, value.c_str());
        ArvGcFeatureNode* f = ARV_GC_FEATURE_NODE(node);
        if (arv_gc_feature_node_get_actual_access_mode(f) == ARV_GC_ACCESS_MODE_RO)
            refuse("Feature \"%s\" is read-only: %s not written", name.c_str(), value.c_str());
        GErrorHolder error;
        const bool locked = arv_gc_feature_node_is_locked(f, error.out());
        if (error) failCall(name, error);
        // start sets TLParamsLocked, so a lock met while acquiring most likely comes from there
        // and goes away with a stop. Any other lock is the camera's own and gets the other
        // message.
        if (locked && _acquiring)
            refuse("Feature \"%s\" shapes the frames and cannot be written while acquiring; "
                   "freeze first (%s not written)",
                   name.c_str(), value.c_str());
        if (locked) refuse("Feature \"%s\" is locked by the camera: %s not written", name.c_str(), value.c_str());
        return node;
    }

    // Integers, enumerations (by the value of the entry) and booleans (0 or 1) all read as an int.
    // A float is refused instead of rounded.
    long long readInteger(const std::string& name) const {
        ArvGcNode* node = readable(name, "an int");
        GErrorHolder error;
        long long value = 0;
        switch (kindOf(node)) {
            case Kind::Int: value = arv_gc_integer_get_value(ARV_GC_INTEGER(node), error.out()); break;
            case Kind::Enumeration:
                value = arv_gc_enumeration_get_int_value(ARV_GC_ENUMERATION(node), error.out());
                break;
            case Kind::Boolean:
                value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), error.out()) ? 1 : 0;
                break;
            default: wrongType(name, node, "an int");
        }
        checkRead(name, error);
        return value;
    }

    // Each kind is checked against what its node allows right now, and only then written. The
    // bounds are read anew for each write because they can depend on other features. shown is the
    // value as the caller gave it, used in messages.
    void writeInteger(const std::string& name, long long value, const std::string& shown) {
        ArvGcNode* node = writable(name, shown);
        GErrorHolder error;
        switch (kindOf(node)) {
            case Kind::Int: {
                ArvGcInteger* integer = ARV_GC_INTEGER(node);
                const long long lo = arv_gc_integer_get_min(integer, error.out());
                if (error) failCall(name, error);
                const long long hi = arv_gc_integer_get_max(integer, error.out());
                if (error) failCall(name, error);
                if (value < lo || value > hi)
                    refuse("Feature \"%s\": value %lld out of range %lld .. %lld", name.c_str(), value, lo, hi);
                const long long inc = arv_gc_integer_get_inc(integer, error.out());
                if (error) failCall(name, error);
                // Steps are counted from the minimum and not from 0. With a minimum of 16 and a
                // step of 8, 40 passes (24 is a multiple of 8) and 36 does not (20 leaves 4).
                if (inc > 1 && (value - lo) % inc != 0)
                    refuse("Feature \"%s\": value %lld is not %lld plus a multiple of %lld", name.c_str(), value,
                           lo, inc);
                arv_gc_integer_set_value(integer, value, error.out());
                break;
            }
            case Kind::Enumeration: {
                ArvGcEnumeration* e = ARV_GC_ENUMERATION(node);
                guint count = 0;
                gint64* values = arv_gc_enumeration_dup_available_int_values(e, &count, error.out());
                // g_free accepts null, so the array can be released without knowing whether the
                // failed call made one.
                if (error) {
                    g_free(values);
                    failCall(name, error);
                }
                bool known = false;
                std::string list;
                for (guint i = 0; i < count; ++i) {
                    // The loop goes on after a match because the list for the message is built in
                    // the same pass.
                    known = known || values[i] == value;
                    list += (i ? ", " : "") + std::to_string(static_cast<long long>(values[i]));
                }
                g_free(values);
                if (!known)
                    refuse("Feature \"%s\": value %lld is none of its entries (%s)", name.c_str(), value,
                           list.c_str());
                arv_gc_enumeration_set_int_value(e, value, error.out());
                break;
            }
            case Kind::Boolean:
                if (value != 0 && value != 1)
                    refuse("Feature \"%s\": value %lld is not a boolean 0 or 1", name.c_str(), value);
                arv_gc_boolean_set_value(ARV_GC_BOOLEAN(node), value != 0, error.out());
                break;
            default: wrongType(name, node, "an int");
        }
        if (error) failCall(name, error);
    }

    void writeFloat(const std::string& name, double value) {
        const std::string shown = formatDouble(value);
        ArvGcNode* node = writable(name, shown);
        if (kindOf(node) != Kind::Float) wrongType(name, node, "a float");
        ArvGcFloat* f = ARV_GC_FLOAT(node);
        GErrorHolder error;
        // The node's own range: converters keep the range of the value,
        // not of the register behind it.
        const double lo = arv_gc_float_get_min(f, error.out());
        if (error) failCall(name, error);
        const double hi = arv_gc_float_get_max(f, error.out());
        if (error) failCall(name, error);
        // Negated so that NaN, which is neither above nor below a bound, is refused as well.
        if (!(value >= lo && value <= hi))
            refuse("Feature \"%s\": value %s out of range %s .. %s", name.c_str(), shown.c_str(),
                   formatDouble(lo).c_str(), formatDouble(hi).c_str());
        arv_gc_float_set_value(f, value, error.out());
        if (error) failCall(name, error);
    }

    void writeString(const std::string& name, const std::string& value) {
        const std::string shown = "\"" + value + "\"";
        ArvGcNode* node = writable(name, shown);
        GErrorHolder error;
        switch (kindOf(node)) {
            case Kind::String: {
                const long long longest = arv_gc_string_get_max_length(ARV_GC_STRING(node), error.out());
                if (error) failCall(name, error);
                // Counted in bytes, as the register stores them; a character outside ASCII takes
                // more than one in UTF-8.
                if (static_cast<long long>(value.size()) > longest)
                    refuse("Feature \"%s\": %s is longer than %lld characters", name.c_str(), shown.c_str(),
                           longest);
                arv_gc_string_set_value(ARV_GC_STRING(node), value.c_str(), error.out());
                break;
            }
            case Kind::Enumeration: {
                ArvGcEnumeration* e = ARV_GC_ENUMERATION(node);
                guint count = 0;
                const char** names = arv_gc_enumeration_dup_available_string_values(e, &count, error.out());
                if (error) {
                    g_free(names);
                    failCall(name, error);
                }
                bool known = false;
                std::string list;
                for (guint i = 0; i < count; ++i) {
                    known = known || value == names[i];
                    list += std::string(i ? ", " : "") + names[i];
                }
                // Only the array is freed; the names in it belong to the description. They are
                // copied into list before that.
                g_free(names);
                if (!known)
                    refuse("Feature \"%s\": %s is none of its entries (%s)", name.c_str(), shown.c_str(),
                           list.c_str());
                arv_gc_enumeration_set_string_value(e, value.c_str(), error.out());
                break;
            }
            default: wrongType(name, node, "a string");
        }
        if (error) failCall(name, error);
    }

    // A value given as text (parameter string, configuration file), by the
    // node's type.
    void setFromText(const std::string& name, const std::string& text) {
        // Looked up here for its type only; the write below looks it up again and checks access
        // and locks. The text goes along so that a refusal quotes it.
        ArvGcNode* node = feature(name, text.c_str());
        long long n = 0;
        double d = 0;
        switch (kindOf(node)) {
            case Kind::Int:
                if (!parseInt64(text, n)) refuse("Feature \"%s\": \"%s\" is not an int", name.c_str(), text.c_str());
                return writeInteger(name, n, trimmed(text));
            case Kind::Boolean: {
                const std::string t = trimmed(text);
                if (t == "true" || t == "True") n = 1;
                else if (t == "false" || t == "False") n = 0;
                else if (!parseInt64(t, n))
                    refuse("Feature \"%s\": \"%s\" is not a boolean", name.c_str(), text.c_str());
                // Any number gets this far, and writeInteger refuses all but 0 and 1, so "2" fails
                // there.
                return writeInteger(name, n, t);
            }
            case Kind::Float:
                if (!parseDouble(text, d))
                    refuse("Feature \"%s\": \"%s\" is not a number", name.c_str(), text.c_str());
                return writeFloat(name, d);
            case Kind::Enumeration: {
                // An entry name; a number stands for the entry's value.
                const std::string t = trimmed(text);
                // The number is tried first: "3" selects the entry whose value is 3, even if an
                // entry were named "3".
                if (parseInt64(t, n)) return writeInteger(name, n, t);
                return writeString(name, t);
            }
            // The text as it came, with its blanks, unlike the other kinds.
            case Kind::String: return writeString(name, text);
            default: refuse("Feature \"%s\" is %s: \"%s\" not written", name.c_str(), kindName(kindOf(node)), text.c_str());
        }
    }

    // Name=Value of every readable and writable feature under a category,
    // depth first in the camera's order, each once.
    void collect(const std::string& categoryName, std::set<std::string>& seen, std::string& text) {
        ArvGcNode* category = arv_device_get_feature(_device, categoryName.c_str());
        if (!category || !ARV_IS_GC_CATEGORY(category)) return;
        for (const GSList* item = arv_gc_category_get_features(ARV_GC_CATEGORY(category)); item;
             item = item->next) {
            const std::string name = static_cast<const char*>(item->data);
            // Categories are entered in seen as well, so categories that contain each other do not
            // recurse without end.
            if (!seen.insert(name).second) continue;
            ArvGcNode* node = arv_device_get_feature(_device, name.c_str());
            if (!node) continue;
            if (ARV_IS_GC_CATEGORY(node)) {
                collect(name, seen, text);
                continue;
            }
            if (!ARV_IS_GC_FEATURE_NODE(node)) continue;
            ArvGcFeatureNode* f = ARV_GC_FEATURE_NODE(node);
            GErrorHolder error;
            const bool available = arv_gc_feature_node_is_implemented(f, error.out()) && !error &&
                                   arv_gc_feature_node_is_available(f, error.out()) && !error;
            // Only features that can be both read and written go in, since a restore has to write
            // each of them back.
            if (!available || arv_gc_feature_node_get_actual_access_mode(f) != ARV_GC_ACCESS_MODE_RW) continue;
            std::string value;
            switch (kindOf(node)) {
                case Kind::Int:
                    value = std::to_string(static_cast<long long>(arv_gc_integer_get_value(ARV_GC_INTEGER(node), error.out())));
                    break;
                case Kind::Boolean:
                    value = arv_gc_boolean_get_value(ARV_GC_BOOLEAN(node), error.out()) ? "1" : "0";
                    break;
                case Kind::Float:
                    value = formatDouble(arv_gc_float_get_value(ARV_GC_FLOAT(node), error.out()));
                    break;
                case Kind::Enumeration: {
                    const char* entry = arv_gc_enumeration_get_string_value(ARV_GC_ENUMERATION(node), error.out());
                    value = entry ? entry : "";
                    break;
                }
                case Kind::String: {
                    const char* s = arv_gc_string_get_value(ARV_GC_STRING(node), error.out());
                    value = s ? s : "";
                    break;
                }
                // Goes on with the next feature of the loop: commands and unknown kinds have no
                // value to save.
                default: continue;
            }
            if (error) failCall(name, error);
            // The file has one setting per line, so a value with a line break could not be read
            // back.
            if (value.find_first_of("\n\r") != std::string::npos) continue;
            text += name + "=" + value + "\n";
        }
    }

    // Tells the camera, or only the description's own node, that the transport settings are
    // frozen. Cameras without the feature are left alone, and an error is dropped on purpose: the
    // caller goes on to start or stop either way.
    void setLocked(bool locked) {
        ArvGcNode* node = arv_device_get_feature(_device, "TLParamsLocked");
        if (!node || !ARV_IS_GC_INTEGER(node)) return;
        GErrorHolder error;
        arv_gc_integer_set_value(ARV_GC_INTEGER(node), locked ? 1 : 0, error.out());
    }

    // Under _streamMutex.
    void countComplete(uint64_t id) {
        // A gap between two complete frames already includes those that failed in between. With
        // the last complete id 10 and now 14, the distance is 4 and 3 are lost, whether 11 to 13
        // arrived damaged or not at all. So _failedSinceComplete is not added here, only reset.
        if (_haveComplete) {
            const uint64_t distance = idDistance(_lastId, id);
            // A late or repeated frame leaves _lastId where it was, so that the next gap is
            // measured from the newest frame. The frame itself is still handed to the caller.
            if (distance == 0) return;
            _lost += distance - 1;
        } else {
            // Before the first complete frame of an acquisition no gap can
            // hold these.
            _lost += _failedSinceComplete;
        }
        _failedSinceComplete = 0;
        _haveComplete = true;
        _lastId = id;
    }

    // Under _streamMutex like countComplete. The first counter is for statistics and only grows;
    // the second starts again with each complete frame and tells a stream that completes none.
    void countFailed() {
        ++_failedBuffers;
        ++_failedSinceComplete;
    }

    void addStatistics(ArvStream* stream) {
        guint64 resent = 0, missing = 0;
        // Read before the lock is taken; stop has already removed the stream from _stream, so
        // nobody else adds these counters.
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
        // A wait reads them too.
        std::lock_guard<std::mutex> lock(_streamMutex);
        _resentPackets += resent;
        _missingPackets += missing;
        _receivedPackets += arv_stream_get_info_uint64_by_name(stream, "n_received_packets");
    }

    // The frame of a complete buffer: the buffer itself while the stream
    // can spare it (`taken` set), else a copy.
    tev3d_frame handOver(ArvBuffer* buffer, uint64_t generation, bool& taken) {
        // Refuses what cannot be shown as an image before the buffer is lent or copied. A refusal
        // leaves taken false, and nextFrame gives the buffer back.
        const Image image = imageOf(buffer);
        // 16-bit pixels stay as they arrived only where that is the host's order.
        if (image.dataType == TEV3D_DATA_TYPE_8BIT || littleEndianHost()) {
            if (tev3d_frame frame = _lender.lend(buffer, generation, image, taken)) {
                ++_framesLent;
                return frame;
            }
        }
        tev3d_frame frame = copyFrame(image);
        ++_framesCopied;
        return frame;
    }

    // Where a buffer's pixels lie and how many bytes its shape needs.
    struct Layout {
        const char* data = nullptr;
        size_t size = 0;  // received
        int width = 0, height = 0, bytes = 0;
        uint64_t stride = 0, needed = 0;
        // Only meaningful with a known pixel format: for an unknown one bytes is 0, and needed
        // then says nothing about the pixels. Callers test bytes themselves.
        bool fits() const { return width > 0 && height > 0 && data && needed <= size; }
    };

    static Layout layoutOf(ArvBuffer* buffer) {
        Layout l;
        l.bytes = pixelBytes(arv_buffer_get_image_pixel_format(buffer));
        l.width = arv_buffer_get_image_width(buffer);
        l.height = arv_buffer_get_image_height(buffer);
        gint xPadding = 0, yPadding = 0;
        arv_buffer_get_image_padding(buffer, &xPadding, &yPadding);
        l.data = static_cast<const char*>(arv_buffer_get_image_data(buffer, &l.size));
        // Computed in 64 bits, since width, height and padding are the camera's ints and their
        // product can pass 32 bits. A negative width counts as 0 and is refused by fits.
        const uint64_t rowBytes = static_cast<uint64_t>(l.width > 0 ? l.width : 0) * static_cast<uint64_t>(l.bytes);
        // A line may be followed by padding bytes the camera announces.
        l.stride = rowBytes + static_cast<uint64_t>(xPadding > 0 ? xPadding : 0);
        // The last line needs no padding after it. Three lines of 4 two-byte pixels with 2 bytes
        // of padding have rowBytes 8 and a stride of 10, and need 2 * 10 + 8 = 28 bytes instead of
        // 30.
        l.needed = l.height > 0 ? l.stride * static_cast<uint64_t>(l.height - 1) + rowBytes : 0;
        return l;
    }

    // Takes _control through formatName, so it must be called with neither _control nor
    // _streamMutex held.
    std::string shortRefusal(ArvBuffer* buffer, const Layout& l) const {
        char text[512];
        std::snprintf(text, sizeof text, "The camera at %s sent a frame of %d x %d pixels in %s in %zu bytes, where it "
                      "needs %llu",
                      _link.address.c_str(), l.width, l.height,
                      formatName(arv_buffer_get_image_pixel_format(buffer)).c_str(), l.size,
                      static_cast<unsigned long long>(l.needed));
        return text;
    }

    // Describes the pixels in place without copying them: the result points into the buffer and is
    // valid only while the buffer is neither returned to the stream nor freed.
    Image imageOf(ArvBuffer* buffer) {
        const ArvBufferPayloadType payloadType = arv_buffer_get_payload_type(buffer);
        if (payloadType != ARV_BUFFER_PAYLOAD_TYPE_IMAGE && payloadType != ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA)
            refuse("The camera at %s sends no image frames (GigE Vision payload type %d)", _link.address.c_str(),
                   static_cast<int>(payloadType));
        const ArvPixelFormat format = arv_buffer_get_image_pixel_format(buffer);
        const Layout l = layoutOf(buffer);
        // Before the size check, which says nothing for an unknown format.
        if (l.bytes == 0)
            refuse("The camera at %s sends %s frames: only Mono8, Mono10, Mono12 and Mono16 are read",
                   _link.address.c_str(), formatName(format).c_str());
        if (!l.fits()) refuse("%s", shortRefusal(buffer, l).c_str());
        Image image;
        image.data = l.data;
        image.width = l.width;
        image.height = l.height;
        image.dataType = l.bytes == 1 ? TEV3D_DATA_TYPE_8BIT : TEV3D_DATA_TYPE_16BIT;
        image.stride = static_cast<size_t>(l.stride);
        return image;
    }

    // Copies the pixels into memory that does not belong to the stream, so the buffer can go
    // straight back. The source is read line by line with the stride of the camera's data, and
    // each target pixel is placed by the frame's own offset tables.
    tev3d_frame copyFrame(const Image& image) {
        const int width = image.width, height = image.height;
        const int bytes = image.dataType == TEV3D_DATA_TYPE_8BIT ? 1 : 2;
        tev3d_frame frame = reusableFrame(width, height, image.dataType);
        tev3d_error err{TEV3D_ERR_GENERAL, ""};
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        err = {TEV3D_ERR_GENERAL, ""};
        if (tev3d_frame_get_vpa(frame, 0, &base, &table, &err) < 0 || err.code < 0 || !base || !table) {
            // Nobody else holds the frame yet; releasing it also returns its memory to the pool.
            tev3d_frame_release(frame, nullptr);
            refuse("Cannot fill a frame of %d x %d pixels", width, height);
        }
        bool packed = true;
        // A whole line can be copied at once only if the pixels of the target lie side by side.
        // One that is out of place sends all lines through the loop over single pixels.
        for (int x = 0; x < width && packed; ++x) packed = table[x].x_offset == x * bytes;
        // Mono10 .. Mono16 arrive as 16-bit little-endian pixels.
        const bool straight = packed && (bytes == 1 || littleEndianHost());
        const size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytes);
        for (int y = 0; y < height; ++y) {
            const char* source = image.data + static_cast<size_t>(y) * image.stride;
            char* row = base + table[y].y_offset;
            if (straight) {
                std::memcpy(row, source, rowBytes);
                continue;
            }
            for (int x = 0; x < width; ++x) {
                char* pixel = row + table[x].x_offset;
                if (bytes == 1) {
                    *pixel = source[x];
                } else {
                    const auto* s = reinterpret_cast<const unsigned char*>(source + 2 * x);
                    // Put together by value, so the result is right on any host: the bytes 0x34
                    // 0x12 give 0x1234. memcpy stores it because the target need not be aligned
                    // for 16 bits.
                    const uint16_t v = static_cast<uint16_t>(s[0] | s[1] << 8);
                    std::memcpy(pixel, &v, sizeof v);
                }
            }
        }
        return frame;
    }

    // What the camera's features say its frames will be; a feature it does
    // not have promises nothing.
    void readPromise(long long payload) {
        Promise p;
        p.payload = payload;
        if (hasFeature("Width")) p.width = readInteger("Width");
        if (hasFeature("Height")) p.height = readInteger("Height");
        if (hasFeature("PixelFormat")) {
            p.format = static_cast<ArvPixelFormat>(readInteger("PixelFormat"));
            p.formatName = formatNameLocked(p.format);
        }
        std::lock_guard<std::mutex> lock(_streamMutex);
        _promise = p;
    }

    bool hasFeature(const char* name) const {
        // Tells only whether the camera has the feature, not whether it can be read at the moment.
        ArvGcNode* node = arv_device_get_feature(_device, name);
        return node && ARV_IS_GC_FEATURE_NODE(node) && !ARV_IS_GC_CATEGORY(node);
    }

    // A frame of another shape or pixel format than promised is refused
    // (and counted as failed) with both; so is one larger than the payload
    // or with too few bytes for its shape. Empty for any other buffer.
    std::string shapeRefusal(ArvBuffer* buffer, const Promise& p) const {
        const ArvBufferStatus status = arv_buffer_get_status(buffer);
        const ArvBufferPayloadType type = arv_buffer_get_payload_type(buffer);
        // Buffers with missing packets and the like are not judged by their shape, as their
        // contents cannot be relied on; nextFrame counts them as failed by their status. A size
        // mismatch is let through because it is reported below.
        if ((status != ARV_BUFFER_STATUS_SUCCESS && status != ARV_BUFFER_STATUS_SIZE_MISMATCH) ||
            (type != ARV_BUFFER_PAYLOAD_TYPE_IMAGE && type != ARV_BUFFER_PAYLOAD_TYPE_EXTENDED_CHUNK_DATA))
            return {};
        const long long width = arv_buffer_get_image_width(buffer);
        const long long height = arv_buffer_get_image_height(buffer);
        const ArvPixelFormat format = arv_buffer_get_image_pixel_format(buffer);
        char text[512];
        // A width or height of -1 or an empty format name promises nothing and is not compared.
        if ((p.width >= 0 && width != p.width) || (p.height >= 0 && height != p.height) ||
            (!p.formatName.empty() && format != p.format)) {
            std::snprintf(text, sizeof text,
                          "The camera at %s sent a frame of %lld x %lld pixels in %s where its features promise "
                          "%lld x %lld in %s (Width, Height, PixelFormat): frame refused",
                          _link.address.c_str(), width, height, formatName(format).c_str(), p.width, p.height,
                          p.formatName.empty() ? "any format" : p.formatName.c_str());
            return text;
        }
        size_t received = 0;
        arv_buffer_get_data(buffer, &received);
        // The buffers are kPayloadSlack longer than the payload. With a payload of 1000 bytes a
        // frame of 1010 shows as 1010 here; without the slack it would be cut to 1000 and look
        // right.
        if (status == ARV_BUFFER_STATUS_SIZE_MISMATCH ||
            static_cast<uint64_t>(received) > static_cast<uint64_t>(p.payload)) {
            std::snprintf(text, sizeof text,
                          "The camera at %s sent a frame of %lld x %lld pixels in %s larger than its PayloadSize "
                          "of %lld bytes: frame refused",
                          _link.address.c_str(), width, height, formatName(format).c_str(), p.payload);
            return text;
        }
        const Layout l = layoutOf(buffer);
        // An unknown pixel format passes, because the bytes it needs cannot be computed; imageOf
        // refuses it by name later.
        if (l.bytes != 0 && !l.fits()) return shortRefusal(buffer, l) + ": frame refused";
        return {};
    }

    // A wait that saw only incomplete frames for a while says so, with the
    // counters, instead of timing out.
    void refuseIncompleteStream(int timeoutMs) {
        uint64_t failed = 0, resent = 0, missing = 0;
        {
            std::lock_guard<std::mutex> lock(_streamMutex);
            failed = _failedSinceComplete;
            // Too few failures to speak of a broken stream: the caller reports a plain time-out
            // instead.
            if (failed < kIncompleteRun) return;
            guint64 r = 0, m = 0;
            // stop may have taken the stream away since the wait ended; the totals of earlier
            // streams are used alone then.
            if (_stream) arv_gv_stream_get_statistics(ARV_GV_STREAM(_stream), &r, &m);
            resent = _resentPackets + r;
            missing = _missingPackets + m;
        }
        refuse("No complete frame from the camera at %s within %d ms: its last %llu frames arrived incomplete "
               "(%llu packets missing, %llu resent so far); check GigE.PacketSize against the MTU of every hop, "
               "and net.core.rmem_max",
               _link.address.c_str(), timeoutMs, static_cast<unsigned long long>(failed),
               static_cast<unsigned long long>(missing), static_cast<unsigned long long>(resent));
    }

    // A frame over memory for the next payload, with one reference for the
    // caller. Memory lent before is filled again once no frame or view over
    // it is left: fresh pages cost more than the copy itself. A view of a
    // frame holds the memory as the frame does, so it never changes under
    // a caller that kept only the view.
    tev3d_frame reusableFrame(int width, int height, int type) {
        const size_t stride = static_cast<size_t>(width) * (type == TEV3D_DATA_TYPE_8BIT ? 1 : 2);
        // Blocks are matched by their size in bytes, not by shape: a frame of 640 x 480 and one of
        // 480 x 640 can share a block.
        const size_t bytes = stride * static_cast<size_t>(height);
        std::shared_ptr<PoolBlock> block;
        {
            std::lock_guard<std::mutex> lock(_poolMutex);
            for (const auto& pooled : _pool)
                if (pooled->bytes == bytes && !pooled->lent.load(std::memory_order_acquire)) {
                    block = pooled;
                    break;
                }
            // After a change of frame size the idle blocks are replaced one at a time as new
            // frames are made. If all kPooledFrames blocks are still lent, the new one stays out
            // of the pool and is freed with its last holder.
            if (!block) {
                block = std::make_shared<PoolBlock>(bytes);
                // Kept for later, in place of one nobody holds any more.
                auto idle = std::find_if(_pool.begin(), _pool.end(), [](const std::shared_ptr<PoolBlock>& b) {
                    return !b->lent.load(std::memory_order_acquire);
                });
                if (idle != _pool.end())
                    *idle = block;
                else if (_pool.size() < kPooledFrames)
                    _pool.push_back(block);
            }
            // Marked under _poolMutex, so that two threads cannot pick the same idle block.
            block->lent.store(true, std::memory_order_relaxed);
        }
        // The owner keeps the memory alive past the camera; its last holder
        // gives the memory back.
        std::shared_ptr<void> owner(block->memory.get(), [block](void*) {
            block->lent.store(false, std::memory_order_release);
        });
        // If this throws, owner is destroyed on the way out and marks the block idle again.
        return newFrameOver(width, height, type, block->memory.get(), stride, std::move(owner));
    }

    // The camera's own name for a pixel format, from its PixelFormat entries.
    std::string formatName(ArvPixelFormat format) const {
        // For callers without _control. The mutex is not recursive, so code that already holds it,
        // such as readPromise, calls formatNameLocked instead.
        std::lock_guard<std::mutex> control(_control);
        return formatNameLocked(format);
    }

    std::string formatNameLocked(ArvPixelFormat format) const {
        char hex[32];
        // The hexadecimal value goes into each result, so a format that the camera has no name for
        // can still be looked up. A named one reads like "Mono8 (0x01080001)".
        std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(format));
        ArvGcNode* node = arv_device_get_feature(_device, "PixelFormat");
        if (!node || !ARV_IS_GC_ENUMERATION(node)) return std::string("pixel format ") + hex;
        for (const GSList* item = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node)); item; item = item->next) {
            ArvGcEnumEntry* entry = ARV_GC_ENUM_ENTRY(item->data);
            GErrorHolder error;
            // An entry whose value cannot be read is passed over: a missing name must not turn the
            // message being built into another failure.
            if (arv_gc_enum_entry_get_value(entry, error.out()) == static_cast<gint64>(format) && !error)
                return std::string(arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(entry))) + " (" + hex + ")";
        }
        return std::string("pixel format ") + hex;
    }

    const Link _link;
    const std::string _local;  // the interface the camera is reached from
    ArvDevice* _device = nullptr;
    gulong _controlLostHandler = 0;
    // Set from the signal handler and read without a lock by waits and control calls, hence
    // atomic.
    std::atomic<bool> _controlLost{false};
    mutable std::mutex _lossMutex;
    mutable std::string _loss;  // why, once asked
    // The last failed request got no answer.
    mutable std::atomic<bool> _silent{false};
    bool _packetSizeSet = false;

    // Device, features, start and stop. A wait does not take it.
    mutable std::mutex _control;
    // Written under both locks; writable and start read it under _control.
    std::atomic<bool> _acquiring{false};

    // The stream and the counters, which a wait updates.
    std::mutex _streamMutex;
    std::condition_variable _streamChanged;
    ArvStream* _stream = nullptr;
    // Raised by start and by stop: the first stream is generation 1, the time after its stop 2,
    // the next stream 3. A buffer belongs to the present acquisition only if the number read along
    // with its stream still matches.
    uint64_t _generation = 0;
    bool _haveComplete = false;
    uint64_t _lastId = 0;
    // Failed buffers since the last complete frame. countComplete adds them to _lost only before
    // the first complete frame, and stop adds those left at the end.
    uint64_t _failedSinceComplete = 0;
    uint64_t _lost = 0;
    uint64_t _failedBuffers = 0;
    uint64_t _missingPackets = 0, _resentPackets = 0, _receivedPackets = 0;

    BufferLender _lender;
    // Atomic because handOver raises them without holding a lock.
    std::atomic<uint64_t> _framesLent{0}, _framesCopied{0};

    std::mutex _poolMutex;
    // Memory of copied frames; what is still lent lives on with its frames.
    struct PoolBlock {
        explicit PoolBlock(size_t size) : memory(new char[size]), bytes(size) {}
        std::unique_ptr<char[]> memory;
        size_t bytes;
        // True while a frame or a view over the memory exists; set in reusableFrame and cleared by
        // the last holder, possibly after the camera is closed.
        std::atomic<bool> lent{false};
    };
    // Shared with the frames' owners: dropping a block from the pool, or the whole pool with the
    // camera, does not free memory that a frame still uses.
    std::vector<std::shared_ptr<PoolBlock>> _pool;

    // Written by start, copied by waits, under _streamMutex.
    Promise _promise;
    // Bytes granted to the stream's socket at the last start, 0 when unknown; only statistics
    // shows it.
    std::atomic<int> _receiveBuffer{0};

    // Aravis's control socket, and the sockets there were before it.
    ControlSocket _socket;
    // Written in openDevice before the watchdog is armed and not changed afterwards, which is why
    // cutOff can read it without a lock.
    std::set<unsigned long> _socketsBefore;
    // Set once and not reset: after a missed deadline the camera has to be opened again.
    std::atomic<bool> _cutOff{false};
    // Last: it stops first, before anything its action touches.
    Watchdog _watchdog;
};

// address is the one given in front of a parameter string, or empty for a configuration file,
// where GigE.Address among the settings has to supply it. Features are skipped here and written
// once the camera is open.
Link linkFrom(const std::vector<Assignment>& settings, const std::string& address) {
    Link link;
    link.address = address;
    for (const Assignment& a : settings)
        if (isTransportSetting(a.name)) applyTransportSetting(link, a);
    if (link.address.empty()) refuse("No camera address (GigE.Address=a.b.c.d)");
    return link;
}

}  // namespace

bool isIpv4Address(const std::string& text) {
    int parts = 0;
    size_t i = 0;
    while (parts < 4) {
        const size_t start = i;
        int value = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + (text[i++] - '0');
        const size_t digits = i - start;
        // At most three digits are read for a part, so value stays below 1000 and cannot overflow.
        // A leading zero is refused because some parsers read such a part as octal.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    // Refuses anything after the fourth part: for a last part of "1000" the loop takes "100" and
    // leaves a 0 behind.
    return i == text.size();
}

// Takes "a.b.c.d;GigE.Buffers=32;Width=640": the address first, then settings in any order. The
// settings are all split before the camera is contacted, so a malformed one fails early. Transport
// settings go into the Link for the constructor, and the features are written in the order given
// once the camera is open.
std::unique_ptr<Transport> openNetworkCamera(const std::string& parameters) {
    const std::vector<std::string> items = splitSettings(parameters);
    const std::string address = items.empty() ? std::string() : trimmed(items.front());
    if (!isIpv4Address(address))
        refuse("\"%s\" is not the IPv4 address of a camera (a.b.c.d)", address.c_str());
    std::vector<Assignment> settings;
    for (size_t i = 1; i < items.size(); ++i) {
        settings.push_back(splitAssignment(items[i], "Setting \"" + items[i] + "\""));
        if (settings.back().name == kAddressSetting || settings.back().name == "config")
            refuse("%s: the camera is named once, by the address in front", settings.back().where.c_str());
    }
    auto camera = std::make_unique<GevCamera>(linkFrom(settings, address));
    camera->applySettings(settings);
    return camera;
}

bool isNetworkConfiguration(const std::string& path) {
    try {
        const std::vector<Assignment> settings = readConfiguration(path);
        // Decided by the first setting alone, which saveConfiguration makes the address. A file
        // that cannot be read or parsed counts as no network configuration here and raises no
        // failure.
        return !settings.empty() && settings.front().name == kAddressSetting;
    } catch (const Failure&) {
        return false;
    }
}

// Expects config=PATH as the first setting and takes further settings after it. The file supplies
// the address and is restored in passes, as its features may depend on each other. The further
// settings are written after that, once and in order, so they win over the file and a refusal
// among them fails the open at once.
std::unique_ptr<Transport> openNetworkConfiguration(const std::string& parameters) {
    const std::vector<std::string> items = splitSettings(parameters);
    const Assignment config = splitAssignment(items.front(), "Setting \"" + items.front() + "\"");
    const std::string path = trimmed(config.value);
    std::vector<Assignment> saved = readConfiguration(path);
    std::vector<Assignment> further;
    for (size_t i = 1; i < items.size(); ++i) {
        further.push_back(splitAssignment(items[i], "Setting \"" + items[i] + "\""));
        if (further.back().name == kAddressSetting || further.back().name == "config")
            refuse("%s: the camera is named once, by its configuration file", further.back().where.c_str());
    }
    // The file's settings come first, so that a later one replaces them: GigE.Buffers=8 in the
    // file and GigE.Buffers=32 behind it give 32.
    std::vector<Assignment> transport = saved;
    transport.insert(transport.end(), further.begin(), further.end());
    auto camera = std::make_unique<GevCamera>(linkFrom(transport, ""));
    camera->restore(std::move(saved));
    camera->applySettings(further);
    return camera;
}

}  // namespace acquire::gige
