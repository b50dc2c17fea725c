/*
 * Accepts TCP connections on one bound port, answers plain GET requests from assets held in
 * memory, streams tar downloads, and turns upgrade requests for /ws into WebSocket sessions that
 * pass JSON messages to a Handler. A connection starts as an HttpSession; on an upgrade its socket
 * moves into a new WsSession, which must receive a hello in time before the Handler hears of it.
 * Pending asynchronous operations hold a shared_ptr to their session while the server keeps only
 * weak ones, so a session dies when its last operation ends. The state in Impl has no locks and
 * relies on a single io_context thread.
 */
#include "view/server.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/optional.hpp>
#include <array>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>

#include "base/errors.hpp"
#include "view/archive.hpp"
#include "view/json_text.hpp"
#include "view/security.hpp"

namespace vm3d::view {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// What the server needs of a connection of either kind: to end it, and to count it against the
// limits in roomFor(). HttpSession keeps the default of not admitted, so a browser still loading
// the page counts among the unadmitted.
class Session {
public:
    virtual ~Session() = default;
    virtual void abort() = 0;
    // Showed the token (or said hello where none is asked for).
    virtual bool admitted() const { return false; }
    std::string address;  // the client's
};

// Sessions and the pending accept hold this by shared_ptr, so it can outlive the Server object
// until the last handlers have run. `io` and `handler` are plain references whose owner must keep
// them alive; the Handler can get onClose calls even from ~Server.
struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // policy reads config, so config must stay declared before it. The port must already be the
    // real one here, or HostPolicy would be built with 0 where the system was to choose.
    Impl(asio::io_context& context, ServerConfig c, Handler& h, std::vector<Asset> a)
        : io(context), config(std::move(c)), handler(h), acceptor(context),
          policy(config.address, config.port) {
        // The key is compared with the request path as it stands, so asset.path needs its leading
        // slash. Of two assets with one path the later wins.
        for (const auto& asset : a) assets[asset.path] = asset;
    }

    asio::io_context& io;
    ServerConfig config;
    Handler& handler;
    std::map<std::string, Asset> assets;
    tcp::acceptor acceptor;
    HostPolicy policy;
    // Weak, so that being listed does not keep a finished connection alive. Expired entries stay
    // until liveSessions() sweeps them out.
    std::vector<std::weak_ptr<Session>> sessions;
    bool stopped = false;

    // Changes the vector, so it must not be called from inside a loop over sessions.
    size_t liveSessions() {
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const std::weak_ptr<Session>& s) { return s.expired(); }),
                       sessions.end());
        return sessions.size();
    }
    void add(const std::shared_ptr<Session>& s) { sessions.push_back(s); }
    // Whether a new connection from `address` gets a place.
    bool roomFor(const std::string& address);
    void accept();
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// A download's archive, read from its files as the socket takes it.
struct TarBody {
    using value_type = std::shared_ptr<TarStream>;
    // prepare_payload() takes Content-Length from this, so it must equal the number of bytes that
    // read() yields in all.
    static std::uint64_t size(const value_type& body) { return body->size(); }
    class writer {
    public:
        using const_buffers_type = asio::const_buffer;
        template <bool isRequest, class Fields>
        writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}
        void init(beast::error_code& ec) { ec = {}; }
        boost::optional<std::pair<const_buffers_type, bool>> get(beast::error_code& ec) {
            ec = {};
            size_t n = 0;
            try {
                n = body_->read(chunk_.data(), chunk_.size());
            } catch (const std::exception&) {
                // As an error code the failure reaches the handler in writeSome(), which aborts
                // the connection.
                ec = beast::errc::make_error_code(beast::errc::io_error);  // the connection ends short
                return boost::none;
            }
            if (n == 0) return boost::none;
            // The second value tells Beast whether to ask again; false with the last chunk ends
            // the body without another read.
            return std::make_pair(const_buffers_type(chunk_.data(), n), !body_->done());
        }

