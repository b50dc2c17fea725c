/*
 * Turns a fit's features and the poses' profiles into a picture and a CSV table. Both take
 * residuals from the same two helpers, in sensor pixels and in millimetres, so the labels and the
 * table rows agree. The picture settles one magnification over the features of every pose before
 * it draws the first panel, which lets residual lines be compared between panels. A feature finds
 * its pose by index, so `poses` must stand in the order that the features' pose numbers count.
 */
#include "calibration/report.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "image/canvas.hpp"

namespace vm3d {
namespace {

constexpr Rgb kPaper{255, 255, 255}, kInk{30, 30, 30}, kFrame{190, 190, 190}, kProfile{120, 120, 120};
constexpr Rgb kValley{30, 90, 220}, kTip{210, 40, 30}, kResidual{0, 150, 60};
constexpr int kWidth = 1200, kMargin = 10, kLabel = 14, kPlot = 150, kGap = 12;

double residualPx(const vm3dcal_feature& f) {
    return std::hypot(f.expected_point - f.point, f.expected_position - f.position);
}

double residualMm(const vm3dcal_feature& f) { return std::hypot(f.mapped_x - f.x, f.mapped_z - f.z); }

// All four doubles are passed whatever the text uses, and snprintf ignores the surplus. Counts
// therefore go in as doubles and print with %.0f; a %d here would be undefined. Text beyond 255
// characters is cut.
std::string format(const char* text, double a, double b = 0.0, double c = 0.0, double d = 0.0) {
    char buffer[256];
    std::snprintf(buffer, sizeof buffer, text, a, b, c, d);
    return buffer;
}

}  // namespace

// Rounds down, so the largest residual is drawn at 24 pixels or less. With a largest residual of
// 0.3 px, raw is 80 and magnitude 10; of 10, 20 and 50 the last still fits, and the residual is
// drawn 15 pixels long.
double residualMagnification(const std::vector<vm3dcal_feature>& features) {
    double largest = 0.0;
    for (const auto& f : features) largest = std::max(largest, residualPx(f));
    // No features, or residuals that are all zero, would otherwise divide by zero below.
    if (!(largest > 0.0)) return 1.0;
    const double raw = 24.0 / largest;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    // Starting from magnitude leaves a usable factor even if rounding in log10 and pow puts it a
    // hair above raw, when no step of the loop fits.
    double factor = magnitude;
    for (double m : {1.0, 2.0, 5.0})
        if (m * magnitude <= raw) factor = m * magnitude;
    return factor;
}

Image calibrationPicture(const std::vector<PoseView>& poses, const std::vector<vm3dcal_feature>& features,
                         const std::string& note) {
    const int panel = kLabel + kPlot + kGap;
    const int header = kMargin + 2 * kLabel + 8;
    // Two poses give a header of 46, two panels of 176 and a margin of 10: 408 pixels in height.
    Canvas canvas(kWidth, header + panel * static_cast<int>(poses.size()) + kMargin, kPaper);
    const double magnification = residualMagnification(features);
    canvas.text(kMargin, kMargin, note, kInk);
    const std::string legend =
        features.empty() ? "grey: the profile of each pose (position down, profile point across)"
                         : format("grey: profile; blue: valleys, red: tips as found; green: to where the "
                                  "calibration expects them, magnified %g times",
                                  magnification);
    canvas.text(kMargin, kMargin + kLabel, legend, kInk);

    const int plotLeft = kMargin, plotWidth = kWidth - 2 * kMargin;
    for (size_t k = 0; k < poses.size(); ++k) {
        const PoseView& pose = poses[k];
        const int top = header + panel * static_cast<int>(k);
        const int plotTop = top + kLabel;
        // The positions' spread, robust against a few strays.
        std::vector<float> valid;
        for (float v : pose.profile)
            if (v > 0.0f) valid.push_back(v);
        std::sort(valid.begin(), valid.end());
        double low = 0.0, high = 1.0;
        if (!valid.empty()) {
            // Half a percent is left out at either end: 1000 values use indices 5 and 994. Below
            // 200 values the division gives 0, and the plain minimum and maximum count.
            low = valid[valid.size() / 200];
            high = valid[valid.size() - 1 - valid.size() / 200];
        }
        // The padding of at least 0.5 on both sides keeps high - low at 1 or more, so sy can
        // divide by it even when all positions are equal.
        const double pad = std::max(0.5, 0.08 * (high - low));
        low -= pad;
        high += pad;
        // The index of the last profile point, at least 1 so that sx never divides by zero for an
        // empty or one-point profile.
        const double points = std::max<size_t>(2, pose.profile.size()) - 1.0;
        auto sx = [&](double point) { return plotLeft + point / points * (plotWidth - 1); };
        auto sy = [&](double position) { return plotTop + (position - low) / (high - low) * (kPlot - 1); };

        double squares = 0.0, largest = 0.0, squaresMm = 0.0;
        int count = 0, valleys = 0, tips = 0;
        // A feature whose pose number matches no panel is left out here, though it still counted
        // towards the magnification.
        for (const auto& f : features)
            if (f.pose == static_cast<int>(k)) {
                const double r = residualPx(f);
                squares += r * r;
                squaresMm += residualMm(f) * residualMm(f);
                largest = std::max(largest, r);
                ++count;
                (f.kind == VM3DCAL_TIP ? tips : valleys)++;
            }
        std::string label = format("pose %.0f at %g mm", static_cast<double>(k), pose.height);
        if (!pose.source.empty()) label += " (" + pose.source + ")";
        // Both means divide by count, so a pose without features gets no residuals in its label.
        if (count > 0)
            label += format(": %.0f valleys, %.0f tips; residuals %.4f px RMS, %.4f px largest", valleys, tips,
                            std::sqrt(squares / count), largest) +
                     format(", %.1f um RMS", 1000.0 * std::sqrt(squaresMm / count));
        else if (valid.empty())
            label += ": no peak at all";
        canvas.text(kMargin, top, label, kInk);

        canvas.fill(plotLeft, plotTop, plotWidth, 1, kFrame);
        canvas.fill(plotLeft, plotTop + kPlot - 1, plotWidth, 1, kFrame);
        canvas.fill(plotLeft, plotTop, 1, kPlot, kFrame);
        canvas.fill(plotLeft + plotWidth - 1, plotTop, 1, kPlot, kFrame);
        for (size_t i = 0; i < pose.profile.size(); ++i) {
            // Written as a negation so that a NaN is skipped along with the zeros that mean no
            // peak.
            if (!(pose.profile[i] > 0.0f)) continue;
            const double x = sx(static_cast<double>(i)), y = sy(pose.profile[i]);
            // Only neighbouring peaks are joined, so gaps in the profile stay visible; a peak that
            // follows a gap is set as a single pixel.
            if (i > 0 && pose.profile[i - 1] > 0.0f)
                canvas.line(sx(static_cast<double>(i - 1)), sy(pose.profile[i - 1]), x, y, kProfile);
            else
                canvas.set(static_cast<int>(x), static_cast<int>(y), kProfile);
        }
        for (const auto& f : features) {
            if (f.pose != static_cast<int>(k)) continue;
            const double x = sx(f.point), y = sy(f.position);
            // Magnified in screen pixels alike along both axes, so the
            // direction of a residual shows as it is on the sensor.
            canvas.line(x, y, x + magnification * (f.expected_point - f.point),
                        y + magnification * (f.expected_position - f.position), kResidual);
            // Drawn after its residual line, so the dot stays visible on top of the line's start.
            canvas.dot(x, y, 2, f.kind == VM3DCAL_TIP ? kTip : kValley);
        }
    }
    return canvas.image();
}

std::string featuresCsv(const std::vector<PoseView>& poses, const std::vector<vm3dcal_feature>& features) {
    std::string text =
        "pose,height,kind,point,position,expected_point,expected_position,residual_px,x,z,mapped_x,mapped_z,"
        "residual_mm\n";
    char line[512];
    for (const auto& f : features) {
        // A pose number outside `poses` still gets its row, with NaN as the height.
        const double height = f.pose >= 0 && static_cast<size_t>(f.pose) < poses.size()
                                  ? poses[static_cast<size_t>(f.pose)].height
                                  : std::nan("");
        std::snprintf(line, sizeof line, "%d,%.9g,%s,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f\n", f.pose,
                      height, f.kind == VM3DCAL_TIP ? "tip" : "valley", f.point, f.position, f.expected_point,
                      f.expected_position, residualPx(f), f.x, f.z, f.mapped_x, f.mapped_z, residualMm(f));
        text += line;
    }
    return text;
}

}  // namespace vm3d
