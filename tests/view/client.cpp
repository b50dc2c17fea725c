/*
 * Plays the browser's part against a view server on the loopback address, with plain sockets and
 * blocking calls bounded by deadlines. Plain HTTP goes through rawExchange, which opens a
 * connection per request, while WsClient upgrades one connection and keeps it. Received bytes
 * gather in `pending_`, readBytes takes exact counts from there, read joins frames into messages,
 * and expect and update pick the kind they want and drop the rest. A read that times out marks the
 * client closed, so it cannot be used for further reading.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace viewtest {

using Clock = std::chrono::steady_clock;

namespace {

}  // namespace

// The caller owns the returned descriptor. A `source` picks the local address the server sees, and
// a positive `receiveBuffer` limits how much the kernel holds for a client that reads slowly.
int connectFrom(unsigned short port, const std::string& source, int receiveBuffer) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    // Set before connect, because TCP settles its window scaling while the connection is made.
    if (receiveBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (!source.empty()) {
        sockaddr_in from{};
        // The port stays zero, so the kernel picks a free one and several clients can share a
        // source address.
        from.sin_family = AF_INET;
        if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            close(fd);
            throw std::runtime_error("cannot bind to " + source);
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        throw std::runtime_error("cannot connect");
    }
    return fd;
}

namespace {

// send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the server into an exception here instead of a SIGPIPE that would end the test program.
void writeAll(int fd, const std::string& data) {
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n <= 0) throw std::runtime_error("send failed");
        done += static_cast<size_t>(n);
    }
}

// Waits for input until `end`; false on a time-out.
bool waitReadable(int fd, Clock::time_point end) {
    // Less than a whole millisecond left rounds to 0 and counts as a time-out. A true result can
    // also mean that the peer hung up; the recv that follows then returns 0 or an error.
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    return left > 0 && poll(&p, 1, static_cast<int>(left)) > 0;
}

// An array the header doesn't name gives an empty vector, which tests read as "not sent". Offsets
// count from the start of the whole message, including the length field and the header.
template <typename T>
std::vector<T> arrayOf(const std::string& data, const json& arrays, const std::string& name) {
    std::vector<T> values;
    if (!arrays.contains(name)) return values;
    const size_t offset = arrays[name]["offset"], count = arrays[name]["count"];
    // The size is compared first so that the subtraction cannot wrap. In a 100-byte update, 10
    // floats may start at 60 at the latest; 64 would end at 104 and is refused.
    if (offset % 4 != 0 || count * sizeof(T) > data.size() || offset > data.size() - count * sizeof(T))
        throw std::runtime_error("array " + name + " lies outside the update or is misaligned");
    values.resize(count);
    std::memcpy(values.data(), data.data() + offset, count * sizeof(T));
    return values;
}

}  // namespace

// Returns whatever arrived before the server closed or the limit ran out, possibly nothing; a
// time-out is no error here. The limit starts once the request has been sent.
std::string rawExchange(unsigned short port, const std::string& request, milliseconds limit,
                        const std::string& source) {
    const int fd = connectFrom(port, source);
    std::string reply;
    try {
        writeAll(fd, request);
    } catch (const std::exception&) {
        // The server may answer and close before it has read everything.
    }
    const auto end = Clock::now() + limit;
    char chunk[4096];
    while (waitReadable(fd, end)) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        reply.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// The prefix is 9 characters, so "HTTP/1.1 404 Not Found" gives 404 from positions 9 to 11. An
// empty or foreign reply gives -1.
int statusOf(const std::string& reply) {
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
    return std::stoi(reply.substr(9, 3));
}

// Each line in `extraHeaders` must bring its own CRLF, as the next header follows directly.
// "Connection: close" asks the server to end the connection, which lets rawExchange return before
// its limit.
std::string get(unsigned short port, const std::string& target, const std::string& extraHeaders,
                const std::string& host) {
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + extraHeaders +
                                 "Connection: close\r\n\r\n");
}

Update decodeUpdate(const std::string& data) {
    if (data.size() < 4) throw std::runtime_error("update too short");
    // The header length is taken in this machine's byte order. The JSON header starts at byte 4,
    // and the arrays it lists are found by their offsets.
    uint32_t length = 0;
    std::memcpy(&length, data.data(), 4);
    if (length > data.size() - 4) throw std::runtime_error("header longer than the update");
    Update u;
    u.header = json::parse(data.substr(4, length));
    const json& arrays = u.header["arrays"];
    for (int p = 0; p < 2; ++p) {
        u.profile[p] = arrayOf<float>(data, arrays, "profile" + std::to_string(p));
        u.quality[p] = arrayOf<float>(data, arrays, "quality" + std::to_string(p));
        u.x[p] = arrayOf<float>(data, arrays, "x" + std::to_string(p));
        u.z[p] = arrayOf<float>(data, arrays, "z" + std::to_string(p));
    }
    u.range = arrayOf<uint16_t>(data, arrays, "range");
    u.grey = arrayOf<uint8_t>(data, arrays, "grey");
    return u;
}

WsClient::WsClient(unsigned short port, std::string origin, std::string host, int receiveBuffer,
                   const std::string& source) {
    // The host is settled first because the default origin is built from it. An origin of "-"
    // sends no Origin header at all.
    if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
    if (origin.empty()) origin = "http://" + host;
    fd_ = connectFrom(port, source, receiveBuffer);
    // The key and its answer are the example of RFC 6455, section 1.3.
    writeAll(fd_, "GET /ws HTTP/1.1\r\nHost: " + host +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                      (origin == "-" ? std::string() : "Origin: " + origin + "\r\n") + "\r\n");
    const auto end = Clock::now() + milliseconds(5000);
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = waitReadable(fd_, end) ? recv(fd_, chunk, sizeof chunk, 0) : -1;
        if (n <= 0) {
            // The destructor doesn't run for a constructor that throws, so the socket is closed by
            // hand here and below.
            close(fd_);
            throw std::runtime_error("upgrade refused: " + head.substr(0, head.find('\r')));
        }
        head.append(chunk, static_cast<size_t>(n));
    }
    const size_t split = head.find("\r\n\r\n") + 4;
    // The server may send frames straight after its reply, and recv can return them in the same
    // chunk. They are kept for readBytes, or the first message would be lost.
    pending_ = head.substr(split);
    head.resize(split);
    if (statusOf(head) != 101 || head.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo=") == std::string::npos) {
        close(fd_);
        throw std::runtime_error("upgrade refused: " + head.substr(0, head.find('\r')));
    }
}

WsClient::~WsClient() {
    if (fd_ >= 0) close(fd_);
}

// Sends one unfragmented, masked frame. For text, 5 bytes start with 0x81 0x85; 300 bytes start
// with 0x81 0xFE and the length 0x01 0x2C.
void WsClient::sendFrame(int opcode, const std::string& payload) {
    std::string frame(1, static_cast<char>(0x80 | opcode));
    const size_t n = payload.size();
    if (n < 126) {
        frame += static_cast<char>(0x80 | n);
    } else if (n < 65536) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(n >> 8);
        frame += static_cast<char>(n & 0xff);
    } else {
        frame += static_cast<char>(0x80 | 127);
        // Widened to 64 bits first, since shifting a 32-bit size_t by 56 would be undefined.
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<uint64_t>(n) >> shift) & 0xff);
    }
    // Clients must mask their frames. The server takes the mask from the frame itself, so a
    // constant one serves for tests.
    const unsigned char mask[4] = {0x37, 0xfa, 0x21, 0x3d};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < n; ++i) frame += static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4]));
    writeAll(fd_, frame);
}

void WsClient::send(const json& message) { sendFrame(1, message.dump()); }
void WsClient::sendRaw(const std::string& text) { sendFrame(1, text); }

// Bytes beyond `count` stay in `pending_` for the next call.
bool WsClient::readBytes(char* into, size_t count, Clock::time_point end) {
    while (pending_.size() < count) {
        if (!waitReadable(fd_, end)) {
            // Part of a frame may already be consumed, so reading could not resume at a frame
            // boundary. `timedOut_` tells this end apart from one made by the server.
            timedOut_ = closed_ = true;
            return false;
        }
        char chunk[65536];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            closed_ = true;
            return false;
        }
        pending_.append(chunk, static_cast<size_t>(n));
    }
    std::memcpy(into, pending_.data(), count);
    pending_.erase(0, count);
    return true;
}

std::optional<std::string> WsClient::read(milliseconds limit) {
    if (closed_) return std::nullopt;
    // One deadline covers the whole message; further fragments or pings don't extend it.
    const auto end = Clock::now() + limit;
    std::string message;
    int messageOpcode = -1;
    for (;;) {
        unsigned char head[2];
        if (!readBytes(reinterpret_cast<char*>(head), 2, end)) return std::nullopt;
        if (head[1] & 0x80) throw std::runtime_error("a server must not mask its frames");
        uint64_t length = head[1] & 0x7f;
        if (length >= 126) {
            unsigned char ext[8];
            const size_t bytes = length == 126 ? 2 : 8;
            if (!readBytes(reinterpret_cast<char*>(ext), bytes, end)) return std::nullopt;
            length = 0;
            // Lengths arrive with the high byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
            for (size_t i = 0; i < bytes; ++i) length = length << 8 | ext[i];
        }
        std::string payload(static_cast<size_t>(length), '\0');
        if (length && !readBytes(&payload[0], payload.size(), end)) return std::nullopt;
        const int opcode = head[0] & 0x0f;
        if (opcode == 8) {  // close
            // The code is the first two payload bytes, so 0x03 0xE8 is 1000. 1005 is the
            // protocol's value for a close frame without a code.
            closeCode_ = payload.size() >= 2 ? (static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1])) : 1005;
            closed_ = true;
            return std::nullopt;
        }
        if (opcode == 9) {  // ping
            // Control frames may come between the fragments of a message, so the text gathered so
            // far is kept.
            sendFrame(10, payload);
            continue;
        }
        if (opcode == 10) continue;
        // Continuation frames have opcode 0 and keep the type of the first fragment.
        if (opcode != 0) messageOpcode = opcode;
        message += payload;
        if (head[0] & 0x80) break;  // the last fragment
    }
    lastBinary_ = messageOpcode == 2;
    return message;
}

// Text messages of other types are dropped on the way, so replies must be awaited in the order
// they come.
json WsClient::expect(const std::string& type, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        auto m = read(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
        if (!m) break;
        if (lastBinary_) {
            send({{"type", "ready"}});  // as a page would, so that updates keep coming
            continue;
        }
        json j = json::parse(*m);
        if (j.value("type", "") == type) return j;
    }
    throw std::runtime_error("no '" + type + "' message");
}

Update WsClient::update(bool acknowledge, milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        auto m = read(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
        if (!m) break;
        if (!lastBinary_) continue;
        // Sent before decoding. Without `acknowledge` the test plays a page that doesn't report
        // itself ready.
        if (acknowledge) send({{"type", "ready"}});
        return decodeUpdate(*m);
    }
    throw std::runtime_error("no update");
}

// Subscribes after the hello reply has arrived, and returns that reply.
json WsClient::join(const std::string& token) {
    json hello{{"type", "hello"}};
    if (!token.empty()) hello["token"] = token;
    send(hello);
    json reply = expect("hello");
    send({{"type", "subscribe"}});
    return reply;
}

// Messages still arriving are read and discarded. A time-out sets `closed_` too, hence the second
// flag in the result.
bool WsClient::closedByServer(milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!closed_ && Clock::now() < end) read(std::chrono::duration_cast<milliseconds>(end - Clock::now()));
    return closed_ && !timedOut_;
}

// Updated by read when a close frame arrives; a connection that just ends leaves it as it was.
int WsClient::closeCode() const { return closeCode_; }

}  // namespace viewtest
