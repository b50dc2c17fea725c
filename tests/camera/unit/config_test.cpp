// Derivation of the peak-finder configuration from a camera's features,
// against a fake feature source so that every rule and error is reachable.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "impl/Camera.hpp"
#include "tev3d/Error.hpp"

namespace {

using vm3dcam::impl::deriveVMConfig;

// Tests how deriveVMConfig turns camera type, interface and feature values into a configuration.
// FakeFeatures holds a Feature per name and hands out a reader that answers from this map and logs
// the names asked for. Tests change or erase entries first, then derive, then look at the
// configuration, the error or the log. Two tables drive the parameterised tests, one of accepted
// inputs and one of refusals; the remaining tests cover reads that throw.
struct Feature {
    int value = 0;
    int result = 0;      // what the read returns
    bool fails = false;  // the read throws, after storing value
};

// The constructor sets up features that derive without error, with results of 0. The reader keeps
// a pointer to this object, so the object must outlive it, and later changes to the map are seen
// by a reader already made.
class FakeFeatures {
public:
    FakeFeatures(int mode, int resolution, int width, int height) {
        features["PeakDetector.Mode"].value = mode;
        features["DataResolution"].value = resolution;
        features["EnStatusLine"].value = 1;
        features["Window.W"].value = width;
        features["Window.H"].value = height;
        features["PeakDetector.NrOfPeaks"].value = 1;
        features["PeakDetector.DataFormat3D"].value = 0;
    }
    vm3dcam::impl::IntFeatureReader reader() {
        return [this](const char* name, int* value) {
            // Logged before the lookup, so a request for a missing feature counts as a read too.
            read.emplace_back(name);
            auto it = features.find(name);
            if (it == features.end()) throw tev3d::Error(-5, "no feature %s", name);
            *value = it->second.value;
            // The value is already stored at this point, unlike for a missing feature, which
            // throws with *value untouched.
            if (it->second.fails) throw tev3d::Error(-5, "read of %s failed", name);
            return it->second.result;
        };
    }
    bool wasRead(const std::string& name) const {
        for (const auto& n : read)
            if (n == name) return true;
        return false;
    }

