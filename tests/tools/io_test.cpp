// Unit tests of vm3d's pieces: writers read back with the same libraries a
// user's program would use, and the command-line parsers.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "cli.hpp"
#include "colormap.hpp"
#include "errors.hpp"
#include "pgm_io.hpp"
#include "png_io.hpp"
#include "scan_data.hpp"

using namespace vm3d;

namespace {

// Checks run against real files: a fixture gives a test its own new directory, the test writes
// there through the tool's writers or as raw bytes, and then reads the result back and compares it
// with the input or with numbers worked out by hand. SetUp must succeed before path() gives usable
// names, since they are built on dir_, and TearDown deletes the directory with what the test left
// in it. The PNG, PGM and scan writer tests share this fixture under aliases. Parsers, colours and
// number formatting are tested without files, and two scan generators, one tiny and one
// pseudo-random, feed the scan tests.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, so this has to be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/vm3d_io_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    static std::string slurp(const std::string& p) {
        // Binary mode, here and in spit, keeps the bytes as they are, which the tests that compare
        // offsets and pixel bytes depend on.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spit(const std::string& p, const std::string& bytes) {
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string dir_;
};

// Fills an image with a repeatable sequence. The multiplier is odd, so it shares no factor with
// 256 or 65536 and no value repeats until the whole range has been used; a shifted row or swapped
// sample therefore shows. At depth 8 the samples begin 13, 252; at depth 16 they begin 13, 7932.
Image pattern(int w, int h, int channels, int depth) {
    Image image(w, h, channels, depth);
    for (size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = static_cast<uint16_t>((i * 7919u + 13u) % (depth == 16 ? 65536u : 256u));
    return image;
}

}  // namespace

using PngTest = TempDir;

// Byte order and bit depth of 16-bit rows are the easy things to get wrong;
// odd sizes catch row-stride mistakes.
TEST_F(PngTest, RoundTripsEveryFormatBitForBit) {
    // The 16-bit case has values whose two bytes differ: the second sample, 7932, is 0x1EFC and
    // would come back as 0xFC1E if the byte order were swapped.
    struct Case { int w, h, channels, depth; } cases[] = {{35, 39, 1, 8}, {41, 3, 1, 16}, {7, 5, 3, 8}};
    for (const auto& c : cases) {
        const Image original = pattern(c.w, c.h, c.channels, c.depth);
        writePng(path("a.png"), original);
        const Image back = readPng(path("a.png"));
        EXPECT_EQ(back.width, c.w);
        EXPECT_EQ(back.height, c.h);
        EXPECT_EQ(back.channels, c.channels);
        EXPECT_EQ(back.depth, c.depth);
        EXPECT_EQ(back.samples, original.samples) << c.w << "x" << c.h << " depth " << c.depth;
    }
}

TEST_F(PngTest, FailuresNameTheFile) {
    // The parent directory does not exist, so the file cannot be created; the writer has to report
    // that and not make the directory.
    EXPECT_THROW(writePng(path("missing/a.png"), pattern(2, 2, 1, 8)), ToolError);
    spit(path("junk.png"), "not a png at all");
    try {
        readPng(path("junk.png"));
        // FAIL() records the failure and returns from the test. It throws nothing, so the handler
        // below cannot swallow it.
        FAIL() << "junk read as PNG";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("junk.png"), std::string::npos);
    }
    EXPECT_THROW(readPng(path("none.png")), ToolError);
}

using PgmTest = TempDir;

