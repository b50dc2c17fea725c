// The hold on a camera: what its failures say.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "camera/camera.hpp"

using namespace vm3d;

namespace {

// The failure of a profile, width, quality or line-scan call of `peak` on
// the simulated camera `settings`, "" when it succeeds.
std::string decodeFailure(const std::string& settings, int which, int peak, int* code) {
    Camera camera(parseCameraSpec("sim:" + settings));
    const int length = camera.profileLength();
    std::vector<float> values(static_cast<size_t>(length));
    std::vector<short> scan(values.size());
    camera.grab();
    waitForFrame(camera, 2000);
    try {
        switch (which) {
            case 0: camera.profile(values.data(), length, false, peak); break;
            case 1: camera.width(values.data(), length, false, peak); break;
            case 2: camera.quality(values.data(), length, false, peak); break;
            default: camera.linescan(scan.data(), length, false, peak); break;
        }
    } catch (const KitError& e) {
        *code = e.code();
        camera.freeze();
        return e.what();
    }
    camera.freeze();
    return "";
}

}  // namespace

// The peak finder's code and message come through as they are; asking a
// camera that sends one peak for the second adds why, in the tool's words
// (the camera library used to replace the peak finder's error with its own).
TEST(CameraTest, SecondPeakOfAOnePeakCameraIsExplained) {
    const std::string onePeak =
        "CameraName=RX73 test;Window.W=64;Window.H=30;PeakDetector.Mode=1;PeakDetector.NrOfPeaks=1";
    for (int which = 0; which < 4; ++which) {
        int code = 0;
        const std::string message = decodeFailure(onePeak, which, 1, &code);
        EXPECT_EQ(code, -1) << which;
        EXPECT_EQ(message.rfind("Frame too small; ", 0), 0u) << which << ": " << message;
        EXPECT_NE(message.find("the camera sends one peak (PeakDetector.NrOfPeaks is 1)"), std::string::npos)
            << message;
        EXPECT_EQ(decodeFailure(onePeak, which, 0, &code), "") << which;
    }
    int code = 0;
    EXPECT_EQ(decodeFailure("CameraName=RX73 test;Window.W=64;Window.H=30;PeakDetector.Mode=1;"
                            "PeakDetector.NrOfPeaks=2",
                            0, 1, &code),
              "");
}
