/*
 * Turns laser profiles into millimetre points, height-map rows, PLY vertices and a histogram of
 * heights. metricExtent probes the calibration for the X range it reaches, heightGrid lays whole
 * multiples of a step over that range, and MetricScan fixes that grid when it is built. For each
 * frame, map or mapPositions overwrites the shared x and z buffers, and heightRow resamples
 * whatever they hold, so it has to follow one of them. Points without a peak travel as NaN, which
 * the resampling, PLY and histogram steps skip.
 */
#include "calibration/metric.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "base/errors.hpp"
#include "scan/writer.hpp"

namespace vm3d {

MetricExtent metricExtent(const Calibration& calibration, int points) {
    const vm3dcal_report r = calibration.report();
    // The first and last covered points, swept over every position a range
    // image holds: mapping is NaN outside the covered heights, so what stays
    // finite is the covered region's outline along X.
    const int first = std::max(0, r.point_first), last = std::min(points - 1, r.point_last);
    // The sweep runs in 4096 steps from about 0.25 up to kTop, 1023.98. It starts at i + 1 because
    // position 0 means no peak.
    constexpr int kSteps = 4096;
    constexpr float kTop = 65535.0f / 64.0f;
    std::vector<float> columns, positions, x(2 * kSteps), z(2 * kSteps);
    for (int i = 0; i < kSteps; ++i) {
        const float position = kTop * static_cast<float>(i + 1) / kSteps;
        columns.push_back(static_cast<float>(first));
        columns.push_back(static_cast<float>(last));
        positions.push_back(position);
        positions.push_back(position);
    }
    calibration.map(columns.size(), columns.data(), positions.data(), x.data(), z.data());
    MetricExtent e;
    e.xMin = std::numeric_limits<double>::infinity();
    e.xMax = -e.xMin;
    double widths = 0.0;
    int rows = 0;
    for (int i = 0; i < kSteps; ++i) {
        // Entries come in pairs, the first covered point at even indices and the last at odd ones,
        // both at the same position.
        const float a = x[2 * static_cast<size_t>(i)], b = x[2 * static_cast<size_t>(i) + 1];
        for (float v : {a, b})
            if (std::isfinite(v)) {
                e.xMin = std::min(e.xMin, static_cast<double>(v));
                e.xMax = std::max(e.xMax, static_cast<double>(v));
            }
        // Only positions where both ends map give a width; one finite end still widens the extent
        // above.
        if (std::isfinite(a) && std::isfinite(b)) {
            widths += std::fabs(static_cast<double>(b) - a);
            ++rows;
        }
    }
    // Also guards the divisions below against a zero row count or a zero point distance. If
    // nothing was finite, xMin is still plus and xMax minus infinity, so the first test fails.
    if (!(e.xMax > e.xMin) || rows == 0 || last <= first)
        throw ToolError("the calibration maps no profile of " + std::to_string(points) + " points to millimetres");
    // Mean width divided by the gaps between the two points: 63.95 mm between points 0 and 1279
    // gives 0.05 mm.
    e.spacing = widths / rows / (last - first);
    return e;
}

HeightGrid heightGrid(const MetricExtent& extent, double step) {
    if (step == 0.0) step = extent.spacing;
    if (!std::isfinite(step) || step <= 0.0)
        throw ToolError("the height map's grid must be a finite number of millimetres above 0");
    constexpr double kMostColumns = 1 << 20;
    HeightGrid grid;
    grid.step = step;
    // Rounded inwards, so no column lies outside the extent: X -10.03 to 10.07 at step 0.05 gives
    // multiples -200 to 201, which is 402 columns.
    const double first = std::ceil(extent.xMin / step), last = std::floor(extent.xMax / step);
    // Tested in double before the casts below, where a value out of range would be undefined.
    // Written as a negation so that a NaN from an overflowing division is refused too.
    if (!(last - first + 1 <= kMostColumns)) {
        char text[200];
        std::snprintf(text, sizeof text,
                      "a grid of %g mm makes more than %.0f height-map columns over X %.3f to %.3f mm", step,
                      kMostColumns, extent.xMin, extent.xMax);
        throw ToolError(text);
    }
    // Happens when the extent lies between two multiples: 0.2 to 0.8 mm at step 1 gives first 1
    // and last 0.
    if (last < first) throw ToolError("the grid is wider than the calibrated X range");
    grid.first = static_cast<long>(first);
    grid.columns = static_cast<int>(last - first + 1);
    return grid;
}

void resampleProfile(const float* x, const float* z, int points, const HeightGrid& grid, float* out) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::fill(out, out + grid.columns, nan);
    for (int i = 0; i + 1 < points; ++i) {
        double x0 = x[i], x1 = x[i + 1], z0 = z[i], z1 = z[i + 1];
        if (!std::isfinite(x0) || !std::isfinite(x1) || !std::isfinite(z0) || !std::isfinite(z1)) continue;
        // Where the surface folds back, X runs downwards; swapping both ends keeps each Z with its
        // X.
        if (x1 < x0) {
            std::swap(x0, x1);
            std::swap(z0, z1);
        }
        // Columns c with x0 <= x(c) <= x1.
        const long from = std::max(0L, static_cast<long>(std::ceil(x0 / grid.step)) - grid.first);
        // With step 0.5 and first -4, a span from X 0.2 to 1.1 covers multiples 1 and 2, so
        // columns 5 and 6. If Z goes from 3 to 6, column 5 at X 0.5 has t = 1/3 and gets 4. A span
        // between two columns leaves from above to, and the loop does not run.
        const long to = std::min(static_cast<long>(grid.columns) - 1,
                                 static_cast<long>(std::floor(x1 / grid.step)) - grid.first);
        for (long c = from; c <= to; ++c) {
            const double at = grid.x(static_cast<int>(c));
            // Two points at the same X would divide by zero; t = 0 takes the first one's Z.
            const double t = x1 > x0 ? (at - x0) / (x1 - x0) : 0.0;
            const float value = static_cast<float>(z0 + t * (z1 - z0));
            float& cell = out[c];
            if (!(cell >= value)) cell = value;  // also replaces NaN
        }
    }
}

