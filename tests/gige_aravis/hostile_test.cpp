// A camera that misbehaves on purpose: descriptions that attack the parser
// or the node graph, control requests answered with PENDING_ACK for ever,
// frames whose shape is not the one the features promise, a stream of
// incomplete frames and a camera that loses our control. Each is refused
// with a clear message in bounded time, never a crash or a hang.
#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>

#include "hostile_gv.hpp"
#include "network_support.hpp"
#include "vm3dcam.h"

namespace {

using nettest::Clock;
using nettest::NetworkTest;
using nettest::secondsSince;
using simtest::dirty;

using Hostile = NetworkTest;

// A control operation against a camera that answers PENDING_ACK for ever,
// and the release after it: the deadline of 3 s, then room for a loaded
// machine, as the README promises a few seconds. Aravis's own waits for
// the requests cut off and those that follow would take several more;
// without the deadline the operation waits for ever.
constexpr double kPromptBound = 8.0;
// The tool against such a camera: its start and end too.
constexpr double kControlBound = 30.0;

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
        {"cycle", hostile::cyclicDescription(rx73), "", "", "depend on each other in a cycle"},
        {"chain of 300", hostile::chainedDescription(rx73, 300), "", "", "a chain of more than 256 nodes"},
        {"chain of 200", hostile::chainedDescription(rx73, 200), "", "", nullptr},
        {"2^48 bytes", "", "", "Local:camera.xml;100000;1000000000000", "declares 281474976710656 bytes"},
        {"a local file", "", "", "File:///dev/zero", "not in the camera's own memory"},
        {"no size", "", "", "Local:camera.xml;100000", "is not \"Local:NAME;ADDRESS;SIZE\""},
        {"100 000 deep", hostile::deeplyNestedDescription(100000), "", "", "holds no features"},
        {"8 MB", hostile::paddedDescription(rx73, 8u << 20), "", "", nullptr},
        {"zip", hostile::zipArchive("camera.xml", gvcam::genicamXml(rx73)), "camera.zip", "", nullptr},
        // What Aravis itself cannot parse or read.
        {"not GenICam", "<html><body>a camera</body></html>", "", "", "(\"camera.xml\", 34 bytes) cannot be read"},
        {"broken zip", std::string("PK\x03\x04") + std::string(100, 'z'), "camera.zip", "",
         "(\"camera.zip\", 104 bytes) cannot be read"},
        {"more than it holds", "", "", "Local:camera.xml;100000;200000",
         "(\"camera.xml\", 2097152 bytes) cannot be read"},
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
        EXPECT_NE(std::strstr(cam.err.message, "The GigE Vision camera at 127.0.0.2 answers, but its description"),
                  nullptr)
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

// A description's texts cannot add fields or entries to GigE.FeatureInfo,
// nor make it long: non-finite bounds are left out, a unit is cut and
// encoded, a crowded enumeration ends in "more=1" within 4 KiB.
TEST_F(Hostile, FeatureInfoStaysBoundedAndUnambiguous) {
    std::string xml = gvcam::genicamXml(gvcam::Model::RX73);
    std::string nodes = "  <Float Name=\"Test.Hostile\">\n    <Value>1</Value>\n    <Min>-INF</Min>\n    <Max>NaN</Max>\n"
                        "    <Inc>INF</Inc>\n    <Unit>\xc2\xb5s;min=0;max=9,1:x%&amp;" +
                        std::string(200, 'u') + "</Unit>\n  </Float>\n";
    nodes += "  <Enumeration Name=\"Test.Crowded\">\n";
    for (int i = 0; i < 300; ++i)
        nodes += "    <EnumEntry Name=\"E" + std::to_string(i) + ";type=float,9:x%" + std::string(100, 'n') +
                 "\"><Value>" + std::to_string(i) + "</Value></EnumEntry>\n";
    nodes += "    <pValue>Test.CrowdedValue</pValue>\n  </Enumeration>\n"
             "  <Integer Name=\"Test.CrowdedValue\">\n    <Value>0</Value>\n  </Integer>\n";
    xml.insert(xml.find("  <Port Name=\"Device\""), nodes);
    hostile::Options o = hostileOptions();
    o.description = xml;
    hostile::Camera camera(o);
    simtest::Camera cam(camera.address());
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    char text[8192];
    tev3d_error e = dirty();
    ASSERT_EQ(cam.get_s(cam.data, "GigE.FeatureInfo.Test.Hostile", text, sizeof text, &e), 0) << e.message;
    // The unit's first 64 bytes.
    EXPECT_EQ(std::string(text), "type=float;unit=%C2%B5s%3Bmin%3D0%3Bmax%3D9%2C1%3Ax%25%26" + std::string(43, 'u'));

    ASSERT_EQ(cam.get_s(cam.data, "GigE.FeatureInfo.Test.Crowded", text, sizeof text, &e), 0) << e.message;
    const std::string crowded = text;
    EXPECT_LT(crowded.size(), 4096u);
    const std::regex whole("type=enumeration;choices=([0-9]+:[A-Za-z0-9%._~/()-]*,)*[0-9]+:[A-Za-z0-9%._~/()-]*;more=1");
    EXPECT_TRUE(std::regex_match(crowded, whole)) << crowded;
    const std::regex entry("([0-9]+):([^,;]*)");
    int entries = 0;
    long previous = -1;
    const std::string list = crowded.substr(0, crowded.rfind(";more=1"));
    for (auto it = std::sregex_iterator(list.begin() + static_cast<std::ptrdiff_t>(list.find("choices=") + 8), list.end(), entry);
         it != std::sregex_iterator(); ++it, ++entries) {
        const long value = std::stol((*it)[1]);
        EXPECT_GT(value, previous) << "entries by value";
        previous = value;
        const std::string name = (*it)[2];
        EXPECT_EQ(name.rfind("E" + std::to_string(value) + "%3Btype%3Dfloat%2C9%3Ax%25nnn", 0), 0u) << name;
        EXPECT_LE(name.size(), 64u * 3);
    }
    EXPECT_GT(entries, 4);
    EXPECT_LE(entries, 64);
}

// A camera that answers every request with PENDING_ACK, from the first one
// or once opened: the open, a feature call and the release each end soon
// after the control deadline, the message names the deadline, and a camera
// that passed it is not asked again. Once it is open, PENDING_ACKs that
// announce a minute are not waited for.
TEST_F(Hostile, PendingForeverIsCutOffAtTheDeadline) {
    // An open ends promptly whatever the camera announces, from the kit's
    // own first look at it or from Aravis's first request or a later one.
    // Aravis waits up to 2^31 - 1 ms (24 days) for a PENDING_ACK; larger
    // times wrap to none in its arithmetic.
    const struct {
        int after;
        uint32_t ms;
        const char* refusal;
    } opens[] = {
        {0, 200, "answers every request with \"pending\""},
        {1, 200, "did not complete its opening within 3 s"},
        {1, 60000, "did not complete its opening within 3 s"},
        {1, 0x7FFFFFFF, "did not complete its opening within 3 s"},
        {6, 60000, "did not complete its opening within 3 s"},
    };
    for (const auto& c : opens) {
        SCOPED_TRACE(std::to_string(c.after) + ", " + std::to_string(c.ms) + " ms");
        hostile::Options o = hostileOptions();
        o.pendingAckAfter = c.after;
        o.pendingAckMs = c.ms;
        hostile::Camera camera(o);
        const auto start = Clock::now();
        simtest::Camera cam(camera.address());
        EXPECT_FALSE(cam.opened());
        EXPECT_LT(secondsSince(start), kPromptBound);
        EXPECT_NE(std::strstr(cam.err.message, c.refusal), nullptr) << cam.err.message;
    }
    {
        // Once opened, a PENDING_ACK that announces a minute is not waited
        // for.
        hostile::Options o = hostileOptions();
        o.pendingAckMs = 60000;
        hostile::Camera camera(o);
        simtest::Camera cam(camera.address());
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        camera.pendForever();
        tev3d_error e = dirty();
        int value = 0;
        const auto start = Clock::now();
        EXPECT_LT(cam.get_i(cam.data, "Window.H", &value, &e), 0);
        EXPECT_LT(secondsSince(start), kPromptBound);
        EXPECT_NE(std::strstr(e.message, "Window.H"), nullptr) << e.message;
    }
    hostile::Camera camera(hostileOptions());
    auto cam = std::make_unique<simtest::Camera>(camera.address());
    ASSERT_TRUE(cam->opened()) << cam->err.message;
    camera.pendForever();
    tev3d_error e = dirty();
    int value = 0;
    auto start = Clock::now();
    EXPECT_LT(cam->get_i(cam->data, "Window.H", &value, &e), 0);
    EXPECT_LT(secondsSince(start), kPromptBound);
    EXPECT_NE(std::strstr(e.message, "did not complete reading \"Window.H\" within the GigE Vision control "
                                     "deadline of 3 s"),
              nullptr)
        << e.message;
    e = dirty();
    start = Clock::now();
    EXPECT_LT(cam->set_i(cam->data, "Window.W", 64, &e), 0);
    // Asking would wait out the deadline again.
    EXPECT_LT(secondsSince(start), 2.0);
    EXPECT_NE(std::strstr(e.message, "not asked again"), nullptr) << e.message;
    start = Clock::now();
    cam.reset();
    EXPECT_LT(secondsSince(start), kPromptBound) << "release is not bounded";
}

// A camera that starts answering PENDING_ACK for ever while it is open:
// freezing fails naming the deadline, and the release ends, whether the
// camera is grabbing or not and whether or not an operation was cut off
// before; so does a freeze of a camera that stops answering only when its
// stream is closed.
TEST_F(Hostile, PendingWhenFreezingOrReleasing) {
    const struct {
        const char* what;
        bool grab, freeze, pendOnStreamClose;
    } cases[] = {
        {"release", false, false, false},
        {"release while grabbing", true, false, false},
        {"freeze, then release", true, true, false},
        {"freeze that closes the stream", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostile::Options o = hostileOptions();
        o.pendOnStreamClose = c.pendOnStreamClose;
        hostile::Camera camera(o);
        auto cam = std::make_unique<simtest::Camera>(camera.address() + ";Window.W=64;Window.H=24");
        ASSERT_TRUE(cam->opened()) << cam->err.message;
        if (c.grab) {
            tev3d_frame frame = cam->next();
            ASSERT_NE(frame, nullptr);
            tev3d_frame_release(frame, nullptr);
        }
        if (!c.pendOnStreamClose) camera.pendForever();
        auto start = Clock::now();
        if (c.freeze) {
            tev3d_error e = dirty();
            EXPECT_LT(tev3d_frame_grabber_freeze(cam->grabber, &e), 0);
            EXPECT_LT(secondsSince(start), kPromptBound) << "freeze is not bounded";
            EXPECT_NE(std::strstr(e.message, "The camera at 127.0.0.2 did not stop acquisition within the GigE "
                                             "Vision control deadline of 3 s"),
                      nullptr)
                << e.message;
            start = Clock::now();
        }
        cam.reset();
        EXPECT_LT(secondsSince(start), kPromptBound) << "release is not bounded";
    }
}

// The tool against such a camera ends with the kit's message instead of
// waiting for ever.
TEST_F(Hostile, InfoOnAPendingCameraEnds) {
    hostile::Options o = hostileOptions();
    o.pendingAckAfter = 0;
    hostile::Camera camera(o);
    const auto start = Clock::now();
    const nettest::Result r = nettest::run({VM3D, "info", "gige:" + camera.address()});
    EXPECT_LT(secondsSince(start), kControlBound);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("pending"), std::string::npos) << r.output;
}

// Frames whose shape or pixel format is not what Width, Height and
// PixelFormat promise are refused with both, the format and the address,
// and counted as lost; so are frames of the promised shape with too few
// bytes for it (with both sizes) or more than PayloadSize.
TEST_F(Hostile, FramesOfAnotherShapeAreRefused) {
    const char* const promise = "where its features promise 64 x 24 in Mono8";
    const struct {
        const char* what;
        int width, height;
        uint32_t format;
        int64_t bytes;
        const char* sent;
        const char* why;
    } cases[] = {
        {"narrower", 32, 24, 0, -1, "sent a frame of 32 x 24 pixels in Mono8", promise},
        {"shorter", 64, 12, 0, -1, "sent a frame of 64 x 12 pixels in Mono8", promise},
        {"2 x 2", 2, 2, 0, -1, "sent a frame of 2 x 2 pixels in Mono8", promise},
        {"wider", 128, 24, 0, -1, "sent a frame of 128 x 24 pixels in Mono8", promise},
        {"Mono10 of Mono8 bytes", 0, 0, hostile::kMono10, 64 * 24, "sent a frame of 64 x 24 pixels in Mono10",
         promise},
        {"too few bytes", 0, 0, 0, 100, "sent a frame of 64 x 24 pixels in Mono8", "in 100 bytes, where it needs 1536"},
        {"a byte more than PayloadSize", 0, 0, 0, 64 * 24 + 1, "sent a frame of 64 x 24 pixels in Mono8",
         "larger than its PayloadSize of 1536 bytes"},
        {"a packet more", 0, 0, 0, 64 * 24 + 1500, "sent a frame of 64 x 24 pixels in Mono8",
         "larger than its PayloadSize of 1536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        hostile::Options o = hostileOptions();
        o.frameRate = 200;
        o.leaderWidth = c.width;
        o.leaderHeight = c.height;
        o.leaderPixelFormat = c.format;
        o.payloadBytes = c.bytes;
        hostile::Camera camera(o);
        simtest::Camera cam(camera.address() + ";Window.W=64;Window.H=24");
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        tev3d_error e = dirty();
        ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, &e), 0) << e.message;
        for (int i = 0; i < 3; ++i) {
            e = dirty();
            EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 2000, &e), TEV3D_ERR_GENERAL);
            EXPECT_NE(std::strstr(e.message, "The camera at 127.0.0.2 "), nullptr) << e.message;
            EXPECT_NE(std::strstr(e.message, c.sent), nullptr) << e.message;
            EXPECT_NE(std::strstr(e.message, c.why), nullptr) << e.message;
        }
        EXPECT_EQ(tev3d_frame_grabber_freeze(cam.grabber, &e), 0) << e.message;
        EXPECT_GE(tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr), 3);
    }
}

