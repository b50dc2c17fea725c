// Profiles in millimetres, frame by frame: the pieces of a calibrated
// scan's files (the point cloud in mm and the height map resampled on a
// regular X grid), shared by vm3d scan and vm3d cloud.
#ifndef VM3D_CALIBRATION_METRIC_HPP
#define VM3D_CALIBRATION_METRIC_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "calibration/calibration.hpp"
#include "image/tiff.hpp"

namespace vm3d {

// The X extent a calibration maps profiles to, over all heights it covers,
// in its present window, and the mean spacing of neighbouring points there.
struct MetricExtent {
    double xMin = 0.0, xMax = 0.0;  // mm
    double spacing = 0.0;           // mm per profile point, averaged over the heights
};
MetricExtent metricExtent(const Calibration& calibration, int points);

// Height-map columns at X = (first + i) x step: whole multiples of the
// step, so X = 0 is a column and maps of one calibration line up.
struct HeightGrid {
    double step = 0.0;  // mm
    long first = 0;
    int columns = 0;
    double x(int i) const { return static_cast<double>(first + i) * step; }
};
// `step` 0 takes the extent's mean spacing; a step that is not finite and
// above 0, or one that makes more than 2^20 columns, throws ToolError.
HeightGrid heightGrid(const MetricExtent& extent, double step);

// One profile mapped to (x, z) resampled onto the grid: Z linearly
// interpolated between neighbouring profile points that both have a
// point; where several such spans cover a column (the surface folds back
// along X at an edge) the highest wins, as seen from above. NaN where no
// span covers a column.
void resampleProfile(const float* x, const float* z, int points, const HeightGrid& grid, float* out);

// A binary little-endian PLY of float x, y, z whose vertex count is filled
// in at the end: the header keeps its length whatever the count.
std::string metricPlyHeader(uint64_t vertices);
// Appends the points with finite x and z as (x, y, z); returns the end.
// `out` needs 12 bytes a point. `count` grows by the points written.
char* appendPlyPoints(const float* x, float y, const float* z, int points, char* out, uint64_t& count);

// Colour scale of mapped heights: exact enough percentiles from a histogram
// of bins of 1/4096 of the calibrated span.
class HeightHistogram {
public:
    HeightHistogram(double zMin, double zMax);
    void add(const float* z, int n);
    uint64_t count() const { return count_; }
    // The p-quantile of the heights added (p in 0..1); zMin when none.
    double percentile(double p) const;

private:
    double zMin_, low_ = 0.0, binWidth_ = 1.0;
    uint64_t count_ = 0;
    std::vector<uint64_t> bins_;
};

// What heightmap.tiff says about itself: Z in mm, X of its columns, and Y.
std::string heightMapDescription(const HeightGrid& grid, double yPitch);

// A calibrated scan frame by frame: each frame's points in mm, its row of
// the height map, and the heights seen so far for the preview's colours.
//
//     MetricScan metric(calibration, points, grid, pitch);
//     for (each frame) { metric.map(profile, quality); use metric.x(), z(), heightRow(); }
class MetricScan {
public:
    // The calibration must outlive this; `gridStep` 0: the mean spacing.
    MetricScan(const Calibration& calibration, int points, double gridStep, double yPitch);

    int points() const { return points_; }
    const HeightGrid& grid() const { return grid_; }
    double yPitch() const { return yPitch_; }
    // Maps a frame; points without a valid peak (see validPoint) get NaN.
    // Their heights count towards heights().
    void map(const float* profile, const float* quality);
    // Maps positions alone (0: no peak), for reading a range image back;
    // not counted.
    void mapPositions(const float* positions);
    const float* x() const { return x_.data(); }
    const float* z() const { return z_.data(); }
    // The last frame mapped, resampled on the grid.
    const float* heightRow();
    const HeightHistogram& heights() const { return histogram_; }
    FloatImageInfo heightMapInfo() const;

private:
    const Calibration& calibration_;
    int points_;
    HeightGrid grid_;
    double yPitch_;
    std::vector<float> positions_, x_, z_, row_;
    HeightHistogram histogram_;
};

}  // namespace vm3d

#endif
