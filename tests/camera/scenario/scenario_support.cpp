/*
 * Builds the input for the camera scenarios and judges their results. makeRx71Frame computes known
 * values, encode lays them out as image bytes, and writePgm stores them, with writeRecording
 * running all three and keeping the unencoded frames for comparison. On the result side, pixel
 * reads a frame back, and dirtyRecord is the common baseline against which expectCleanSuccess
 * measures an error record. Scenario brackets a test with object counts, so a derived fixture must
 * call its SetUp before creating objects and its TearDown after releasing them.
 */
#include "scenario_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace scenario {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vm3dcam-scn-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs a writable copy; copying the
    // string's range leaves out the NUL, which is added next.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    _path = buffer.data();
}

TempDir::~TempDir() {
    // With an error code argument, a failed removal is not thrown from the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

std::vector<uint8_t> Rx71Frame::encode() const {
    std::vector<uint8_t> bytes(static_cast<size_t>(columns()) * lines);
    for (int y = 0; y < lines; ++y) {
        uint8_t* line = bytes.data() + static_cast<size_t>(y) * columns();
        for (int x = 0; x < greyWidth; ++x) {
            line[x] = grey[static_cast<size_t>(y) * greyWidth + x];
        }
        const Rx71Point& p = points[y];
        line[greyWidth + 0] = static_cast<uint8_t>(p.position >> 8);
        line[greyWidth + 1] = static_cast<uint8_t>(p.position & 0xFF);
        line[greyWidth + 2] = p.width;
        line[greyWidth + 3] = static_cast<uint8_t>(p.quality >> 8);
        line[greyWidth + 4] = static_cast<uint8_t>(p.quality & 0xFF);
    }
    return bytes;
}

Rx71Frame makeRx71Frame(int greyWidth, int lines, int seed) {
    Rx71Frame f;
    f.greyWidth = greyWidth;
    f.lines = lines;
    f.grey.resize(static_cast<size_t>(greyWidth) * lines);
    for (int y = 0; y < lines; ++y) {
        for (int x = 0; x < greyWidth; ++x) {
            f.grey[static_cast<size_t>(y) * greyWidth + x] =
                static_cast<uint8_t>(x * 7 + y * 13 + seed * 29 + 1);
        }
        Rx71Point p;
        // Spread over the whole 16-bit range: the high byte matters as much as the low one.
        p.position = static_cast<uint16_t>(seed * 7919 + y * 2741 + 0x1234);
        p.width = static_cast<uint8_t>(seed * 53 + y * 31 + 3);
        p.quality = static_cast<uint16_t>(seed * 4099 + y * 1297 + 0x0102);
        f.points.push_back(p);
    }
    // One extreme line per frame: the largest values each column can carry.
    Rx71Point& last = f.points[lines - 1];
    // These replace the values computed in the loop, so the last line's point is the same for all
    // seeds. In a frame of one line it is the sole point.
    last.position = 0xFFFF;
    last.width = 0xFF;
    last.quality = 0xFFFF;
    return f;
}

// Each image gets its own header, and the reader finds the next one by size, so a frame must hold
// exactly width * height bytes.
void writePgm(const std::string& path, int width, int height,
              const std::vector<std::vector<uint8_t>>& frames) {
    std::ofstream out(path, std::ios::binary);
    for (const auto& frame : frames) {
        out << "P5\n" << width << " " << height << "\n255\n";
        out.write(reinterpret_cast<const char*>(frame.data()),
                  static_cast<std::streamsize>(frame.size()));
    }
    // Stream errors persist, so this one check also catches a file that could not be opened.
    if (!out) {
        throw std::runtime_error("cannot write " + path);
    }
}

Recording writeRecording(const TempDir& dir, const std::string& name, int greyWidth, int lines,
                         int count) {
    Recording r;
    r.path = dir.file(name);
    std::vector<std::vector<uint8_t>> encoded;
    for (int i = 0; i < count; ++i) {
        r.frames.push_back(makeRx71Frame(greyWidth, lines, i));
        encoded.push_back(r.frames.back().encode());
    }
    // The width must agree with Rx71Frame::columns(), which sets the line length that encode used.
    writePgm(r.path, greyWidth + 5, lines, encoded);
    return r;
}

int pixel(tev3d_frame frame, int plane, int x, int y) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    // Starts as a failure, so the read is accepted just when the call stores a code of zero or
    // above.
    tev3d_error err{-1, ""};
    if (tev3d_frame_get_vpa(frame, plane, &base, &table, &err) < 0 || err.code < 0 || !base ||
        !table) {
        ADD_FAILURE() << "tev3d_frame_get_vpa: " << err.message;
        // Cannot be mistaken for a pixel, since those range from 0 to 65535.
        return -1;
    }
    // The address is the base plus one offset per axis. x and y must lie inside the frame, as the
    // table is indexed directly.
    const char* at = base + table[x].x_offset + table[y].y_offset;
    if (dataType(frame, plane) == TEV3D_DATA_TYPE_16BIT) {
        // Copied bytewise, so the address need not be aligned for a 16-bit read.
        uint16_t value;
        std::memcpy(&value, at, sizeof value);
        return value;
    }
    // Through a signed char, 0xFF would become -1, the failure result; this gives 255.
    return static_cast<unsigned char>(*at);
}

int frameWidth(tev3d_frame frame) { return tev3d_frame_get_width(frame, nullptr); }
int frameHeight(tev3d_frame frame) { return tev3d_frame_get_height(frame, nullptr); }
int dataType(tev3d_frame frame, int plane) {
    return tev3d_frame_get_data_type(frame, plane, nullptr);
}

vm3dcam_error dirtyRecord() {
    vm3dcam_error err;
    // Fills the message bytes behind the text as well, so a stray write past its NUL shows in the
    // comparison of expectCleanSuccess.
    std::memset(&err, 0x5A, sizeof err);
    err.failed = 7;
    err.port_code = 77;
    err.error.code = 5;
    std::snprintf(err.error.message, sizeof err.error.message, "left by the caller");
    return err;
}

void expectFailure(const vm3dcam_error& err, int code, const std::string& message) {
    EXPECT_EQ(err.failed, 1);
    // dirtyRecord leaves 77 here, so the failing call must have cleared it.
    EXPECT_EQ(err.port_code, 0);
    EXPECT_EQ(err.error.code, code);
    EXPECT_STREQ(err.error.message, message.c_str());
}

void expectCleanSuccess(const vm3dcam_error& err) {
    vm3dcam_error untouched = dirtyRecord();
    untouched.failed = 0;
    EXPECT_EQ(std::memcmp(&err, &untouched, sizeof err), 0)
        << "failed " << err.failed << ", port_code " << err.port_code << ", code "
        << err.error.code << ", message \"" << err.error.message << "\"";
}

void Scenario::SetUp() {
    // Reset comes before the count, so the baseline belongs to the reset state; TearDown counts
    // after the same step.
    acqtest_reset();
    _liveAtStart = acqtest_live_objects();
}

void Scenario::TearDown() {
    acqtest_reset();
    EXPECT_EQ(acqtest_live_objects(), _liveAtStart)
        << "frames, grabbers or profiles left alive (or released twice) by this scenario";
}

} // namespace scenario
