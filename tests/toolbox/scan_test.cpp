// The scan writer's files, read back with the same libraries a user's
// program would use, against the scan held in memory.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <map>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "image/colormap.hpp"
#include "image/png.hpp"
#include "scan/writer.hpp"
#include "syscall_log.hpp"
#include "temp_dir.hpp"

using namespace vm3d;

namespace {

// Three frames of four points: a slope, a hole (quality 0) and a zero position.
ScanData sampleScan() {
    ScanData scan(4, true);
    const float p[3][4] = {{1.0f, 2.5f, 10.015625f, 1023.984375f}, {5, 5, 5, 5}, {0, 7, 8, 9}};
    const float q[3][4] = {{9, 9, 9, 9}, {9, 0, 9, 9}, {9, 9, 9, 9}};
    const float w[4] = {1, 2, 3, 4};
    const int16_t l[4] = {-1, 0, 255, 4095};
    for (int f = 0; f < 3; ++f) scan.addFrame(p[f], w, q[f], l);
    return scan;
}

}  // namespace

TEST(ScanDataTest, PreviewIsBlackOnlyWhereThereIsNoPeak) {
    const Image preview = previewImage(sampleScan());
    ASSERT_EQ(preview.channels, 3);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const bool black = preview.at(x, y, 0) == 0 && preview.at(x, y, 1) == 0 && preview.at(x, y, 2) == 0;
            EXPECT_EQ(black, (x == 1 && y == 1) || (x == 0 && y == 2)) << x << "," << y;
        }
}

using ScanWriterTest = TempDir;

namespace {

// The scan writer's files for a scan in memory.
void writeScan(const std::string& folder, const ScanData& scan, const ScanOptions& options) {
    ScanWriter writer(folder, scan.columns, scan.hasLinescan, options);
    for (int f = 0; f < scan.frames; ++f) {
        const size_t i = scan.index(f, 0);
        writer.addFrame(&scan.profile[i], &scan.width[i], &scan.quality[i],
                        scan.hasLinescan ? &scan.linescan[i] : nullptr);
    }
    writer.finish();
}

std::vector<std::string> textLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

// The preview as vm3d made it while it held every point: the streaming
// writer must give exactly this.
Image heldPreview(const ScanData& scan) {
    auto percentile = [](std::vector<float> values, double p) {
        if (values.empty()) return 0.0f;
        const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
        std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
        return values[k];
    };
    Image image(scan.columns, scan.frames, 3, 8);
    std::vector<float> validValues;
    for (size_t i = 0; i < scan.profile.size(); ++i)
        if (scan.valid(i)) validValues.push_back(scan.profile[i]);
    float low = percentile(validValues, 0.005);
    float high = percentile(validValues, 0.995);
    if (!(high > low)) high = low + 1.0f;
    const double span = high - low;
    for (int y = 0; y < scan.frames; ++y) {
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            if (!scan.valid(i)) continue;
            const double t = (high - scan.profile[i]) / span;
            Rgb c = colorAt(t);
            double slope = 0.0;
            if (x > 0 && scan.valid(i - 1)) slope += scan.profile[i - 1] - scan.profile[i];
            if (y > 0 && scan.valid(scan.index(y - 1, x)))
                slope += scan.profile[scan.index(y - 1, x)] - scan.profile[i];
            double shade = 1.0 + std::max(-0.3, std::min(0.2, slope / span * 6.0));
            auto apply = [shade](uint8_t v) {
                return static_cast<uint16_t>(std::min(255.0, std::round(v * shade)));
            };
            image.at(x, y, 0) = apply(c.r);
            image.at(x, y, 1) = apply(c.g);
            image.at(x, y, 2) = apply(c.b);
        }
    }
    return image;
}

