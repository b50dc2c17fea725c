// The misbehaving camera: GVCP on port 3956 of its address, GVSP to
// wherever the client's stream channel registers point, plain memory for
// the bootstrap and feature registers, and the description served from
// memory at kDescriptionAddress.
#include "hostile_gv.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "SimScene.hpp"
#include "registers.hpp"

namespace hostile {

namespace sim = acquire::gige::sim;

namespace {

using Clock = std::chrono::steady_clock;

// Bootstrap registers.
constexpr uint32_t kVersion = 0x0000;
constexpr uint32_t kDeviceMode = 0x0004;
constexpr uint32_t kManufacturer = 0x0048;
constexpr uint32_t kModelName = 0x0068;
constexpr uint32_t kUrl = 0x0200;
constexpr uint32_t kStreamChannels = 0x0904;
constexpr uint32_t kGvcpCapability = 0x0934;
constexpr uint32_t kHeartbeatTimeout = 0x0938;
constexpr uint32_t kTickHigh = 0x093c;
constexpr uint32_t kTickLow = 0x0940;
constexpr uint32_t kControlPrivilege = 0x0a00;
constexpr uint32_t kStreamPort = 0x0d00;
constexpr uint32_t kStreamPacketSize = 0x0d04;
constexpr uint32_t kStreamDestination = 0x0d18;

// Registers below this size live in State::memory. The description lies beyond it and is read
// straight from its string, so it takes no register space.
constexpr uint32_t kMemorySize = 0x10000;
constexpr uint32_t kDescriptionAddress = 0x100000;
// Where a CameraName too long for the test camera's register goes.
constexpr uint32_t kLongNameAddress = 0x4000;
// Leaves 0x4000 = 16384 bytes for the name, counting at least one zero byte behind it.
constexpr uint32_t kLongNameLimit = 0x8000;

// An answer carries the request's code plus one, so kReadReg 0x0080 is answered with 0x0081.
constexpr uint16_t kReadReg = 0x0080, kWriteReg = 0x0082, kReadMem = 0x0084, kWriteMem = 0x0086;
constexpr uint16_t kPacketResend = 0x0040, kPendingAck = 0x0089;
constexpr uint16_t kStatusSuccess = 0x0000, kStatusNotImplemented = 0x8001, kStatusInvalidAddress = 0x8003,
                   kStatusAccessDenied = 0x8006;
// A request without this flag is still carried out, but gets no answer.
constexpr uint8_t kAckRequired = 0x01;
// IP, UDP and GVSP headers in front of every stream packet's data.
constexpr int kStreamOverhead = 20 + 8 + 8;

// Network byte order whatever the host: 0x1234 is stored as 12 34. The register memory keeps its
// values in this form too, so READMEM can copy bytes as they are.
void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}

std::string hex(uint64_t v) {
    char text[32];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

bool isLoopback(const std::string& address) {
    in_addr a{};
    return ::inet_pton(AF_INET, address.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// The test camera's description with CameraName moved to a register that
// holds `length` bytes.
std::string withNameLength(std::string xml, size_t length) {
    const size_t at = xml.find("<StringReg Name=\"CameraName\">");
    const size_t end = xml.find("</StringReg>", at);
    if (at == std::string::npos || end == std::string::npos) return xml;
    const std::string block = "<StringReg Name=\"CameraName\">\n    <Address>0x" + hex(kLongNameAddress) +
                              "</Address>\n    <Length>" + std::to_string(length) +
                              "</Length>\n    <AccessMode>RO</AccessMode>\n    <pPort>Device</pPort>\n  ";
    // The replaced part stops short of the closing tag, which is why the new block does not bring
    // one.
    return xml.replace(at, end - at, block);
}

}  // namespace

// Shared by two threads, one answering requests and one sending frames. Options, spec,
// description, name address and socket are set before the threads start and not changed while they
// run, so they are read without the mutex; registers and acquisition state need it. The atomics
// are also used from the caller's thread.
struct Camera::State {
    Options options;
    gvcam::ModelDefaults spec{};
    sim::Model model = sim::Model::RX73;
    std::string description;
    uint32_t nameAddress = gvcam::reg::kCameraName;
    int socket = -1;
    std::thread control, stream;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> requests{0};
    std::atomic<uint64_t> sent{0};
    // Number of the first request to keep pending, counted from 0, or -1 to answer normally. With
    // 3, the first three requests are answered and the fourth is not. Atomic because pendForever
    // sets it without the mutex.
    std::atomic<int64_t> pendingAfter{-1};

    std::mutex mutex;  // guards what follows
    std::vector<uint8_t> memory = std::vector<uint8_t>(kMemorySize);
    bool lost = false;
    bool acquiring = false;
    uint16_t blockId = 0;
    // The request kept pending for ever, and its sender.
    bool pending = false;
    uint16_t pendingId = 0;
    sockaddr_in pendingPeer{};

    // Neither accessor locks or checks the range: once the threads run the caller holds the mutex,
    // and the four bytes must lie inside the memory.
    uint32_t read(uint32_t address) const { return get32(&memory[address]); }
    void write(uint32_t address, uint32_t value) { put32(&memory[address], value); }

    // What the renderer needs, taken from the registers as they stand. Peaks and format count for
    // the RX73 alone; other models render one peak and format 0 whatever a client wrote there.
    sim::Shape shape() const {
        sim::Shape s;
        s.model = model;
        s.mode = static_cast<int>(read(gvcam::reg::kMode));
        s.width = static_cast<int>(read(gvcam::reg::kWindowW));
        s.height = static_cast<int>(read(gvcam::reg::kWindowH));
        s.resolution = static_cast<int>(read(gvcam::reg::kResolution));
        s.peaks = model == sim::Model::RX73 ? static_cast<int>(read(gvcam::reg::kPeaks)) : 1;
        s.format = model == sim::Model::RX73 ? static_cast<int>(read(gvcam::reg::kFormat)) : 0;
        return s;
    }

    // Derives the frame size, pixel format and payload from the shape registers, and so has to run
    // after each change to one of them. Bits 16 to 23 of a pixel format hold the bits per pixel:
    // 0x01100005 has 0x10 there, so 640 x 480 pixels make 640 * 480 * 16 / 8 = 614400 bytes.
    // Negative sizes count as 0.
    void updateGeometry() {
        const sim::Shape s = shape();
        const uint32_t format = s.bits() == 8 ? kMono8 : s.bits() == 10 ? kMono10 : 0x01100005;
        const uint32_t w = static_cast<uint32_t>(std::max(0, s.frameWidth()));
        const uint32_t h = static_cast<uint32_t>(std::max(0, s.frameHeight()));
        write(gvcam::reg::kFakeWidth, w);
        write(gvcam::reg::kFakeHeight, h);
        write(gvcam::reg::kFakePixelFormat, format);
        write(gvcam::reg::kPayload, w * h * ((format >> 16) & 0xFF) / 8);
    }

    // Runs before the threads exist and therefore without the mutex. The memory starts zeroed, so
    // the strings copied in here need no terminator of their own.
    void initialise() {
        using namespace gvcam::reg;
        write(kVersion, 0x00010002);
        write(kDeviceMode, 0x80000000);
        std::memcpy(&memory[kManufacturer], "Hostile", 7);
        std::memcpy(&memory[kModelName], spec.name, std::strlen(spec.name));
        // A description of 4096 bytes is announced as "Local:<name>;100000;1000", with address and
        // length in hexadecimal and no prefix. A URL from the options replaces this as it stands.
        const std::string url = options.url.empty() ? "Local:" + options.descriptionName + ";" +
                                                          hex(kDescriptionAddress) + ";" + hex(description.size())
                                                    : options.url;
        // At most 511 bytes, so that the 512-byte field still ends in a zero.
        std::memcpy(&memory[kUrl], url.data(), std::min<size_t>(url.size(), 511));
        write(kStreamChannels, 1);
        // Concatenation, WRITEMEM, PACKETRESEND and PENDING_ACK.
        write(kGvcpCapability, 0x27);
        write(kHeartbeatTimeout, 3000);
        write(kTickHigh, 0);
        write(kTickLow, 1000000000);
        write(kStreamPacketSize, 1500);

        const std::string name = options.cameraName.empty() ? std::string(spec.name) + " hostile test camera"
                                                            : options.cameraName;
        std::memcpy(&memory[nameAddress], name.data(), name.size());
        write(kSensorWidth, static_cast<uint32_t>(spec.sensorWidth));
        write(kSensorHeight, static_cast<uint32_t>(spec.sensorHeight));
        write(kWindowW, static_cast<uint32_t>(spec.sensorWidth));
        write(kWindowH, static_cast<uint32_t>(spec.defaultHeight));
        write(kResolution, static_cast<uint32_t>(spec.defaultResolution));
        write(kMode, 1);
        write(kPeaks, 1);
        // The register holds the float's bit pattern, not its value turned into an integer.
        const float exposure = 1000.0f;
        uint32_t bits = 0;
        std::memcpy(&bits, &exposure, sizeof bits);
        write(kExposure, bits);
        // In microseconds: 100 frames per second give 10000. The constructor's lower bound of 0.1
        // keeps the result within 32 bits. The stream thread does not read this register.
        write(kFakeFramePeriod, static_cast<uint32_t>(1e6 / options.frameRate));
        write(kFakeAcquisitionMode, 1);
        // Last, because it works from the window, resolution, mode and peaks written above.
        updateGeometry();
    }

    bool readable(uint64_t address, uint64_t size) const {
        // 64-bit sums, so an address near the top of the 32-bit range cannot wrap round to a small
        // one. The 3 lets the last word pass the description's end: of 1001 bytes, the word at
        // offset 1000 ends at 1004 = 1001 + 3.
        return address + size <= kMemorySize ||
               (address >= kDescriptionAddress && address + size <= kDescriptionAddress + description.size() + 3);
    }

    // Reads are whole words: the last one may pass the description's end.
    void readBytes(uint32_t address, uint8_t* out, size_t size) const {
        if (address >= kDescriptionAddress) {
            const size_t at = address - kDescriptionAddress;
            // Bytes past the description's end read as zero. The caller has checked the range with
            // readable().
            const size_t n = at < description.size() ? std::min(size, description.size() - at) : 0;
            std::memcpy(out, description.data() + at, n);
            std::memset(out + n, 0, size - n);
        } else {
            std::memcpy(out, &memory[address], size);
        }
    }

    // Under the mutex. False: refused.
    bool writeRegister(uint32_t address, uint32_t value) {
        // Once control is lost every write is refused; the caller looks at `lost` to choose
        // between the two error statuses.
        if (lost || address + 4 > kMemorySize) return false;
        write(address, value);
        // Any value but zero starts the stream and zero stops it. The stream thread looks at the
        // flag before each frame.
        if (address == gvcam::reg::kFakeAcquisition) {
            acquiring = value != 0;
        } else if (address >= gvcam::reg::kShapeFirst && address < gvcam::reg::kShapeEnd) {
            updateGeometry();
        }
        return true;
    }

    void send(const uint8_t* data, size_t size, const sockaddr_in& peer) const {
        ::sendto(socket, data, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    }

    // Tells the client to wait longer for the request with this id: an 8-byte header with a data
    // length of 4, then the time in milliseconds.
    void sendPendingAck(uint16_t id, const sockaddr_in& peer) const {
        uint8_t ack[12] = {};
        put16(ack, kStatusSuccess);
        put16(ack + 2, kPendingAck);
        put16(ack + 4, 4);
        put16(ack + 6, id);
        put32(ack + 8, options.pendingAckMs);
        send(ack, sizeof ack, peer);
    }

    void answer(const uint8_t* packet, size_t size, const sockaddr_in& peer);
    void serveControl();
    void serveStream();
    void sendFrame(int streamSocket);
};

// Handles one datagram, on the control thread. Packets that are too short, lack the 0x42 in front
// or ask for a resend are dropped before they are counted, so they do not shift the request
// numbers that pendingAfter refers to. The rest runs under the mutex, so a frame's snapshot sees
// either all of a request's writes or none.
void Camera::State::answer(const uint8_t* packet, size_t size, const sockaddr_in& peer) {
    if (size < 8 || packet[0] != 0x42) return;
    const uint8_t flags = packet[1];
    const uint16_t command = get16(packet + 2);
    // The shorter of the announced and the received length, so that the loops below stay inside
    // the packet.
    const size_t length = std::min<size_t>(get16(packet + 4), size - 8);
    const uint16_t id = get16(packet + 6);
    const uint8_t* body = packet + 8;
    if (command == kPacketResend) return;  // never resent
    const uint64_t number = requests++;
    std::lock_guard<std::mutex> lock(mutex);
    // Checked before the write is carried out: the request that sets the stream port to 0 becomes
    // the first one kept pending itself, and the port register keeps its value.
    if (options.pendOnStreamClose && command == kWriteReg)
        for (size_t i = 0; i + 8 <= length; i += 8)
            if (get32(body + i) == kStreamPort && get32(body + i + 4) == 0) pendingAfter = static_cast<int64_t>(number);
    // From this number on no request is carried out or properly answered. A later one replaces the
    // remembered id and sender, so serveControl repeats the notice for the latest alone.
    if (pendingAfter >= 0 && number >= static_cast<uint64_t>(pendingAfter)) {
        pending = true;
        pendingId = id;
        pendingPeer = peer;
        if (flags & kAckRequired) sendPendingAck(id, peer);
        return;
    }
    // Room for the header, which is filled in at the end when status and length are known.
    std::vector<uint8_t> ack(8);
    uint16_t status = kStatusSuccess;
    switch (command) {
        case kReadReg:
            for (size_t i = 0; i + 4 <= length; i += 4) {
                const uint32_t address = get32(body + i);
                uint32_t value = 0;
                // Stops at the first bad address; values read before it stay in the answer beside
                // the error status.
                if (address + 4 > kMemorySize) {
                    status = kStatusInvalidAddress;
                    break;
                }
                // Reads as 0 after the loss, which is how a client finds out that it no longer
                // holds control.
                value = address == kControlPrivilege && lost ? 0 : read(address);
                ack.resize(ack.size() + 4);
                put32(&ack[ack.size() - 4], value);
            }
            break;
        case kWriteReg: {
            uint16_t done = 0;
            // `done` counts successful writes, and so is also the index of the one that failed: if
            // the third of three is refused, it is 2 and the first two stay written.
            for (size_t i = 0; i + 8 <= length; i += 8, ++done) {
                if (!writeRegister(get32(body + i), get32(body + i + 4))) {
                    status = lost ? kStatusAccessDenied : kStatusInvalidAddress;
                    break;
                }
            }
            ack.resize(12);
            put16(&ack[10], done);
            break;
        }
        case kReadMem: {
            if (length < 8) return;
            const uint32_t address = get32(body);
            const uint16_t count = get16(body + 6);
            // Refused as a whole, never cut short, when the range is not readable or longer than
            // 1024 bytes.
            if (!readable(address, count) || count > 1024) {
                status = kStatusInvalidAddress;
                break;
            }
            // The data follows the 8-byte header and the address, which is repeated from the
            // request.
            ack.resize(12 + count);
            put32(&ack[8], address);
            readBytes(address, &ack[12], count);
            break;
        }
        case kWriteMem: {
            if (length < 4) return;
            const uint32_t address = get32(body);
            const size_t count = length - 4;
            if (lost || address + count > kMemorySize) {
                status = lost ? kStatusAccessDenied : kStatusInvalidAddress;
                break;
            }
            std::memcpy(&memory[address], body + 4, count);
            // Starts at the word holding the first byte, since a write need not be aligned: 4
            // bytes at 0x2096 touch the words 0x2094 and 0x2098.
            for (size_t at = address & ~3u; at < address + count; at += 4)
                if (at >= gvcam::reg::kShapeFirst && at < gvcam::reg::kShapeEnd) updateGeometry();
            ack.resize(12);
            put16(&ack[10], static_cast<uint16_t>(count));
            break;
        }
        default: status = kStatusNotImplemented; break;
    }
    // The request has taken effect by now; without the flag just the answer is left out.
    if (!(flags & kAckRequired)) return;
    put16(&ack[0], status);
    put16(&ack[2], static_cast<uint16_t>(command + 1));
    // The length leaves out the header, so a bare error answer has 0 here.
    put16(&ack[4], static_cast<uint16_t>(ack.size() - 8));
    put16(&ack[6], id);
    send(ack.data(), ack.size(), peer);
}

void Camera::State::serveControl() {
    uint8_t packet[2048];
    Clock::time_point nextPending = Clock::now();
    while (!stopping) {
        // Waits 10 ms at most, so that `stopping` and the repeated pending notice are seen to even
        // when no request comes in.
        pollfd p{socket, POLLIN, 0};
        if (::poll(&p, 1, 10) > 0) {
            sockaddr_in peer{};
            socklen_t peerLength = sizeof peer;
            const ssize_t n =
                ::recvfrom(socket, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&peer), &peerLength);
            if (n > 0) answer(packet, static_cast<size_t>(n), peer);
        }
        // The request kept pending is announced again before its time is
        // up, and at least every second.
        if (Clock::now() >= nextPending) {
            // Half the announced time, between 1 ms and 1 s: 200 gives 100 and 3000 gives 1000.
            // The lower bound keeps an announced time of 0 from making the interval zero.
            const uint32_t again = std::clamp<uint32_t>(options.pendingAckMs / 2, 1, 1000);
            nextPending = Clock::now() + std::chrono::milliseconds(again);
            std::lock_guard<std::mutex> lock(mutex);
            if (pending) sendPendingAck(pendingId, pendingPeer);
        }
    }
}

// Sends one frame as a leader, data packets and a trailer. What it needs from the registers is
// copied under the mutex first; rendering and sending go without it, so requests are answered
// meanwhile and a change made by a client shows in the next frame.
void Camera::State::sendFrame(int streamSocket) {
    sockaddr_in peer{};
    uint32_t width = 0, height = 0, format = 0;
    int packetSize = 0;
    sim::Shape s;
    uint16_t block = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = htonl(read(kStreamDestination));
        peer.sin_port = htons(static_cast<uint16_t>(read(kStreamPort) & 0xFFFF));
        packetSize = static_cast<int>(read(kStreamPacketSize) & 0xFFFF);
        // The overrides change what the leader announces, not what is rendered, so the announced
        // size can differ from the picture's. Unless payloadBytes is set, the amount of data
        // follows the announced size.
        width = options.leaderWidth > 0 ? static_cast<uint32_t>(options.leaderWidth) : read(gvcam::reg::kFakeWidth);
        height = options.leaderHeight > 0 ? static_cast<uint32_t>(options.leaderHeight)
                                          : read(gvcam::reg::kFakeHeight);
        format = options.leaderPixelFormat ? options.leaderPixelFormat : read(gvcam::reg::kFakePixelFormat);
        s = shape();
        // Goes from 0xFFFF back to 1, leaving out 0. A number is used up even when the frame is
        // then not sent.
        blockId = static_cast<uint16_t>(blockId == 0xFFFF ? 1 : blockId + 1);
        block = blockId;
    }
    // Port 0 means that no stream is open. A packet size of 36 or less would leave no room for
    // data, and the division into chunks below relies on there being some.
    if (peer.sin_port == 0 || packetSize <= kStreamOverhead) return;
    std::vector<uint8_t> pixels;
    try {
        tev3d_frame frame = sim::renderFrame(s, sent);
        const int w = tev3d_frame_get_width(frame, nullptr), h = tev3d_frame_get_height(frame, nullptr);
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        const int bytes = s.bits() == 8 ? 1 : 2;
        // A pixel's place is the sum of its row's and its column's offset from the tables, so the
        // copy comes out in rows without gaps whatever the frame's layout in memory.
        if (tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr) >= 0 && base) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int b = 0; b < bytes; ++b)
                        pixels.push_back(static_cast<uint8_t>(base[table[y].y_offset + table[x].x_offset + b]));
        }
        tev3d_frame_release(frame, nullptr);
    } catch (...) {
        // A frame that cannot be rendered is sent as zeros, since the resize below brings the
        // empty buffer to full length.
        pixels.clear();
    }
    const size_t bytes = options.payloadBytes >= 0
                             ? static_cast<size_t>(options.payloadBytes)
                             : static_cast<size_t>(width) * height * ((format >> 16) & 0xFF) / 8;
    // Cuts the picture or fills it up with zeros until it has the length to be sent.
    pixels.resize(bytes);

    // Starts a packet afresh in the same buffer. Content type and packet number share one word:
    // type 3 and number 5 make 0x03000005.
    auto header = [&](std::vector<uint8_t>& packet, uint8_t content, uint32_t packetId) {
        packet.assign(8, 0);
        put16(&packet[2], block);
        put32(&packet[4], static_cast<uint32_t>(content) << 24 | packetId);
    };
    std::vector<uint8_t> packet;
    header(packet, 1, 0);
    packet.resize(8 + 36);
    put16(&packet[8 + 2], 0x0001);  // image
    put32(&packet[8 + 12], format);
    put32(&packet[8 + 16], width);
    put32(&packet[8 + 20], height);
    ::sendto(streamSocket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // With 1500-byte packets a chunk is 1500 - 36 = 1464 bytes. The division rounds up: 10000
    // bytes take 7 packets, the last with 1216 bytes.
    const size_t chunk = static_cast<size_t>(packetSize - kStreamOverhead);
    const uint32_t packets = static_cast<uint32_t>((bytes + chunk - 1) / chunk);
    for (uint32_t i = 0; i < packets; ++i) {
        // The trailer keeps its number, packets + 1, so the dropped packet leaves a gap in the
        // numbering.
        if (options.dropLastDataPacket && i + 1 == packets) break;
        header(packet, 3, i + 1);
        const size_t at = i * chunk;
        const size_t n = std::min(chunk, bytes - at);
        packet.insert(packet.end(), pixels.begin() + static_cast<long>(at), pixels.begin() + static_cast<long>(at + n));
        ::sendto(streamSocket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    }
    header(packet, 2, packets + 1);
    packet.resize(8 + 8);
    put16(&packet[8 + 2], 0x0001);
    put32(&packet[8 + 4], height);
    ::sendto(streamSocket, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    // Also the number of the next frame to render, so it moves on after this one has gone out.
    ++sent;
}

void Camera::State::serveStream() {
    const int streamSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Bound to the camera's address, so that frames come from there; port 0 lets the system choose
    // the port.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr);
    ::bind(streamSocket, reinterpret_cast<sockaddr*>(&local), sizeof local);
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / options.frameRate));
    Clock::time_point next = Clock::now();
    while (!stopping) {
        bool acquiringNow = false;
        {
            // Holds the mutex just to copy the flag, because sendFrame takes it again itself.
            std::lock_guard<std::mutex> lock(mutex);
            acquiringNow = acquiring && !lost;
        }
        if (acquiringNow) sendFrame(streamSocket);
        next += period;
        const Clock::time_point now = Clock::now();
        if (next < now) next = now;
        std::this_thread::sleep_until(std::min(next, now + std::chrono::milliseconds(20)));
    }
    ::close(streamSocket);
}