namespace {

// The largest uint64_t has 20 digits, so the padding in metricPlyHeader is at least one space.
constexpr int kCountDigits = 20;

}  // namespace

// Digits and padding always add up to 21 characters: 1234567 has 7 digits and gets 14 spaces. The
// header can therefore be rewritten in place with the final count without moving the vertices
// behind it.
std::string metricPlyHeader(uint64_t vertices) {
    const std::string count = std::to_string(vertices);
    return "ply\nformat binary_little_endian 1.0\ncomment x, y, z in millimetres (y = frame x pitch)\n"
           "element vertex " + count + "\ncomment" + std::string(static_cast<size_t>(kCountDigits) - count.size() + 1, ' ') +
           "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
}

char* appendPlyPoints(const float* x, float y, const float* z, int points, char* out, uint64_t& count) {
    for (int i = 0; i < points; ++i) {
        if (!std::isfinite(x[i]) || !std::isfinite(z[i])) continue;
        putPlyFloat(out, x[i]);
        putPlyFloat(out + 4, y);
        putPlyFloat(out + 8, z[i]);
        // Moves on only for points written, so the bytes added are 12 times the growth of count.
        out += 12;
        ++count;
    }
    return out;
}

// The 4096 inner bins have one extra bin on each side for heights outside them. Heights 0 to 100
// mm put the inner bins over -2 to 102 mm, each about 0.0254 mm wide. An empty or reversed span
// counts as 1 mm, so the bin width cannot become 0.
HeightHistogram::HeightHistogram(double zMin, double zMax) : zMin_(zMin), bins_(4096 + 2, 0) {
    // The margin mapping allows beyond the covered heights, and a little more.
    const double span = zMax > zMin ? zMax - zMin : 1.0;
    low_ = zMin - 0.02 * span;
    binWidth_ = 1.04 * span / 4096;
}