    private:
        value_type body_;
        // Reused for each chunk: Beast asks for the next buffer only when it is done with the
        // previous one.
        std::array<char, 65536> chunk_;
    };
};

template <class Body>
void secure(http::response<Body>& res) {
    // The page never needs to be framed, cached or to load anything foreign.
    res.set("Content-Security-Policy",
            "default-src 'self'; connect-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
            "base-uri 'none'; form-action 'none'");
    res.set("X-Frame-Options", "DENY");
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.set("Referrer-Policy", "no-referrer");
}

Response makeResponse(http::status status, unsigned version, bool keepAlive, std::string body,
                      const char* contentType = "text/plain; charset=utf-8") {
    Response res{status, version};
    res.set(http::field::content_type, contentType);
    secure(res);
    res.keep_alive(keepAlive);
    res.body() = std::move(body);
    // Must come after the body is set, because Content-Length is computed from it.
    res.prepare_payload();
    return res;
}

// Keep-alive is off, so send() follows the answer with drain() and closes. After a malformed
// request nobody could tell where the next one begins.
Response refusal(http::status status, unsigned version, const std::string& why) {
    return makeResponse(status, version, false, why + "\n");
}

// After the handshake, read() and received() take turns, so messages are handled one at a time and
// in order. closed_ is set once, by abort() or refuse(), and never cleared; from then on sending,
// abort() and refuse() do nothing.
class WsSession : public Session, public Peer, public std::enable_shared_from_this<WsSession> {
public:
    // hello_ takes its executor from ws_, so ws_ must stay declared before it.
    WsSession(std::shared_ptr<Server::Impl> server, tcp::socket stream)
        : server_(std::move(server)), ws_(std::move(stream)), hello_(ws_.get_executor()),
          limiter_(server_->config.messagesPerSecond, server_->config.messageBurst) {}

    void run(Request request) {
        websocket::stream_base::timeout timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.handshake_timeout = server_->config.handshakeTimeout;
        // A client that stops answering pings is gone; this also ends a
        // stalled one, whose updates would otherwise wait forever.
        timeouts.idle_timeout = std::chrono::seconds(30);
        timeouts.keep_alive_pings = true;
        ws_.set_option(timeouts);
        ws_.read_message_max(server_->config.maxMessageBytes);
        hello_.expires_after(server_->config.handshakeTimeout);
        // Started before the handshake, so one limit covers handshake and hello together. cancel()
        // cannot recall a wait that has already completed and is queued, hence the second look at
        // admitted_.
        hello_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->admitted_) self->abort();
        });
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->abort();
            self->read();
        });
    }

    // The message being written stays at the front of the queue and counts towards the limit: with
    // 256 allowed, a text that finds 256 entries ends the connection. That calls onClose before
    // this returns, so a Handler must be ready to lose the peer while sending to it.
    void sendText(std::string text) override {
        if (closed_) return;
        if (queue_.size() >= server_->config.maxQueuedTexts) return abort();
        queue_.push_back({true, std::make_shared<const std::string>(std::move(text))});
        if (!writing_) write();
    }

    // Shares the data instead of copying it, so one update can go to several peers; the queue
    // entry keeps it alive until it is written.
    bool sendBinary(std::shared_ptr<const std::string> data) override {
        if (sending()) return false;
        queue_.push_back({false, std::move(data)});
        write();
        return true;
    }

    // A closed session reports itself as busy, so callers prepare nothing for a client that is
    // gone.
    bool sending() const override { return closed_ || writing_ || !queue_.empty(); }
    bool admitted() const override { return admitted_; }

    // closed_ makes this run once however many pending operations fail after the socket closes.
    void abort() override {
        if (closed_) return;
        closed_ = true;
        hello_.cancel();
        beast::error_code ignored;
        ws_.next_layer().close(ignored);
        // Only a client that reached onOpen gets an onClose, which keeps the two calls paired.
        if (admitted_) server_->handler.onClose(this);
    }