// The recording player reads frames back to back and 16-bit pixels
// big-endian; both must hold for what the tool writes.
TEST_F(PgmTest, RecordingReadsBackInOrder) {
    // a and b are equal, since pattern() depends only on the size and depth. The XOR below changes
    // both bytes of each sample, so c differs from a everywhere and frames returned in the wrong
    // order cannot pass.
    const Image a = pattern(5, 3, 1, 16), b = pattern(5, 3, 1, 16);
    Image c = b;
    for (auto& v : c.samples) v = static_cast<uint16_t>(v ^ 0x5A5A);
    std::FILE* f = std::fopen(path("r.pgm").c_str(), "wb");
    writePgmFrame(f, a, "r.pgm");
    writePgmFrame(f, c, "r.pgm");
    // Closing flushes the buffered bytes; slurp opens the file separately and could otherwise see
    // only part of it.
    std::fclose(f);
    const std::string bytes = slurp(path("r.pgm"));
    const std::string header = "P5\n5 3\n65535\n";
    // A frame holds 5 * 3 samples of 2 bytes, 30 in all, after a 13-byte header, so the second
    // header must start at 43. This is an ASSERT because the next line indexes the string on the
    // strength of that layout.
    ASSERT_EQ(bytes.rfind(header), header.size() + 30);
    // The second frame's pixels start at byte 56. Its first sample is 13 ^ 0x5A5A = 0x5A57, so a
    // big-endian file has 0x5A there.
    EXPECT_EQ(static_cast<unsigned char>(bytes[2 * header.size() + 30]), c.samples[0] >> 8);

    PgmReader reader(path("r.pgm"));
    EXPECT_EQ(reader.frames(), 2u);
    Image frame;
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.depth, 16);
    EXPECT_EQ(frame.samples, a.samples);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.samples, c.samples);
    // The end of the recording is an ordinary false, not an exception; loops over next() rely on
    // this.
    EXPECT_FALSE(reader.next(frame));
}

// A fault here is a reader of the tool's own that refuses what the recording
// player takes: a comment after maxval was read as pixel bytes.
TEST_F(PgmTest, HeaderCommentsAndSmallMaxval) {
    const char bytes[] = "P5 # a comment\n2 # w\n1\n15# last\n\x03\x0f";
    // The length leaves out the literal's terminating NUL, which would otherwise follow the two
    // pixel bytes as garbage after the frame.
    spit(path("c.pgm"), std::string(bytes, sizeof bytes - 1));
    const Image image = readPgm(path("c.pgm"));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.depth, 8);
    // Samples stay as stored and are not stretched from maxval 15 to 255.
    EXPECT_EQ(image.samples, (std::vector<uint16_t>{3, 15}));
}

// Malformed recordings must fail with a message, never read past the data.
TEST_F(PgmTest, MalformedFilesAreRefused) {
    // In "huge dimensions" the pixel count is 2^32, which wraps to 0 in 32-bit arithmetic, so a
    // size check done that way would let it through. The last two cases start with a good frame,
    // and their fault lies beyond it.
    const struct { const char* name; std::string bytes; } cases[] = {
        {"wrong magic", "P2\n2 2\n255\n1234"},
        {"truncated pixels", "P5\n4 4\n255\nabc"},
        {"truncated header", "P5\n4"},
        {"zero width", "P5\n0 4\n255\n"},
        {"huge dimensions", "P5\n65536 65536\n65535\n"},
        {"maxval too large", "P5\n1 1\n65536\nab"},
        {"negative height", "P5\n1 -1\n255\na"},
        {"garbage after a frame", "P5\n1 1\n255\naXY"},
        {"frames of two sizes", "P5\n1 1\n255\naP5\n2 1\n255\nab"},
    };
    for (const auto& c : cases) {
        spit(path("bad.pgm"), c.bytes);
        bool threw = false;
        try {
            // Construction and reading share the try block, because a fault may be found in
            // either; the test only asks that it surfaces before the frames run out.
            PgmReader reader(path("bad.pgm"));
            Image image;
            while (reader.next(image)) {
            }
        } catch (const ToolError& e) {
            threw = true;
            EXPECT_NE(std::string(e.what()).find(path("bad.pgm")), std::string::npos) << e.what();
        }
        EXPECT_TRUE(threw) << c.name;
    }
    EXPECT_THROW(readPgm(path("absent.pgm")), ToolError);
}

TEST(CameraSpecTest, Forms) {
    // The path contains a colon itself, so the size has to be split off at the last one.
    CameraSpec s = parseCameraSpec("file:/data/a:b.pgm:640x480");
    EXPECT_EQ(s.kind, CameraSpec::Kind::File);
    EXPECT_EQ(s.path, "/data/a:b.pgm");
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    s = parseCameraSpec("sim:CameraName=RX73 demo;Window.W=64");
    EXPECT_EQ(s.kind, CameraSpec::Kind::Gige);
    // A sim: text is kept whole, prefix included, while gige: is stripped below; both give the
    // same kind.
    EXPECT_EQ(s.parameters, "sim:CameraName=RX73 demo;Window.W=64");
    s = parseCameraSpec("gige:127.0.0.1");
    EXPECT_EQ(s.parameters, "127.0.0.1");
    // Among the refused forms are an empty path, a missing or half-written size, and 0x4, which is
    // a width of zero and not a hexadecimal number.
    for (const char* bad : {"file:a.pgm", "file::640x480", "file:a.pgm:640", "file:a.pgm:0x4",
                            "file:a.pgm:64x", "file:a.pgm:axb", "cam0", "gige:", ""})
        EXPECT_THROW(parseCameraSpec(bad), UsageError) << bad;
}