// A rough surface with holes, steps and stray peaks at both ends of the
// position range, positions in 1/64 as the cameras send them.
ScanData roughScan(int columns, int frames, unsigned seed) {
    ScanData scan(columns, true);
    std::vector<float> p(static_cast<size_t>(columns)), w(p.size()), q(p.size());
    std::vector<int16_t> l(p.size());
    for (int f = 0; f < frames; ++f) {
        for (int x = 0; x < columns; ++x) {
            seed = seed * 1103515245u + 12345u;
            const unsigned r = seed >> 8;
            int v = 20000 + 30 * x + 50 * f + (x > columns / 2 ? 4000 : 0) + static_cast<int>(r % 97);
            if (r % 251 == 0) v = 1 + static_cast<int>(r % 64);
            if (r % 257 == 0) v = 65535 - static_cast<int>(r % 64);
            p[static_cast<size_t>(x)] = static_cast<float>(r % 61 == 0 ? 0 : v) / 64.0f;
            w[static_cast<size_t>(x)] = static_cast<float>(r % 40) * 0.25f;
            q[static_cast<size_t>(x)] = r % 13 == 0 ? 0.0f : static_cast<float>(r % 256);
            l[static_cast<size_t>(x)] = static_cast<int16_t>(r % 4096);
        }
        scan.addFrame(p.data(), w.data(), q.data(), l.data());
    }
    return scan;
}

}  // namespace

// Range and preview written a row at a time must equal what the tool made
// holding every point; odd sizes catch row and filter mistakes.
TEST_F(ScanWriterTest, ImagesEqualTheHeldScan) {
    const struct { int columns, frames; } cases[] = {{1, 1}, {37, 41}, {640, 75}};
    for (const auto& c : cases) {
        const ScanData scan = roughScan(c.columns, c.frames, static_cast<unsigned>(c.columns * 7 + c.frames));
        writeScan(dir_, scan, {});
        const Image range = readPng(path("range.png"));
        EXPECT_EQ(range.depth, 16);
        EXPECT_EQ(range.samples, rangeImage(scan).samples) << c.columns << "x" << c.frames;
        const Image preview = readPng(path("preview.png"));
        EXPECT_EQ(preview.channels, 3);
        EXPECT_EQ(preview.samples, heldPreview(scan).samples) << c.columns << "x" << c.frames;
        EXPECT_EQ(previewImage(scan).samples, preview.samples);
    }
}

TEST(ScanDataTest, RangeImageHoldsPositionTimes64AndZeroForHoles) {
    const Image range = rangeImage(sampleScan());
    EXPECT_EQ(range.depth, 16);
    EXPECT_EQ(range.width, 4);
    EXPECT_EQ(range.height, 3);
    EXPECT_EQ(range.at(0, 0), 64);
    EXPECT_EQ(range.at(1, 0), 160);
    EXPECT_EQ(range.at(2, 0), 641);
    EXPECT_EQ(range.at(3, 0), 65535);
    EXPECT_EQ(range.at(1, 1), 0);  // hole
    EXPECT_EQ(range.at(0, 2), 0);  // no position
}

// The cloud is binary little-endian by default: the header's count must be
// the points that follow, whatever length the count has.
TEST_F(ScanWriterTest, PlyBinaryHoldsTheValidPointsScaled) {
    writeScan(dir_, sampleScan(), {Scales{0.5, 2.0, 0.25}, PlyFormat::BinaryLittleEndian});
    const std::string bytes = slurp(path("cloud.ply"));
    const size_t end = bytes.find("end_header\n");
    ASSERT_NE(end, std::string::npos);
    const auto header = textLines(bytes.substr(0, end));
    EXPECT_EQ(header[0], "ply");
    EXPECT_EQ(header[1], "format binary_little_endian 1.0");
    EXPECT_NE(std::find(header.begin(), header.end(), "element vertex 10"), header.end());
    const std::string body = bytes.substr(end + 11);
    ASSERT_EQ(body.size(), 10u * 12u);
    float first[3], fourth[3], last[3];
    std::memcpy(first, body.data(), 12);
    std::memcpy(fourth, body.data() + 36, 12);
    std::memcpy(last, body.data() + body.size() - 12, 12);
    EXPECT_EQ(first[0], 0.0f);
    EXPECT_EQ(first[2], 0.25f);
    EXPECT_EQ(fourth[0], 1.5f);
    EXPECT_EQ(fourth[2], 255.99609375f);
    EXPECT_EQ(last[0], 1.5f);
    EXPECT_EQ(last[1], 4.0f);
    EXPECT_EQ(last[2], 2.25f);
}

