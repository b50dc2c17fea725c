/*
 * Turns a position from 0 to 1 into a colour by blending the two neighbouring entries of a fixed
 * anchor table.
 */
#include "image/colormap.hpp"

#include <cmath>

namespace vm3d {
namespace {

// Evenly spaced anchors, interpolated linearly.
constexpr Rgb kAnchors[] = {
    {48, 18, 59},   {67, 85, 199},  {62, 156, 254}, {24, 214, 203}, {70, 247, 131},
    {162, 252, 60}, {225, 221, 55}, {254, 163, 49}, {239, 90, 17},  {194, 36, 3},
    {122, 4, 3},
};
constexpr int kSegments = sizeof kAnchors / sizeof kAnchors[0] - 1;

}  // namespace

Rgb colorAt(double t) {
    if (!(t > 0.0)) t = 0.0;  // also NaN
    if (t > 1.0) t = 1.0;
    const double scaled = t * kSegments;
    int i = static_cast<int>(scaled);
    // At t = 1 the index would be the last anchor, which has no right neighbour; the last segment
    // with f = 1 gives the same colour. For t = 0.25, i is 2 and f is 0.5.
    if (i >= kSegments) i = kSegments - 1;
    const double f = scaled - i;
    auto mix = [f](uint8_t a, uint8_t b) {
        return static_cast<uint8_t>(std::lround(a + (b - a) * f));
    };
    const Rgb& a = kAnchors[i];
    const Rgb& b = kAnchors[i + 1];
    return {mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b)};
}

}  // namespace vm3d
