// The fast kernels bit for bit against the reference loop, the dispatch,
// and the fallback when worker threads cannot be started. Linked against
// the static internal build of the library.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "internal.hpp"
#include "vmZerlin.h"
#include "zerlin_encoder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using vmzerlin::Kernels;
using vmzerlin::Path;

// Bytes ahead of the first selector byte: the width byte, then one more for mono or two for
// colour.
int header_of(bool colour) { return colour ? 3 : 2; }

// Exact length of one coded line: the header, a selector byte for each started 64 pixels, and a
// code byte for each two pixels. Mono with width 96 gives 2 + 2 + 48 = 52.
size_t read_count(int width, bool colour) {
    return static_cast<size_t>(header_of(colour) + (width + 63) / 64 + width / 2);
}

// Kinds of code streams: uniform codes, steps that push the running value
// up or down through many 16-bit wrap-arounds, and small steps that keep it
// at the clamp edges 0 and 255.
enum class Drive { Uniform, Up, Down, Edges };

// Builds one line in the order the kernels read it: header, then for each 64 pixels a selector
// byte followed by up to 32 code bytes. With h = 0 the loop does not run and the line is the
// header alone.
Bytes random_line(int h, bool colour, Drive drive, std::mt19937& rng) {
    const int width = 32 * h;
    Bytes line(read_count(width, colour));
    line[0] = static_cast<uint8_t>(h);
    for (int i = 1; i < header_of(colour); ++i) line[static_cast<size_t>(i)] = static_cast<uint8_t>(rng());
    std::uniform_int_distribution<int> low(0, 3);
    size_t pos = static_cast<size_t>(header_of(colour));
    for (int x = 0; x < width; x += 2) {
        if (x % 64 == 0) {
            line[pos++] = static_cast<uint8_t>(rng());
            // pos has already moved on, so pos - 1 is the selector just written; the OR turns it
            // into 0xFF whatever was drawn.
            if (drive == Drive::Up || drive == Drive::Down) line[pos - 1] |= 0xFF;
            if (drive == Drive::Edges) line[pos - 1] = 0x00;
        }
        int lo = 0;
        int hi = 0;
        // Up draws codes 4 to 7 and Down 12 to 15, the same values with bit 3 set. Edges draws 0
        // to 2 with bit 3 at random, so small steps go both ways.
        switch (drive) {
            case Drive::Uniform: lo = static_cast<int>(rng() & 15); hi = static_cast<int>(rng() >> 4 & 15); break;
            case Drive::Up: lo = 4 + low(rng); hi = 4 + low(rng); break;
            case Drive::Down: lo = 12 + low(rng); hi = 12 + low(rng); break;
            case Drive::Edges: lo = static_cast<int>(rng() % 3) + 8 * static_cast<int>(rng() & 1); hi = static_cast<int>(rng() % 3) + 8 * static_cast<int>(rng() & 1); break;
        }
        // The earlier pixel's code takes the low four bits: lo = 5 and hi = 7 give 0x75.
        line[pos++] = static_cast<uint8_t>(lo | hi << 4);
    }
    // Starts next to an end of the byte range so that small steps reach the clamp. In colour,
    // line[2] keeps its random value.
    if (drive == Drive::Edges) line[1] = static_cast<uint8_t>(rng() & 1 ? 1 : 254);
    return line;
}

std::vector<Path> fast_paths() {
    std::vector<Path> paths;
    // A null mono entry marks a path that cannot be used here. Only mono is tested, so a usable
    // path must supply colour as well.
    for (Path path : {Path::Ssse3, Path::Avx2})
        if (vmzerlin::kernels_for(path).mono != nullptr) paths.push_back(path);
    return paths;
}

// Each line sits in a buffer of exactly its read count and each output in
// exactly width bytes, so a sanitizer catches any read or write beyond.
void expect_same(const Kernels& fast, const Bytes& line, bool colour, const std::string& what) {
    // The width comes from the line itself, so line[0] must still hold the H that the line was
    // built with.
    const int width = 32 * line[0];
    Bytes want(static_cast<size_t>(width));
    Bytes got(static_cast<size_t>(width));
    (colour ? vmzerlin::reference_line_colour : vmzerlin::reference_line)(want.data(), line.data(), width);
    (colour ? fast.colour : fast.mono)(got.data(), line.data(), width);
    ASSERT_EQ(got, want) << what;
}

TEST(ZerlinKernels, FastPathsMatchReferenceOnEveryWidth) {
    const auto paths = fast_paths();
    if (paths.empty()) GTEST_SKIP() << "no fast path on this CPU";
    // A fixed seed repeats the same lines on each run. All cases draw from this one generator, so
    // changing the loops changes the data of every later case.
    std::mt19937 rng(12345);
    for (Path path : paths) {
        const Kernels fast = vmzerlin::kernels_for(path);
        for (bool colour : {false, true}) {
            for (int h = 0; h <= 255; ++h) {
                for (Drive drive : {Drive::Uniform, Drive::Up, Drive::Down, Drive::Edges}) {
                    const Bytes line = random_line(h, colour, drive, rng);
                    expect_same(fast, line, colour,
                                std::string(fast.name) + (colour ? " colour" : " mono") +
                                    " H " + std::to_string(h) + " drive " +
                                    std::to_string(static_cast<int>(drive)));
                    // ASSERT_EQ inside expect_same leaves only that helper, so the test has to
                    // stop itself here.
                    if (HasFatalFailure()) return;
                }
            }
        }
    }
}