TEST_F(ScanWriterTest, PlyAsciiOnRequest) {
    writeScan(dir_, sampleScan(), {Scales{0.5, 2.0, 0.25}, PlyFormat::Ascii});
    const auto lines = textLines(slurp(path("cloud.ply")));
    EXPECT_EQ(lines[1], "format ascii 1.0");
    const auto header = std::find(lines.begin(), lines.end(), "end_header");
    ASSERT_NE(header, lines.end());
    EXPECT_NE(std::find(lines.begin(), header, "element vertex 10"), header);
    EXPECT_EQ(lines.end() - header - 1, 10);
    EXPECT_EQ(*(header + 1), "0 0 0.25");
    EXPECT_EQ(*(header + 4), "1.5 0 255.9961");  // the float's shortest text
    EXPECT_EQ(lines.back(), "1.5 4 2.25");
}

// The cloud holds floats: its text is the shortest that reads back as the
// same float (the double's 17 digits, "0.10000000149011612", said nothing more).
TEST_F(ScanWriterTest, PlyAsciiPrintsEachFloatShortest) {
    ScanData scan(3, false);
    const float p[3] = {1.0f, 512.5f, 1023.984375f}, q[3] = {1, 1, 1};
    scan.addFrame(p, p, q, nullptr);
    writeScan(dir_, scan, {Scales{0.1, 1.0, 1.0 / 3}, PlyFormat::Ascii});
    const auto lines = textLines(slurp(path("cloud.ply")));
    const auto header = std::find(lines.begin(), lines.end(), "end_header");
    ASSERT_EQ(lines.end() - header, 4);
    EXPECT_EQ(*(header + 1), "0 0 0.33333334");
    EXPECT_EQ(*(header + 2), "0.1 0 170.83333");
    EXPECT_EQ(*(header + 3), "0.2 0 341.32812");
    for (auto line = header + 1; line != lines.end(); ++line) {
        float values[3];
        ASSERT_EQ(std::sscanf(line->c_str(), "%f %f %f", &values[0], &values[1], &values[2]), 3);
        const int x = static_cast<int>(line - header - 1);
        EXPECT_EQ(values[0], static_cast<float>(x * 0.1));
        EXPECT_EQ(values[2], static_cast<float>(p[x] * (1.0 / 3)));
    }
}

TEST_F(ScanWriterTest, CsvHasARowPerPoint) {
    writeScan(dir_, sampleScan(), {});
    const auto lines = textLines(slurp(path("scan.csv")));
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "frame,column,profile,width,quality,linescan");
    EXPECT_EQ(lines[3], "0,2,10.015625,3,9,255");
    EXPECT_EQ(lines[4], "0,3,1023.984375,4,9,4095");
    EXPECT_EQ(lines[1], "0,0,1,1,9,-1");
    EXPECT_EQ(lines[6], "1,1,5,2,0,0");
}

// Files appear only when the scan is finished: one that fails leaves the
// files of an earlier one, and no temporary file either way.
TEST_F(ScanWriterTest, AnUnfinishedScanLeavesTheEarlierFiles) {
    writeScan(dir_, sampleScan(), {});
    const std::string earlier = slurp(path("scan.csv"));
    {
        ScanWriter writer(dir_, 2, false, {});
        const float p[2] = {1, 2}, q[2] = {1, 1};
        writer.addFrame(p, p, q, nullptr);
    }
    EXPECT_EQ(slurp(path("scan.csv")), earlier);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        ++files;
    }
    EXPECT_EQ(files, 4u);
    EXPECT_THROW(ScanWriter(path("missing"), 2, false, {}), ToolError);
}

// A column count below 1 is the writer's own refusal, not a length_error
// from sizing its buffers first.
TEST_F(ScanWriterTest, ColumnCountsBelowOneAreRefused) {
    for (int columns : {0, -1, -640, INT_MIN}) {
        try {
            ScanWriter writer(dir_, columns, false, {});
            ADD_FAILURE() << columns;
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find("a scan needs at least one column"), std::string::npos) << e.what();
        }
    }
}