private:
    struct Outgoing {
        bool text;
        std::shared_ptr<const std::string> data;
    };

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->abort();
            self->received();
        });
    }

    void received() {
        if (closed_) return;
        // Counted before parsing, so the hello and malformed messages use up the allowance too.
        if (!limiter_.allow()) return refuse("too many messages");
        if (!ws_.got_text()) return refuse("binary messages are not understood");
        const std::string text = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        // With these arguments a syntax error gives a discarded value instead of an exception.
        nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_discarded() || !message.is_object()) {
            if (!admitted_) return refuse("expected hello");
            sendText(jsonText(nlohmann::json{{"type", "error"}, {"message", "not a JSON object"}}));
            return read();
        }
        if (!admitted_) {
            if (message.value("type", "") != "hello") return refuse("expected hello");
            const auto token = message.find("token");
            // The type check keeps get() from throwing when a client sends, say, a number as its
            // token.
            const std::string given = token != message.end() && token->is_string() ? token->get<std::string>() : "";
            if (!server_->config.token.empty() && !sameSecret(given, server_->config.token))
                return refuse("access token missing or wrong");
            // Set before onOpen, so that a connection failing inside that call is still reported
            // through onClose.
            admitted_ = true;
            hello_.cancel();
            server_->handler.onOpen(shared_from_this());
        } else {
            server_->handler.onMessage(shared_from_this(), message);
        }
        // The next read starts only after the Handler returns. If the Handler's work closed the
        // session, this read fails and the repeated abort() does nothing.
        read();
    }

    // Tells a client why it is dropped when nothing else is on the wire;
    // otherwise the connection just ends.
    void refuse(const char* why) {
        if (closed_) return;
        if (writing_) return abort();
        // Set at once, so nothing more is queued and onClose is not repeated. abort() no longer
        // closes the socket from here on; the close handshake is bounded by the handshake_timeout
        // set in run().
        closed_ = true;
        hello_.cancel();
        if (admitted_) server_->handler.onClose(this);
        ws_.async_close(websocket::close_reason(websocket::close_code::policy_error, why),
                        [self = shared_from_this()](beast::error_code) {
                            beast::error_code ignored;
                            self->ws_.next_layer().close(ignored);
                        });
    }

    void write() {
        writing_ = true;
        // The text or binary mode belongs to the stream, not to the message, so it is set anew for
        // each write.
        ws_.text(queue_.front().text);
        ws_.async_write(asio::buffer(*queue_.front().data),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                            self->writing_ = false;
                            if (ec) return self->abort();
                            // Popped only now, because the write used the entry's data until it
                            // completed. Texts queued meanwhile go out one after the other.
                            self->queue_.pop_front();
                            if (!self->closed_ && !self->queue_.empty()) self->write();
                        });
    }

    std::shared_ptr<Server::Impl> server_;
    websocket::stream<tcp::socket, false> ws_;  // no permessage-deflate: arrays barely compress
    beast::flat_buffer buffer_;
    asio::steady_timer hello_;
    RateLimiter limiter_;
    std::deque<Outgoing> queue_;
    bool writing_ = false;
    bool admitted_ = false;
    bool closed_ = false;
};

// Serves requests one at a time: read(), onRead(), then send() or sendDownload(). A kept-alive
// connection returns to read(), while others pass through drain() to abort(); an upgrade hands the
// socket on instead.
class HttpSession : public Session, public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(std::shared_ptr<Server::Impl> server, tcp::socket socket)
        : server_(std::move(server)), stream_(std::move(socket)), timer_(stream_.get_executor()) {}

    void run() { read(); }

    // May run more than once, as a timeout here makes the pending operation fail and call it
    // again. Cancelling the timer also releases the reference its handler holds to this session.
    void abort() override {
        closed_ = true;
        timer_.cancel();
        beast::error_code ignored;
        stream_.close(ignored);
    }

