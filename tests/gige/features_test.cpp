// Opening the simulated camera and its features through the looked-up
// functions: defaults per model, refused parameters, every kind of refused
// access, saved configurations.
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "sim_support.hpp"

namespace {

using simtest::Camera;
using simtest::dirty;
using simtest::SimTest;
using simtest::TempFile;

using Opening = SimTest;

// The name picks the model, and the model its sensor and defaults; the
// RX73-only features exist on an RX73 alone.
TEST_F(Opening, EachModelWithItsDefaults) {
    // One row for each name. sensorWidth is also the expected Window.W and Window.Max, since the
    // window starts at column 0; height is the default Window.H, which can be smaller than the
    // sensor's.
    struct Case {
        const char* name;
        int sensorWidth, sensorHeight, height, resolution;
        bool rx73;
    };
    // The default heights differ by model: the RX71 takes its full 512 lines, the RX72 260 of 1024
    // and the RX73 261 of 1024.
    const Case cases[] = {
        {"RX71 line", 1024, 512, 512, 2, false},
        {"RX72 column", 1024, 1024, 260, 0, false},
        {"RX73 demo", 2048, 1024, 261, 0, true},
        {"RX72 RX73", 1024, 1024, 260, 0, false},  // first designation in RX71, RX72, RX73 order
        {"XY99", 2048, 1024, 261, 0, true},        // no designation: simulated as an RX73
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Camera cam(std::string("sim:CameraName=") + c.name);
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        EXPECT_EQ(cam.err.code, 0);
        EXPECT_STREQ(cam.err.message, "");
        EXPECT_EQ(cam.getS("CameraName"), c.name);
        EXPECT_EQ(cam.getI("SensorWidth"), c.sensorWidth);
        EXPECT_EQ(cam.getI("SensorHeight"), c.sensorHeight);
        EXPECT_EQ(cam.getI("Window.X"), 0);
        EXPECT_EQ(cam.getI("Window.Y"), 0);
        EXPECT_EQ(cam.getI("Window.W"), c.sensorWidth);
        EXPECT_EQ(cam.getI("Window.H"), c.height);
        EXPECT_EQ(cam.getI("Window.Max"), c.sensorWidth);
        EXPECT_EQ(cam.getI("DataResolution"), c.resolution);
        EXPECT_EQ(cam.getI("EnStatusLine"), 0);
        EXPECT_EQ(cam.getI("PeakDetector.Mode"), 1);
        EXPECT_EQ(cam.getF("ExposureTime"), 1000.0f);
        EXPECT_EQ(cam.getF("AcquisitionFrameRate"), 100.0f);
        // Starts at -1, a value the feature does not have, so the 1 expected on an RX73 must have
        // been written by the call.
        int value = -1;
        tev3d_error e = dirty();
        const int rc = cam.get_i(cam.data, "PeakDetector.NrOfPeaks", &value, &e);
        // On the other models the feature does not exist at all: the read fails and the message
        // names it, rather than reporting a default.
        if (c.rx73) {
            EXPECT_EQ(rc, 0) << e.message;
            EXPECT_EQ(value, 1);
            EXPECT_EQ(cam.getI("PeakDetector.DataFormat3D"), 0);
        } else {
            EXPECT_LT(rc, 0);
            EXPECT_NE(std::strstr(e.message, "PeakDetector.NrOfPeaks"), nullptr) << e.message;
        }
    }
    // With no settings after the prefix the camera still opens, under a default name that makes it
    // an RX73.
    Camera plain("sim:");
    ASSERT_TRUE(plain.opened()) << plain.err.message;
    EXPECT_EQ(plain.getS("CameraName"), "RX73 simulated");
}

TEST_F(Opening, SettingsApplyInOrder) {
    // Order matters: Window.X=10 would not fit beside the default width of 1024, so the width is
    // cut to 100 first and raised to 300 afterwards. The empty settings at ";;" and after the last
    // ";" are skipped.
    Camera cam("sim:CameraName=RX72 a;Window.W=100;;Window.X=10;Window.W=300;ExposureTime=250.5;"
               "AcquisitionFrameRate=2000;PeakDetector.Mode=2;DataResolution=2;EnStatusLine=1;");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    EXPECT_EQ(cam.getI("Window.W"), 300);
    EXPECT_EQ(cam.getI("Window.X"), 10);
    // Window.Max is the width left to the right of Window.X: 1024 - 10 = 1014. It does not depend
    // on the current width of 300.
    EXPECT_EQ(cam.getI("Window.Max"), 1014);
    EXPECT_EQ(cam.getI("PeakDetector.Mode"), 2);
    EXPECT_EQ(cam.getI("DataResolution"), 2);
    EXPECT_EQ(cam.getI("EnStatusLine"), 1);
    EXPECT_EQ(cam.getF("ExposureTime"), 250.5f);
    EXPECT_EQ(cam.getF("AcquisitionFrameRate"), 2000.0f);
}

// Every refused parameter string fails the open with a message that names
// what is wrong, and leaves no grabber behind.
TEST_F(Opening, BadParametersAreRefusedByName) {
    TempFile malformed("bad.cfg");
    malformed.write("# comment\nWindow.W=64\nthis line has no value\n");
    TempFile nested("nested.cfg");
    nested.write("config=/tmp/other.cfg\n");
    // Each row pairs a parameter string with text the message must contain. Limits are tried just
    // outside, such as width 2049 on a 2048 sensor, or against the rest of the window:
    // Window.Y=1000 on an RX72 with its default 260 lines ends at 1260, beyond 1024. The least
    // height depends on model and peaks: an RX73 needs more than 5 lines for one peak and more
    // than 10 for two, an RX72 more than 4.
    const struct {
        std::string parameters;
        const char* mentions;
    } cases[] = {
        {"", "by its IPv4 address"},
        {"gige:192.168.0.2", "gige:192.168.0.2"},
        {"SIM:Window.W=5", "SIM:Window.W=5"},
        {"sim:NoSuchFeature=1", "\"NoSuchFeature\""},
        {"sim:Window.W", "Window.W"},
        {"sim:=5", "=5"},
        {"sim:Window.W=abc", "Window.W"},
        {"sim:Window.W=12.5", "Window.W"},
        {"sim:Window.W=99999999999", "Window.W"},
        {"sim:Window.W=0", "Window.W"},
        {"sim:Window.W=2049", "Window.W"},
        {"sim:Window.H=-2", "Window.H"},
        {"sim:Window.X=100", "Window.X"},  // beside the full default width
        {"sim:CameraName=RX72;Window.Y=1000", "Window.Y"},
        {"sim:PeakDetector.Mode=3", "PeakDetector.Mode"},
        {"sim:DataResolution=-1", "DataResolution"},
        {"sim:EnStatusLine=2", "EnStatusLine"},
        {"sim:PeakDetector.NrOfPeaks=3", "PeakDetector.NrOfPeaks"},
        {"sim:PeakDetector.DataFormat3D=2", "PeakDetector.DataFormat3D"},
        {"sim:CameraName=RX71 a;PeakDetector.NrOfPeaks=1", "PeakDetector.NrOfPeaks"},
        {"sim:CameraName=RX72 a;PeakDetector.DataFormat3D=0", "PeakDetector.DataFormat3D"},
        {"sim:ExposureTime=1", "ExposureTime"},
        {"sim:AcquisitionFrameRate=20000", "AcquisitionFrameRate"},
        {"sim:AcquisitionFrameRate=nan", "AcquisitionFrameRate"},
        {"sim:SensorWidth=64", "SensorWidth"},
        {"sim:Window.Max=64", "Window.Max"},
        {"sim:CameraName=" + std::string(128, 'N'), "CameraName"},
        // Windows the model cannot deliver.
        {"sim:Window.H=10;PeakDetector.NrOfPeaks=2", "Window.H > 10"},
        {"sim:Window.H=5", "Window.H > 5"},
        {"sim:CameraName=RX72 a;Window.H=4", "Window.H > 4"},
        {"sim:Sim.DropEvery=-1", "Sim.DropEvery"},
        {"sim:Sim.NoSuchSetting=1", "Sim.NoSuchSetting"},
        {"sim:Sim.DataFormat3DUnreadable=2", "Sim.DataFormat3DUnreadable"},
        {"config=/nonexistent/saved.cfg", "/nonexistent/saved.cfg"},
        {"config=/tmp", "not a regular file"},
        {"sim:config=", "config="},
        {"config=" + malformed.path(), "line 3"},
        {"config=" + nested.path(), "line 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.parameters);
        // Taken anew for each string, so that an object left behind is reported under the string
        // that caused it.
        const int live = acqtest_live_objects();
        int marker = 0;
        // A non-null start value, the address of a local, proves that a failed open sets the
        // caller's handle to null. It is compared and not used as a grabber.
        tev3d_frame_grabber grabber = reinterpret_cast<tev3d_frame_grabber>(&marker);
        tev3d_error e = dirty();
        EXPECT_LT(tev3d_frame_grabber_new_from_file("gige.fgd", c.parameters.c_str(), &grabber, &e), 0);
        EXPECT_LT(e.code, 0);
        EXPECT_EQ(grabber, nullptr);
        EXPECT_NE(std::strstr(e.message, c.mentions), nullptr) << e.message;
        EXPECT_EQ(acqtest_live_objects(), live);
    }
}

using Features = SimTest;

// Each refused access: negative result and code, a message naming the
// feature, and nothing written to the caller's memory.
TEST_F(Features, RefusedAccessNamesTheFeature) {
    // The refusals below are measured against this state: an RX73 with a 64 x 32 window at column
    // 0 and a name of 13 characters.
    Camera cam("sim:CameraName=RX73 features;Window.W=64;Window.H=32;AcquisitionFrameRate=5000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    // Marker values for the destinations the lambdas pass by reference. A refused read that stored
    // something would change one of them.
    int i = 77;
    float f = 77.0f;
    char text[64];
    std::memset(text, '#', sizeof text);
    // The rows run in order on one camera. The row on too many peaks first sets Window.H to 10,
    // which one peak allows, and that write stays; the second peak is then refused as it needs
    // more than 10 lines. Window.X=2000 fails because 2000 + 64 = 2064 passes the sensor's 2048.
    // "RX73 features" has 13 characters, so a buffer of 13 lacks room for the NUL. Passing &i as
    // driver data gives a valid pointer that is not the camera's, which must be recognised as
    // foreign.
    const struct {
        const char* what;
        const char* mentions;
        std::function<int(tev3d_error*)> call;
    } cases[] = {
        {"unknown int", "NoSuchFeature", [&](tev3d_error* e) { return cam.get_i(cam.data, "NoSuchFeature", &i, e); }},
        {"unknown float", "NoSuchFeature", [&](tev3d_error* e) { return cam.get_f(cam.data, "NoSuchFeature", &f, e); }},
        {"unknown string", "NoSuchFeature", [&](tev3d_error* e) { return cam.get_s(cam.data, "NoSuchFeature", text, 64, e); }},
        {"unknown write", "NoSuchFeature", [&](tev3d_error* e) { return cam.set_i(cam.data, "NoSuchFeature", 1, e); }},
        {"prefix of a feature", "Window", [&](tev3d_error* e) { return cam.get_i(cam.data, "Window", &i, e); }},
        {"longer than a feature", "Window.Wide", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.Wide", 1, e); }},
        {"float read as int", "ExposureTime", [&](tev3d_error* e) { return cam.get_i(cam.data, "ExposureTime", &i, e); }},
        {"int read as float", "Window.W", [&](tev3d_error* e) { return cam.get_f(cam.data, "Window.W", &f, e); }},
        {"int read as string", "Window.W", [&](tev3d_error* e) { return cam.get_s(cam.data, "Window.W", text, 64, e); }},
        {"string read as int", "CameraName", [&](tev3d_error* e) { return cam.get_i(cam.data, "CameraName", &i, e); }},
        {"int written as float", "Window.W", [&](tev3d_error* e) { return cam.set_f(cam.data, "Window.W", 32.0f, e); }},
        {"float written as int", "AcquisitionFrameRate", [&](tev3d_error* e) { return cam.set_i(cam.data, "AcquisitionFrameRate", 50, e); }},
        {"int written as string", "Window.W", [&](tev3d_error* e) { return cam.set_s(cam.data, "Window.W", "32", e); }},
        {"read-only", "SensorWidth", [&](tev3d_error* e) { return cam.set_i(cam.data, "SensorWidth", 64, e); }},
        {"read-only max", "Window.Max", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.Max", 64, e); }},
        {"name fixed at open", "CameraName", [&](tev3d_error* e) { return cam.set_s(cam.data, "CameraName", "RX71 now", e); }},
        {"out of range", "Window.W", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.W", 1 << 30, e); }},
        {"below range", "DataResolution", [&](tev3d_error* e) { return cam.set_i(cam.data, "DataResolution", -1, e); }},
        {"window beyond the sensor", "Window.X", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.X", 2000, e); }},
        {"too many peaks for the window", "Window.H > 10", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.H", 10, e) < 0 ? -1 : cam.set_i(cam.data, "PeakDetector.NrOfPeaks", 2, e); }},
        {"float out of range", "AcquisitionFrameRate", [&](tev3d_error* e) { return cam.set_f(cam.data, "AcquisitionFrameRate", 1e6f, e); }},
        {"float not finite", "ExposureTime", [&](tev3d_error* e) { return cam.set_f(cam.data, "ExposureTime", std::numeric_limits<float>::infinity(), e); }},
        {"buffer of the value's length", "CameraName", [&](tev3d_error* e) { return cam.get_s(cam.data, "CameraName", text, 13, e); }},
        {"buffer of size 0", "CameraName", [&](tev3d_error* e) { return cam.get_s(cam.data, "CameraName", text, 0, e); }},
        {"null buffer", "CameraName", [&](tev3d_error* e) { return cam.get_s(cam.data, "CameraName", nullptr, 64, e); }},
        {"null int destination", "Window.W", [&](tev3d_error* e) { return cam.get_i(cam.data, "Window.W", nullptr, e); }},
        {"null float destination", "ExposureTime", [&](tev3d_error* e) { return cam.get_f(cam.data, "ExposureTime", nullptr, e); }},
        {"null string value", "CameraName", [&](tev3d_error* e) { return cam.set_s(cam.data, "CameraName", nullptr, e); }},
        {"null name", "feature name", [&](tev3d_error* e) { return cam.get_i(cam.data, nullptr, &i, e); }},
        {"null file name", "file name", [&](tev3d_error* e) { return cam.save(cam.data, nullptr, e); }},
        {"unwritable file", "/nonexistent/x.cfg", [&](tev3d_error* e) { return cam.save(cam.data, "/nonexistent/x.cfg", e); }},
        {"null driver data", "driver data", [&](tev3d_error* e) { return cam.get_i(nullptr, "Window.W", &i, e); }},
        {"foreign driver data", "driver data", [&](tev3d_error* e) { return cam.get_i(&i, "Window.W", &i, e); }},
        {"window of foreign driver data", "driver data", [&](tev3d_error* e) { return cam.showDevice(&i, e); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new dirty record for each row, so that the code and message cannot be left over from
        // the row before.
        tev3d_error e = dirty();
        EXPECT_LT(c.call(&e), 0);
        EXPECT_LT(e.code, 0);
        EXPECT_NE(std::strstr(e.message, c.mentions), nullptr) << e.message;
        // The three markers are checked after every row, whichever destination the row used; of
        // the text buffer the first byte stands for the rest.
        EXPECT_EQ(i, 77);
        EXPECT_EQ(f, 77.0f);
        EXPECT_EQ(text[0], '#');
    }
    // The refusals changed nothing.
    EXPECT_EQ(cam.getI("Window.W"), 64);
    EXPECT_EQ(cam.getI("Window.X"), 0);
    // 10 and not the 32 of the open: the row on too many peaks made this one accepted write.
    EXPECT_EQ(cam.getI("Window.H"), 10);
    EXPECT_EQ(cam.getI("PeakDetector.NrOfPeaks"), 1);
    EXPECT_EQ(cam.getF("AcquisitionFrameRate"), 5000.0f);
    // A null record is allowed on both paths.
    EXPECT_EQ(cam.set_i(cam.data, "Window.W", 32, nullptr), 0);
    // Without a record the return value alone tells the caller of the refusal.
    EXPECT_LT(cam.set_i(cam.data, "Window.W", 0, nullptr), 0);
}

// The simulator describes its features from its own table, as a GigE
// camera's description would: the window's ranges follow the model's
// sensor and the rest of the window.
TEST_F(Features, DescribedByItsTable) {
    // The window is off its defaults so that the ranges below have to be worked out from the
    // current values.
    Camera cam("sim:CameraName=RX72 test;Window.X=100;Window.W=800;Window.H=40;Sim.Scene=plane");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    // The upper limits come from the 1024 x 1024 sensor less the other window value: X up to 1024
    // - 800 = 224, W up to 1024 - 100 = 924, and H up to 1024 as Window.Y is 0. Read-only
    // SensorWidth has a type and unit but no range. A null text marks a name whose description
    // must be refused.
    const struct {
        const char* name;
        const char* text;
    } cases[] = {
        {"Window.X", "type=integer;min=0;max=224;inc=1;unit=px"},
        {"Window.W", "type=integer;min=1;max=924;inc=1;unit=px"},
        {"Window.H", "type=integer;min=1;max=1024;inc=1;unit=px"},
        {"SensorWidth", "type=integer;unit=px"},
        {"DataResolution", "type=integer;min=0;max=2;inc=1"},
        {"ExposureTime", "type=float;min=10;max=100000;unit=us"},
        {"AcquisitionFrameRate", "type=float;min=0.1;max=10000;unit=frames/s"},
        {"Sim.StageHeight", "type=float;min=-10000;max=10000;unit=mm"},
        {"CameraName", "type=string"},
        {"PeakDetector.NrOfPeaks", nullptr},  // none on an RX72
        {"NoSuchFeature", nullptr},
    };
    for (const auto& c : cases) {
        char text[4096] = "";
        tev3d_error e = dirty();
        // The description is read like any string feature, under the feature's name with a prefix.
        // The temporary string lives until the end of the full expression, so the pointer from
        // c_str() is valid during the call.
        const int rc = cam.get_s(cam.data, (std::string("GigE.FeatureInfo.") + c.name).c_str(), text, sizeof text, &e);
        // An absent feature has no description, and the message must still name it; the row ends
        // here because there is no text to compare.
        if (!c.text) {
            EXPECT_LT(rc, 0) << c.name;
            EXPECT_NE(std::strstr(e.message, c.name), nullptr) << e.message;
            continue;
        }
        ASSERT_EQ(rc, 0) << c.name << ": " << e.message;
        EXPECT_STREQ(text, c.text) << c.name;
    }
}

// Success writes code 0 and an empty message into a dirty record, for
// every one of the ten functions.
TEST_F(Features, SuccessClearsTheRecord) {
    TempFile saved("saved.cfg");
    Camera cam("sim:CameraName=RX73 ok;Window.W=64;Window.H=32");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    int i = 0;
    float f = 0;
    char text[15];
    // The order of the calls matters: get_i and get_f read Window.W and ExposureTime before set_i
    // and set_f change them. The lambdas hold references to i, f and text, so the results can be
    // checked after the loop.
    const std::vector<std::pair<const char*, std::function<int(tev3d_error*)>>> calls = {
        {"get_s", [&](tev3d_error* e) { return cam.get_s(cam.data, "CameraName", text, 8, e); }},
        {"get_i", [&](tev3d_error* e) { return cam.get_i(cam.data, "Window.W", &i, e); }},
        {"get_f", [&](tev3d_error* e) { return cam.get_f(cam.data, "ExposureTime", &f, e); }},
        {"set_i", [&](tev3d_error* e) { return cam.set_i(cam.data, "Window.W", 48, e); }},
        {"set_f", [&](tev3d_error* e) { return cam.set_f(cam.data, "ExposureTime", 500.25f, e); }},
        {"device window", [&](tev3d_error* e) { return cam.showDevice(cam.data, e); }},
        {"communication window", [&](tev3d_error* e) { return cam.showCommunication(cam.data, e); }},
        {"stream window", [&](tev3d_error* e) { return cam.showStream(cam.data, e); }},
        {"save", [&](tev3d_error* e) { return cam.save(cam.data, saved.path().c_str(), e); }},
    };
    // 8 bytes hold "RX73 ok" and its NUL exactly.
    for (const auto& [what, call] : calls) {
        SCOPED_TRACE(what);
        tev3d_error e = dirty();
        EXPECT_EQ(call(&e), 0);
        EXPECT_EQ(e.code, 0);
        EXPECT_STREQ(e.message, "");
    }
    EXPECT_STREQ(text, "RX73 ok");
    // The value from before the write of 48, since get_i ran earlier; likewise f holds the default
    // exposure of 1000 and not 500.25.
    EXPECT_EQ(i, 64);
    EXPECT_EQ(f, 1000.0f);
    EXPECT_EQ(cam.getI("Window.W"), 48);
    EXPECT_EQ(cam.getF("ExposureTime"), 500.25f);
}

// Features that shape frames are refused while acquiring, so one
// acquisition keeps one geometry; exposure and rate may change.
TEST_F(Features, GeometryIsFixedWhileAcquiring) {
    Camera cam("sim:CameraName=RX73 a;Window.W=32;Window.H=20;AcquisitionFrameRate=5000");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    // From here until the freeze the nine integer features below are locked.
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
    // The same value 1 is written to each name. A refusal alone would not show the reason, since
    // Window.H=1 is too small for an RX73 in any case; hence the check for "while acquiring" in
    // the message.
    for (const char* name : {"Window.X", "Window.Y", "Window.W", "Window.H", "DataResolution",
                             "EnStatusLine", "PeakDetector.Mode", "PeakDetector.NrOfPeaks",
                             "PeakDetector.DataFormat3D"}) {
        SCOPED_TRACE(name);
        tev3d_error e = dirty();
        EXPECT_LT(cam.set_i(cam.data, name, 1, &e), 0);
        EXPECT_NE(std::strstr(e.message, name), nullptr) << e.message;
        EXPECT_NE(std::strstr(e.message, "while acquiring"), nullptr) << e.message;
    }
    tev3d_error e = dirty();
    EXPECT_EQ(cam.set_f(cam.data, "ExposureTime", 2000.0f, &e), 0) << e.message;
    EXPECT_EQ(cam.set_f(cam.data, "AcquisitionFrameRate", 8000.0f, &e), 0) << e.message;
    // The lock ends with the freeze: the same grabber then takes a new width without being opened
    // again.
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam.grabber, nullptr), 0);
    EXPECT_EQ(cam.set_i(cam.data, "Window.W", 16, &e), 0) << e.message;
    EXPECT_EQ(cam.getI("Window.W"), 16);
}

TEST_F(Features, UnreadablePackingFailsOnlyItsRead) {
    // The open succeeds and applies format 1 although that feature is set up to be unreadable; the
    // failure shows when the feature is read.
    Camera cam("sim:PeakDetector.DataFormat3D=1;Sim.DataFormat3DUnreadable=1;Window.W=16;Window.H=16");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    // The marker 55 must survive the failed read, so a caller cannot take a half-delivered value
    // for the format.
    int value = 55;
    tev3d_error e = dirty();
    EXPECT_LT(cam.get_i(cam.data, "PeakDetector.DataFormat3D", &value, &e), 0);
    EXPECT_NE(std::strstr(e.message, "PeakDetector.DataFormat3D"), nullptr) << e.message;
    EXPECT_EQ(value, 55);
    // A neighbouring feature still reads normally, and the write below is accepted too: the fault
    // is limited to reading this one feature.
    EXPECT_EQ(cam.getI("PeakDetector.NrOfPeaks"), 1);
    e = dirty();
    EXPECT_EQ(cam.set_i(cam.data, "PeakDetector.DataFormat3D", 0, &e), 0) << e.message;
}

TEST_F(Features, ReconfigWritesFeaturesInOrder) {
    Camera cam("sim:Window.W=64;Window.H=32");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_error e = dirty();
    // Takes the same name=value list as the open, but without the "sim:" prefix, and applies it to
    // the open camera.
    EXPECT_EQ(tev3d_frame_grabber_reconfig(cam.grabber, "Window.W=40;ExposureTime=300;PeakDetector.Mode=2", &e), 0)
        << e.message;
    EXPECT_EQ(cam.getI("Window.W"), 40);
    EXPECT_EQ(cam.getF("ExposureTime"), 300.0f);
    EXPECT_EQ(cam.getI("PeakDetector.Mode"), 2);
    // Stops at the first refused write; earlier ones stay.
    e = dirty();
    // Window.W=20 is applied, Window.H=0 is refused and Window.X=5 is not reached. X therefore
    // stays 0, although 5 + 20 would fit the sensor. A caller must expect a partly applied list
    // after a failure.
    EXPECT_LT(tev3d_frame_grabber_reconfig(cam.grabber, "Window.W=20;Window.H=0;Window.X=5", &e), 0);
    EXPECT_NE(std::strstr(e.message, "Window.H"), nullptr) << e.message;
    EXPECT_EQ(cam.getI("Window.W"), 20);
    EXPECT_EQ(cam.getI("Window.X"), 0);
}

// A saved configuration opens a camera with the same features; settings
// after config= override the file.
TEST_F(Features, SavedConfigurationReopens) {
    TempFile file("saved.cfg");
    // The order decides the values saved below: each name at an odd index is raised by one. It
    // also puts Window.H before the number of peaks.
    const char* ints[] = {"Window.X", "Window.Y", "Window.W", "Window.H", "DataResolution",
                          "EnStatusLine", "PeakDetector.Mode", "PeakDetector.NrOfPeaks",
                          "PeakDetector.DataFormat3D"};
    {
        // The name contains " = " on purpose: loading has to split a line at its first equals sign
        // and keep the rest as the value.
        Camera cam("sim:CameraName=RX73 saved = 2;Window.W=100;Window.H=40;Window.X=7");
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        int n = 0;
        // Names at even indices are written back unchanged, those at odd indices raised by one:
        // Window.Y 0 to 1, Window.H 40 to 41, EnStatusLine 0 to 1 and NrOfPeaks 1 to 2. The second
        // peak is accepted because 41 lines are more than 10.
        for (const char* name : ints) ASSERT_EQ(cam.set_i(cam.data, name, cam.getI(name) + (n++ % 2), nullptr), 0) << name;
        // Neither this value nor the rate below is exact in binary. Both must come back equal
        // after the reload, so the file has to carry enough digits.
        ASSERT_EQ(cam.set_f(cam.data, "ExposureTime", 123.456f, nullptr), 0);
        ASSERT_EQ(cam.set_f(cam.data, "AcquisitionFrameRate", 1234.5678f, nullptr), 0);
        tev3d_error e = dirty();
        ASSERT_EQ(cam.save(cam.data, file.path().c_str(), &e), 0) << e.message;
    }
    const std::string text = file.read();
    // rfind with position 0 tests for a prefix. The name has to lead the file because it picks the
    // model, on which the ranges and the available features of the later lines depend.
    EXPECT_EQ(text.rfind("CameraName=RX73 saved = 2\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nWindow.W=100\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("SensorWidth"), std::string::npos) << "read-only features would not load";
    std::stringstream lines(text);
    int count = 0;
    // Each line must hold an equals sign, so the file contains no comment or blank lines and the
    // count equals the number of settings.
    for (std::string line; std::getline(lines, line); ++count) EXPECT_NE(line.find('='), std::string::npos) << line;
    // The nine integer features, the camera name, the exposure time and the frame rate.
    EXPECT_EQ(count, 12);

    // The file can be named with or without the "sim:" prefix, and both forms must give the same
    // camera.
    for (const std::string& parameters : {"config=" + file.path(), "sim:config=" + file.path()}) {
        SCOPED_TRACE(parameters);
        Camera cam(parameters);
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        EXPECT_EQ(cam.getS("CameraName"), "RX73 saved = 2");
        EXPECT_EQ(cam.getI("Window.X"), 7);
        EXPECT_EQ(cam.getI("Window.Y"), 1);
        EXPECT_EQ(cam.getI("Window.W"), 100);
        // The raised 41 and not the 40 of the first open: the file holds the values at the time of
        // saving.
        EXPECT_EQ(cam.getI("Window.H"), 41);
        EXPECT_EQ(cam.getI("DataResolution"), 0);
        EXPECT_EQ(cam.getI("EnStatusLine"), 1);
        EXPECT_EQ(cam.getI("PeakDetector.Mode"), 1);
        EXPECT_EQ(cam.getI("PeakDetector.NrOfPeaks"), 2);
        EXPECT_EQ(cam.getI("PeakDetector.DataFormat3D"), 0);
        // Compared for exact equality, so rounding in the saved text would show here.
        EXPECT_EQ(cam.getF("ExposureTime"), 123.456f);
        EXPECT_EQ(cam.getF("AcquisitionFrameRate"), 1234.5678f);
    }
    // Settings are applied from left to right, so those after the file replace its values: width
    // 30 instead of 100, one peak instead of two. Window.H keeps the file's 41.
    Camera overridden("config=" + file.path() + ";Window.W=30;PeakDetector.NrOfPeaks=1");
    ASSERT_TRUE(overridden.opened()) << overridden.err.message;
    EXPECT_EQ(overridden.getI("Window.W"), 30);
    EXPECT_EQ(overridden.getI("PeakDetector.NrOfPeaks"), 1);
    EXPECT_EQ(overridden.getI("Window.H"), 41);
    // The reverse order: the file comes last and its width of 100 replaces the 30 set before it.
    Camera first("sim:Window.W=30;config=" + file.path());
    ASSERT_TRUE(first.opened()) << first.err.message;
    EXPECT_EQ(first.getI("Window.W"), 100);
}

}  // namespace