namespace {

const char* const kScanFiles[] = {"range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"};

// The scan files in a folder by name, "" for one that is missing.
std::map<std::string, std::string> scanFiles(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const char* name : kScanFiles) {
        std::ifstream in(folder + "/" + name, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        files[name] = s.str();
    }
    return files;
}

std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string()[0] == '.') names.push_back(entry.path().filename());
    return names;
}

Image greyImage(uint16_t value) {
    Image grey(5, 3, 1, 8);
    std::fill(grey.samples.begin(), grey.samples.end(), value);
    return grey;
}

// The scan of `seed`, finished with `grey`.
void writeSet(const std::string& folder, unsigned seed, const Image* grey) {
    const ScanData scan = roughScan(9, 4, seed);
    ScanWriter writer(folder, scan.columns, scan.hasLinescan, {});
    for (int f = 0; f < scan.frames; ++f) {
        const size_t i = scan.index(f, 0);
        writer.addFrame(&scan.profile[i], &scan.width[i], &scan.quality[i], &scan.linescan[i]);
    }
    writer.finish(grey);
}

}  // namespace

// A scan's files replace an earlier scan's all together or not at all: a
// grey image that cannot be written, and a rename that fails half-way
// through the commit, leave every earlier file (grey.png was written in
// place after the others were renamed, and a failed rename left half old,
// half new files). Other files in the folder stay.
TEST_F(ScanWriterTest, AScanReplacesTheEarlierFilesTogetherOrNotAtAll) {
    spit(path("notes.txt"), "the user's");
    const Image grey = greyImage(7);
    writeSet(dir_, 1, &grey);
    const auto earlier = scanFiles(dir_);
    ASSERT_NE(earlier.at("grey.png"), "");

    Image unwritable = greyImage(9);
    unwritable.channels = 2;
    EXPECT_THROW(writeSet(dir_, 2, &unwritable), ToolError);
    EXPECT_EQ(scanFiles(dir_), earlier);
    for (int failing = 0; failing <= 4; ++failing) {
        syscall_log::start();
        syscall_log::failRename(failing, EIO);  // the first marks the set complete, then one per file
        EXPECT_THROW(writeSet(dir_, 3, nullptr), ToolError) << failing;
        syscall_log::stop();
        EXPECT_EQ(scanFiles(dir_), earlier) << "rename " << failing;
    }
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
    EXPECT_EQ(slurp(path("notes.txt")), "the user's");

    // Without a grey image the earlier one goes with the rest.
    writeSet(dir_, 4, nullptr);
    const auto later = scanFiles(dir_);
    EXPECT_EQ(later.at("grey.png"), "");
    for (const char* name : {"range.png", "cloud.ply", "scan.csv"}) EXPECT_NE(later.at(name), earlier.at(name)) << name;
    EXPECT_EQ(slurp(path("notes.txt")), "the user's");
}

// A link at one of the names had its target overwritten, a FIFO blocked
// the scan for ever: each is refused before anything is written, and left.
TEST_F(ScanWriterTest, LinksFifosAndFoldersAtTheNamesAreRefused) {
    spit(path("elsewhere"), "kept");
    const struct { const char* name; const char* kind; } cases[] = {
        {"grey.png", "a symbolic link"}, {"scan.csv", "a FIFO"}, {"cloud.ply", "a folder"}};
    for (const auto& c : cases) {
        const std::string at = path(c.name);
        const std::string kind = c.kind;
        if (kind == "a symbolic link") {
            ASSERT_EQ(symlink(path("elsewhere").c_str(), at.c_str()), 0);
        } else if (kind == "a FIFO") {
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        } else {
            std::filesystem::create_directory(at);
        }
        try {
            writeSet(dir_, 5, nullptr);
            ADD_FAILURE() << c.name;
        } catch (const ToolError& e) {
            EXPECT_NE(std::string(e.what()).find(at + " is " + c.kind + ", not a regular file"), std::string::npos)
                << e.what();
        }
        std::filesystem::remove(at);
    }
    EXPECT_EQ(slurp(path("elsewhere")), "kept");
    EXPECT_FALSE(std::filesystem::exists(path("range.png")));
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
}

