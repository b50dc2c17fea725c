// Clients for the view's server tests: raw HTTP exchanges (so that broken
// requests can be sent as they are) and a small WebSocket client of its own
// on plain sockets, which reads with a time limit and decodes the updates
// itself, so the server's framing is checked by a second implementation.
#ifndef VIEW_TEST_CLIENT_HPP
#define VIEW_TEST_CLIENT_HPP

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace viewtest {

using nlohmann::json;
using std::chrono::milliseconds;

// A connection to 127.0.0.1:port from `source` (another loopback address
// stands for another machine); throws when refused.
int connectFrom(unsigned short port, const std::string& source = "", int receiveBuffer = 0);

// Sends `request` as it is and returns everything the server answers until
// it closes or `limit` passes.
std::string rawExchange(unsigned short port, const std::string& request, milliseconds limit = milliseconds(3000),
                        const std::string& source = "");
// The status code of an HTTP answer, -1 when there is none.
int statusOf(const std::string& reply);
std::string get(unsigned short port, const std::string& target, const std::string& extraHeaders = "",
                const std::string& host = "");

struct Update {
    json header;
    std::vector<float> profile[2], quality[2];
    std::vector<float> x[2], z[2];  // in mm, with a calibration that fits
    std::vector<uint16_t> range;
    std::vector<uint8_t> grey;
    int length() const { return header["shape"]["length"]; }
    uint64_t seq() const { return header["seq"]; }
    const json& stats() const { return header["stats"]; }
};

// Throws when the layout is broken: arrays outside the message, misaligned.
Update decodeUpdate(const std::string& data);

class WsClient {
public:
    // Throws when the server refuses the upgrade. An origin of "-" sends
    // none; receiveBuffer > 0 shrinks the socket's receive buffer; `source`
    // is the loopback address it connects from.
    explicit WsClient(unsigned short port, std::string origin = "", std::string host = "", int receiveBuffer = 0,
                      const std::string& source = "");
    ~WsClient();

    void send(const json& message);
    void sendRaw(const std::string& text);
    // The next message; nullopt when none comes in time or the server closed.
    std::optional<std::string> read(milliseconds limit = milliseconds(5000));
    // The next JSON message whose type is `type`, skipping (and, as a page
    // does, acknowledging) updates; throws when none comes.
    json expect(const std::string& type, milliseconds limit = milliseconds(5000));
    // The next update, acknowledged once read unless told otherwise.
    Update update(bool acknowledge = true, milliseconds limit = milliseconds(5000));
    // hello (with the token, if any), then subscribe; returns the server's hello.
    json join(const std::string& token = "");
    // True once the server has ended the connection (not a time-out).
    bool closedByServer(milliseconds limit = milliseconds(5000));
    int closeCode() const;

private:
    void sendFrame(int opcode, const std::string& payload);
    bool readBytes(char* into, size_t count, std::chrono::steady_clock::time_point end);

    int fd_ = -1;
    std::string pending_;  // read past the handshake
    bool lastBinary_ = false;
    bool closed_ = false;
    bool timedOut_ = false;
    int closeCode_ = 0;
};

}  // namespace viewtest

#endif
