/*
 * Serves live camera data to connected pages: a self-renewing timer looks for new frames and sends
 * each subscribed page a binary update, while the pages' JSON messages become calls on the
 * acquisition. Each page has a state record holding what it last received and whether it has asked
 * for more, so a slow page skips updates instead of queueing them. Commands are answered later
 * from the acquisition thread, and those replies are posted back to the io thread, where the maps
 * and counters are used without locks. Finished saves and recordings also leave a download entry
 * here, found by a random id.
 */
#include "view/view_app.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "image/colormap.hpp"
#include "view/json_text.hpp"
#include "view/security.hpp"

namespace vm3d::view {

using nlohmann::json;

namespace {

// Pads with zero bytes to the next multiple of four: 5 bytes become 8, while 8 or 0 stay as they
// are.
void align4(std::string& out) {
    while (out.size() % 4) out.push_back('\0');
}

// Returns the header entry for one array while its bytes go to the end of body. The count is in
// elements, not bytes, and the padding must come first, as the offset is read from the body's
// size.
template <typename T>
json appendArray(std::string& body, size_t base, const std::vector<T>& values, const char* type) {
    align4(body);
    json entry{{"offset", base + body.size()}, {"count", values.size()}, {"type", type}};
    const size_t bytes = values.size() * sizeof(T);
    const size_t at = body.size();
    body.resize(at + bytes);
    // An empty vector may give a null data pointer, which memcpy must not get even for zero bytes.
    if (bytes) std::memcpy(&body[at], values.data(), bytes);  // the page reads little-endian, as x86 stores
    return entry;
}

}  // namespace

// The report's text fields are fixed char arrays; strnlen stops at the array's end, so a field
// filled to its last byte without a terminator is still read within bounds.
json calibrationJson(const Acquisition& acquisition) {
    const vm3dcal_report& r = acquisition.calibrationReport();
    const vm3dcal_window& w = r.window;
    return {{"file", acquisition.calibrationFile()},
            {"model", std::string(r.model, strnlen(r.model, sizeof r.model))},
            {"time", std::string(r.time, strnlen(r.time, sizeof r.time))},
            {"camera", std::string(w.camera_model, strnlen(w.camera_model, sizeof w.camera_model))},
            {"window", {w.x, w.y, w.width, w.sensor_width}},
            {"rmsMm", r.rms_mm},
            {"maxMm", r.max_mm},
            {"rmsPx", r.rms_px},
            {"maxPx", r.max_px},
            {"zRange", {r.z_min, r.z_max}},
            {"xRange", {r.x_min, r.x_max}},
            {"poses", r.poses}};
}

// Arrays with nothing in them are left out of the header rather than listed with a count of zero,
// so a reader must look for each name before using it.
std::string encodeUpdate(const Snapshot& s, const json& stats) {
    const FrameShape& shape = s.shape;
    json header{{"seq", s.seq},
                {"shape",
                 {{"epoch", shape.epoch},
                  {"mode", shape.mode},
                  {"length", shape.length},
                  {"peaks", shape.peaks},
                  {"hasGrey", shape.hasGrey},
                  {"positionRange", shape.positionRange},
                  {"ringFrames", shape.ringFrames},
                  {"greyBits", shape.greyBits},
                  {"window", {shape.windowX, shape.windowY, shape.windowW, shape.windowH}}}},
                {"stats", stats}};
    if (shape.hasCalibration)
        header["shape"]["calibration"] = {{"applied", shape.calibrated}, {"note", shape.calibrationNote}};
    // Offsets depend on the header's length, which depends on the offsets:
    // lay the arrays out relative to 0 first, then shift them all by the
    // final header size (padded so that the shift keeps 4-byte alignment).
    std::string body;
    // Starts as an object so that an update without arrays carries {} and not null.
    json arrays = json::object();
    for (int p = 0; p < 2; ++p) {
        if (s.profile[p].empty()) continue;
        arrays["profile" + std::to_string(p)] = appendArray(body, 0, s.profile[p], "f32");
        arrays["quality" + std::to_string(p)] = appendArray(body, 0, s.quality[p], "f32");
        // Without mm coordinates the peak still goes out as profile and quality; only x and z are
        // dropped.
        if (s.x[p].empty()) continue;
        arrays["x" + std::to_string(p)] = appendArray(body, 0, s.x[p], "f32");
        arrays["z" + std::to_string(p)] = appendArray(body, 0, s.z[p], "f32");
    }
    if (s.rows > 0) {
        json range = appendArray(body, 0, s.range, "u16");
        range["rows"] = s.rows;
        range["first"] = s.firstRow;
        range["peak"] = s.rangePeak;
        range["passStarts"] = s.passStarts;
        // The u16 rows are copied unchanged either way; origin and step are what turn them into
        // heights, and they are sent just when the calibration applies.
        if (shape.calibrated) {
            range["unit"] = "mm";
            range["origin"] = shape.rangeOrigin;
            range["step"] = shape.rangeStep;
        }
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
    // The first pass has headerBytes 0 and serves to measure the text. If that is 1001 bytes,
    // headerBytes becomes 1004 + 16 = 1020; the second pass writes the larger offsets, and the
    // loop ends if the text still fits in 1020, else it grows again.
    for (;;) {
        // Each pass shifts a fresh copy; shifting arrays itself would add the earlier passes'
        // shifts on top.
        json shifted = arrays;
        // The 4 is the length prefix. With a header of 1020 bytes, an array at 8 in the body lies
        // at 1032 in the message.
        for (auto& entry : shifted) entry["offset"] = entry["offset"].get<size_t>() + 4 + headerBytes;
        header["arrays"] = shifted;
        text = jsonText(header);
        if (text.size() <= headerBytes) break;
        headerBytes = (text.size() + 3) / 4 * 4 + 16;  // slack for offsets that grow a digit
    }
    // JSON allows trailing spaces, so the padded header still parses as a whole, and the length
    // sent includes the padding.
    text.resize(headerBytes, ' ');
    std::string out(4, '\0');
    const uint32_t length = static_cast<uint32_t>(headerBytes);
    std::memcpy(&out[0], &length, 4);
    out += text;
    out += body;
    return out;
}

// Defined here so that the class declaration needs no asio timer header. The destructor has to
// stay in this file too, since unique_ptr needs the complete type to delete it.
struct ViewApp::Timer {
    explicit Timer(boost::asio::io_context& io) : timer(io) {}
    boost::asio::steady_timer timer;
};

// Arms nothing yet; updates begin with start(). Both io and acquisition are held by reference and
// must outlive this object.
ViewApp::ViewApp(boost::asio::io_context& io, Acquisition& acquisition, Options options)
    : io_(io), acquisition_(acquisition), options_(std::move(options)), timer_(std::make_unique<Timer>(io)) {}

ViewApp::~ViewApp() { stop(); }

// The mark is set before the first tick, which would otherwise measure its interval from the
// clock's epoch.
void ViewApp::start() {
    rateMark_ = Clock::now();
    tick();
}

// The flag is needed besides the cancel: a timer handler already queued as expired still runs, and
// so do replies already posted. Both test stopped_ first.
void ViewApp::stop() {
    stopped_ = true;
    timer_->timer.cancel();
    peers_.clear();
}

// Registers the page as not yet subscribed and greets it with what stays fixed for the connection,
// the colour table included.
void ViewApp::onOpen(const std::shared_ptr<Peer>& peer) {
    PeerState state;
    state.peer = peer;
    // Keyed by the raw pointer, which is what onClose receives; the weak pointer inside keeps the
    // map from holding a closed connection alive.
    peers_[peer.get()] = state;
    json colormap = json::array();
    for (int i = 0; i < 256; ++i) {
        // Dividing by 255 makes the table reach both ends: entry 0 is the colour at 0.0, entry 255
        // the one at 1.0.
        const Rgb c = colorAt(i / 255.0);
        colormap.push_back({c.r, c.g, c.b});
    }
    json hello{{"type", "hello"},
               {"camera", options_.cameraName},
               {"model", acquisition_.modelName()},
               {"interface", acquisition_.interfaceName()},
               {"waterfallRows", options_.waterfallRows},
               {"ringFrames", acquisition_.ringFrames()},
               {"tick", options_.tick.count()},
               {"colormap", colormap}};
    if (acquisition_.hasCalibration()) hello["calibration"] = calibrationJson(acquisition_);
    peer->sendText(jsonText(hello));
}

void ViewApp::onClose(Peer* peer) { peers_.erase(peer); }

// Copies the entry, so its later removal does not affect the caller. An unknown or already dropped
// id gives false and leaves out unchanged.
bool ViewApp::download(const std::string& id, Download& out) {
    const auto found = downloads_.find(id);
    if (found == downloads_.end()) return false;
    out = found->second;
    return true;
}

// A save's or recording's files, under a name only this reply tells.
void ViewApp::offerDownload(json& reply) {
    const std::string type = reply.value("type", "");
    Download d;
    std::string base;
    if (type == "saved") {
        const std::string folder = reply["folder"];
        // The last path component: "/data/scan7" gives "scan7". Without a slash rfind returns
        // npos, npos + 1 wraps to 0, and the whole text is kept.
        base = folder.substr(folder.rfind('/') + 1);
        // Each pair is the name inside the archive, under the folder's own name, and then the path
        // on disk.
        for (const auto& name : reply["files"]) d.files.push_back({base + "/" + name.get<std::string>(), folder + "/" + name.get<std::string>()});
    } else if (type == "recorded") {
        const std::string path = reply["path"];
        const std::string name = path.substr(path.rfind('/') + 1);
        // "run.pgm" gives "run"; a name without a dot is kept whole.
        base = name.substr(0, name.rfind('.'));
        d.files.push_back({name, path});
    } else {
        return;
    }
    std::string id;
    try {
        id = randomToken();
    } catch (const std::exception&) {
        return;  // no download then; the files are on disk all the same
    }
    d.archiveName = base + ".tar";
    downloads_[id] = d;
    downloadOrder_.push_back(id);
    // The map and the queue change together, oldest id first out: with a limit of 64, the 65th
    // offer removes the first. Only the entry goes, the files stay on disk.
    while (downloadOrder_.size() > options_.keptDownloads) {
        downloads_.erase(downloadOrder_.front());
        downloadOrder_.pop_front();
    }
    reply["download"] = "/download/" + id + "/" + d.archiveName;
}

// Makes the callback handed to each acquisition command. It holds the page weakly, so a page
// closed in the meantime is not kept alive and simply gets no reply.
Acquisition::Done ViewApp::replyTo(const std::shared_ptr<Peer>& peer) {
    std::weak_ptr<Peer> weak = peer;
    boost::asio::io_context* io = &io_;
    // Runs on the acquisition thread: the reply crosses back to the io thread.
    return [this, weak, io](json reply) {
        boost::asio::post(*io, [this, weak, reply = std::move(reply)]() mutable {
            if (stopped_) return;
            // Done before the page is looked up, so the offer is registered even if the page has
            // gone. It changes the reply, hence the mutable lambda.
            offerDownload(reply);
            if (auto p = weak.lock()) p->sendText(jsonText(reply));
        });
    };
}

namespace {

// A whole number as sent, or why not.
bool wholeNumber(const json& value, long long low, long long high, long long& out) {
    // Must be tested first, because is_number_integer is true for unsigned values as well.
    // Comparing before the cast keeps a value above the signed range from turning negative; high
    // itself must not be negative.
    if (value.is_number_unsigned()) {
        const auto v = value.get<unsigned long long>();
        if (v > static_cast<unsigned long long>(high)) return false;
        out = static_cast<long long>(v);
    } else if (value.is_number_integer()) {
        out = value.get<long long>();
    } else {
        return false;
    }
    // On failure out may already hold the value that was out of range, so callers use it only
    // after true. A fraction type such as 3.0 is refused above.
    return out >= low && out <= high;
}

}  // namespace

// Dispatches on the message's type. Camera commands only get queued here: their outcome arrives
// later through replyTo, while bad arguments are answered at once. Messages from a page not in
// peers_ are dropped.
void ViewApp::onMessage(const std::shared_ptr<Peer>& peer, const json& message) {
    auto found = peers_.find(peer.get());
    if (found == peers_.end()) return;
    PeerState& state = found->second;
    const std::string type = message.value("type", "");
    auto error = [&](const std::string& why) {
        peer->sendText(jsonText(json{{"type", "error"}, {"command", type}, {"message", why}}));
    };
    // A command that was not accepted is reported straight away.
    auto busy = [&](bool posted) {
        if (!posted) error("the camera is busy; try again");
    };
    // Null means the key is absent; a key present with a JSON null gives a valid pointer, which
    // the type checks then refuse.
    const auto field = [&](const char* name) -> const json* {
        const auto it = message.find(name);
        return it == message.end() ? nullptr : &*it;
    };
    if (type == "subscribe") {
        state.subscribed = true;
        // Lets the first update go out without waiting for a "ready".
        state.ready = true;
    } else if (type == "ready") {
        state.ready = true;
        // A page that was a little late gets the news at once, not a tick later.
        const auto now = Clock::now();
        // With the default tick of 33 ms the half is 16 ms in whole milliseconds. That wait holds
        // back a page that draws very fast, and the sending test avoids piling a new update onto
        // one still going out.
        if (acquisition_.latestSeq() != state.since && now - state.lastSent >= options_.tick / 2 && !peer->sending())
            sendUpdate(state, *peer);
    } else if (type == "range") {
        const json* peak = field("peak");
        long long p = 0;
        if (!peak || !wholeNumber(*peak, 0, 1, p)) return error("peak is 0 or 1, not " + (peak ? jsonText(*peak) : "missing"));
        state.rangePeak = static_cast<int>(p);
        state.since = 0;  // the rows of the other peak, from the start of the ring
    } else if (type == "features") {
        busy(acquisition_.readFeatures(replyTo(peer)));
    } else if (type == "write") {
        const json* name = field("name");
        const json* value = field("value");
        if (!name || !name->is_string() || !value) return error("a write needs a name and a value");
        std::string text;
        if (value->is_string())
            text = value->get<std::string>();
        else if (value->is_number_unsigned())  // all 64 bits, so that a huge number is refused as it is
            text = std::to_string(value->get<unsigned long long>());
        else if (value->is_number_integer())
            text = std::to_string(value->get<long long>());
        else if (value->is_number())
            text = jsonText(*value);
        else
            return error("a value is text or a number");
        busy(acquisition_.writeFeature(name->get<std::string>(), text, replyTo(peer)));
    } else if (type == "start" || type == "stop") {
        busy(acquisition_.setRunning(type == "start", replyTo(peer)));
    } else if (type == "step") {
        busy(acquisition_.step(replyTo(peer)));
    } else if (type == "reconnect") {
        busy(acquisition_.reconnect(replyTo(peer)));
    } else if (type == "rate") {
        const json* rate = field("rate");
        // Written as a negated >= so that a NaN, for which every comparison is false, is refused
        // too.
        if (!rate || !rate->is_number() || !(rate->get<double>() >= 0) || rate->get<double>() > 100000)
            return error("rate is a number of frames/s from 0 (as recorded) to 100000, not " + (rate ? jsonText(*rate) : "missing"));
        busy(acquisition_.setPlayRate(rate->get<double>(), replyTo(peer)));
    } else if (type == "save") {
        const json* frames = field("frames");
        const json* peak = field("peak");
        long long n = 0, p = 0;
        if (!frames || !wholeNumber(*frames, 1, LLONG_MAX, n))
            return error("save needs a whole number of frames, 1 or more, not " + (frames ? jsonText(*frames) : "none"));
        if (peak && !wholeNumber(*peak, 0, 1, p)) return error("peak is 0 or 1, not " + jsonText(*peak));
        // Clamped before the cast to int: a request for 5000 frames with a ring of 1000 saves
        // 1000, and a huge count is not cut to a wrong one.
        n = std::min<long long>(n, acquisition_.ringFrames());
        busy(acquisition_.save(static_cast<int>(n), static_cast<int>(p), replyTo(peer)));
    } else if (type == "record") {
        const json* frames = field("frames");
        long long n = 0;
        // Without a frames field n stays 0, which records until stopped.
        if (frames && !wholeNumber(*frames, 0, 100000000, n))
            return error("record takes a whole number of frames up to 100000000 (0: until stopped), not " + jsonText(*frames));
        busy(acquisition_.record(n, replyTo(peer)));
    } else if (type == "record-stop") {
        busy(acquisition_.stopRecording(replyTo(peer)));
    } else {
        error("unknown message type '" + type + "'");
    }
}

// First closes the miss count if a second has passed, then decides page by page whether to send,
// and last arms the timer again.
void ViewApp::tick() {
    if (stopped_) return;
    const uint64_t newest = acquisition_.latestSeq();
    const auto now = Clock::now();
    // A page misses what it is offered, one update a tick with news, less
    // what it takes; a page a little late some of the time takes the news
    // as soon as it is ready, and misses nothing.
    const double sinceMark = std::chrono::duration<double>(now - rateMark_).count();
    if (sinceMark >= 1.0) {
        unsigned long long missedAll = 0;
        for (auto& [key, state] : peers_) {
            // Taken can exceed offered, since an update sent on "ready" counts as taken without a
            // tick having offered it; the test keeps the unsigned difference from wrapping.
            const unsigned long long missed = state.offered > state.taken ? state.offered - state.taken : 0;
            state.drops += missed;
            // Divided by the time really elapsed: 15 misses in 1.5 s are 10 per second.
            state.dropRate = static_cast<double>(missed) / sinceMark;
            state.offered = state.taken = 0;
            missedAll += missed;
        }
        dropsAll_ += missedAll;
        dropRateAll_ = static_cast<double>(missedAll) / sinceMark;
        rateMark_ = now;
    }
    for (auto& [key, state] : peers_) {
        auto peer = state.peer.lock();
        if (!peer || !state.subscribed) continue;
        const bool news = newest != state.since;
        // Counted before the ready test below, so news that a busy page cannot take shows up as a
        // miss.
        if (news) ++state.offered;
        // Stats and a stopped camera's state still reach the page now and then.
        if (!news && now - state.lastSent < std::chrono::milliseconds(500)) continue;
        // Nothing is copied or encoded for a page that has not taken the last update.
        if (!state.ready || peer->sending()) continue;
        sendUpdate(state, *peer);
    }
    // Armed after the work, so the period is the tick plus the time spent: 5 ms of sending makes
    // 33 ms into about 38. A cancelled wait arrives with an error and ends the chain.
    timer_->timer.expires_after(options_.tick);
    timer_->timer.async_wait([this](boost::system::error_code ec) {
        if (!ec) tick();
    });
}

// Asks for what is new since this page's own marks, encodes it and sends it. snapshot_ is shared
// by all pages and overwritten on each call, so nothing may rely on it afterwards.
void ViewApp::sendUpdate(PeerState& state, Peer& peer) {
    acquisition_.snapshot(state.since, state.greySince, options_.waterfallRows, state.rangePeak, snapshot_);
    const Stats& st = snapshot_.stats;
    json stats{{"frameRate", st.frameRate},
               {"cameraLost", st.cameraLost},
               {"decodeMicros", st.decodeMicros},
               {"mapMicros", st.mapMicros},
               {"frames", st.frames},
               {"running", st.running},
               {"state", st.state},
               {"frameAge", st.frameAge},
               {"reconnectIn", st.reconnectIn},
               {"reconnects", st.reconnects},
               {"error", st.error},
               {"settings", st.settings},
               {"viewDrops", state.drops},
               {"viewDropRate", state.dropRate},
               {"viewDropsAll", dropsAll_},
               {"viewDropRateAll", dropRateAll_}};
    if (st.playback)
        stats["playback"] = {{"image", st.image},
                             {"images", st.images},
                             {"pass", st.pass},
                             {"rate", st.playRate},
                             {"recordedRate", st.recordedRate}};
    if (st.recording) stats["recording"] = {{"frames", st.recorded}, {"target", st.recordTarget}};
    auto data = std::make_shared<const std::string>(encodeUpdate(snapshot_, stats));
    ++made_;
    // If the peer refuses the data, the page's marks stay as they were and a later tick offers the
    // same news again.
    if (!peer.sendBinary(std::move(data))) return;
    // Must run before since is moved on. An update with an unchanged sequence number carries just
    // fresh stats, which tick did not count as offered.
    if (snapshot_.seq != state.since) ++state.taken;
    state.ready = false;
    state.lastSent = Clock::now();
    state.since = snapshot_.seq;
    // Moves on only when a grey image was in the update, so the mark keeps naming the last one
    // this page was sent.
    if (!snapshot_.grey.empty()) state.greySince = snapshot_.greySeq;
}

}  // namespace vm3d::view
