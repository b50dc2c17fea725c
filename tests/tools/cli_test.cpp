// vm3d run as a program: its command line, and what it makes of recordings
// and Zerlin images, checked by reading the outputs back.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"
#include "run_tool.hpp"
#include "tev3d_acquire.h"
#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

using namespace vm3d;

namespace {

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm3d_cli_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    ToolRun run(const std::vector<std::string>& args) const { return runTool(args, dir_); }
    std::string dir_;
};

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) result.push_back(line);
    return result;
}

// An RX71 recording as a file camera reads it: kGrey grey-image columns,
// then position high/low byte, width (quarter pixels) and quality high/low
// byte in five columns; profile point y comes from line y.
constexpr int kGrey = 6, kLines = 8, kFrames = 3;

float expectedPosition(int frame, int line) {
    return 20.0f + frame * 3.0f + line * 1.390625f;  // multiples of 1/64
}
bool isHole(int frame, int line) { return frame == 1 && (line == 2 || line == 3); }

Image recordingFrame(int frame) {
    Image image(kGrey + 5, kLines, 1, 8);
    for (int y = 0; y < kLines; ++y) {
        for (int x = 0; x < kGrey; ++x) image.at(x, y) = static_cast<uint16_t>(10 * frame + 20 * x + y);
        const int v = static_cast<int>(std::lround(expectedPosition(frame, y) * 64));
        image.at(kGrey, y) = static_cast<uint16_t>(v >> 8);
        image.at(kGrey + 1, y) = static_cast<uint16_t>(v & 0xFF);
        image.at(kGrey + 2, y) = 6;  // width 1.5
        image.at(kGrey + 3, y) = 0;
        image.at(kGrey + 4, y) = isHole(frame, y) ? 0 : static_cast<uint16_t>(100 + y);
    }
    return image;
}

void writeRecording(const std::string& file) {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < kFrames; ++i) writePgmFrame(f, recordingFrame(i), file);
    std::fclose(f);
}

std::string fileCamera(const std::string& file) {
    return "file:" + file + ":" + std::to_string(kGrey) + "x" + std::to_string(kLines);
}

}  // namespace

// Every way of getting the command line wrong ends with the usage and 2,
// before any camera is opened.
TEST_F(ToolTest, BadCommandLinesExitWithUsage) {
    const struct { const char* name; std::vector<std::string> args; const char* says; } cases[] = {
        {"no command", {}, "usage: vm3d COMMAND"},
        {"unknown command", {"grab"}, "unknown command 'grab'"},
        {"unknown option", {"scan", "--fast"}, "unknown option '--fast'"},
        {"frames not a number", {"scan", "--frames", "many"}, "--frames must be an integer"},
        {"frames zero", {"scan", "--frames", "0"}, "--frames must lie between"},
        {"peak out of range", {"scan", "--peak", "2"}, "--peak must lie between"},
        {"scale not a number", {"scan", "--scale-z", "x"}, "--scale-z must be a number"},
        {"unknown cloud format", {"scan", "--ply", "text"}, "--ply is binary or ascii"},
        {"camera without size", {"info", "file:rec.pgm"}, "file:PATH:WIDTHxHEIGHT"},
        {"unknown camera kind", {"info", "cam0"}, "unknown camera 'cam0'"},
        {"info without camera", {"info"}, "expected one CAMERA"},
        {"get without name", {"get", "file:a.pgm:4x4"}, "at least one NAME"},
        {"set without value", {"set", "file:a.pgm:4x4", "Window.W"}, "NAME=VALUE"},
        {"set with a bad int", {"set", "file:a.pgm:4x4", "Window.W:int=wide"}, "must be an integer"},
        {"record without frames", {"record", "file:a.pgm:4x4", "out.pgm"}, "--frames N is required"},
        {"zerlin to unknown format", {"zerlin", "in.pgm", "out.jpg"}, "use a .png or .pgm name"},
        {"zerlin threads", {"zerlin", "in.pgm", "out.pgm", "--threads", "5"}, "--threads must lie"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find("usage:"), std::string::npos) << c.name;
    }
}

