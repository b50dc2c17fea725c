// Writes PGM recordings for the playback and injection tests.
#ifndef TESTS_ACQUIRE_RECORDING_HPP
#define TESTS_ACQUIRE_RECORDING_HPP

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace acqtests {

// One binary PGM image; pixels in line order, two big-endian bytes each
// when maxval is above 255.
inline std::string pgm(int width, int height, int maxval, const std::vector<uint16_t>& pixels,
                       const std::string& headerGap = " ") {
    std::string out = "P5" + headerGap + std::to_string(width) + headerGap +
                      std::to_string(height) + headerGap + std::to_string(maxval) + "\n";
    for (uint16_t p : pixels) {
        if (maxval > 255) out.push_back(static_cast<char>(p >> 8));
        out.push_back(static_cast<char>(p & 0xff));
    }
    return out;
}

// A temporary folder removed with the object, in `parent` or else the
// temporary folder of the system.
class TempDir {
public:
    explicit TempDir(const std::string& parent = "") {
        _path = (parent.empty() ? std::filesystem::temp_directory_path() : std::filesystem::path(parent)) /
                ("acquire-test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter()));
        std::filesystem::create_directories(_path);
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    std::string write(const std::string& name, const std::string& bytes) const {
        std::string path = (_path / name).string();
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

private:
    static int& counter() {
        static int value = 0;
        return value;
    }
    std::filesystem::path _path;
};

}  // namespace acqtests

#endif