    std::map<std::string, Feature> features;
    std::vector<std::string> read;
};

// Rows are filled by position: the inputs first, then the three expected values. resolution is
// what the camera reports, dataResolution what the configuration must hold.
struct Derivation {
    const char* name;
    int camType;
    int iface;
    int mode;
    int resolution;
    int peaks;
    int width;
    int height;
    // expected
    int dataResolution;
    int roiWidth;
    int roiHeight;
};

class DeriveConfig : public ::testing::TestWithParam<Derivation> {};

TEST_P(DeriveConfig, FollowsTheModelRules) {
    const Derivation& d = GetParam();
    FakeFeatures fake(d.mode, d.resolution, d.width, d.height);
    fake.features["PeakDetector.NrOfPeaks"].value = d.peaks;
    tev3d_vlm_camera_config c = deriveVMConfig(d.camType, d.iface, fake.reader());
    EXPECT_EQ(c.camera_model, d.camType);
    EXPECT_EQ(c.mode, d.mode);
    EXPECT_EQ(c.data_resolution, d.dataResolution);
    EXPECT_EQ(c.status_line, 1);
    EXPECT_EQ(c.roi_width, d.roiWidth);
    EXPECT_EQ(c.roi_height, d.roiHeight);
    EXPECT_EQ(c.data_format_3d, 0);
    // The peak count matters only to an RX73 in mode 1.
    EXPECT_EQ(fake.wasRead("PeakDetector.NrOfPeaks"), d.camType == 2 && d.mode == 1);
    // Both log checks work in two directions: the feature must be read where it applies and must
    // not be asked for elsewhere.
    EXPECT_EQ(fake.wasRead("PeakDetector.DataFormat3D"), d.camType == 2);
}

// An RX71 resolution r becomes 2 - r. An RX72 over GigE in mode 1 loses 4 lines, 100 to 96, but
// keeps them over a port. An RX73 in mode 1 loses 5 lines per peak for one or two peaks, 500 to
// 495 or 490, and none for three. Mode 2 zeroes the width on an RX71 and the height on the other
// two. At the limit, INT32_MIN + 3 less 10 lines must stop at INT32_MIN.
INSTANTIATE_TEST_SUITE_P(
    Rules, DeriveConfig,
    ::testing::Values(
        // An RX71 numbers its resolutions in reverse.
        Derivation{"Rx71Res0", 0, IFACE_GIGE, 1, 0, 1, 640, 480, 2, 640, 480},
        Derivation{"Rx71Res1", 0, IFACE_GIGE, 1, 1, 1, 640, 480, 1, 640, 480},
        Derivation{"Rx71Res2", 0, IFACE_GIGE, 0, 2, 1, 640, 480, 0, 640, 480},
        Derivation{"Rx71Mode2", 0, IFACE_GIGE, 2, 0, 1, 640, 480, 2, 0, 480},
        Derivation{"Rx72Res0", 1, IFACE_GIGE, 0, 0, 1, 320, 100, 0, 320, 100},
        Derivation{"Rx72GigeMode1", 1, IFACE_GIGE, 1, 2, 1, 320, 100, 2, 320, 96},
        Derivation{"Rx72PortMode1", 1, IFACE_PORT, 1, 1, 1, 320, 100, 1, 320, 100},
        Derivation{"Rx72Mode2", 1, IFACE_GIGE, 2, 0, 1, 320, 100, 0, 320, 0},
        Derivation{"Rx73OnePeak", 2, IFACE_GIGE, 1, 0, 1, 640, 500, 0, 640, 495},
        Derivation{"Rx73TwoPeaks", 2, IFACE_GIGE, 1, 1, 2, 640, 500, 1, 640, 490},
        Derivation{"Rx73ThreePeaks", 2, IFACE_GIGE, 1, 2, 3, 640, 500, 2, 640, 500},
        Derivation{"Rx73Mode0", 2, IFACE_GIGE, 0, 0, 2, 640, 500, 0, 640, 500},
        Derivation{"Rx73Mode2", 2, IFACE_GIGE, 2, 0, 2, 640, 500, 0, 640, 0},
        // An absurd height must not overflow when the peak lines come off.
        Derivation{"Rx73HeightAtLimit", 2, IFACE_GIGE, 1, 0, 2, 640, INT32_MIN + 3, 0, 640,
                   INT32_MIN},
        Derivation{"Rx72HeightAtLimit", 1, IFACE_GIGE, 1, 0, 1, 64, INT32_MIN, 0, 64, INT32_MIN}),
    [](const ::testing::TestParamInfo<Derivation>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    int camType;
    const char* feature;  // changed feature, or null
    Feature changed;
    std::string message;
};

// Printed by name: the bytes GoogleTest would print include padding that
// was never written.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class DeriveConfigRefuses : public ::testing::TestWithParam<Refusal> {};

// Starts from features that are accepted as they stand, so the one changed entry, or the unknown
// model, is what causes the refusal.
TEST_P(DeriveConfigRefuses, WithItsMessage) {
    const Refusal& r = GetParam();
    FakeFeatures fake(1, 0, 640, 480);
    if (r.feature) fake.features[r.feature] = r.changed;
    try {
        deriveVMConfig(r.camType, IFACE_GIGE, fake.reader());
        ADD_FAILURE() << "accepted";
    } catch (const tev3d::Error& e) {
        // All refusals share this code and differ in their message; the reader's own errors carry
        // -5 instead.
        EXPECT_EQ(e.code, -1101);
        EXPECT_EQ(std::string(e.what()), r.message);
    }
}

// The braces give value, result and fails. Result rows such as {1, -2, false} pair a usable mode
// with a negative result, so the result alone must refuse; value rows such as {3, 0, false} do the
// reverse. The peak count row needs camera type 2, which reads that feature in mode 1.
INSTANTIATE_TEST_SUITE_P(
    Errors, DeriveConfigRefuses,
    ::testing::Values(
        Refusal{"UnknownModel", 3, nullptr, {}, "Unsupported camera 3"},
        Refusal{"ModeResult", 0, "PeakDetector.Mode", {1, -2, false}, "Error -2 reading mode"},
        Refusal{"ModeValue", 0, "PeakDetector.Mode", {3, 0, false}, "Unknown camera mode 3"},
        Refusal{"ResolutionResult", 1, "DataResolution", {0, -3, false},
                "Error -3 reading data resolution"},
        Refusal{"ResolutionValue", 2, "DataResolution", {3, 0, false},
                "Unknown data resolution 3"},
        Refusal{"StatusLineResult", 0, "EnStatusLine", {0, -4, false},
                "Error -4 reading status line"},
        Refusal{"WidthResult", 0, "Window.W", {0, -5, false}, "Error -5 reading roi width"},
        Refusal{"HeightResult", 0, "Window.H", {0, -6, false}, "Error -6 reading roi height"},
        Refusal{"PeaksResult", 2, "PeakDetector.NrOfPeaks", {2, -7, false},
                "Error -7 reading number of peaks"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(DeriveConfigRead, UnknownModelReadsNothingAndFailedReadsPropagate) {
    FakeFeatures fake(1, 0, 640, 480);
    EXPECT_THROW(deriveVMConfig(-1, IFACE_GIGE, fake.reader()), tev3d::Error);
    // The empty log shows that the model is checked before the first feature is read.
    EXPECT_TRUE(fake.read.empty());

    fake.features["Window.H"].fails = true;
    try {
        deriveVMConfig(0, IFACE_GIGE, fake.reader());
        ADD_FAILURE();
    } catch (const tev3d::Error& e) {
        // The reader's exception arrives with its own code and text, not turned into a -1101
        // refusal.
        EXPECT_EQ(e.code, -5);
        EXPECT_STREQ(e.what(), "read of Window.H failed");
    }
}

// Cameras without the 3D data format feature still get a configuration.
TEST(DeriveConfigRead, DataFormatReadFailureIsDropped) {
    // Camera type 2 is used throughout because the other models do not read this feature.
    FakeFeatures fake(1, 0, 640, 480);
    fake.features["PeakDetector.DataFormat3D"] = {1, 0, false};
    EXPECT_EQ(deriveVMConfig(2, IFACE_GIGE, fake.reader()).data_format_3d, 1);

    // Now the reader throws before storing anything, so the format must come out as 0, not as the
    // 1 of the derivation before.
    fake.features.erase("PeakDetector.DataFormat3D");
    EXPECT_EQ(deriveVMConfig(2, IFACE_GIGE, fake.reader()).data_format_3d, 0);

    // A negative result keeps what the read stored; so does a read that
    // stored a value before it failed.
    fake.features["PeakDetector.DataFormat3D"] = {1, -9, false};
    EXPECT_EQ(deriveVMConfig(2, IFACE_GIGE, fake.reader()).data_format_3d, 1);
    fake.features["PeakDetector.DataFormat3D"] = {1, 0, true};
    EXPECT_EQ(deriveVMConfig(2, IFACE_GIGE, fake.reader()).data_format_3d, 1);
}

}  // namespace
