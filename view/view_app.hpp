// The view's protocol over the server: what a page may ask, and the
// updates it gets. Lives on the server's io thread.
//
// Page to server, JSON text messages:
//   {"type":"hello","token":T}          first; T only when the server asks for one
//   {"type":"subscribe"}                updates start
//   {"type":"ready"}                    the page has drawn the last update
//   {"type":"features"}                 the feature list
//   {"type":"write","name":N,"value":V} write a feature (V as text or number)
//   {"type":"start"} / {"type":"stop"}  acquisition
//   {"type":"save","frames":N,"peak":P} the last N frames as scan files
// Server to page: JSON replies ("hello", "features", "written", "refused",
// "state", "saved", "error") and binary updates: a little-endian u32 header
// length, the header as JSON (padded to 4 bytes), then the arrays the
// header lists by offset from the start of the message.
#ifndef VM3D_VIEW_VIEW_APP_HPP
#define VM3D_VIEW_VIEW_APP_HPP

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
        std::string model;
        std::string interfaceName;
        int waterfallRows = 300;
        std::chrono::milliseconds tick{33};
    };
    ViewApp(boost::asio::io_context& io, Acquisition& acquisition, Options options);
    ~ViewApp() override;

    void start();
    void stop();

    void onOpen(const std::shared_ptr<Peer>& peer) override;
    void onMessage(const std::shared_ptr<Peer>& peer, const nlohmann::json& message) override;
    void onClose(Peer* peer) override;

    // Updates not sent because a page was behind, over all pages so far.
    unsigned long long viewDrops() const { return dropsAll_; }

private:
    struct PeerState {
        std::weak_ptr<Peer> peer;
        bool subscribed = false;
        bool ready = false;
        uint64_t since = 0;
        uint64_t greySince = 0;
        unsigned long long drops = 0;
        std::chrono::steady_clock::time_point lastSent{};
    };
    void tick();
    void sendUpdate(PeerState& state, Peer& peer);
    Acquisition::Done replyTo(const std::shared_ptr<Peer>& peer);

    boost::asio::io_context& io_;
    Acquisition& acquisition_;
    Options options_;
    struct Timer;
    std::unique_ptr<Timer> timer_;
    std::map<Peer*, PeerState> peers_;
    unsigned long long dropsAll_ = 0;
    bool stopped_ = false;
    Snapshot snapshot_;  // reused between updates
};

// The binary update for a snapshot: see above.
std::string encodeUpdate(const Snapshot& snapshot, const nlohmann::json& stats);

}  // namespace vm3d::view

#endif
