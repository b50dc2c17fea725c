// The view's HTTP and WebSocket server: serves the embedded page, admits a
// WebSocket client only after the Host, Origin and token checks, bounds
// what a client may send, and hands its messages to a Handler. Runs on one
// io_context thread; every call here belongs on that thread.
#ifndef VM3D_VIEW_SERVER_HPP
#define VM3D_VIEW_SERVER_HPP

#include <chrono>
#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "view/asset.hpp"

namespace boost::asio {
class io_context;
}

namespace vm3d::view {

struct ServerConfig {
    std::string address = "127.0.0.1";
    unsigned short port = 8080;  // 0: the system picks one
    std::string token;           // empty: none asked for (loopback)
    size_t maxConnections = 16;
    // A client that has not shown the token (or said hello) yet holds one of
    // at most maxConnections - reservedForAdmitted places, and one address at
    // most maxUnadmittedPerAddress of them, so that nobody without the token
    // can keep the view from those who have it.
    size_t reservedForAdmitted = 4;
    size_t maxUnadmittedPerAddress = 8;
    size_t maxHeaderBytes = 8192;
    size_t maxMessageBytes = 4096;
    double messagesPerSecond = 60;  // a page acknowledges at most 30 updates a second
    double messageBurst = 120;
    size_t maxQueuedTexts = 256;
    std::chrono::milliseconds requestTimeout{10000};   // to send a response (a download: to take more)
    std::chrono::milliseconds handshakeTimeout{3000};  // for a whole request, or for hello
};

// A WebSocket client that passed every check and said hello.
class Peer {
public:
    virtual ~Peer() = default;
    // Queued; a client that lets too many pile up is dropped.
    virtual void sendText(std::string text) = 0;
    // Sent only when nothing else is on its way to this client: false means
    // the client is behind and the caller drops the update.
    virtual bool sendBinary(std::shared_ptr<const std::string> data) = 0;
    // Something is still on its way to this client: an update now would only
    // be refused, so none is made.
    virtual bool sending() const = 0;
};

// Files a page may download as one tar archive, by a name that is hard to
// guess and was given only to admitted pages.
struct Download {
    std::string archiveName;  // "view-20240101-120000.tar"
    struct File {
        std::string name;  // inside the archive
        std::string path;
    };
    std::vector<File> files;
};

class Handler {
public:
    virtual ~Handler() = default;
    // The download behind /download/ID/..., false for an unknown ID.
    virtual bool download(const std::string& id, Download& out) = 0;
    virtual void onOpen(const std::shared_ptr<Peer>& peer) = 0;
    virtual void onMessage(const std::shared_ptr<Peer>& peer, const nlohmann::json& message) = 0;
    virtual void onClose(Peer* peer) = 0;
};

class Server {
public:
    // Binds at once (throws ToolError when it cannot); accepts once run.
    Server(boost::asio::io_context& io, ServerConfig config, Handler& handler, std::vector<Asset> assets);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    unsigned short port() const;
    // The address to open, with the token when one is asked for.
    std::string url() const;
    void start();
    // Stops accepting and closes every connection; the io_context then runs dry.
    void stop();

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace vm3d::view

#endif
