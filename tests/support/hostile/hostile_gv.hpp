// Test support: a GigE Vision camera that misbehaves on purpose. A small
// GVCP and GVSP server of its own (no Aravis inside), on a loopback address
// in the test's network namespace, with the test camera's description and
// registers, so that the kit opens it as an RX camera until the attack
// chosen in its options begins. Never installed.
#ifndef HOSTILE_GV_HPP
#define HOSTILE_GV_HPP

#include <cstdint>
#include <memory>
#include <string>

#include "gvcam.hpp"

namespace hostile {

constexpr uint32_t kMono8 = 0x01080001;
constexpr uint32_t kMono10 = 0x01100003;

struct Options {
    std::string address = "127.0.0.2";  // loopback only
    gvcam::Model model = gvcam::Model::RX73;
    std::string cameraName;              // default "<model> hostile test camera"; any length
    // The description in the camera's memory; empty: the test camera's.
    std::string description;
    // Its file name in the URL register: a name ending in ".zip" says the
    // description is a zip archive.
    std::string descriptionName = "camera.xml";
    // The URL register's text; empty: "Local:<name>;<address>;<size>".
    std::string url;

    // Requests answered as they should be, after which every request is
    // answered with PENDING_ACK for ever; -1: never.
    int pendingAckAfter = -1;
    // The time to completion each PENDING_ACK announces, in the 32 bits
    // after the header that Aravis reads (the standard's 16 are the lower
    // half).
    uint32_t pendingAckMs = 200;
    // Once the client closes the stream channel (writes 0 to its port),
    // that request and every later one are answered with PENDING_ACK for
    // ever.
    bool pendOnStreamClose = false;

    double frameRate = 50;
    // The leader's shape and pixel format; 0: what the features say.
    int leaderWidth = 0, leaderHeight = 0;
    uint32_t leaderPixelFormat = 0;
    // Pixel bytes sent per frame; -1: as many as the leader's shape holds.
    int64_t payloadBytes = -1;
    // The last data packet of every frame is never sent, nor resent.
    bool dropLastDataPacket = false;
};

class Camera {
public:
    // Throws std::runtime_error when the address cannot be served.
    explicit Camera(const Options& options);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const std::string& address() const;
    // From now on every request is answered with PENDING_ACK for ever.
    void pendForever();
    // As a restart or another controller would: our control privilege is
    // gone, writes are refused and the stream stops; reads still answer.
    void loseControl();
    // Control requests received so far.
    uint64_t requests() const;
    uint64_t framesSent() const;

    struct State;

private:
    std::unique_ptr<State> _state;
};

// Descriptions that attack the parser or the node graph, each otherwise the
// test camera's: two IntSwissKnife nodes that read each other (behind
// "Window.W"'s maximum), a chain of `links` nodes each reading the next,
// nested entities that expand to `bytes`, elements nested `depth` deep, and
// the description padded to `bytes` with a comment.
std::string cyclicDescription(gvcam::Model model);
std::string chainedDescription(gvcam::Model model, int links);
std::string entityExpansionDescription(int levels);
std::string deeplyNestedDescription(int depth);
std::string paddedDescription(gvcam::Model model, size_t bytes);
// A zip archive of one stored (uncompressed) file.
std::string zipArchive(const std::string& name, const std::string& content);

}  // namespace hostile

#endif