// Every file and the set's folder are on disk before the first rename, and
// the folder after the last.
TEST_F(ScanWriterTest, DataIsDurableBeforeTheRenamesAndTheRenamesAfter) {
    const Image grey = greyImage(3);
    syscall_log::start();
    writeSet(dir_, 6, &grey);
    const std::vector<std::string> calls = syscall_log::stop();
    const auto isRename = [](const std::string& c) { return c.rfind("rename", 0) == 0; };
    const auto firstRename = std::find_if(calls.begin(), calls.end(), isRename);
    const auto lastRename = std::find_if(calls.rbegin(), calls.rend(), isRename);
    ASSERT_NE(firstRename, calls.end());
    for (const char* name : kScanFiles)
        EXPECT_NE(std::find(calls.begin(), firstRename, std::string("fsync ") + name), firstRename) << name;
    const std::string folder = "fsync " + dir_.substr(dir_.rfind('/') + 1);
    EXPECT_NE(std::find(calls.rbegin(), lastRename, folder), lastRename) << ::testing::PrintToString(calls);
}

// The files get the mode of any new file (0666 less the umask), found
// without umask(0), umask(mask): between those two calls every other
// thread of the program created files of mode 0666.
TEST_F(ScanWriterTest, FilesGetTheUmasksModeWithoutChangingIt) {
    const mode_t saved = umask(027);
    const Image grey = greyImage(5);
    syscall_log::start();
    writeSet(dir_, 9, &grey);
    const std::vector<std::string> calls = syscall_log::stop();
    umask(saved);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "umask"), 0);
    for (const char* name : kScanFiles) {
        struct stat info;
        ASSERT_EQ(stat(path(name).c_str(), &info), 0) << name;
        EXPECT_EQ(info.st_mode & 0777, 0640u) << name;
    }
}

// A run killed in the middle of the renames left half old, half new files;
// the next scan into the folder completes the killed one's move before
// anything else, and a killed run's unfinished files go.
TEST_F(ScanWriterTest, TheNextScanCompletesWhatAKilledOneLeft) {
    const Image grey = greyImage(1);
    writeSet(dir_, 7, &grey);
    const pid_t child = fork();
    if (child == 0) {
        syscall_log::exitAtRename(3);  // marked, range.png and preview.png in: killed before cloud.ply
        writeSet(dir_, 8, nullptr);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << status;
    ASSERT_EQ(hiddenEntries(dir_).size(), 1u);

    // The new set as it would have been, written elsewhere for comparison.
    const std::string reference = path("reference");
    std::filesystem::create_directory(reference);
    writeSet(reference, 8, nullptr);
    const std::string abandoned = path(".vm3d-scan.Ab3dE9");
    std::filesystem::create_directory(abandoned);
    spit(abandoned + "/range.png", "unfinished");
    {
        ScanWriter next(dir_, 4, false, {});  // completes the killed move, then is abandoned itself
    }
    EXPECT_EQ(scanFiles(dir_), scanFiles(reference));
    EXPECT_EQ(hiddenEntries(dir_), std::vector<std::string>{});
}

// The fast path for multiples of 1/64 must print what std::to_chars prints.
TEST(FormatNumberTest, EqualsToChars) {
    std::vector<double> values = {0.0, -0.0, 1e-7, 123456.5, 1e20, -3.25, 0.1, 9999.984375, 10000.0, 1.0 / 3};
    for (int k = -700000; k <= 700000; k += 7) values.push_back(k / 64.0);
    for (double v : values) {
        char fast[40], reference[40];
        const std::string a(fast, formatNumber(fast, v));
        const std::string b(reference, std::to_chars(reference, reference + sizeof reference, v).ptr);
        ASSERT_EQ(a, b) << v;
    }
}
