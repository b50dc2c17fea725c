// A camera that misbehaves on purpose: descriptions that attack the parser
// or the node graph, control requests answered with PENDING_ACK for ever,
// frames whose shape is not the one the features promise, a stream of
// incomplete frames and a camera that loses our control. Each is refused
// with a clear message in bounded time, never a crash or a hang.
#include <cstring>
#include <string>

#include "hostile_gv.hpp"
#include "network_support.hpp"

namespace {

using nettest::Clock;
using nettest::NetworkTest;
using nettest::secondsSince;
using simtest::dirty;

using Hostile = NetworkTest;

hostile::Options hostileOptions() {
    hostile::Options o;
    o.address = nettest::address(0);
    return o;
}

// Each description attack fails the open with its reason, or, where the
// description is merely large, zipped or deep within bounds, opens.
TEST_F(Hostile, DescriptionAttacks) {
    const gvcam::Model rx73 = gvcam::Model::RX73;
    const struct {
        const char* what;
        std::string description;
        std::string name;
        std::string url;
        const char* refusal;  // null: opens
    } cases[] = {
        {"cycle", hostile::cyclicDescription(rx73), "", "", "\"LoopBack\" depend on each other in a cycle"},
        {"chain of 300", hostile::chainedDescription(rx73, 300), "", "", "a chain of more than 256 nodes"},
        {"chain of 200", hostile::chainedDescription(rx73, 200), "", "", nullptr},
        {"2^48 bytes", "", "", "Local:camera.xml;100000;1000000000000", "declares 281474976710656 bytes"},
        {"a local file", "", "", "File:///dev/zero", "not in the camera's own memory"},
        {"no size", "", "", "Local:camera.xml;100000", "is not \"Local:NAME;ADDRESS;SIZE\""},
        {"100 000 deep", hostile::deeplyNestedDescription(100000), "", "", "holds no features"},
        {"8 MB", hostile::paddedDescription(rx73, 8u << 20), "", "", nullptr},
        {"zip", hostile::zipArchive("camera.xml", gvcam::genicamXml(rx73)), "camera.zip", "", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostile::Options o = hostileOptions();
        o.description = c.description;
        if (!c.name.empty()) o.descriptionName = c.name;
        o.url = c.url;
        hostile::Camera camera(o);
        // Window.W's range reads the attacked nodes.
        simtest::Camera cam(camera.address() + ";Window.W=64");
        if (!c.refusal) {
            EXPECT_TRUE(cam.opened()) << cam.err.message;
            continue;
        }
        EXPECT_FALSE(cam.opened());
        EXPECT_NE(std::strstr(cam.err.message, c.refusal), nullptr) << cam.err.message;
        EXPECT_NE(std::strstr(cam.err.message, "answers, but its description cannot be used"), nullptr)
            << cam.err.message;
    }
}

// Entities are not expanded: the open fails or the features are missing,
// in no time and without the memory an expansion would take.
TEST_F(Hostile, EntityExpansionIsNotExpanded) {
    hostile::Options o = hostileOptions();
    o.description = hostile::entityExpansionDescription(9);
    hostile::Camera camera(o);
    const auto start = Clock::now();
    simtest::Camera cam(camera.address() + ";Window.W=64");
    EXPECT_FALSE(cam.opened());
    EXPECT_NE(std::strstr(cam.err.message, "Window.W"), nullptr) << cam.err.message;
    EXPECT_LT(secondsSince(start), 5.0);
}

// A camera that answers every request with PENDING_ACK, from the first one
// or once opened: the open, a feature call and the release each end within
// the control deadline and Aravis's retries, the message names the
// deadline, and a camera that passed it is not asked again.
TEST_F(Hostile, PendingForeverIsCutOffAtTheDeadline) {
    {
        hostile::Options o = hostileOptions();
        o.pendingAckAfter = 0;
        hostile::Camera camera(o);
        const auto start = Clock::now();
        simtest::Camera cam(camera.address());
        EXPECT_FALSE(cam.opened());
        EXPECT_NE(std::strstr(cam.err.message, "answers every request with \"pending\""), nullptr)
            << cam.err.message;
        EXPECT_LT(secondsSince(start), 5.0);
    }
    {
        // Pending once our own look at the camera is done: Aravis's opening
        // is cut off.
        hostile::Options o = hostileOptions();
        o.pendingAckAfter = 1;
        hostile::Camera camera(o);
        const auto start = Clock::now();
        simtest::Camera cam(camera.address());
        EXPECT_FALSE(cam.opened());
        EXPECT_NE(std::strstr(cam.err.message, "did not complete its opening within 3 s"), nullptr)
            << cam.err.message;
        EXPECT_LT(secondsSince(start), 10.0);
    }
    hostile::Camera camera(hostileOptions());
    auto cam = std::make_unique<simtest::Camera>(camera.address());
    ASSERT_TRUE(cam->opened()) << cam->err.message;
    camera.pendForever();
    tev3d_error e = dirty();
    int value = 0;
    auto start = Clock::now();
    EXPECT_LT(cam->get_i(cam->data, "Window.H", &value, &e), 0);
    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_NE(std::strstr(e.message, "did not complete reading \"Window.H\" within the GigE Vision control "
                                     "deadline of 3 s"),
              nullptr)
        << e.message;
    e = dirty();
    start = Clock::now();
    EXPECT_LT(cam->set_i(cam->data, "Window.W", 64, &e), 0);
    EXPECT_LT(secondsSince(start), 0.5);
    EXPECT_NE(std::strstr(e.message, "not asked again"), nullptr) << e.message;
    start = Clock::now();
    cam.reset();
    EXPECT_LT(secondsSince(start), 10.0) << "release is not bounded";
}

// The tool against such a camera ends with the kit's message instead of
// waiting for ever.
TEST_F(Hostile, InfoOnAPendingCameraEnds) {
    hostile::Options o = hostileOptions();
    o.pendingAckAfter = 0;
    hostile::Camera camera(o);
    const auto start = Clock::now();
    const nettest::Result r = nettest::run({VM3D, "info", "gige:" + camera.address()});
    EXPECT_LT(secondsSince(start), 15.0);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("pending"), std::string::npos) << r.output;
}

}  // namespace
