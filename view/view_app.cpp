#include "view/view_app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstring>
#include <nlohmann/json.hpp>

#include "image/colormap.hpp"

namespace vm3d::view {

using nlohmann::json;

namespace {

void align4(std::string& out) {
    while (out.size() % 4) out.push_back('\0');
}

template <typename T>
json appendArray(std::string& body, size_t base, const std::vector<T>& values, const char* type) {
    align4(body);
    json entry{{"offset", base + body.size()}, {"count", values.size()}, {"type", type}};
    const size_t bytes = values.size() * sizeof(T);
    const size_t at = body.size();
    body.resize(at + bytes);
    if (bytes) std::memcpy(&body[at], values.data(), bytes);  // the page reads little-endian, as x86 stores
    return entry;
}

}  // namespace

std::string encodeUpdate(const Snapshot& s, const json& stats) {
    json header{{"seq", s.seq},
                {"shape",
                 {{"epoch", s.shape.epoch},
                  {"mode", s.shape.mode},
                  {"length", s.shape.length},
                  {"peaks", s.shape.peaks},
                  {"hasGrey", s.shape.hasGrey},
                  {"positionRange", s.shape.positionRange},
                  {"ringFrames", s.shape.ringFrames}}},
                {"stats", stats}};
    // Offsets depend on the header's length, which depends on the offsets:
    // lay the arrays out relative to 0 first, then shift them all by the
    // final header size (padded so that the shift keeps 4-byte alignment).
    std::string body;
    json arrays = json::object();
    for (int p = 0; p < 2; ++p) {
        if (s.profile[p].empty()) continue;
        arrays["profile" + std::to_string(p)] = appendArray(body, 0, s.profile[p], "f32");
        arrays["quality" + std::to_string(p)] = appendArray(body, 0, s.quality[p], "f32");
    }
    if (s.rows > 0) {
        json range = appendArray(body, 0, s.range, "u16");
        range["rows"] = s.rows;
        range["first"] = s.firstRow;
        arrays["range"] = range;
    }
    if (!s.grey.empty()) {
        json grey = appendArray(body, 0, s.grey, "u8");
        grey["width"] = s.greyWidth;
        grey["height"] = s.greyHeight;
        grey["seq"] = s.greySeq;
        arrays["grey"] = grey;
    }
    size_t headerBytes = 0;
    std::string text;
    for (;;) {
        json shifted = arrays;
        for (auto& entry : shifted) entry["offset"] = entry["offset"].get<size_t>() + 4 + headerBytes;
        header["arrays"] = shifted;
        text = header.dump();
        if (text.size() <= headerBytes) break;
        headerBytes = (text.size() + 3) / 4 * 4 + 16;  // slack for offsets that grow a digit
    }
    text.resize(headerBytes, ' ');
    std::string out(4, '\0');
    const uint32_t length = static_cast<uint32_t>(headerBytes);
    std::memcpy(&out[0], &length, 4);
    out += text;
    out += body;
    return out;
}

struct ViewApp::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

ViewApp::ViewApp(boost::asio::io_context& io, Acquisition& acquisition, Options options)
    : io_(io), acquisition_(acquisition), options_(std::move(options)), timer_(std::make_unique<Timer>(io)) {}

ViewApp::~ViewApp() { stop(); }

void ViewApp::start() { tick(); }

void ViewApp::stop() {
    stopped_ = true;
    timer_->timer.cancel();
    peers_.clear();
}

void ViewApp::onOpen(const std::shared_ptr<Peer>& peer) {
    PeerState state;
    state.peer = peer;
    peers_[peer.get()] = state;
    json colormap = json::array();
    for (int i = 0; i < 256; ++i) {
        const Rgb c = colorAt(i / 255.0);
        colormap.push_back({c.r, c.g, c.b});
    }
    peer->sendText(json{{"type", "hello"},
                        {"camera", options_.cameraName},
                        {"model", options_.model},
                        {"interface", options_.interfaceName},
                        {"waterfallRows", options_.waterfallRows},
                        {"ringFrames", acquisition_.ringFrames()},
                        {"colormap", colormap}}
                       .dump());
}

void ViewApp::onClose(Peer* peer) { peers_.erase(peer); }

Acquisition::Done ViewApp::replyTo(const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<Peer> weak = peer;
    boost::asio::io_context* io = &io_;
    // Runs on the acquisition thread: the reply crosses back to the io thread.
    return [weak, io](json reply) {
        boost::asio::post(*io, [weak, text = reply.dump()]() mutable {
            if (auto p = weak.lock()) p->sendText(std::move(text));
        });
    };
}

void ViewApp::onMessage(const std::shared_ptr<Peer>& peer, const json& message) {
    auto found = peers_.find(peer.get());
    if (found == peers_.end()) return;
    PeerState& state = found->second;
    const std::string type = message.value("type", "");
    auto error = [&](const std::string& why) {
        peer->sendText(json{{"type", "error"}, {"command", type}, {"message", why}}.dump());
    };
    auto busy = [&](bool posted) {
        if (!posted) error("the camera is busy; try again");
    };
    if (type == "subscribe") {
        state.subscribed = true;
        state.ready = true;
    } else if (type == "ready") {
        state.ready = true;
        // A page that was a little late gets the news at once, not a tick later.
        const auto now = std::chrono::steady_clock::now();
        if (acquisition_.latestSeq() != state.since && now - state.lastSent >= options_.tick / 2)
            sendUpdate(state, *peer);
    } else if (type == "features") {
        busy(acquisition_.readFeatures(replyTo(peer)));
    } else if (type == "write") {
        const auto name = message.find("name");
        const auto value = message.find("value");
        if (name == message.end() || !name->is_string() || value == message.end())
            return error("a write needs a name and a value");
        std::string text;
        if (value->is_string())
            text = value->get<std::string>();
        else if (value->is_number_integer())
            text = std::to_string(value->get<long long>());
        else if (value->is_number())
            text = value->dump();
        else
            return error("a value is text or a number");
        busy(acquisition_.writeFeature(name->get<std::string>(), text, replyTo(peer)));
    } else if (type == "start" || type == "stop") {
        busy(acquisition_.setRunning(type == "start", replyTo(peer)));
    } else if (type == "save") {
        const auto frames = message.find("frames");
        const auto peak = message.find("peak");
        if (frames == message.end() || !frames->is_number_integer() || frames->get<long long>() < 1)
            return error("save needs a number of frames, 1 or more");
        const long long p = peak != message.end() && peak->is_number_integer() ? peak->get<long long>() : 0;
        if (p != 0 && p != 1) return error("peak is 0 or 1");
        const long long n = std::min<long long>(frames->get<long long>(), acquisition_.ringFrames());
        busy(acquisition_.save(static_cast<int>(n), static_cast<int>(p), replyTo(peer)));
    } else {
        error("unknown message type '" + type + "'");
    }
}

void ViewApp::tick() {
    if (stopped_) return;
    const uint64_t newest = acquisition_.latestSeq();
    const auto now = std::chrono::steady_clock::now();
    for (auto& [key, state] : peers_) {
        auto peer = state.peer.lock();
        if (!peer || !state.subscribed) continue;
        // Every tick with news that a page cannot take is a dropped view
        // update; the frames stay in the ring for the next one it takes.
        const bool news = newest != state.since;
        // Stats and a stopped camera's state still reach the page now and then.
        if (!news && now - state.lastSent < std::chrono::milliseconds(500)) continue;
        if (!state.ready) {
            // Busy with an update for longer than a whole tick: this one is lost to it.
            if (news && now - state.lastSent > options_.tick) {
                ++state.drops;
                ++dropsAll_;
            }
            continue;
        }
        sendUpdate(state, *peer);
    }
    timer_->timer.expires_after(options_.tick);
    timer_->timer.async_wait([this](boost::system::error_code ec) {
        if (!ec) tick();
    });
}

void ViewApp::sendUpdate(PeerState& state, Peer& peer) {
    acquisition_.snapshot(state.since, state.greySince, options_.waterfallRows, snapshot_);
    const Stats& st = snapshot_.stats;
    json stats{{"frameRate", st.frameRate},
               {"cameraLost", st.cameraLost},
               {"decodeMicros", st.decodeMicros},
               {"frames", st.frames},
               {"running", st.running},
               {"error", st.error},
               {"viewDrops", state.drops},
               {"viewDropsAll", dropsAll_}};
    auto data = std::make_shared<const std::string>(encodeUpdate(snapshot_, stats));
    if (!peer.sendBinary(std::move(data))) {
        ++state.drops;
        ++dropsAll_;
        return;
    }
    state.ready = false;
    state.lastSent = std::chrono::steady_clock::now();
    state.since = snapshot_.seq;
    if (!snapshot_.grey.empty()) state.greySince = snapshot_.greySeq;
}

}  // namespace vm3d::view
