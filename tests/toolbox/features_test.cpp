// What values a feature takes: read from the driver's description of it,
// with the kit's names where the description has none.
#include <gtest/gtest.h>

#include <string>

#include "camera/camera.hpp"
#include "features/table.hpp"

using namespace vm3d;

namespace {

using Choices = std::vector<std::pair<long, std::string>>;

TEST(FeatureInfoTest, ReadsWhatIsWellFormedAndNothingElse) {
    const struct {
        const char* text;
        bool ranged;
        double minimum, maximum, increment;
        const char* unit;
        Choices choices;
    } cases[] = {
        {"type=integer;min=1;max=2048;inc=1;unit=px", true, 1, 2048, 1, "px", {}},
        {"type=float;min=0.1;max=1e4;unit=%C2%B5s", true, 0.1, 1e4, 0, "\xc2\xb5s", {}},
        {"type=enumeration;choices=2:Peaks,0:Grey%20image", false, 0, 0, 0, "", {{2, "Peaks"}, {0, "Grey image"}}},
        // An incomplete list would refuse what the camera takes.
        {"type=enumeration;choices=0:A,1:B;more=1", false, 0, 0, 0, "", {}},
        {"type=enumeration;choices=0:A,x:B", false, 0, 0, 0, "", {}},
        {"type=enumeration;choices=0:A%2", false, 0, 0, 0, "", {}},
        // Crossed, non-finite or missing bounds: no range.
        {"type=integer;min=5;max=4", false, 0, 0, 0, "", {}},
        {"type=float;min=-inf;max=1", false, 0, 0, 0, "", {}},
        {"type=float;min=nan;max=nan", false, 0, 0, 0, "", {}},
        {"type=integer;max=4", false, 0, 0, 0, "", {}},
        {"type=integer;min=0;max=4;inc=-1", true, 0, 4, 0, "", {}},
        // Control characters and broken UTF-8 come out as '?'.
        {"unit=%1B%5B31m%FFx%E2%82", false, 0, 0, 0, "?[31m?x??", {}},
        {"unit=%zz", false, 0, 0, 0, "", {}},
        {"", false, 0, 0, 0, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const FeatureLimits limits = parseFeatureInfo(c.text);
        EXPECT_EQ(limits.ranged, c.ranged);
        if (c.ranged) {
            EXPECT_EQ(limits.minimum, c.minimum);
            EXPECT_EQ(limits.maximum, c.maximum);
            EXPECT_EQ(limits.increment, c.increment);
        }
        EXPECT_EQ(limits.unit, c.unit);
        EXPECT_EQ(limits.choices, c.choices);
    }
}

// The simulated camera's description and the kit's names together; the
// window's range is the present one.
TEST(FeatureInfoTest, LimitsOfTheSimulatedCamera) {
    Camera rx71(parseCameraSpec("sim:CameraName=RX71 test;Window.W=64;Window.H=16"));
    FeatureLimits limits = featureLimits(rx71, "DataResolution");
    EXPECT_EQ(limits.choices, (Choices{{0, "12 bits"}, {1, "10 bits"}, {2, "8 bits"}}));
    EXPECT_EQ(checkLimits(limits, "DataResolution", 3, "3"), "DataResolution takes 0 (12 bits), 1 (10 bits), 2 (8 bits), not 3");
    limits = featureLimits(rx71, "Window.X");
    EXPECT_TRUE(limits.ranged);
    EXPECT_EQ(limits.maximum, 1024 - 64);
    EXPECT_EQ(limits.unit, "px");
    EXPECT_EQ(checkLimits(limits, "Window.X", 961, "961"), "value 961 out of range: Window.X takes 0 to 960");
    limits = featureLimits(rx71, "AcquisitionFrameRate");
    EXPECT_EQ(limits.minimum, 0.1);
    EXPECT_EQ(checkLimits(limits, "AcquisitionFrameRate", 0.1, "0.1"), "");
    EXPECT_EQ(featureLimits(rx71, "ExposureTime").unit, "us");
    EXPECT_TRUE(featureLimits(rx71, "PeakDetector.NrOfPeaks").choices.empty()) << "not an RX71 feature";
}

// Steps of an integer range are exact; decimal steps of a float range are
// as a person writes them.
TEST(FeatureInfoTest, StepsFromTheMinimum) {
    FeatureLimits integer;
    integer.ranged = true;
    integer.minimum = 1;
    integer.maximum = 4e9;
    integer.increment = 2;
    EXPECT_EQ(checkLimits(integer, "N", 3999999999, "3999999999"), "");
    EXPECT_NE(checkLimits(integer, "N", 3999999998, "3999999998"), "");
    FeatureLimits decimal = integer;
    decimal.minimum = 0;
    decimal.increment = 0.1;
    EXPECT_EQ(checkLimits(decimal, "F", 0.3, "0.3"), "");
    EXPECT_EQ(checkLimits(decimal, "F", 123.7, "123.7"), "");
    EXPECT_EQ(checkLimits(decimal, "F", 0.35, "0.35"), "value 0.35 is not a step of 0.100000001 from 0 for F");
}

}  // namespace