// Checks the options, fills the registers, binds the socket and starts the threads, in that order:
// a client finds complete registers from its first request on, and the exceptions thrown here come
// before there is a thread to join.
Camera::Camera(const Options& options) : _state(std::make_unique<State>()) {
    if (!isLoopback(options.address))
        throw std::runtime_error("The hostile camera serves loopback addresses only, not \"" + options.address + "\"");
    // Written as a negation so that NaN is refused as well.
    if (!(options.frameRate >= 0.1 && options.frameRate <= 10000))
        throw std::runtime_error("Hostile camera frame rate out of range");
    State& s = *_state;
    s.options = options;
    s.pendingAfter = options.pendingAckAfter;
    s.spec = gvcam::defaultsOf(options.model);
    // Converted by number, so both enumerations must list the models in the same order.
    s.model = static_cast<sim::Model>(static_cast<int>(options.model));
    s.description = options.description;
    const std::string name =
        options.cameraName.empty() ? std::string(s.spec.name) + " hostile test camera" : options.cameraName;
    if (s.description.empty()) {
        s.description = gvcam::genicamXml(options.model);
        // A name of 128 bytes or more moves to its own area, and the description is changed to
        // point there. This is done for the built-in description alone; one from the options is
        // served as given.
        if (name.size() >= gvcam::reg::kCameraNameLength) {
            if (name.size() >= kLongNameLimit - kLongNameAddress)
                throw std::runtime_error("Hostile camera name too long");
            s.nameAddress = kLongNameAddress;
            // Rounds up to a multiple of 4 that is longer than the name: 128 becomes 132 and 130
            // becomes 132, so at least one zero byte follows.
            s.description = withNameLength(s.description, (name.size() + 4) & ~size_t{3});
        }
    }
    s.initialise();

    s.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(3956);
    ::inet_pton(AF_INET, options.address.c_str(), &local.sin_addr);
    if (s.socket < 0 || ::bind(s.socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        if (s.socket >= 0) ::close(s.socket);
        throw std::runtime_error("Cannot serve a hostile camera on " + options.address + ": " + std::strerror(errno));
    }
    // The threads refer to the State on the heap, which the destructor keeps alive until both are
    // joined.
    s.control = std::thread([&s] { s.serveControl(); });
    s.stream = std::thread([&s] { s.serveStream(); });
}

// The threads use the socket and the State, so both are joined before either goes away. Each sees
// the flag on its next round.
Camera::~Camera() {
    _state->stopping = true;
    _state->control.join();
    _state->stream.join();
    ::close(_state->socket);
}

const std::string& Camera::address() const { return _state->options.address; }

// A frame already being sent is finished; after that the stream stops. Nothing sets `lost` back,
// so the camera refuses writes from here on.
void Camera::loseControl() {
    std::lock_guard<std::mutex> lock(_state->mutex);
    _state->lost = true;
    _state->acquiring = false;
}

// The count so far is the number of the next request: after five requests, 0 to 4, the one
// numbered 5 is the first kept pending.
void Camera::pendForever() { _state->pendingAfter = static_cast<int64_t>(_state->requests.load()); }

uint64_t Camera::requests() const { return _state->requests.load(); }
uint64_t Camera::framesSent() const { return _state->sent.load(); }

}  // namespace hostile
