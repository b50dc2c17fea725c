// Helpers of the camera scenario tests: temporary recordings, RX71 frame
// encoding, pixel reads through a frame's VPA table, and a leak check over
// the acquisition stand-in's live objects.
#ifndef CAMERA_SCENARIO_SUPPORT_HPP
#define CAMERA_SCENARIO_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "tev3d_acquire.h"
#include "vm3dcam.h"

namespace scenario {

// A folder under the system's temporary directory, removed with its files.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

// One peak-data point of an RX71 line.
struct Rx71Point {
    uint16_t position; // position * 64
    uint8_t width;     // peak width in steps of 0.25
    uint16_t quality;
};

// An RX71 mode 1 frame: a grey image of greyWidth columns, then the five
// peak-data columns, one profile point per line.
struct Rx71Frame {
    int greyWidth = 0;
    int lines = 0;
    std::vector<uint8_t> grey; // greyWidth * lines, line by line
    std::vector<Rx71Point> points;

    int columns() const { return greyWidth + 5; }
    std::vector<uint8_t> encode() const;
};

// A frame whose every value depends on seed, line and column, so a frame
// mixed up with another or a line read from the wrong place shows.
Rx71Frame makeRx71Frame(int greyWidth, int lines, int seed);

// Writes the frames back to back as 8-bit PGM (P5) images.
void writePgm(const std::string& path, int width, int height,
              const std::vector<std::vector<uint8_t>>& frames);

// A recording of `count` RX71 frames (seeds 0 to count - 1) in dir.
struct Recording {
    std::string path;
    std::vector<Rx71Frame> frames;
};
Recording writeRecording(const TempDir& dir, const std::string& name, int greyWidth, int lines,
                         int count);

// A pixel of a plane, read through its VPA table; 8-bit or 16-bit planes.
int pixel(tev3d_frame frame, int plane, int x, int y);
int frameWidth(tev3d_frame frame);
int frameHeight(tev3d_frame frame);
int dataType(tev3d_frame frame, int plane);

// A record filled with values no call would write, to see what a call
// leaves untouched.
vm3dcam_error dirtyRecord();

// Fails the test when the record does not hold this failure.
void expectFailure(const vm3dcam_error& err, int code, const std::string& message);
// Fails the test when a successful call wrote more than failed = 0.
void expectCleanSuccess(const vm3dcam_error& err);

// Base of every scenario: whatever a test creates it must release, exactly
// once, so the stand-in's object count returns to where it started.
class Scenario : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

private:
    int _liveAtStart = 0;
};

} // namespace scenario

#define SCENARIO_EXPECT_FAILURE(err, code, message)                                      \
    do {                                                                                  \
        SCOPED_TRACE("record check");                                                     \
        ::scenario::expectFailure((err), (code), (message));                              \
    } while (0)

#endif