// A stream whose frames all arrive incomplete says so with the counters,
// which the statistics show too, beside the receive buffer obtained: the
// kernel grants at most net.core.rmem_max, and a cap is said.
TEST_F(Hostile, OnlyIncompleteFramesAreReported) {
    hostile::Options o = hostileOptions();
    o.frameRate = 200;
    o.dropLastDataPacket = true;
    hostile::Camera camera(o);
    simtest::Camera cam(camera.address() + ";Window.W=64;Window.H=24");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_error e = dirty();
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, &e), 0) << e.message;
    e = dirty();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 1000, &e), TEV3D_ERR_GENERAL);
    std::cmatch said;
    ASSERT_TRUE(std::regex_search(e.message, said,
                                  std::regex("No complete frame from the camera at 127\\.0\\.0\\.2 within 1000 ms: its "
                                             "last ([0-9]+) frames arrived incomplete \\([1-9][0-9]* packets missing, "
                                             "[0-9]+ resent so far\\)")))
        << e.message;
    EXPECT_GE(std::stol(said[1]), 8) << e.message;
    char text[512] = "";
    e = dirty();
    ASSERT_EQ(cam.get_s(cam.data, "GigE.Statistics", text, sizeof text, &e), 0) << e.message;
    EXPECT_TRUE(std::regex_search(
        text, std::regex("^[1-9][0-9]* packets received, [1-9][0-9]* missing, [0-9]+ resent; [1-9][0-9]* incomplete "
                         "frames;")))
        << text;
    long rmemMax = 0;
    std::ifstream("/proc/sys/net/core/rmem_max") >> rmemMax;
    ASSERT_GT(rmemMax, 0);
    const long asked = 4194304;
    const std::string granted =
        "; receive buffer " + std::to_string(std::min(rmemMax, asked)) + " of 4194304 bytes asked";
    EXPECT_NE(std::strstr(text, granted.c_str()), nullptr) << text;
    EXPECT_EQ(std::strstr(text, "(raise net.core.rmem_max)") != nullptr, rmemMax < asked) << text;
}