TEST_F(ToolTest, EveryCommandHasHelp) {
    for (const char* command : {"info", "get", "set", "scan", "record", "zerlin"}) {
        const ToolRun r = run({command, "--help"});
        EXPECT_EQ(r.status, 0) << command;
        EXPECT_EQ(r.out.rfind(std::string("usage: vm3d ") + command, 0), 0u) << r.out;
    }
    const ToolRun r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("record"), std::string::npos);
}

// Failures of the kit come out with its code and message, and exit 1.
TEST_F(ToolTest, KitAndFileErrorsNameTheirCause) {
    writeRecording(path("rec.pgm"));
    std::ofstream(path("junk.pgm")) << "P5\n4 4\n255\nab";
    const struct { const char* name; std::vector<std::string> args; const char* says; } cases[] = {
        {"missing recording", {"info", "file:" + path("none.pgm") + ":4x4"}, "error -"},
        {"frames narrower than the window", {"scan", "file:" + path("rec.pgm") + ":8x8", "--out", path("o")},
         "error -1: Frame too small"},
        {"truncated recording", {"scan", "file:" + path("junk.pgm") + ":4x4"}, "pixel data is truncated"},
        {"features of a recording", {"get", fileCamera(path("rec.pgm")), "Window.W"},
         "error -1101: Unknown Camera Interface"},
        {"unreadable coded image", {"zerlin", path("none.pgm"), path("out.pgm")}, "Cannot open PGM file"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << c.name;
    }
}

TEST_F(ToolTest, InfoOnARecording) {
    writeRecording(path("rec.pgm"));
    const ToolRun r = run({"info", fileCamera(path("rec.pgm"))});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("RX71"), std::string::npos);
    EXPECT_NE(r.out.find("profile       8 points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("features      not available"), std::string::npos);
}

// info and scan read a recording with the player's reader: a header comment
// that info took made scan fail with "not a binary PGM".
TEST_F(ToolTest, InfoAndScanAgreeOnHeaderComments) {
    std::string bytes;
    for (int i = 0; i < kFrames; ++i) {
        const Image frame = recordingFrame(i);
        bytes += "P5\n# frame " + std::to_string(i) + "\n" + std::to_string(frame.width) + " " +
                 std::to_string(frame.height) + "\n255# maxval\n";
        for (uint16_t v : frame.samples) bytes.push_back(static_cast<char>(v));
    }
    std::ofstream(path("commented.pgm"), std::ios::binary) << bytes;
    const ToolRun info = run({"info", fileCamera(path("commented.pgm"))});
    EXPECT_EQ(info.status, 0) << info.err;
    const ToolRun scan = run({"scan", fileCamera(path("commented.pgm")), "--out", path("o")});
    EXPECT_EQ(scan.status, 0) << scan.err;
    EXPECT_NE(scan.out.find("scanned 3 frames of 8 points"), std::string::npos) << scan.out;
    EXPECT_EQ(readPng(path("o/range.png")).at(0, 1), std::lround(expectedPosition(1, 0) * 64));
}

// Only regular files are read: a FIFO without a writer blocked every
// command forever, a device was read before it was refused.
TEST_F(ToolTest, InputsThatAreNotRegularFilesAreRefused) {
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    const std::vector<std::string> cases[] = {
        {"info", "file:" + path("fifo") + ":6x8"},
        {"scan", "file:" + path("fifo") + ":6x8", "--out", path("o")},
        {"record", "file:" + path("fifo") + ":6x8", "--frames", "1", path("r.pgm")},
        {"zerlin", path("fifo"), path("out.pgm")},
        {"zerlin", "/dev/zero", path("out.pgm")},
    };
    for (const auto& args : cases) {
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("is not a regular file"), std::string::npos) << r.err;
    }
}

// The range image must hold exactly the positions written into the
// recording, one row per frame, with the hole at 0; the other outputs must
// parse and agree with it.
TEST_F(ToolTest, ScanOfARecordingWritesWhatItHolds) {
    writeRecording(path("rec.pgm"));
    const std::string out = path("scan");
    const ToolRun r = run({"scan", fileCamera(path("rec.pgm")), "--out", out, "--scale-x", "0.5", "--ply", "ascii"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("scanned 3 frames of 8 points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("22 valid of 24"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("us per frame"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("frames/s"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");  // no progress bar when stderr is not a terminal

    const Image range = readPng(out + "/range.png");
    ASSERT_EQ(range.width, kLines);
    ASSERT_EQ(range.height, kFrames);
    EXPECT_EQ(range.depth, 16);
    EXPECT_EQ(range.channels, 1);
    for (int f = 0; f < kFrames; ++f)
        for (int y = 0; y < kLines; ++y)
            EXPECT_EQ(range.at(y, f), isHole(f, y) ? 0 : std::lround(expectedPosition(f, y) * 64))
                << f << "," << y;

    const Image preview = readPng(out + "/preview.png");
    EXPECT_EQ(preview.width, kLines);
    EXPECT_EQ(preview.height, kFrames);
    EXPECT_EQ(preview.channels, 3);
    EXPECT_EQ(preview.depth, 8);

    const Image grey = readPng(out + "/grey.png");
    const Image last = recordingFrame(kFrames - 1);
    ASSERT_EQ(grey.width, kGrey);
    ASSERT_EQ(grey.height, kLines);
    EXPECT_EQ(grey.depth, 8);
    for (int y = 0; y < kLines; ++y)
        for (int x = 0; x < kGrey; ++x) EXPECT_EQ(grey.at(x, y), last.at(x, y));

    const auto ply = lines(readText(out + "/cloud.ply"));
    const auto end = std::find(ply.begin(), ply.end(), "end_header");
    ASSERT_NE(end, ply.end());
    EXPECT_NE(std::find(ply.begin(), end, "element vertex 22"), end);
    EXPECT_EQ(ply.end() - end - 1, 22);
    float x = 0, y = 0, z = 0;
    ASSERT_EQ(std::sscanf(ply.back().c_str(), "%f %f %f", &x, &y, &z), 3);
    EXPECT_FLOAT_EQ(x, 0.5f * (kLines - 1));
    EXPECT_FLOAT_EQ(y, kFrames - 1);
    EXPECT_FLOAT_EQ(z, expectedPosition(kFrames - 1, kLines - 1));

    const auto csv = lines(readText(out + "/scan.csv"));
    ASSERT_EQ(csv.size(), 1u + kFrames * kLines);
    EXPECT_EQ(csv[0], "frame,column,profile,width,quality");
    EXPECT_EQ(csv[1 + kLines + 2], "1,2,25.78125,1.5,0");
}

// A recording plays over again after its last frame: asking for more frames
// than it holds repeats them rather than failing.
TEST_F(ToolTest, ScanLongerThanTheRecordingRepeatsIt) {
    writeRecording(path("rec.pgm"));
    const ToolRun r = run({"scan", fileCamera(path("rec.pgm")), "--frames", "5", "--out", path("o")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Image range = readPng(path("o/range.png"));
    ASSERT_EQ(range.height, 5);
    for (int y = 0; y < kLines; ++y) EXPECT_EQ(range.at(y, 3), range.at(y, 0));
}

TEST_F(ToolTest, RecordOfARecordingIsTheSameFile) {
    writeRecording(path("rec.pgm"));
    const ToolRun r = run({"record", fileCamera(path("rec.pgm")), "--frames", "3", path("copy.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("recorded 3 frames of 11 x 8 pixels (8-bit)"), std::string::npos) << r.out;
    EXPECT_EQ(readText(path("copy.pgm")), readText(path("rec.pgm")));
}

// A failed record left nothing of what was at its output: an existing
// recording, a symbolic link, even a device (as root /dev/full) was removed.
TEST_F(ToolTest, RecordReplacesOnlyARegularFileAndOnlyWhenDone) {
    writeRecording(path("rec.pgm"));
    ASSERT_EQ(symlink("/dev/full", path("link.pgm").c_str()), 0);
    std::filesystem::create_directory(path("folder.pgm"));
    const struct { const char* out; const char* says; } refused[] = {
        {"link.pgm", "is a symbolic link, not a regular file"},
        {"folder.pgm", "is a folder, not a regular file"},
        {"none/r.pgm", "cannot write"},
    };
    for (const auto& c : refused) {
        const ToolRun r = run({"record", fileCamera(path("rec.pgm")), "--frames", "1", path(c.out)});
        EXPECT_EQ(r.status, 1) << c.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.out << ": " << r.err;
    }
    struct stat info;
    EXPECT_EQ(lstat(path("link.pgm").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // A file the user may not write is not replaced either (root may write any).
    if (geteuid() != 0) {
        std::ofstream(path("locked.pgm")) << "kept";
        ASSERT_EQ(chmod(path("locked.pgm").c_str(), 0444), 0);
        const ToolRun r = run({"record", fileCamera(path("rec.pgm")), "--frames", "1", path("locked.pgm")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        EXPECT_EQ(readText(path("locked.pgm")), "kept");
        std::filesystem::remove(path("locked.pgm"));
    }

    // A regular file is replaced whole and keeps its permissions; nothing
    // else is left in the folder.
    std::ofstream(path("old.pgm")) << "an older recording";
    ASSERT_EQ(chmod(path("old.pgm").c_str(), 0640), 0);
    const ToolRun r = run({"record", fileCamera(path("rec.pgm")), "--frames", "3", path("old.pgm")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readText(path("old.pgm")), readText(path("rec.pgm")));
    ASSERT_EQ(stat(path("old.pgm").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        entries += entry.path().filename().string().rfind(".std", 0) == 0 ? 0 : 1;
    EXPECT_EQ(entries, 4u);  // rec.pgm, link.pgm, folder.pgm, old.pgm
}

// "-" is standard output, which carries the recording and nothing else (it
// used to create a file named "-").
TEST_F(ToolTest, RecordToStandardOutput) {
    writeRecording(path("rec.pgm"));
    const ToolRun r = run({"record", fileCamera(path("rec.pgm")), "--frames", "3", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, readText(path("rec.pgm")));
    EXPECT_NE(r.err.find("recorded 3 frames"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(path("-")));
}

// Output that cannot be written fails the command, whatever it printed
// (info, scan, --help and help COMMAND exited 0 into /dev/full).
TEST_F(ToolTest, EveryCommandChecksItsOutput) {
    writeRecording(path("rec.pgm"));
    const std::vector<std::string> cases[] = {
        {"info", fileCamera(path("rec.pgm"))},
        {"scan", fileCamera(path("rec.pgm")), "--out", path("o")},
        {"record", fileCamera(path("rec.pgm")), "--frames", "1", "-"},
        {"record", "--help"},
        {"help", "scan"},
        {"--help"},
    };
    for (const auto& args : cases) {
        RunOptions full;
        full.stdoutPath = "/dev/full";
        const ToolRun r = runTool(args, dir_, full);
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

namespace {

// A recording of four frames whose third header is not what the file
// promised: the player fails that wait, as a camera that is lost after two
// frames.
void writeRecordingThatFailsAtFrame2(const std::string& file) {
    std::string bytes;
    for (int i = 0; i < 4; ++i) {
        const Image frame = recordingFrame(i % kFrames);
        bytes += i == 2 ? "P5\n11 8\n254\n" : "P5\n11 8\n255\n";
        for (uint16_t v : frame.samples) bytes.push_back(static_cast<char>(v));
    }
    std::ofstream(file, std::ios::binary) << bytes;
}

// A Zerlin-coded image of two lines of 64 pixels.
void writeSmallCodedImage(const std::string& file) {
    Image coded(36, 2, 1, 8);
    coded.samples.assign(coded.samples.size(), 2);
    writePgm(file, coded);
}

std::map<std::string, std::string> scanFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const char* name : {"range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"})
        files[name] = readText(folder + "/" + name);
    return files;
}

}  // namespace

// A camera lost after some frames kept nothing: the frames that arrived
// are written as a complete scan or recording, the summary says where it
// stopped, the error follows, and the status is 1.
TEST_F(ToolTest, ACameraLostMidRunKeepsWhatArrived) {
    writeRecordingThatFailsAtFrame2(path("rec.pgm"));
    const std::string camera = fileCamera(path("rec.pgm"));
    ToolRun r = run({"scan", camera, "--frames", "4", "--out", path("o")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("scanned 2 frames of 8 points"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped after 2 frames: the camera failed (error -"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("vm3d scan: error -"), std::string::npos) << r.err;
    EXPECT_EQ(readPng(path("o/range.png")).height, 2);
    EXPECT_EQ(lines(readText(path("o/scan.csv"))).size(), 1u + 2 * kLines);
    EXPECT_EQ(readPng(path("o/grey.png")).width, kGrey);

    r = run({"record", camera, "--frames", "4", path("copy.pgm")});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.out.find("recorded 2 frames of 11 x 8 pixels"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("stopped after 2 frames: the camera failed"), std::string::npos) << r.out;
    PgmReader copy(path("copy.pgm"));
    ASSERT_EQ(copy.frames(), 2u);
    for (int i = 0; i < 2; ++i) {
        Image frame;
        ASSERT_TRUE(copy.next(frame));
        EXPECT_EQ(frame.samples, recordingFrame(i).samples) << i;
    }
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
}

// A folder the user may not write was reported as a file that could not
// be written; even root cannot write a read-only mount.
TEST_F(ToolTest, OutputsIntoAReadOnlyFolderBlameTheFolder) {
    writeRecording(path("rec.pgm"));
    writeSmallCodedImage(path("coded.pgm"));
    std::filesystem::create_directory(path("ro"));
    RunOptions readOnly;
    readOnly.readOnlyFolder = path("ro");
    const std::vector<std::string> cases[] = {
        {"record", fileCamera(path("rec.pgm")), "--frames", "1", path("ro/r.pgm")},
        {"scan", fileCamera(path("rec.pgm")), "--out", path("ro")},
        {"zerlin", path("coded.pgm"), path("ro/out.pgm")},
    };
    for (const auto& args : cases) {
        const ToolRun r = runTool(args, dir_, readOnly);
        if (r.status == 125) GTEST_SKIP() << "no mount namespace to make a folder read-only in";
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_NE(r.err.find("cannot create files in folder " + path("ro") + ": Read-only file system"),
                  std::string::npos)
            << args[0] << ": " << r.err;
    }
}

// A scan's outputs are refused where something other than a regular file
// has their name: a link's target was overwritten, a FIFO blocked the tool
// for ever. The same holds for vm3d zerlin's output.
TEST_F(ToolTest, ScanAndZerlinOutputsRefuseLinksAndFifos) {
    writeRecording(path("rec.pgm"));
    std::filesystem::create_directory(path("o"));
    std::ofstream(path("target")) << "kept";
    ASSERT_EQ(symlink(path("target").c_str(), path("o/grey.png").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo.png").c_str(), 0600), 0);
    RunOptions quick;
    quick.timeoutSeconds = 30;
    ToolRun r = runTool({"scan", fileCamera(path("rec.pgm")), "--out", path("o")}, dir_, quick);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path("o/grey.png") + " is a symbolic link, not a regular file"), std::string::npos) << r.err;
    std::filesystem::remove(path("o/grey.png"));
    ASSERT_EQ(mkfifo(path("o/scan.csv").c_str(), 0600), 0);
    r = runTool({"scan", fileCamera(path("rec.pgm")), "--out", path("o")}, dir_, quick);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path("o/scan.csv") + " is a FIFO, not a regular file"), std::string::npos) << r.err;
    EXPECT_EQ(readText(path("target")), "kept");
    EXPECT_FALSE(std::filesystem::exists(path("o/range.png")));

    writeSmallCodedImage(path("coded.pgm"));
    ASSERT_EQ(symlink(path("target").c_str(), path("link.pgm").c_str()), 0);
    for (const char* out : {"link.pgm", "fifo.png"}) {
        r = runTool({"zerlin", path("coded.pgm"), path(out)}, dir_, quick);
        EXPECT_EQ(r.status, 1) << out;
        EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << out << ": " << r.err;
    }
    EXPECT_EQ(readText(path("target")), "kept");
}

// A scan's files replace the earlier ones all together or not at all: a
// grey.png that cannot be written left new range/preview/cloud/csv beside a
// 0-byte grey.png, a rename failing half-way left half old, half new files.
// A kill in the middle of the renames is completed by the next scan, and a
// killed recording's temporary is removed by the next recording.
TEST_F(ToolTest, FailedAndKilledRunsLeaveACompleteSet) {
    writeRecording(path("rec.pgm"));
    const std::string camera = fileCamera(path("rec.pgm"));
    const std::string out = path("o");
    ASSERT_EQ(run({"scan", camera, "--out", out}).status, 0);
    std::ofstream(out + "/notes.txt") << "the user's";
    const auto earlier = scanFiles(out);
    const struct { const char* name; std::vector<std::string> faults; const char* says; } failures[] = {
        {"grey.png unwritable", {"VM3D_FAULT_WRITE=grey.png"}, "grey.png: No space left on device"},
        {"third rename fails", {"VM3D_FAULT_RENAME=3"}, "the earlier files are as they were"},
    };
    for (const auto& f : failures) {
        const ToolRun r = runTool({"scan", camera, "--frames", "5", "--out", out}, dir_, withFaults(f.faults));
        EXPECT_EQ(r.status, 1) << f.name;
        EXPECT_NE(r.err.find(f.says), std::string::npos) << f.name << ": " << r.err;
        EXPECT_TRUE(scanFiles(out) == earlier) << f.name;
        EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{}) << f.name;
    }

    ToolRun r =
        runTool({"scan", camera, "--frames", "5", "--out", out}, dir_, withFaults({"VM3D_FAULT_RENAME=3:kill"}));
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_EQ(hiddenEntries(out).size(), 1u);
    ASSERT_EQ(run({"scan", camera, "--frames", "6", "--out", out}).status, 0);
    ASSERT_EQ(run({"scan", camera, "--frames", "6", "--out", path("fresh")}).status, 0);
    EXPECT_TRUE(scanFiles(out) == scanFiles(path("fresh")));
    EXPECT_EQ(hiddenEntries(out), std::vector<std::string>{});
    EXPECT_EQ(readText(out + "/notes.txt"), "the user's");

    r = runTool({"record", camera, "--frames", "3", path("copy.pgm")}, dir_, withFaults({"VM3D_FAULT_RENAME=1:kill"}));
    EXPECT_EQ(r.signal, SIGKILL) << r.err;
    EXPECT_EQ(hiddenEntries(dir_).size(), 1u);
    ASSERT_EQ(run({"record", camera, "--frames", "3", path("copy.pgm")}).status, 0);
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
    EXPECT_EQ(readText(path("copy.pgm")), readText(path("rec.pgm")));
}

// PLY coordinates are floats; a scale that overflows one wrote "inf".
TEST_F(ToolTest, ScalesThatOverflowTheCloudAreRefused) {
    writeRecording(path("rec.pgm"));
    const struct { const char* option; const char* value; bool refused; } cases[] = {
        {"--scale-x", "1e308", true},  {"--scale-z", "-1e36", true}, {"--scale-y", "1e38", false},
        {"--scale-z", "1e-40", false},
    };
    for (const auto& c : cases) {
        const ToolRun r = run({"scan", fileCamera(path("rec.pgm")), "--out", path("o"), c.option, c.value});
        EXPECT_EQ(r.status, c.refused ? 2 : 0) << c.option << " " << c.value << ": " << r.err;
        if (c.refused) {
            EXPECT_NE(r.err.find("too large for the point cloud"), std::string::npos) << r.err;
        }
    }
}

// Every allocation of a command made to fail in turn: the tool must report
// it and exit, never abort (an allocation before main's handler did), and
// what it reports as running out of memory carries code -2.
TEST_F(ToolTest, FailedAllocationsAreReportedNotFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a preloaded operator new does not mix with the sanitizers' own";
#else
    writeRecording(path("rec.pgm"));
    const std::vector<std::string> commands[] = {
        {"info", fileCamera(path("rec.pgm"))},
        {"scan", fileCamera(path("rec.pgm")), "--out", path("o")},
        {"record", fileCamera(path("rec.pgm")), "--frames", "2", path("r.pgm")},
    };
    for (const auto& args : commands) {
        int fired = 0;
        for (int n = 1; n < 5000; ++n) {
            RunOptions failing;
            failing.environment = {"LD_PRELOAD=" FAIL_ALLOC_LIB, "VM3D_FAIL_ALLOCATION=" + std::to_string(n)};
            const ToolRun r = runTool(args, dir_, failing);
            if (r.err.find("[allocation failed on purpose]") == std::string::npos) {
                EXPECT_EQ(r.status, 0) << args[0] << ": " << r.err;
                break;
            }
            ++fired;
            ASSERT_TRUE(r.status == 0 || r.status == 1) << args[0] << ", allocation " << n << ": " << r.err;
            if (r.err.find("out of memory") != std::string::npos) {
                EXPECT_NE(r.err.find("error -2"), std::string::npos) << args[0] << ", allocation " << n << ": " << r.err;
            }
            if (n == 1) {
                EXPECT_NE(r.err.find("vm3d: error -2: out of memory"), std::string::npos) << r.err;
            }
        }
        EXPECT_GT(fired, 10) << args[0];
    }
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        EXPECT_NE(entry.path().filename().string().rfind(".r.pgm.", 0), 0u) << "left behind: " << entry.path();
#endif
}

namespace {

// A coded image as the cameras send it, written as an 8-bit PGM.
std::vector<uint8_t> writeCodedImage(const std::string& file, int width, int height, bool colour) {
    const std::vector<uint8_t> pixels = zerlin_sample_image(width, height, 7);
    const std::vector<uint8_t> coded = zerlin_encode_image(pixels.data(), width, height, colour);
    Image image(zerlin_coded_width(width, colour), height, 1, 8);
    image.samples.assign(coded.begin(), coded.end());
    writePgm(file, image);
    return coded;
}

}  // namespace

// The tool must give exactly what the library gives for the same input, in
// both variants, both formats and on any thread count.
TEST_F(ToolTest, ZerlinOutputEqualsTheLibrary) {
    const struct { bool colour; const char* out; const char* threads; } cases[] = {
        {false, "mono.pgm", "0"}, {false, "mono.png", "4"}, {true, "colour.png", "3"}};
    const int width = 640, height = 37;
    for (const auto& c : cases) {
        std::vector<uint8_t> coded = writeCodedImage(path("coded.pgm"), width, height, c.colour);
        std::vector<uint8_t> expected(static_cast<size_t>(width) * height);
        const int codedWidth = zerlin_coded_width(width, c.colour);
        ASSERT_EQ(c.colour ? vmZerlin_DeModulateImageColor(expected.data(), coded.data(), width, height, codedWidth)
                           : vmZerlin_DeModulateImage(expected.data(), coded.data(), width, height, codedWidth),
                  0);
        std::vector<std::string> args = {"zerlin", path("coded.pgm"), path(c.out), "--threads", c.threads};
        if (c.colour) args.push_back("--color");
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = path(c.out);
        const Image decoded = out.substr(out.size() - 3) == "png" ? readPng(out) : readPgm(out);
        ASSERT_EQ(decoded.width, width);
        ASSERT_EQ(decoded.height, height);
        EXPECT_EQ(decoded.depth, 8);
        EXPECT_TRUE(std::equal(expected.begin(), expected.end(), decoded.samples.begin())) << c.out;
    }
}

// The decoder trusts its input; the tool must refuse images that would make
// it read past a row or decode a mismatched line.
TEST_F(ToolTest, ZerlinRefusesImagesTheDecoderCannotTakeSafely) {
    std::vector<uint8_t> coded = writeCodedImage(path("coded.pgm"), 64, 4, false);
    Image narrow(30, 4, 1, 8);  // 64 pixels need 35 bytes per row (36 with the fill byte)
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 30; ++x) narrow.at(x, y) = coded[static_cast<size_t>(y) * 36 + x];
    writePgm(path("narrow.pgm"), narrow);
    Image mixed(36, 4, 1, 8);
    mixed.samples.assign(coded.begin(), coded.end());
    mixed.at(0, 2) = 3;  // row 2 claims 96 pixels
    writePgm(path("mixed.pgm"), mixed);
    Image wide(36, 1, 1, 16);
    writePgm(path("wide.pgm"), wide);

    const struct { const char* in; const char* says; } cases[] = {
        {"narrow.pgm", "need 35 bytes, the image is 30 wide"},
        {"mixed.pgm", "row 2 codes 96 pixels, row 0 codes 64"},
        {"wide.pgm", "8-bit pixels"},
    };
    for (const auto& c : cases) {
        const ToolRun r = run({"zerlin", path(c.in), path("out.pgm")});
        EXPECT_EQ(r.status, 1) << c.in;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.in << ": " << r.err;
        EXPECT_FALSE(std::filesystem::exists(path("out.pgm"))) << c.in;
    }
}
