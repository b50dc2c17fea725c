// "saveConfigFile" of a GigE Vision camera and "config=PATH": the address,
// then every readable and writable feature, opened again on a fresh camera
// with every feature restored, whatever order they depend on each other in.
#include <cstring>
#include <sstream>
#include <string>

#include "network_support.hpp"

namespace {

using nettest::NetworkTest;
using simtest::dirty;

using Configuration = NetworkTest;

TEST_F(Configuration, SavedFeaturesAreRestored) {
    simtest::TempFile saved("camera.cfg");
    {
        gvcam::Camera fake(nettest::options(gvcam::Model::RX73));
        // Window.X beyond what the default width leaves: restoring needs
        // the width first, which the file lists after it.
        simtest::Camera cam(fake.address() +
                            ";Window.W=512;Window.X=300;Window.Y=17;Window.H=100;DataResolution=1;EnStatusLine=1;"
                            "PeakDetector.Mode=Peaks;PeakDetector.NrOfPeaks=2;PeakDetector.DataFormat3D=1;"
                            "ExposureTime=2500.5;AcquisitionFrameRate=40");
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        tev3d_error e = dirty();
        ASSERT_EQ(cam.save(cam.data, saved.path().c_str(), &e), 0) << e.message;
        EXPECT_EQ(e.code, 0);
    }
    const std::string text = saved.read();
    EXPECT_EQ(text.rfind("GigE.Address=127.0.0.2\n", 0), 0u) << text;
    const char* lines[] = {"Window.X=300\n", "Window.Y=17\n", "Window.W=512\n", "Window.H=100\n",
                           "DataResolution=1\n", "EnStatusLine=1\n", "PeakDetector.Mode=Peaks\n",
                           "PeakDetector.NrOfPeaks=2\n", "PeakDetector.DataFormat3D=1\n",
                           "ExposureTime=2500.5\n", "AcquisitionFrameRate=40\n", "AcquisitionMode=Continuous\n"};
    size_t at = 0;
    for (const char* line : lines) {
        const size_t found = text.find(line);
        EXPECT_NE(found, std::string::npos) << line << "in\n" << text;
        if (found != std::string::npos) {
            EXPECT_GT(found, at) << line << " out of category order";
            at = found;
        }
    }
    // Read-only features are not saved.
    EXPECT_EQ(text.find("SensorWidth"), std::string::npos) << text;
    EXPECT_EQ(text.find("PayloadSize"), std::string::npos) << text;

    // A fresh camera at its defaults, opened from the file; a later
    // setting still applies after the file.
    gvcam::Camera fresh(nettest::options(gvcam::Model::RX73));
    simtest::Camera cam("config=" + saved.path() + ";EnStatusLine=0");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    EXPECT_EQ(cam.getI("Window.X"), 300);
    EXPECT_EQ(cam.getI("Window.Y"), 17);
    EXPECT_EQ(cam.getI("Window.W"), 512);
    EXPECT_EQ(cam.getI("Window.H"), 100);
    EXPECT_EQ(cam.getI("DataResolution"), 1);
    EXPECT_EQ(cam.getI("EnStatusLine"), 0);
    EXPECT_EQ(cam.getS("PeakDetector.Mode"), "Peaks");
    EXPECT_EQ(cam.getI("PeakDetector.NrOfPeaks"), 2);
    EXPECT_EQ(cam.getI("PeakDetector.DataFormat3D"), 1);
    EXPECT_EQ(cam.getF("ExposureTime"), 2500.5f);
    EXPECT_NEAR(cam.getF("AcquisitionFrameRate"), 40.0f, 0.01f);
}

// A file whose feature cannot be restored fails the open and names the
// line.
TEST_F(Configuration, UnrestorableFileNamesItsLine) {
    gvcam::Camera fake(nettest::options(gvcam::Model::RX72));
    simtest::TempFile saved("bad.cfg");
    saved.write("GigE.Address=127.0.0.2\nWindow.W=64\nNoSuchFeature=1\n");
    simtest::Camera cam("config=" + saved.path());
    EXPECT_FALSE(cam.opened());
    EXPECT_NE(std::strstr(cam.err.message, "line 3"), nullptr) << cam.err.message;
    EXPECT_NE(std::strstr(cam.err.message, "NoSuchFeature"), nullptr) << cam.err.message;
}

}  // namespace
