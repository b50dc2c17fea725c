// Every fast path bit for bit against the table walk: each array call of
// each model, mode, packing, resolution and layout, on frames wide (RX72,
// RX73) or tall (RX71) enough for whole kernel blocks plus a remainder, with
// tables that are linear, reversed, bottom-up or kinked part of the way.
// A fault here is a kernel that reads the wrong pixel, converts a value
// differently, writes past the points it owns or trusts a table it did not
// check.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "TestFrames.hpp"
#include "impl/Kernels.hpp"

using namespace pftest;
using tev3d::vlmpeakfinder::Path;
namespace testing_hooks = tev3d::vlmpeakfinder::testing;

namespace {

struct Geometry {
    const char* name;
    int model;
    int mode;
    int width;   // frame columns
    int height;  // frame lines
    int roiWidth;
    int roiHeight;
};

void PrintTo(const Geometry& g, std::ostream* os) { *os << g.name; }

// Sizes around the block of 16 points: below one, one and a remainder,
// several, and a request cut short by the roi.
const Geometry kGeometries[] = {
    {"rx73_mode1_wide", 2, 1, 83, 13, 83, 3},
    {"rx73_mode2_fifteen", 2, 2, 15, 10, 15, 0},
    {"rx73_mode2_roi_cut", 2, 2, 70, 11, 49, 0},
    {"rx72_mode1", 1, 1, 67, 9, 67, 4},
    {"rx72_mode2_odd", 1, 2, 33, 4, 40, 0},
    {"rx71_mode1", 0, 1, 9, 71, 3, 71},
    {"rx71_mode2_roi_cut", 0, 2, 5, 90, 0, 57},
};

// Deterministic pixel noise that fills every bit a data type has.
Image noise(int w, int h, uint32_t seed, bool wide) {
    Image img(w, h);
    uint32_t state = seed * 2654435761u + 1;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            state = state * 1664525u + 1013904223u;
            img.set(x, y, uint16_t((state >> 8) & (wide ? 0xFFFF : 0xFF)));
        }
    return img;
}

// The bytes every call of one frame gives on one path, failures included.
std::string decodeAll(tev3d_vlm_peak_finder finder, tev3d_frame frame, int plane, int points) {
    std::string bytes;
    for (Op op : {Op::Profile, Op::Width, Op::Quality, Op::Linescan}) {
        for (int peak : {0, 1}) {
            for (int length : {points, points + 5, points - 17}) {
                std::vector<float> out(size_t(std::max(points + 5, 1)), kSentinel);
                const Outcome o = run(op, finder, frame, plane, out.data(), length, peak);
                bytes += std::to_string(o.code) + o.message();
                bytes.append(reinterpret_cast<const char*>(out.data()), out.size() * sizeof(float));
            }
        }
    }
    return bytes;
}

class KernelPaths : public ::testing::TestWithParam<Geometry> {
protected:
    void TearDown() override { testing_hooks::reset_path(); }
};

TEST_P(KernelPaths, EqualTheTableWalk) {
    const Geometry g = GetParam();
    const bool alongLines = g.model == 0;
    const int points = alongLines ? g.height : g.width;
    for (int dataType : {TEV3D_DATA_TYPE_8BIT, TEV3D_DATA_TYPE_16BIT}) {
        for (Layout layout : {Layout::Natural, Layout::Padded, Layout::ReversedColumns,
                              Layout::BottomUp, Layout::Interleaved, Layout::Kinked}) {
            const Image img = noise(g.width, g.height, unsigned(g.width * 31 + g.height),
                                    dataType == TEV3D_DATA_TYPE_16BIT);
            FrameRef frame = makeFrame(img, dataType, layout);
            for (int resolution = 0; resolution < 3; ++resolution) {
                for (int format : {0, 1}) {
                    SCOPED_TRACE(std::string(layoutName(layout)) + " data type " +
                                 std::to_string(dataType) + " resolution " +
                                 std::to_string(resolution) + " format " + std::to_string(format));
                    Finder finder(config(g.model, g.mode, resolution, g.roiWidth, g.roiHeight, format));
                    testing_hooks::force_path(Path::Scalar);
                    const std::string reference =
                        decodeAll(finder.get(), frame.get(), imagePlane(layout), points);
                    for (Path path : {Path::Sse2, Path::Avx2}) {
                        if (tev3d::vlmpeakfinder::kernels_for(path) == nullptr) continue;
                        testing_hooks::force_path(path);
                        EXPECT_TRUE(decodeAll(finder.get(), frame.get(), imagePlane(layout),
                                              points) == reference)
                            << tev3d::vlmpeakfinder::kernels_for(path)->name;
                    }
                    EXPECT_EQ(frame.refcount(), 1);
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Geometries, KernelPaths, ::testing::ValuesIn(kGeometries),
                         [](const ::testing::TestParamInfo<Geometry>& info) {
                             return std::string(info.param.name);
                         });

// On this machine (x86) SSE2 is always found, so the paths above are not
// all skipped.
TEST(KernelDispatch, Sse2IsThereOnX86) {
#if defined(__x86_64__) || defined(__i386__)
    ASSERT_NE(tev3d::vlmpeakfinder::kernels_for(Path::Sse2), nullptr);
#endif
    EXPECT_EQ(tev3d::vlmpeakfinder::kernels_for(Path::Scalar), nullptr);
}

}  // namespace
