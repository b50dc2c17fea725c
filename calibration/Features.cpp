#include "Features.hpp"

#include <algorithm>
#include <cmath>

namespace vm3dcal {

namespace {

constexpr int kHalfWindow = 2;  // slope over 5 points

bool hasPeak(float p) { return std::isfinite(p) && p > 0.0f; }

double median(std::vector<double> values) {
    if (values.empty()) return 0.0;
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
    return values[mid];
}

// Straight line n . (x, y) = c with |n| = 1, fitted by total least squares.
struct Line {
    double nx = 0.0, ny = 0.0, c = 0.0;
    bool ok = false;
};

Line fitLine(const std::vector<double>& xs, const std::vector<double>& ys, const std::vector<char>& use) {
    double sx = 0, sy = 0;
    int n = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (!use[i]) continue;
        sx += xs[i];
        sy += ys[i];
        ++n;
    }
    Line line;
    if (n < 2) return line;
    const double mx = sx / n, my = sy / n;
    double sxx = 0, syy = 0, sxy = 0;
    for (size_t i = 0; i < xs.size(); ++i) {
        if (!use[i]) continue;
        const double dx = xs[i] - mx, dy = ys[i] - my;
        sxx += dx * dx;
        syy += dy * dy;
        sxy += dx * dy;
    }
    // The normal is the eigenvector of the smaller eigenvalue of the scatter.
    const double angle = 0.5 * std::atan2(2.0 * sxy, sxx - syy);  // direction of the line
    line.nx = -std::sin(angle);
    line.ny = std::cos(angle);
    line.c = line.nx * mx + line.ny * my;
    line.ok = std::isfinite(line.c);
    return line;
}

}  // namespace

std::vector<Facet> findFacets(const float* positions, int count, int minPoints) {
    std::vector<Facet> facets;
    if (count < 2 * kHalfWindow + 1) return facets;
    // Local slope by a least-squares line over 2h + 1 points with peaks.
    std::vector<double> slope(static_cast<size_t>(count), std::nan(""));
    const double denominator = [] {
        double s = 0;
        for (int k = -kHalfWindow; k <= kHalfWindow; ++k) s += k * k;
        return s;
    }();
    std::vector<double> magnitudes;
    for (int i = kHalfWindow; i + kHalfWindow < count; ++i) {
        double s = 0;
        bool complete = true;
        for (int k = -kHalfWindow; k <= kHalfWindow && complete; ++k) {
            const float p = positions[i + k];
            complete = hasPeak(p);
            s += k * static_cast<double>(p);
        }
        if (!complete) continue;
        slope[static_cast<size_t>(i)] = s / denominator;
        magnitudes.push_back(std::fabs(s / denominator));
    }
    if (magnitudes.empty()) return facets;
    // Facets are what most of the profile is; slopes well below theirs
    // belong to corners, flat ground or noise.
    const double threshold = std::max(0.02, 0.25 * median(magnitudes));
    std::vector<int> label(static_cast<size_t>(count), 0);
    for (int i = 0; i < count; ++i) {
        const double s = slope[static_cast<size_t>(i)];
        if (s > threshold) label[static_cast<size_t>(i)] = 1;
        else if (s < -threshold) label[static_cast<size_t>(i)] = -1;
    }
    std::vector<Facet> runs;
    for (int i = 0; i < count;) {
        const int sign = label[static_cast<size_t>(i)];
        int j = i;
        while (j + 1 < count && label[static_cast<size_t>(j + 1)] == sign) ++j;
        if (sign != 0) runs.push_back(Facet{i, j, sign});
        i = j + 1;
    }
    // A brief dip of the slope inside a facet does not split it.
    std::vector<Facet> merged;
    for (const Facet& run : runs) {
        if (!merged.empty() && merged.back().sign == run.sign && run.first - merged.back().last <= 2 * kHalfWindow + 1) {
            bool gapHasPeaks = true;
            for (int i = merged.back().last + 1; i < run.first; ++i) gapHasPeaks = gapHasPeaks && hasPeak(positions[i]);
            if (gapHasPeaks) {
                merged.back().last = run.last;
                continue;
            }
        }
        merged.push_back(run);
    }
    for (const Facet& f : merged)
        if (f.last - f.first + 1 >= minPoints) facets.push_back(f);
    return facets;
}

ProfileFeatures findCorners(const float* positions, int count, const std::vector<Facet>& facets,
                            const Model& distortion) {
    ProfileFeatures out;
    out.facets = facets;
    std::vector<Line> lines(facets.size());
    double squares = 0.0;
    for (size_t f = 0; f < facets.size(); ++f) {
        const Facet& facet = facets[f];
        const int length = facet.last - facet.first + 1;
        // Corners of a real target are rounded and the laser line blurs
        // there: the ends of a facet are left out.
        const int margin = std::max(2, length / 10);
        std::vector<double> xs, ys;
        for (int i = facet.first + margin; i <= facet.last - margin; ++i) {
            if (i < 0 || i >= count || !hasPeak(positions[i])) continue;
            double x, y;
            distortion.toIdeal(i, positions[i], x, y);
            xs.push_back(x);
            ys.push_back(y);
        }
        if (xs.size() < 4) continue;
        std::vector<char> use(xs.size(), 1);
        Line line = fitLine(xs, ys, use);
        if (!line.ok) continue;
        // Once more without outliers (a stray reflection, a speck on the target).
        std::vector<double> distances(xs.size());
        for (size_t i = 0; i < xs.size(); ++i) distances[i] = std::fabs(line.nx * xs[i] + line.ny * ys[i] - line.c);
        const double spread = 1.4826 * median(distances);
        const double limit = std::max(4.0 * spread, 1e-6);
        size_t kept = 0;
        for (size_t i = 0; i < xs.size(); ++i) {
            use[i] = distances[i] <= limit;
            kept += use[i] ? 1 : 0;
        }
        if (kept < 4) continue;
        line = fitLine(xs, ys, use);
        if (!line.ok) continue;
        for (size_t i = 0; i < xs.size(); ++i) {
            if (!use[i]) continue;
            const double d = line.nx * xs[i] + line.ny * ys[i] - line.c;
            squares += d * d;
            ++out.noisePoints;
        }
        lines[f] = line;
    }
    out.noise = out.noisePoints > 0 ? std::sqrt(squares / out.noisePoints) : 0.0;

    for (size_t f = 0; f + 1 < facets.size(); ++f) {
        const Facet& a = facets[f];
        const Facet& b = facets[f + 1];
        const Line& la = lines[f];
        const Line& lb = lines[f + 1];
        if (!la.ok || !lb.ok || a.sign == b.sign) continue;
        const int lengthA = a.last - a.first + 1, lengthB = b.last - b.first + 1;
        // Neighbours across a gap in the profile do not meet at a corner we saw.
        if (b.first - a.last > std::max(6, (lengthA + lengthB) / 4)) continue;
        const double det = la.nx * lb.ny - la.ny * lb.nx;
        if (std::fabs(det) < 0.03) continue;  // nearly parallel: no sharp corner
        const double x = (la.c * lb.ny - la.ny * lb.c) / det;
        const double y = (la.nx * lb.c - la.c * lb.nx) / det;
        Corner corner;
        if (!distortion.fromIdeal(x, y, corner.u, corner.v)) continue;
        if (corner.u < a.last - lengthA / 2.0 || corner.u > b.first + lengthB / 2.0) continue;
        corner.extremumLow = a.sign < 0;
        corner.left = static_cast<int>(f);
        corner.right = static_cast<int>(f + 1);
        out.corners.push_back(corner);
    }
    return out;
}

}  // namespace vm3dcal
