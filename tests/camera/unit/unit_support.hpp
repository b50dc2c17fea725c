// Helpers of the camera library's unit tests: temporary RX71 recordings and
// a fixture that checks the acquisition stand-in's objects after each test.
#ifndef CAMERA_UNIT_SUPPORT_HPP
#define CAMERA_UNIT_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "tev3d_acquire.h"
#include "vm3dcam.h"

namespace camtest {

class TempDir {
public:
    TempDir() {
        static int counter = 0;
        _path = std::filesystem::temp_directory_path() /
                ("vm3dcam-unit-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (_path / name).string(); }

private:
    std::filesystem::path _path;
};

// Frame `index` of an RX71 mode 1 recording: greyWidth grey columns, then
// five peak-data columns per line. Line y of frame i has the position
// (i * 16 + y) * 64 + 1, width byte y + 1 and quality 0x0100 + i, and grey
// pixels (i * 7 + x + y) & 0xff, so frames and lines tell themselves apart.
inline std::vector<uint8_t> rx71Frame(int greyWidth, int lines, int index) {
    const int columns = greyWidth + 5;
    std::vector<uint8_t> pixels(static_cast<size_t>(columns) * lines);
    for (int y = 0; y < lines; ++y) {
        uint8_t* line = &pixels[static_cast<size_t>(y) * columns];
        for (int x = 0; x < greyWidth; ++x) line[x] = static_cast<uint8_t>(index * 7 + x + y);
        int position = (index * 16 + y) * 64 + 1;
        line[greyWidth] = static_cast<uint8_t>(position >> 8);
        line[greyWidth + 1] = static_cast<uint8_t>(position & 0xff);
        line[greyWidth + 2] = static_cast<uint8_t>(y + 1);
        line[greyWidth + 3] = 0x01;
        line[greyWidth + 4] = static_cast<uint8_t>(index);
    }
    return pixels;
}

inline float rx71Position(int index, int y) { return ((index * 16 + y) * 64 + 1) / 64.0f; }

// Writes `count` frames back to back as 8-bit binary PGM images.
inline std::string writeRx71Recording(const TempDir& dir, int greyWidth, int lines, int count) {
    std::string path = dir.file("rx71.pgm");
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < count; ++i) {
        out << "P5 " << greyWidth + 5 << " " << lines << " 255\n";
        std::vector<uint8_t> pixels = rx71Frame(greyWidth, lines, i);
        out.write(reinterpret_cast<const char*>(pixels.data()),
                  static_cast<std::streamsize>(pixels.size()));
    }
    return path;
}

// A record filled with values no call writes, to see what a call leaves.
inline vm3dcam_error dirtyRecord() {
    vm3dcam_error err;
    err.failed = 77;
    err.port_code = 88;
    err.error.code = 5;
    std::memset(err.error.message, 'x', sizeof err.error.message);
    err.error.message[sizeof err.error.message - 1] = '\0';
    return err;
}

// Every test starts without pending failures and must leave no frame,
// grabber or profile of its own behind.
class LeakChecked : public ::testing::Test {
protected:
    void SetUp() override {
        acqtest_reset();
        _live = acqtest_live_objects();
    }
    void TearDown() override {
        acqtest_reset();
        EXPECT_EQ(acqtest_live_objects(), _live) << "acquisition objects leaked or freed twice";
    }

private:
    int _live = 0;
};

}  // namespace camtest

#endif