// A camera that restarts or is taken by another controller is reported at
// once, by what happened, in a wait and in the next feature call.
TEST_F(Hostile, LostControlIsReportedPromptly) {
    hostile::Camera camera(hostileOptions());
    simtest::Camera cam(camera.address() + ";Window.W=64;Window.H=24");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_frame frame = cam.next();
    ASSERT_NE(frame, nullptr);
    tev3d_frame_release(frame, nullptr);
    camera.loseControl();
    tev3d_error e = dirty();
    const auto start = Clock::now();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 30000, &e), TEV3D_ERR_GENERAL);
    // Aravis's heartbeat notices within a second or two.
    EXPECT_LT(secondsSince(start), 15.0) << "reported only when the wait ended";
    EXPECT_NE(std::strstr(e.message, "The camera at 127.0.0.2 is no longer controlled by this program"), nullptr)
        << e.message;
    int value = 0;
    e = dirty();
    EXPECT_LT(cam.get_i(cam.data, "Window.H", &value, &e), 0);
    EXPECT_NE(std::strstr(e.message, "no longer controlled by this program"), nullptr) << e.message;
}

// The model is found anywhere in a "CameraName" of any real length; a
// camera without one, or whose name has no designation, is refused as none
// of the three.
TEST_F(Hostile, CameraNames) {
    std::string withoutName = gvcam::genicamXml(gvcam::Model::RX73);
    const size_t at = withoutName.find("  <StringReg Name=\"CameraName\">");
    withoutName.erase(at, withoutName.find("</StringReg>\n", at) + 13 - at);
    const size_t feature = withoutName.find("<pFeature>CameraName</pFeature>");
    withoutName.erase(feature, std::strlen("<pFeature>CameraName</pFeature>"));
    const struct {
        std::string name;
        std::string description;
        int type;             // -1: refused
        const char* refusal;
    } cases[] = {
        {std::string(123, 'n') + "RX73", "", VM3DCAM_RX73, nullptr},
        {std::string(124, 'n') + "RX72", "", VM3DCAM_RX72, nullptr},
        {"Line scanner RX71 " + std::string(400, 'v'), "", VM3DCAM_RX71, nullptr},
        {std::string(300, 'v') + " RX73", "", VM3DCAM_RX73, nullptr},
        {std::string(200, 'v'), "", -1, "Unsupported camera vvvv"},
        {"", withoutName, -1, "\"CameraName\" on the camera at 127.0.0.2: it is not an RX71, RX72 or RX73"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.size());
        hostile::Options o = hostileOptions();
        o.cameraName = c.name;
        o.description = c.description;
        hostile::Camera camera(o);
        vm3dcam_camera cam = nullptr;
        vm3dcam_error e{};
        const int rc = vm3dcam_camera_new_gige(camera.address().c_str(), &cam, &e);
        if (c.type < 0) {
            EXPECT_NE(rc, 0);
            EXPECT_NE(std::strstr(e.error.message, c.refusal), nullptr) << e.error.message;
            continue;
        }
        ASSERT_EQ(rc, 0) << e.error.message;
        int type = -1;
        EXPECT_EQ(vm3dcam_camera_get_type(cam, &type, nullptr), 0);
        EXPECT_EQ(type, c.type);
        EXPECT_EQ(vm3dcam_camera_release(cam, nullptr), 0);
    }
}

}  // namespace