TEST(AssignmentTest, TypeFollowsTheValueUnlessGiven) {
    // The value remains the text as typed, so 0x1F and 0640 are not normalised. 99999999999 looks
    // like an integer but exceeds 32 bits and becomes a Float. Only the first equals sign
    // separates name from value, so "Eq=a=b" gives "a=b".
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
    // A stated type is binding: the number that turned into a Float above is an error when int is
    // asked for. An empty name and an unknown type are refused as well.
    for (const char* bad : {"NoValue", "=5", "X:int=2.5", "X:float=abc", "X:bool=1", "X:int=99999999999"})
        EXPECT_THROW(parseAssignment(bad), UsageError) << bad;
}

TEST(ArgsTest, OptionsFlagsAndPositionals) {
    // The bool in the option table says whether the option takes a value. Both "--frames 5" and
    // "--out=dir" are accepted, and a bare "--" ends the options, so "--x" after it is a
    // positional.
    const ParsedArgs p = parseArgs({"cam", "--frames", "5", "--out=dir", "--color", "--", "--x"},
                                   {{"frames", true}, {"out", true}, {"color", false}});
    EXPECT_EQ(p.options.at("frames"), "5");
    EXPECT_EQ(p.options.at("out"), "dir");
    EXPECT_TRUE(p.has("color"));
    EXPECT_EQ(p.positionals, (std::vector<std::string>{"cam", "--x"}));
    EXPECT_THROW(parseArgs({"--bogus"}, {}), UsageError);
    // An option that needs a value fails when the arguments run out, and a flag fails when it is
    // given one.
    EXPECT_THROW(parseArgs({"--frames"}, {{"frames", true}}), UsageError);
    EXPECT_THROW(parseArgs({"--color=1"}, {{"color", false}}), UsageError);
    EXPECT_THROW(parseInteger("12abc", "--frames", 1, 100), UsageError);
    EXPECT_EQ(parseInteger("010", "--frames", 1, 100), 10);  // not octal
    EXPECT_EQ(parseInteger("0x10", "--frames", 1, 100), 16);
    EXPECT_THROW(parseInteger("0", "--frames", 1, 100), UsageError);
    EXPECT_THROW(parseNumber("inf", "--scale-x"), UsageError);
}

namespace {

// Three frames of four points: a slope, a hole (quality 0) and a zero position.
ScanData sampleScan() {
    ScanData scan(4, true);
    // The positions are exact multiples of 1/64: 10.015625 is 641/64 and 1023.984375 is 65535/64,
    // the largest that fits 16 bits. Of the 12 points, 10 are valid; several tests below count on
    // that number and on where the two gaps lie.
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
            // The two gaps of sampleScan: quality 0 at column 1 of frame 1, and position 0 at
            // column 0 of frame 2.
            EXPECT_EQ(black, (x == 1 && y == 1) || (x == 0 && y == 2)) << x << "," << y;
        }
}

TEST(ColormapTest, EndsDifferAndInputIsClamped) {
    const Rgb low = colorAt(0.0), high = colorAt(1.0);
    EXPECT_LT(low.r, high.r);
    EXPECT_GT(low.b, high.b);
    const Rgb below = colorAt(-5.0), above = colorAt(7.0);
    EXPECT_EQ(below.r, low.r);
    EXPECT_EQ(above.r, high.r);
    // No anchor is black, so a valid point never looks like a hole.
    for (int i = 0; i <= 100; ++i) {
        const Rgb c = colorAt(i / 100.0);
        // The margin leaves room for shading, which may darken a colour to 0.7 of its value. A sum
        // above 60 means one channel is at least 21, and 21 * 0.7 still rounds to 15.
        EXPECT_GT(c.r + c.g + c.b, 60) << i;
    }
}

