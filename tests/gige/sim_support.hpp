// Helpers of the simulated camera's tests: a camera opened through
// "gige.fgd" with its ten looked-up functions, an independent decoder of the
// in-frame peak data, and a leak check over the stand-in's live objects.
#ifndef GIGE_SIM_SUPPORT_HPP
#define GIGE_SIM_SUPPORT_HPP

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "acqsim_testing.h"
#include "acquire_testing.h"
#include "tev3d_acquire.h"

namespace simtest {

using GetS = int (*)(void*, const char*, char*, int, tev3d_error*);
using GetI = int (*)(void*, const char*, int*, tev3d_error*);
using GetF = int (*)(void*, const char*, float*, tev3d_error*);
using SetS = int (*)(void*, const char*, const char*, tev3d_error*);
using SetI = int (*)(void*, const char*, int, tev3d_error*);
using SetF = int (*)(void*, const char*, float, tev3d_error*);
using Show = int (*)(void*, tev3d_error*);
using Save = int (*)(void*, const char*, tev3d_error*);

// A record no call would leave like this, to see that success writes 0 and
// an empty message.
tev3d_error dirty();

// A grabber on "gige.fgd" with the looked-up functions; opened() tells
// whether the parameters were accepted, err holds the open's record.
class Camera {
public:
    explicit Camera(const std::string& parameters);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    bool opened() const { return grabber != nullptr; }
    int getI(const char* name);    // fails the test on error
    float getF(const char* name);  // fails the test on error
    std::string getS(const char* name);
    // grab if needed, wait, and take the present frame (one reference).
    tev3d_frame next(int timeoutMs = 2000);

    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err{};
    void* data = nullptr;
    GetS get_s = nullptr;
    GetI get_i = nullptr;
    GetF get_f = nullptr;
    SetS set_s = nullptr;
    SetI set_i = nullptr;
    SetF set_f = nullptr;
    Show showDevice = nullptr, showCommunication = nullptr, showStream = nullptr;
    Save save = nullptr;

private:
    bool _grabbing = false;
};

// What shapes a frame, as the tests state it.
struct Layout {
    int model = 73;  // 71, 72 or 73
    int mode = 1;
    int width = 0;   // "Window.W"
    int height = 0;  // "Window.H"
    int bits = 8;
    int peaks = 1;
    int format = 0;
};

// Peak data read from a frame by the layout, with the pixel byte value B
// and the sub-pixel position formula of a correct decoder.
struct Decoded {
    std::vector<float> position, width, quality;
    std::vector<short> linescan;
};
Decoded decode(tev3d_frame frame, const Layout& layout, int peak);

// What the simulator says is behind the frame.
Decoded truth(tev3d_frame frame, int peak, int points);

// Raw pixel through the frame's VPA table, 8- or 16-bit.
int pixel(tev3d_frame frame, int x, int y);
int frameWidth(tev3d_frame frame);
int frameHeight(tev3d_frame frame);
int dataType(tev3d_frame frame);

// A file in a fresh temporary folder that goes with the object.
class TempFile {
public:
    explicit TempFile(const std::string& name);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return _path; }
    void write(const std::string& text) const;
    std::string read() const;

private:
    std::string _dir, _path;
};

// Every test must release what it made.
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { _live = acqtest_live_objects(); }
    void TearDown() override {
        acqtest_reset();
        EXPECT_EQ(acqtest_live_objects(), _live) << "frames or grabbers leaked";
    }

private:
    int _live = 0;
};

}  // namespace simtest

#endif