private:
    // Every step of a connection must end within the time limit.
    void expiresAfter(std::chrono::steady_clock::duration limit) {
        // A new expiry cancels the earlier wait, whose handler then sees an error and does
        // nothing, so only the newest limit counts.
        timer_.expires_after(limit);
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec) self->abort();
        });
    }

    void read() {
        if (closed_) return;
        // A parser serves one message, so each request gets a fresh one. buffer_ is kept, since it
        // may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_->config.maxHeaderBytes));
        parser_->body_limit(0);  // nothing here takes a body
        // Short: a connection waiting for its request holds a place that
        // someone with the token may need.
        expiresAfter(server_->config.handshakeTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
            self->onRead(ec);
        });
    }

    void onRead(beast::error_code ec) {
        if (closed_) return;
        // The client closed between requests or the socket was closed here: there is nobody to
        // answer.
        if (ec == http::error::end_of_stream || ec == asio::error::operation_aborted) return abort();
        // In these refusals 11 stands for HTTP/1.1: without a complete request there is no version
        // to take over.
        if (ec == http::error::header_limit)
            return send(refusal(http::status::request_header_fields_too_large, 11, "request header too large"));
        if (ec == http::error::body_limit)
            return send(refusal(http::status::payload_too_large, 11, "requests here carry no body"));
        if (ec) return send(refusal(http::status::bad_request, 11, "malformed request"));

        Request request = parser_->release();
        const unsigned version = request.version();
        // Two Host or Origin headers would let one check read one and the
        // next step the other.
        if (request.count(http::field::host) > 1 || request.count(http::field::origin) > 1)
            return send(refusal(http::status::bad_request, version, "repeated Host or Origin header"));
        const auto host = request.find(http::field::host);
        if (host == request.end() || host->value().empty())
            return send(refusal(http::status::bad_request, version, "no Host header"));
        const std::string hostValue(host->value());
        if (!server_->policy.hostAllowed(hostValue))
            return send(refusal(http::status::forbidden, version, "unknown Host"));
        const auto origin = request.find(http::field::origin);
        const bool originGiven = origin != request.end();
        // The order matters: the Origin is measured against the Host, which must have passed its
        // own check first.
        if (originGiven && !server_->policy.originAllowed(std::string(origin->value()), hostValue))
            return send(refusal(http::status::forbidden, version, "cross-site request refused"));

        std::string path(request.target());
        // Routing ignores the query, so "/?x=1" becomes "/" and gets the index page.
        if (const auto q = path.find_first_of("?#"); q != std::string::npos) path.erase(q);

        if (websocket::is_upgrade(request)) {
            if (path != "/ws") return send(refusal(http::status::not_found, version, "no such endpoint"));
            // Browsers always send Origin with an upgrade; a page elsewhere
            // cannot leave it out.
            if (!originGiven) return send(refusal(http::status::forbidden, version, "Origin required"));
            closed_ = true;
            // The pending wait holds this session; cancelling it lets the session expire and give
            // its place back.
            timer_.cancel();
            auto ws = std::make_shared<WsSession>(server_, std::move(stream_));
            // Carried over so that roomFor() still counts this client under its address until the
            // hello.
            ws->address = address;
            server_->add(ws);
            ws->run(std::move(request));
            return;
        }
        if (request.method() != http::verb::get)
            return send(refusal(http::status::method_not_allowed, version, "only GET is served"));
        // The prefix is 10 characters long: "/download/ab12/x.tar" passes on "ab12/x.tar", from
        // which download() takes "ab12".
        if (path.rfind("/download/", 0) == 0) return download(path.substr(10), version);
        if (path == "/") path = "/index.html";
        const auto asset = server_->assets.find(path);
        if (asset == server_->assets.end())
            return send(refusal(http::status::not_found, version, "not found"));
        const Asset& a = asset->second;
        send(makeResponse(http::status::ok, version, request.keep_alive(),
                          std::string(reinterpret_cast<const char*>(a.data), a.size), a.contentType));
    }

    // /download/ID/NAME: the name is only what the browser saves it as.
    void download(const std::string& rest, unsigned version) {
        // Without a second slash find() gives npos and the whole rest is the ID.
        const std::string id = rest.substr(0, rest.find('/'));
        Download files;
        if (id.empty() || !server_->handler.download(id, files))
            return send(refusal(http::status::not_found, version, "no such download"));
        std::vector<TarStream::Entry> entries;
        for (const auto& f : files.files) entries.push_back({f.name, f.path});
        std::shared_ptr<TarStream> tar;
        try {
            // Built before anything is sent, so a failure here can still be answered with a
            // status; a later read error can only end the connection.
            tar = std::make_shared<TarStream>(entries);
        } catch (const std::exception& e) {
            return send(refusal(http::status::gone, version, e.what()));
        }
        http::response<TarBody> res{http::status::ok, version};
        res.set(http::field::content_type, "application/x-tar");
        res.set(http::field::content_disposition, "attachment; filename=\"" + files.archiveName + "\"");
        secure(res);
        res.keep_alive(false);
        res.body() = std::move(tar);
        res.prepare_payload();
        sendDownload(std::move(res));
    }

    // An archive may take minutes over a slow link: the time limit is for
    // a stall, restarted whenever the socket takes more of it.
    void sendDownload(http::response<TarBody> response) {
        // The serializer refers to the response without owning it, so the response stays in
        // response_ while the serializer travels from handler to handler.
        auto held = std::make_shared<http::response<TarBody>>(std::move(response));
        auto serializer = std::make_shared<http::response_serializer<TarBody>>(*held);
        keepAlive_ = false;
        response_ = held;
        writeSome(std::move(serializer));
    }

    void writeSome(std::shared_ptr<http::response_serializer<TarBody>> serializer) {
        expiresAfter(server_->config.requestTimeout);
        // Taken before the call, because the lambda's capture moves the pointer away and the order
        // in which arguments are evaluated is not fixed.
        auto& sr = *serializer;
        http::async_write_some(stream_, sr,
                               [self = shared_from_this(), serializer = std::move(serializer)](beast::error_code ec,
                                                                                                size_t) mutable {
                                   if (ec || self->closed_) return self->abort();
                                   if (!serializer->is_done()) return self->writeSome(std::move(serializer));
                                   beast::error_code ignored;
                                   // Ends only the sending side: the client sees the end of the
                                   // answer while drain() still reads.
                                   self->stream_.shutdown(tcp::socket::shutdown_send, ignored);
                                   self->drain();
                               });
    }

    template <class Body>
    void send(http::response<Body> response) {
        auto held = std::make_shared<http::response<Body>>(std::move(response));
        keepAlive_ = held->keep_alive();
        // async_write keeps only a reference to the message. As shared_ptr<void> one member can
        // hold any body type and still destroy it correctly.
        response_ = held;
        expiresAfter(server_->config.requestTimeout);
        http::async_write(stream_, *held, [self = shared_from_this()](beast::error_code ec, size_t) {
            if (ec) return self->abort();
            if (!self->keepAlive_) {
                beast::error_code ignored;
                self->stream_.shutdown(tcp::socket::shutdown_send, ignored);
                return self->drain();
            }
            self->response_.reset();
            // Also replaces the response's time limit with the one for the next request.
            self->read();
        });
    }

    // Closing with unread input would reset the connection and could take
    // the answer with it, so a refused request's rest is read and dropped
    // (for a second, 64 KB at most) before the socket closes.
    void drain() {
        expiresAfter(std::chrono::seconds(1));
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code ec, size_t n) {
            self->drained_ += n;
            // With a 4096-byte buffer, 16 full reads make 65536, which is still within the limit;
            // the 17th ends the connection. The client closing its side arrives as an error and
            // ends it too.
            if (ec || self->drained_ > 65536) return self->abort();
            self->drain();
        });
    }

    std::shared_ptr<Server::Impl> server_;
    tcp::socket stream_;
    asio::steady_timer timer_;
    char scratch_[4096];
    size_t drained_ = 0;
    beast::flat_buffer buffer_{8192};
    boost::optional<http::request_parser<http::string_body>> parser_;
    std::shared_ptr<void> response_;
    bool keepAlive_ = false;
    bool closed_ = false;
};

}  // namespace