void HeightHistogram::add(const float* z, int n) {
    for (int i = 0; i < n; ++i) {
        if (!std::isfinite(z[i])) continue;
        const double bin = (z[i] - low_) / binWidth_;
        // Inner bins start at index 1: in the 0 to 100 mm example, 50 mm is 2048 widths above low_
        // and lands in bin 2049.
        const size_t k = bin <= 0.0 ? 0 : std::min(bins_.size() - 1, static_cast<size_t>(bin) + 1);
        ++bins_[k];
        ++count_;
    }
}

double HeightHistogram::percentile(double p) const {
    // Without this return, count_ - 1 below would wrap around.
    if (count_ == 0) return zMin_;
    const uint64_t rank = std::min<uint64_t>(count_ - 1, static_cast<uint64_t>(p * static_cast<double>(count_ - 1) + 0.5));
    uint64_t seen = 0;
    for (size_t k = 0; k < bins_.size(); ++k) {
        seen += bins_[k];
        // The first bin whose running total passes the zero-based rank holds the wanted height.
        // Its centre is returned, half a width below its upper edge: bin 2049 of the example gives
        // about 50.013 mm.
        if (seen > rank) return low_ + (static_cast<double>(k) - 0.5) * binWidth_;
    }
    return low_ + static_cast<double>(bins_.size()) * binWidth_;
}

std::string heightMapDescription(const HeightGrid& grid, double yPitch) {
    char text[300];
    std::snprintf(text, sizeof text,
                  "Z in millimetres, NaN where nothing was seen; column i at X = %.9g mm + i x %.9g mm; row j at "
                  "Y = j x %.9g mm",
                  grid.x(0), grid.step, yPitch);
    return text;
}

namespace {

double lowestHeight(const Calibration& c) { return c.report().z_min; }
double highestHeight(const Calibration& c) { return c.report().z_max; }

}  // namespace

// Members are initialised in the order the class declares them: x_ and z_ take their size from
// positions_, and row_ from grid_, so those must stay declared first. The grid is computed once,
// from the calibration's window at this moment; a window set later changes the mapping but not the
// grid.
MetricScan::MetricScan(const Calibration& calibration, int points, double gridStep, double yPitch)
    : calibration_(calibration),
      points_(points),
      grid_(heightGrid(metricExtent(calibration, points), gridStep)),
      yPitch_(yPitch),
      positions_(static_cast<size_t>(points)),
      x_(positions_.size()),
      z_(positions_.size()),
      row_(static_cast<size_t>(grid_.columns)),
      histogram_(lowestHeight(calibration), highestHeight(calibration)) {}

void MetricScan::map(const float* profile, const float* quality) {
    for (size_t i = 0; i < positions_.size(); ++i)
        positions_[i] = validPoint(profile[i], quality[i]) ? profile[i] : 0.0f;
    // Must come before the histogram line, which reads the z_ filled here.
    mapPositions(positions_.data());
    histogram_.add(z_.data(), points_);
}

void MetricScan::mapPositions(const float* positions) {
    calibration_.mapProfile(0, positions_.size(), positions, x_.data(), z_.data());
}

// The buffers start as zeros, not NaN, so a call before any frame is mapped would not give an
// empty row. The returned row is overwritten by the next call.
const float* MetricScan::heightRow() {
    resampleProfile(x_.data(), z_.data(), points_, grid_, row_.data());
    return row_.data();
}

FloatImageInfo MetricScan::heightMapInfo() const {
    FloatImageInfo info;
    info.description = heightMapDescription(grid_, yPitch_);
    info.xSpacingMm = grid_.step;
    info.ySpacingMm = yPitch_;
    return info;
}

}  // namespace vm3d
