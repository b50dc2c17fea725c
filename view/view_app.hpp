// The view's protocol over the server: what a page may ask, and the
// updates it gets. Lives on the server's io thread.
//
// Page to server, JSON text messages:
//   {"type":"hello","token":T}          first; T only when the server asks for one
//   {"type":"subscribe"}                updates start
//   {"type":"ready"}                    the page has drawn the last update
//   {"type":"range","peak":P}           the range image shows peak P (0 or 1)
//   {"type":"features"}                 the feature list
//   {"type":"write","name":N,"value":V} write a feature (V as text or number)
//   {"type":"start"} / {"type":"stop"}  acquisition (a recording: play and pause)
//   {"type":"step"}                     one frame of a paused recording
//   {"type":"rate","rate":R}            a recording's frames/s; 0: as recorded
//   {"type":"save","frames":N,"peak":P} the last N frames as scan files
//   {"type":"record","frames":N}        raw frames into a PGM recording; N 0: until told
//   {"type":"record-stop"}
//   {"type":"reconnect"}                open the camera again
// With a calibration, hello carries its report, each update's shape whether
// it fits the window, and the update the profiles in mm ("x0", "z0", ...)
// and the range rows as heights (origin and step in mm).
// Server to page: JSON replies ("hello", "features", "written", "refused",
// "state", "stepped", "rate", "saved", "recording", "recorded",
// "reconnected", "error") and binary updates: a little-endian u32 header
// length, the header as JSON (padded to 4 bytes), then the arrays the
// header lists by offset from the start of the message. Saves and
// recordings name a download ("/download/ID/NAME.tar") in their reply.
#ifndef VM3D_VIEW_VIEW_APP_HPP
#define VM3D_VIEW_VIEW_APP_HPP

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "view/acquisition.hpp"
#include "view/server.hpp"

namespace vm3d::view {

class ViewApp : public Handler {
public:
    struct Options {
        std::string cameraName;
        int waterfallRows = 300;
        std::chrono::milliseconds tick{33};
        size_t keptDownloads = 64;
    };
    ViewApp(boost::asio::io_context& io, Acquisition& acquisition, Options options);
    ~ViewApp() override;

    void start();
    void stop();

    void onOpen(const std::shared_ptr<Peer>& peer) override;
    void onMessage(const std::shared_ptr<Peer>& peer, const nlohmann::json& message) override;
    void onClose(Peer* peer) override;
    bool download(const std::string& id, Download& out) override;

    // Updates pages missed, over all pages so far.
    unsigned long long viewDrops() const { return dropsAll_; }
    // Updates copied and encoded so far, sent or not.
    unsigned long long updatesMade() const { return made_; }

private:
    using Clock = std::chrono::steady_clock;
    struct PeerState {
        std::weak_ptr<Peer> peer;
        bool subscribed = false;
        bool ready = false;
        // Ticks with news and updates sent, since the last count of misses.
        unsigned long long offered = 0, taken = 0;
        uint64_t since = 0;
        uint64_t greySince = 0;
        int rangePeak = 0;
        unsigned long long drops = 0;
        double dropRate = 0;
        Clock::time_point lastSent{};
    };
    void tick();
    void sendUpdate(PeerState& state, Peer& peer);
    Acquisition::Done replyTo(const std::shared_ptr<Peer>& peer);
    void offerDownload(nlohmann::json& reply);

    boost::asio::io_context& io_;
    Acquisition& acquisition_;
    Options options_;
    struct Timer;
    std::unique_ptr<Timer> timer_;
    std::map<Peer*, PeerState> peers_;
    unsigned long long dropsAll_ = 0;
    double dropRateAll_ = 0;
    unsigned long long made_ = 0;
    Clock::time_point rateMark_{};
    std::map<std::string, Download> downloads_;
    std::deque<std::string> downloadOrder_;
    bool stopped_ = false;
    Snapshot snapshot_;  // reused between updates
};

// What the page is told of the calibration given: its file, what it was
// made for, how well it fits and what it covers.
nlohmann::json calibrationJson(const Acquisition& acquisition);

// The binary update for a snapshot: see above.
std::string encodeUpdate(const Snapshot& snapshot, const nlohmann::json& stats);

}  // namespace vm3d::view

#endif