// With the defaults of 16 places, 4 of them reserved, at most 12 connections may be unadmitted,
// and 8 from one address. Admitted clients may fill all 16. Only new TCP connections are checked;
// an upgrade goes on without asking again.
bool Server::Impl::roomFor(const std::string& address) {
    if (liveSessions() >= config.maxConnections) return false;
    size_t unadmitted = 0, fromAddress = 0;
    for (const auto& weak : sessions) {
        const auto session = weak.lock();
        if (!session || session->admitted()) continue;
        ++unadmitted;
        if (session->address == address) ++fromAddress;
    }
    // The min() keeps the unsigned subtraction from wrapping: 3 places with 4 reserved give a pool
    // of 0, and no newcomer gets in.
    const size_t pool = config.maxConnections - std::min(config.maxConnections, config.reservedForAdmitted);
    return unadmitted < pool && fromAddress < config.maxUnadmittedPerAddress;
}

// Each completed accept starts the next one, so a single accept is pending at a time. Needs an
// Impl owned by a shared_ptr.
void Server::Impl::accept() {
    acceptor.async_accept([self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // Closing the acceptor completes the pending accept with an error; without this check the
        // loop would start again and the io_context would not run dry.
        if (self->stopped) return;
        if (!ec) {
            beast::error_code ignored;
            // Fails when the client has already gone; without an address it cannot be counted, so
            // it is dropped.
            const auto remote = socket.remote_endpoint(ignored);
            const std::string address = ignored ? std::string() : remote.address().to_string();
            if (ignored || !self->roomFor(address)) {
                socket.close(ignored);  // full: new clients wait for old ones to go
            } else {
                auto session = std::make_shared<HttpSession>(self, std::move(socket));
                session->address = address;
                self->add(session);
                session->run();
            }
        }
        self->accept();
    });
}

