// Features of a GigE Vision camera through the functions looked up by name:
// the simulator's rules (strict types, ranges, access, locks) enforced by
// the driver whatever the camera accepts, with messages that name the
// feature and the value.
#include <cstring>
#include <string>

#include "network_support.hpp"

namespace {

using nettest::NetworkTest;
using simtest::dirty;

class Features : public NetworkTest {
protected:
    void SetUp() override {
        NetworkTest::SetUp();
        if (IsSkipped()) return;
        fake = std::make_unique<gvcam::Camera>(nettest::options(gvcam::Model::RX73));
        cam = std::make_unique<simtest::Camera>(fake->address());
        ASSERT_TRUE(cam->opened()) << cam->err.message;
    }
    void TearDown() override {
        cam.reset();
        fake.reset();
        NetworkTest::TearDown();
    }
    std::unique_ptr<gvcam::Camera> fake;
    std::unique_ptr<simtest::Camera> cam;
};

void expectRefusal(int rc, const tev3d_error& e, const std::string& mentions) {
    EXPECT_LT(rc, 0);
    EXPECT_LT(e.code, 0);
    EXPECT_NE(std::strstr(e.message, mentions.c_str()), nullptr) << e.message << "\n  expected: " << mentions;
}

// Each refusal, as its message: a driver that relied on the camera or on
// Aravis's global checks would accept these writes silently.
TEST_F(Features, Refusals) {
    tev3d_error e = dirty();
    int i = 0;
    float f = 0;
    char s[64];
    auto reset = [&] { e = dirty(); };

    reset();
    expectRefusal(cam->get_i(cam->data, "NoSuchFeature", &i, &e), e, "Unknown feature \"NoSuchFeature\"");
    reset();
    expectRefusal(cam->set_i(cam->data, "NoSuchFeature", 7, &e), e, "7 not written");
    reset();
    expectRefusal(cam->get_f(cam->data, "Window.W", &f, &e), e, "\"Window.W\" is an int, not a float");
    reset();
    expectRefusal(cam->get_i(cam->data, "ExposureTime", &i, &e), e, "\"ExposureTime\" is a float, not an int");
    reset();
    expectRefusal(cam->get_s(cam->data, "Window.H", s, sizeof s, &e), e, "is an int, not a string");
    reset();
    expectRefusal(cam->set_f(cam->data, "Window.W", 3.0f, &e), e, "is an int, not a float");
    reset();
    expectRefusal(cam->get_i(cam->data, "AcquisitionStart", &i, &e), e, "is a command, not an int");
    reset();
    expectRefusal(cam->set_i(cam->data, "Window.W", 2049, &e), e, "\"Window.W\": value 2049 out of range 1 .. 2048");
    reset();
    expectRefusal(cam->set_i(cam->data, "Window.W", 0, &e), e, "value 0 out of range");
    reset();
    // The range follows the other window features.
    ASSERT_EQ(cam->set_i(cam->data, "Window.W", 2000, &e), 0) << e.message;
    reset();
    expectRefusal(cam->set_i(cam->data, "Window.X", 49, &e), e, "\"Window.X\": value 49 out of range 0 .. 48");
    reset();
    expectRefusal(cam->set_i(cam->data, "DataResolution", 3, &e), e, "value 3 out of range 0 .. 2");
    reset();
    expectRefusal(cam->set_i(cam->data, "PeakDetector.Mode", 3, &e), e,
                  "\"PeakDetector.Mode\": value 3 is none of its entries (0, 1, 2)");
    reset();
    expectRefusal(cam->set_s(cam->data, "PeakDetector.Mode", "Both", &e), e, "\"Both\" is none of its entries");
    reset();
    // The rate's own range, not the frame period's behind its converter.
    expectRefusal(cam->set_f(cam->data, "AcquisitionFrameRate", 20000.0f, &e), e,
                  "\"AcquisitionFrameRate\": value 20000 out of range 0.1 .. 10000");
    reset();
    expectRefusal(cam->set_f(cam->data, "ExposureTime", 5.0f, &e), e, "value 5 out of range 10 .. 100000");
    reset();
    expectRefusal(cam->set_i(cam->data, "SensorWidth", 64, &e), e, "\"SensorWidth\" is read-only: 64 not written");
    reset();
    expectRefusal(cam->set_i(cam->data, "Window.Max", 64, &e), e, "\"Window.Max\" is read-only");
    reset();
    expectRefusal(cam->set_s(cam->data, "CameraName", "RX71", &e), e, "\"CameraName\" is read-only: \"RX71\"");
    reset();
    expectRefusal(cam->get_i(cam->data, "Test.Wide", &i, &e), e, "\"Test.Wide\": value 4886718345 does not fit 32 bits");
    reset();
    expectRefusal(cam->get_i(cam->data, "Test.Unavailable", &i, &e), e, "\"Test.Unavailable\" is not available");
    reset();
    expectRefusal(cam->set_i(cam->data, "Test.Unavailable", 3, &e), e, "\"Test.Unavailable\" is not available: 3 not written");
    // Nothing refused was written.
    EXPECT_EQ(cam->getI("Window.W"), 2000);
    EXPECT_EQ(cam->getI("Window.X"), 0);
    EXPECT_EQ(cam->getI("SensorWidth"), 2048);
    EXPECT_EQ(cam->getI("DataResolution"), 0);
}

// Values round the types they are kept in: an enumeration by value and by
// entry name, a float behind a converter, a string register.
TEST_F(Features, ValuesGoThroughTheirNodes) {
    tev3d_error e = dirty();
    EXPECT_EQ(cam->getS("CameraName"), "RX73 GigE Vision test camera");
    ASSERT_EQ(cam->set_s(cam->data, "PeakDetector.Mode", "Peaks", &e), 0) << e.message;
    EXPECT_EQ(cam->getI("PeakDetector.Mode"), 2);
    ASSERT_EQ(cam->set_i(cam->data, "PeakDetector.Mode", 0, &e), 0) << e.message;
    EXPECT_EQ(cam->getS("PeakDetector.Mode"), "GreyImage");
    ASSERT_EQ(cam->set_f(cam->data, "AcquisitionFrameRate", 250.0f, &e), 0) << e.message;
    EXPECT_NEAR(cam->getF("AcquisitionFrameRate"), 250.0f, 0.01f);
    ASSERT_EQ(cam->set_f(cam->data, "ExposureTime", 1234.5f, &e), 0) << e.message;
    EXPECT_EQ(cam->getF("ExposureTime"), 1234.5f);
    EXPECT_EQ(e.code, 0);
    EXPECT_STREQ(e.message, "");
    ASSERT_EQ(tev3d_frame_grabber_reconfig(cam->grabber, "Window.H=100;PeakDetector.Mode=GreyImageAndPeaks", &e), 0)
        << e.message;
    EXPECT_EQ(cam->getI("Window.H"), 100);
    EXPECT_EQ(cam->getI("PeakDetector.Mode"), 1);
    e = dirty();
    expectRefusal(tev3d_frame_grabber_reconfig(cam->grabber, "GigE.Buffers=4", &e), e, "only when the camera is opened");
}

// Features that shape the frames are locked while grabbing, with the
// simulator's message, and free again after freeze; the others stay
// writable.
TEST_F(Features, LockedWhileGrabbing) {
    tev3d_error e = dirty();
    ASSERT_EQ(cam->set_i(cam->data, "Window.W", 64, &e), 0) << e.message;
    ASSERT_EQ(cam->set_i(cam->data, "Window.H", 20, &e), 0) << e.message;
    ASSERT_EQ(tev3d_frame_grabber_grab(cam->grabber, &e), 0) << e.message;
    for (const char* name : {"Window.W", "Window.X", "DataResolution", "PeakDetector.NrOfPeaks"}) {
        e = dirty();
        expectRefusal(cam->set_i(cam->data, name, 1, &e), e,
                      std::string("\"") + name + "\" shapes the frames and cannot be written while acquiring; freeze first");
    }
    e = dirty();
    expectRefusal(cam->set_s(cam->data, "PeakDetector.Mode", "Peaks", &e), e, "freeze first");
    e = dirty();
    EXPECT_EQ(cam->set_f(cam->data, "ExposureTime", 2000.0f, &e), 0) << e.message;
    ASSERT_EQ(tev3d_frame_grabber_wait(cam->grabber, 3000, &e), 0) << e.message;
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam->grabber, &e), 0) << e.message;
    e = dirty();
    EXPECT_EQ(cam->set_i(cam->data, "Window.W", 32, &e), 0) << e.message;
    EXPECT_EQ(cam->getI("Window.W"), 32);
}

