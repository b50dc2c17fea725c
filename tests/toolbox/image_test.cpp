// The toolbox's image files read back with the same libraries a user's
// program would use, and the colour map.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "image/colormap.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"
#include "temp_dir.hpp"

using namespace vm3d;

namespace {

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
    EXPECT_THROW(writePng(path("missing/a.png"), pattern(2, 2, 1, 8)), ToolError);
    spit(path("junk.png"), "not a png at all");
    try {
        readPng(path("junk.png"));
        FAIL() << "junk read as PNG";
    } catch (const ToolError& e) {
        EXPECT_NE(std::string(e.what()).find("junk.png"), std::string::npos);
    }
    EXPECT_THROW(readPng(path("none.png")), ToolError);
}

namespace {

void putBig(std::string& to, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<char>(v >> shift));
}

}  // namespace

// The row reader skips chunks it does not need; a length of 2^31 or more
// (not PNG) made a 32-bit build seek backwards and read the same chunk for
// ever. Each case runs in a child with an alarm, so a loop fails the test.
TEST_F(PngTest, RowReaderRefusesChunkLengthsBeyondPng) {
    for (uint32_t length : {0x80000000u, 0xfffffff4u, 0xffffffffu}) {
        std::string bytes = "\x89PNG\r\n\x1a\n";
        putBig(bytes, 13);
        bytes += "IHDR";
        bytes += std::string(13, '\0') + "crc!";
        putBig(bytes, length);
        bytes += "tEXtsome text";
        spit(path("long.png"), bytes);
        const std::string file = path("long.png");
        EXPECT_EXIT(
            {
                alarm(10);
                try {
                    PngRowReader reader(file, 4);
                    reader.nextRow();
                } catch (const ToolError& e) {
                    _exit(std::string(e.what()).find("a chunk length of " + std::to_string(length) + " bytes") !=
                                  std::string::npos
                              ? 0
                              : 2);
                }
                _exit(3);
            },
            ::testing::ExitedWithCode(0), "")
            << length;
    }
}

using PgmTest = TempDir;

// The recording player reads frames back to back and 16-bit pixels
// big-endian; both must hold for what the tool writes.
TEST_F(PgmTest, RecordingReadsBackInOrder) {
    const Image a = pattern(5, 3, 1, 16), b = pattern(5, 3, 1, 16);
    Image c = b;
    for (auto& v : c.samples) v = static_cast<uint16_t>(v ^ 0x5A5A);
    std::FILE* f = std::fopen(path("r.pgm").c_str(), "wb");
    writePgmFrame(f, a, "r.pgm");
    writePgmFrame(f, c, "r.pgm");
    std::fclose(f);
    const std::string bytes = slurp(path("r.pgm"));
    const std::string header = "P5\n5 3\n65535\n";
    ASSERT_EQ(bytes.rfind(header), header.size() + 30);
    EXPECT_EQ(static_cast<unsigned char>(bytes[2 * header.size() + 30]), c.samples[0] >> 8);

    PgmReader reader(path("r.pgm"));
    EXPECT_EQ(reader.frames(), 2u);
    Image frame;
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.depth, 16);
    EXPECT_EQ(frame.samples, a.samples);
    ASSERT_TRUE(reader.next(frame));
    EXPECT_EQ(frame.samples, c.samples);
    EXPECT_FALSE(reader.next(frame));
}

// A fault here is a reader of the tool's own that refuses what the recording
// player takes: a comment after maxval was read as pixel bytes.
TEST_F(PgmTest, HeaderCommentsAndSmallMaxval) {
    const char bytes[] = "P5 # a comment\n2 # w\n1\n15# last\n\x03\x0f";
    spit(path("c.pgm"), std::string(bytes, sizeof bytes - 1));
    const Image image = readPgm(path("c.pgm"));
    EXPECT_EQ(image.width, 2);
    EXPECT_EQ(image.depth, 8);
    EXPECT_EQ(image.samples, (std::vector<uint16_t>{3, 15}));
}

// Malformed recordings must fail with a message, never read past the data.
TEST_F(PgmTest, MalformedFilesAreRefused) {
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
        EXPECT_GT(c.r + c.g + c.b, 60) << i;
    }
}
