// How cameras, features and numbers are named as text.
#include <gtest/gtest.h>

#include "base/errors.hpp"
#include "base/numbers.hpp"
#include "camera/names.hpp"
#include "features/names.hpp"

using namespace vm3d;

TEST(CameraSpecTest, Forms) {
    // The path itself holds a colon, so the size has to come from after the last one: "a:b.pgm"
    // stays whole and 640x480 splits off.
    CameraSpec s = parseCameraSpec("file:/data/a:b.pgm:640x480");
    EXPECT_EQ(s.kind, CameraSpec::Kind::File);
    EXPECT_EQ(s.path, "/data/a:b.pgm");
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    s = parseCameraSpec("sim:CameraName=RX73 demo;Window.W=64");
    // A simulated camera shares the Gige kind; its parameters keep the "sim:" prefix, whereas
    // "gige:" is cut off below, leaving the bare address.
    EXPECT_EQ(s.kind, CameraSpec::Kind::Gige);
    EXPECT_EQ(s.parameters, "sim:CameraName=RX73 demo;Window.W=64");
    s = parseCameraSpec("gige:127.0.0.1");
    EXPECT_EQ(s.parameters, "127.0.0.1");
    for (const char* bad : {"file:a.pgm", "file::640x480", "file:a.pgm:640", "file:a.pgm:0x4",
                            "file:a.pgm:64x", "file:a.pgm:axb", "cam0", "gige:", ""})
        EXPECT_THROW(parseCameraSpec(bad), UsageError) << bad;
}

// The value stays the text as typed, so 0x1F and 0640 come back unconverted. The name ends at the
// first '=', which leaves "a=b" as the value of Eq. 99999999999 exceeds a 32-bit integer and falls
// to Float.
TEST(AssignmentTest, TypeFollowsTheValueUnlessGiven) {
    const struct { const char* text; const char* name; ValueType type; const char* value; } cases[] = {
        {"Window.W=640", "Window.W", ValueType::Int, "640"},
        {"Gain=-3", "Gain", ValueType::Int, "-3"},
        {"Mask=0x1F", "Mask", ValueType::Int, "0x1F"},
        {"Width=0640", "Width", ValueType::Int, "0640"},
        {"Version=1.2.3", "Version", ValueType::String, "1.2.3"},
        {"AcquisitionFrameRate=2000.5", "AcquisitionFrameRate", ValueType::Float, "2000.5"},
        {"Big=99999999999", "Big", ValueType::Float, "99999999999"},
        {"CameraName=RX73 demo", "CameraName", ValueType::String, "RX73 demo"},
        {"Empty=", "Empty", ValueType::String, ""},
        {"Id:string=42", "Id", ValueType::String, "42"},
        {"Rate:float=3", "Rate", ValueType::Float, "3"},
        {"Eq=a=b", "Eq", ValueType::String, "a=b"},
    };
    for (const auto& c : cases) {
        const FeatureAssignment a = parseAssignment(c.text);
        EXPECT_EQ(a.name, c.name) << c.text;
        EXPECT_EQ(a.type, c.type) << c.text;
        EXPECT_EQ(a.value, c.value) << c.text;
    }
    // A stated type is binding: 99999999999, a Float when untyped, is refused as int instead of
    // changing type. An empty name is an error, though an empty value is not.
    for (const char* bad : {"NoValue", "=5", "X:int=2.5", "X:float=abc", "X:bool=1", "X:int=99999999999"})
        EXPECT_THROW(parseAssignment(bad), UsageError) << bad;
}

TEST(NumbersTest, WholeStringsInRange) {
    EXPECT_THROW(parseInteger("12abc", "--frames", 1, 100), UsageError);
    EXPECT_EQ(parseInteger("010", "--frames", 1, 100), 10);  // not octal
    EXPECT_EQ(parseInteger("0x10", "--frames", 1, 100), 16);
    // Zero is a well-formed number but lies below the minimum of 1 passed here.
    EXPECT_THROW(parseInteger("0", "--frames", 1, 100), UsageError);
    EXPECT_THROW(parseNumber("inf", "--scale-x"), UsageError);
}