// Binds with a local acceptor before Impl exists, because Impl builds its HostPolicy from the port
// actually bound.
Server::Server(asio::io_context& io, ServerConfig config, Handler& handler, std::vector<Asset> assets) {
    beast::error_code ec;
    const auto address = asio::ip::make_address(config.address, ec);
    if (ec) throw ToolError("cannot listen on '" + config.address + "': not an IP address");
    tcp::endpoint endpoint(address, config.port);
    tcp::acceptor acceptor(io);
    acceptor.open(endpoint.protocol(), ec);
    // Must precede bind() to have an effect. Each step runs only if the earlier ones succeeded, so
    // ec still holds the first error for the message below.
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw ToolError("cannot listen on " + config.address + ":" + std::to_string(config.port) + ": " + ec.message());
    // If port 0 was asked for and the system chose 49731, then 49731 is what the Host check,
    // port() and url() work with.
    config.port = acceptor.local_endpoint().port();
    impl_ = std::make_shared<Impl>(io, std::move(config), handler, std::move(assets));
    // Replaces the unopened acceptor that Impl made for itself.
    impl_->acceptor = std::move(acceptor);
}

Server::~Server() { stop(); }

unsigned short Server::port() const { return impl_->config.port; }

std::string Server::url() const {
    std::string url = "http://" + impl_->policy.urlHost() + "/";
    // In the fragment, the token never travels in a request line or a Referer.
    if (!impl_->config.token.empty()) url += "#token=" + impl_->config.token;
    return url;
}

// The socket has been listening since construction, so clients that connected earlier wait in the
// system's queue and are taken now.
void Server::start() { impl_->accept(); }

// Can be called again, as the destructor does after an explicit stop. Admitted peers get their
// onClose during this call, so the Handler must still exist.
void Server::stop() {
    if (!impl_ || impl_->stopped) return;
    impl_->stopped = true;
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    // lock() keeps each session alive through its abort(). Cancelled operations still deliver
    // their handlers afterwards, which needs the io_context to go on running for a moment.
    for (auto& weak : impl_->sessions)
        if (auto session = weak.lock()) session->abort();
    impl_->sessions.clear();
}

}  // namespace vm3d::view