// Odd H: the upper selectors of the final half block are ignored on every path.
TEST(ZerlinKernels, FinalHalfBlockSelectorBits) {
    std::mt19937 rng(99);
    std::vector<Path> paths = fast_paths();
    paths.push_back(Path::Reference);
    for (Path path : paths) {
        const Kernels kernels = vmzerlin::kernels_for(path);
        for (bool colour : {false, true}) {
            for (int h : {1, 3, 41, 255}) {
                Bytes line = random_line(h, colour, Drive::Uniform, rng);
                // A full block takes 33 bytes, one selector and 32 codes, so for H 3 in mono the
                // final selector is at 2 + 33 = 35. H must be odd: for an even H this offset is
                // one past the end of the line.
                const size_t last = static_cast<size_t>(header_of(colour) + (h / 2) * 33);
                line[last] &= 0x0F;
                const int width = 32 * h;
                Bytes plain(static_cast<size_t>(width));
                (colour ? kernels.colour : kernels.mono)(plain.data(), line.data(), width);
                // Only the upper four bits differ between the two decodes; the lower four, which
                // serve the 32 pixels present, stay as they were.
                line[last] |= 0xB0;
                Bytes other(static_cast<size_t>(width));
                (colour ? kernels.colour : kernels.mono)(other.data(), line.data(), width);
                EXPECT_EQ(other, plain) << kernels.name << " H " << h;
                expect_same(vmzerlin::kernels_for(path), line, colour, kernels.name);
            }
        }
    }
}

TEST(ZerlinKernels, DispatchHonoursForcedReference) {
    const char* force = std::getenv("VMZERLIN_FORCE_REFERENCE");
    const std::string active = vmzerlin::active_kernels().name;
    // Only the exact value "1" forces the reference. The variable is read and not set here, so
    // covering both branches takes runs with and without it.
    if (force != nullptr && std::strcmp(force, "1") == 0) {
        EXPECT_EQ(active, "reference");
    } else if (!fast_paths().empty()) {
        EXPECT_NE(active, "reference");
    }
}

TEST(ZerlinSetting, NrOfThreadsIsClamped) {
    struct Case { int given, stored; };
    for (const Case c : {Case{7, 4}, Case{-3, 0}, Case{2, 2}, Case{0, 0}, Case{4, 4},
                         Case{1 << 30, 4}, Case{-(1 << 30), 0}}) {
        // The call reports success for out-of-range values too; the clamp to 0..4 shows only in
        // the stored count.
        EXPECT_EQ(vmZerlin_SetNrOfThreads(c.given), 0);
        EXPECT_EQ(vmzerlin::testing::nr_of_threads(), c.stored) << c.given;
    }
    // The setting is shared by the whole process, so later tests get four workers back.
    vmZerlin_SetNrOfThreads(4);
}

// Workers that fail to start have their rows decoded on the calling thread:
// the image and the result are those of a normal call, for every set of
// failing workers, refused lines included.
TEST(ZerlinThreadStart, FailedWorkersAreDecodedByTheCaller) {
    const int width = 96;
    // Eleven rows do not divide evenly among 2, 3 or 4 workers, so the remainder rows are covered
    // too.
    const int height = 11;
    for (bool colour : {false, true}) {
        const int coded = zerlin_coded_width(width, colour);
        const Bytes image = zerlin_sample_image(width, height, 5);
        Bytes expected;
        Bytes src = zerlin_encode_image(image.data(), width, height, colour, &expected);
        Bytes broken = src;
        broken[static_cast<size_t>(4 * coded)] ^= 1;
        auto run = [&](Bytes& input, Bytes& dst) {
            return colour ? vmZerlin_DeModulateImageColor(dst.data(), input.data(), width, height, coded)
                          : vmZerlin_DeModulateImage(dst.data(), input.data(), width, height, coded);
        };
        for (int threads = 1; threads <= 4; ++threads) {
            vmZerlin_SetNrOfThreads(threads);
            // Which rows a refused image leaves untouched depends on the thread count, so the
            // baseline is taken anew for each count, with all workers starting.
            vmzerlin::testing::set_thread_start_failures(0);
            Bytes normalBroken(expected.size(), 0xCD);
            ASSERT_EQ(run(broken, normalBroken), -1);
            // Each bit stands for one worker that fails to start. Four threads run masks 1 to 15,
            // the last with no worker starting at all.
            for (unsigned mask = 1; mask < (1u << threads); ++mask) {
                vmzerlin::testing::set_thread_start_failures(mask);
                Bytes dst(expected.size(), 0xCD);
                EXPECT_EQ(run(src, dst), 0) << threads << " threads, mask " << mask;
                EXPECT_EQ(dst, expected) << threads << " threads, mask " << mask;
                Bytes dstBroken(expected.size(), 0xCD);
                EXPECT_EQ(run(broken, dstBroken), -1);
                EXPECT_EQ(dstBroken, normalBroken) << threads << " threads, mask " << mask;
            }
        }
    }
    // Clears the simulated failures, which would otherwise stay in force for later tests in this
    // process.
    vmzerlin::testing::set_thread_start_failures(0);
    vmZerlin_SetNrOfThreads(4);
}

}  // namespace