std::string info(simtest::Camera& camera, const std::string& name, tev3d_error& e) {
    char text[4096] = "";
    e = dirty();
    return camera.get_s(camera.data, ("GigE.FeatureInfo." + name).c_str(), text, sizeof text, &e) == 0 ? text : "";
}

// What the description says of a feature: the range as it follows the
// window now, the unit, the entries of an enumeration by value and name.
TEST_F(Features, DescribedByTheDescription) {
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"Window.W", "type=integer;min=1;max=2048;inc=1;unit=px"},
        {"Window.X", "type=integer;min=0;max=0;inc=1;unit=px"},
        {"ExposureTime", "type=float;min=10;max=100000;unit=us"},
        {"AcquisitionFrameRate", "type=float;min=0.1;max=10000;unit=Hz"},
        {"PeakDetector.Mode", "type=enumeration;choices=0:GreyImage,1:GreyImageAndPeaks,2:Peaks"},
        {"CameraName", "type=string"},
        {"AcquisitionStart", "type=command"},
    };
    tev3d_error e = dirty();
    for (const auto& c : cases) {
        EXPECT_EQ(info(*cam, c.name, e), c.text) << c.name;
        EXPECT_EQ(e.code, 0) << e.message;
    }
    ASSERT_EQ(cam->set_i(cam->data, "Window.W", 2000, &e), 0) << e.message;
    EXPECT_EQ(info(*cam, "Window.X", e), "type=integer;min=0;max=48;inc=1;unit=px");
    EXPECT_EQ(info(*cam, "NoSuchFeature", e), "");
    expectRefusal(e.code, e, "Unknown feature \"NoSuchFeature\" on the camera at");
    EXPECT_EQ(info(*cam, "", e), "");
    expectRefusal(e.code, e, "Unknown feature");
}

// The transport's counters read as a string feature; the simulator has
// none.
TEST_F(Features, PacketStatistics) {
    char text[256] = "";
    tev3d_error e = dirty();
    ASSERT_EQ(cam->set_i(cam->data, "Window.W", 64, &e), 0);
    tev3d_frame frame = cam->next();
    tev3d_frame_release(frame, nullptr);
    ASSERT_EQ(cam->get_s(cam->data, "GigE.Statistics", text, sizeof text, &e), 0) << e.message;
    EXPECT_NE(std::strstr(text, "packets received"), nullptr) << text;
    EXPECT_NE(std::strstr(text, "0 missing"), nullptr) << text;

    simtest::Camera sim("sim:Window.W=16;Window.H=12");
    ASSERT_TRUE(sim.opened());
    e = dirty();
    expectRefusal(sim.get_s(sim.data, "GigE.Statistics", text, sizeof text, &e), e, "Unknown feature");
}

}  // namespace