using ScanWriterTest = TempDir;

namespace {

// The scan writer's files for a scan in memory.
void writeScan(const std::string& folder, const ScanData& scan, const ScanOptions& options) {
    ScanWriter writer(folder, scan.columns, scan.hasLinescan, options);
    for (int f = 0; f < scan.frames; ++f) {
        // Frames lie one after another in the scan's arrays, so the index of column 0 is where a
        // whole row starts for the writer.
        const size_t i = scan.index(f, 0);
        writer.addFrame(&scan.profile[i], &scan.width[i], &scan.quality[i],
                        scan.hasLinescan ? &scan.linescan[i] : nullptr);
    }
    // Without this call the writer leaves no files for the tests to read.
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
    // Takes its values by copy, because nth_element reorders them. The rank is rounded to the
    // nearest: of 1000 values, 0.005 picks index 5 and 0.995 picks index 994, so a few stray peaks
    // do not set the colour range.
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
    // With one valid point, a flat surface or no points at all, low equals high; widening the
    // range by 1 keeps the divisions by span finite.
    if (!(high > low)) high = low + 1.0f;
    const double span = high - low;
    for (int y = 0; y < scan.frames; ++y) {
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            // A hole is left as the image was created, and it also adds nothing to the slope of
            // its neighbours.
            if (!scan.valid(i)) continue;
            // The scale is inverted: the smallest positions get the high end of the colour map.
            // With low 100 and high 200, position 150 gives 0.5, and a stray 250 gives -0.5, which
            // colorAt clamps to 0.
            const double t = (high - scan.profile[i]) / span;
            Rgb c = colorAt(t);
            double slope = 0.0;
            // Without the x > 0 test, i - 1 would be the last point of the row above.
            if (x > 0 && scan.valid(i - 1)) slope += scan.profile[i - 1] - scan.profile[i];
            if (y > 0 && scan.valid(scan.index(y - 1, x)))
                slope += scan.profile[scan.index(y - 1, x)] - scan.profile[i];
            // Brightness stays within 0.7 to 1.2. With a span of 100, a slope of 2 gives 1.12,
            // while a slope of 10 would give 1.6 and is cut to 1.2.
            double shade = 1.0 + std::max(-0.3, std::min(0.2, slope / span * 6.0));
            auto apply = [shade](uint8_t v) {
                // A bright channel can exceed 8 bits, as 255 * 1.2 = 306 does, so the result is
                // capped.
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
            // A linear congruential generator; unsigned arithmetic wraps by definition, so a given
            // seed yields the same scan on any platform with 32-bit unsigned. The low bits of such
            // a generator repeat quickly, hence the shift on the next line.
            seed = seed * 1103515245u + 12345u;
            const unsigned r = seed >> 8;
            // For the largest scan used here, 640 by 75, this reaches at most 46966, so the
            // ordinary surface stays clear of the stray peaks at 65472 to 65535.
            int v = 20000 + 30 * x + 50 * f + (x > columns / 2 ? 4000 : 0) + static_cast<int>(r % 97);
            if (r % 251 == 0) v = 1 + static_cast<int>(r % 64);
            if (r % 257 == 0) v = 65535 - static_cast<int>(r % 64);
            // The zero overrides the strays set above and makes a point with no position. Values
            // up to 65535 divided by 64 are exact in a float, so the range image can be compared
            // without tolerance.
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
    // The 1 by 1 scan comes out as a single valid point, which takes the path where the lowest and
    // highest position are equal.
    const struct { int columns, frames; } cases[] = {{1, 1}, {37, 41}, {640, 75}};
    for (const auto& c : cases) {
        const ScanData scan = roughScan(c.columns, c.frames, static_cast<unsigned>(c.columns * 7 + c.frames));
        // The same folder is used for all cases, so the writer also has to replace the files of
        // the case before.
        writeScan(dir_, scan, {});
        const Image range = readPng(path("range.png"));
        EXPECT_EQ(range.depth, 16);
        EXPECT_EQ(range.samples, rangeImage(scan).samples) << c.columns << "x" << c.frames;
        const Image preview = readPng(path("preview.png"));
        EXPECT_EQ(preview.channels, 3);
        EXPECT_EQ(preview.samples, heldPreview(scan).samples) << c.columns << "x" << c.frames;
        // The in-memory preview must agree with the streamed one too, so the two paths cannot
        // drift apart.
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
    // 1023.984375 * 64 = 65535, the top of the 16-bit range; 0 is kept for points without a valid
    // position.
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
    // 11 is the length of "end_header\n"; the vertices start directly after it.
    const std::string body = bytes.substr(end + 11);
    // Three 4-byte floats for each of the 10 valid points, with nothing in between or after.
    ASSERT_EQ(body.size(), 10u * 12u);
    float first[3], fourth[3], last[3];
    std::memcpy(first, body.data(), 12);
    // Offset 36 is the fourth vertex: column 3 of frame 0. Its x is 3 * 0.5 = 1.5 and its z is
    // 1023.984375 * 0.25 = 255.99609375. The last vertex is column 3 of frame 2, so its y is 2 *
    // 2.0 = 4.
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
    // The lines after the header must match the count it declares, with no blank line at the end.
    EXPECT_EQ(lines.end() - header - 1, 10);
    EXPECT_EQ(*(header + 1), "0 0 0.25");
    EXPECT_EQ(*(header + 4), "1.5 0 255.99609375");
    EXPECT_EQ(lines.back(), "1.5 4 2.25");
}

TEST_F(ScanWriterTest, CsvHasARowPerPoint) {
    writeScan(dir_, sampleScan(), {});
    const auto lines = textLines(slurp(path("scan.csv")));
    // One heading and 12 points: unlike the cloud, the table keeps the holes.
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_EQ(lines[0], "frame,column,profile,width,quality,linescan");
    EXPECT_EQ(lines[3], "0,2,10.015625,3,9,255");
    EXPECT_EQ(lines[4], "0,3,1023.984375,4,9,4095");
    EXPECT_EQ(lines[1], "0,0,1,1,9,-1");
    // Row 1 + 1 * 4 + 1 = 6 is the hole, written with its position and its quality of 0.
    EXPECT_EQ(lines[6], "1,1,5,2,0,0");
}

// Files appear only when the scan is finished: one that fails leaves the
// files of an earlier scan, and no temporary file either way.
TEST_F(ScanWriterTest, AnUnfinishedScanLeavesTheEarlierFiles) {
    writeScan(dir_, sampleScan(), {});
    const std::string earlier = slurp(path("scan.csv"));
    {
        // The inner scope destroys the writer without finish(), so its destructor has to clear
        // away whatever it had started.
        ScanWriter writer(dir_, 2, false, {});
        const float p[2] = {1, 2}, q[2] = {1, 1};
        writer.addFrame(p, p, q, nullptr);
    }
    EXPECT_EQ(slurp(path("scan.csv")), earlier);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        // A leading dot marks a temporary file, which must not outlive the writer.
        EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
        ++files;
    }
    // range.png, preview.png, cloud.ply and scan.csv from the first scan.
    EXPECT_EQ(files, 4u);
    EXPECT_THROW(ScanWriter(path("missing"), 2, false, {}), ToolError);
}

// The fast path for multiples of 1/64 must print what std::to_chars prints.
TEST(FormatNumberTest, EqualsToChars) {
    // Includes negative zero, very large and very small values, numbers that are no multiple of
    // 1/64, and the neighbours 9999.984375 and 10000.
    std::vector<double> values = {0.0, -0.0, 1e-7, 123456.5, 1e20, -3.25, 0.1, 9999.984375, 10000.0, 1.0 / 3};
    // 7 and 64 share no factor, so the steps pass through all 64 fractions, with both signs, up to
    // 10937.5.
    for (int k = -700000; k <= 700000; k += 7) values.push_back(k / 64.0);
    for (double v : values) {
        char fast[40], reference[40];
        // formatNumber returns the end of what it wrote, and the string is built from that pointer
        // pair, so no terminating NUL is needed.
        const std::string a(fast, formatNumber(fast, v));
        const std::string b(reference, std::to_chars(reference, reference + sizeof reference, v).ptr);
        // Compared as text, so "-0" and "0" differ. ASSERT stops at the first mismatch, as a fault
        // could otherwise be reported for some 200000 values.
        ASSERT_EQ(a, b) << v;
    }
}
