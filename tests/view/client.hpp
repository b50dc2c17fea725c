// Clients for the view's server tests: raw HTTP exchanges (so that broken
// requests can be sent as they are) and a WebSocket client that reads with
// a time limit and decodes the binary updates on its own.
#ifndef VIEW_TEST_CLIENT_HPP
#define VIEW_TEST_CLIENT_HPP

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace viewtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

inline tcp::endpoint loopback(unsigned short port) { return {asio::ip::make_address("127.0.0.1"), port}; }

// Sends `request` as it is and returns everything the server answers until
// it closes or `limit` passes.
inline std::string rawExchange(unsigned short port, const std::string& request,
                               std::chrono::milliseconds limit = std::chrono::milliseconds(3000)) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect(loopback(port));
    asio::write(socket, asio::buffer(request));
    std::string reply;
    std::vector<char> chunk(4096);
    std::function<void()> readMore;
    readMore = [&] {
        socket.async_read_some(asio::buffer(chunk), [&](beast::error_code ec, size_t n) {
            reply.append(chunk.data(), n);
            if (!ec) readMore();
        });
    };
    readMore();
    io.run_for(limit);
    return reply;
}

inline int statusOf(const std::string& reply) {
    if (reply.compare(0, 9, "HTTP/1.1 ") != 0 && reply.compare(0, 9, "HTTP/1.0 ") != 0) return -1;
    return std::stoi(reply.substr(9, 3));
}

inline std::string get(unsigned short port, const std::string& target, const std::string& extraHeaders = "",
                       const std::string& host = "") {
    const std::string h = host.empty() ? "127.0.0.1:" + std::to_string(port) : host;
    return rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: " + h + "\r\n" + extraHeaders +
                                 "Connection: close\r\n\r\n");
}

struct Update {
    json header;
    std::vector<float> profile[2], quality[2];
    std::vector<uint16_t> range;
    std::vector<uint8_t> grey;
    int length() const { return header["shape"]["length"]; }
    uint64_t seq() const { return header["seq"]; }
    const json& stats() const { return header["stats"]; }
};

template <typename T>
std::vector<T> arrayOf(const std::string& data, const json& arrays, const std::string& name) {
    std::vector<T> values;
    if (!arrays.contains(name)) return values;
    const size_t offset = arrays[name]["offset"], count = arrays[name]["count"];
    if (offset % 4 != 0 || count * sizeof(T) > data.size() || offset > data.size() - count * sizeof(T))
        throw std::runtime_error("array " + name + " lies outside the update or is misaligned");
    values.resize(count);
    std::memcpy(values.data(), data.data() + offset, count * sizeof(T));
    return values;
}

inline Update decodeUpdate(const std::string& data) {
    if (data.size() < 4) throw std::runtime_error("update too short");
    uint32_t length = 0;
    std::memcpy(&length, data.data(), 4);
    if (length > data.size() - 4) throw std::runtime_error("header longer than the update");
    Update u;
    u.header = json::parse(data.substr(4, length));
    const json& arrays = u.header["arrays"];
    for (int p = 0; p < 2; ++p) {
        u.profile[p] = arrayOf<float>(data, arrays, "profile" + std::to_string(p));
        u.quality[p] = arrayOf<float>(data, arrays, "quality" + std::to_string(p));
    }
    u.range = arrayOf<uint16_t>(data, arrays, "range");
    u.grey = arrayOf<uint8_t>(data, arrays, "grey");
    return u;
}

class WsClient {
public:
    // Throws when the server refuses the upgrade (with its status in the text).
    explicit WsClient(unsigned short port, std::string origin = "", std::string host = "", int receiveBuffer = 0)
        : ws_(io_) {
        if (host.empty()) host = "127.0.0.1:" + std::to_string(port);
        if (origin.empty()) origin = "http://" + host;
        if (receiveBuffer > 0) {
            ws_.next_layer().open(tcp::v4());
            ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
        }
        ws_.next_layer().connect(loopback(port));
        ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin != "-") req.set(beast::http::field::origin, origin);
        }));
        ws_.read_message_max(64u << 20);
        ws_.handshake(host, "/ws");
    }

    void send(const json& message) { ws_.write(asio::buffer(message.dump())); }
    void sendRaw(const std::string& text) { ws_.write(asio::buffer(text)); }

    // The next message; nullopt when none comes in time or the server closed.
    std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        beast::flat_buffer buffer;
        bool done = false;
        beast::error_code result;
        ws_.async_read(buffer, [&](beast::error_code ec, size_t) {
            done = true;
            result = ec;
        });
        io_.restart();
        io_.run_for(limit);
        if (!done) {
            // Give up on this client: a cancelled read leaves the stream unusable.
            beast::error_code ignored;
            ws_.next_layer().close(ignored);
            io_.restart();
            io_.run_for(std::chrono::milliseconds(100));
            closed_ = timedOut_ = true;
            return std::nullopt;
        }
        if (result) {
            closed_ = true;
            return std::nullopt;
        }
        lastBinary_ = ws_.got_binary();
        return beast::buffers_to_string(buffer.data());
    }

    // The next JSON message whose type is `type`, skipping updates and others.
    json expect(const std::string& type, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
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

    // The next update; acknowledges it as a page does once it has drawn it.
    Update update(bool acknowledge = true, std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            auto m = read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
            if (!m) break;
            if (!lastBinary_) continue;
            if (acknowledge) send({{"type", "ready"}});
            return decodeUpdate(*m);
        }
        throw std::runtime_error("no update");
    }

    // hello, then subscribe; returns the server's hello.
    json join(const std::string& token = "") {
        json hello{{"type", "hello"}};
        if (!token.empty()) hello["token"] = token;
        send(hello);
        json reply = expect("hello");
        send({{"type", "subscribe"}});
        return reply;
    }

    bool closedByServer(std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!closed_ && std::chrono::steady_clock::now() < end)
            read(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()));
        return closed_ && !timedOut_;
    }
    websocket::close_reason reason() const { return ws_.reason(); }

private:
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    bool lastBinary_ = false;
    bool closed_ = false;
    bool timedOut_ = false;
};

}  // namespace viewtest

#endif
