/*
 * Collects the frames of a scan in flat arrays, row after row, and turns them into a range image,
 * a coloured preview, a point cloud or a table. The arrays grow together, so one index from
 * ScanData::index names the same point in each of them. The outputs share the valid() test for
 * holes: the images paint them 0 or black, the PLY leaves them out and the CSV lists them like
 * other points.
 */
#include "scan_data.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "colormap.hpp"
#include "errors.hpp"

namespace vm3d {

ScanData::ScanData(int columnCount, bool linescanToo)
    : columns(columnCount), hasLinescan(linescanToo) {}

// Appends the same number of values to each array in use, so profile.size() stays frames *
// columns, which the loops over the points rely on. Without hasLinescan, l is not read and
// linescan stays empty.
void ScanData::addFrame(const float* p, const float* w, const float* q, const int16_t* l) {
    const size_t n = static_cast<size_t>(columns);
    profile.insert(profile.end(), p, p + n);
    width.insert(width.end(), w, w + n);
    quality.insert(quality.end(), q, q + n);
    if (hasLinescan) linescan.insert(linescan.end(), l, l + n);
    ++frames;
}

// writePly puts this count in its header, so it must use the same test as the loop that writes the
// points.
size_t ScanData::validPoints() const {
    size_t count = 0;
    for (size_t i = 0; i < profile.size(); ++i) count += valid(i) ? 1 : 0;
    return count;
}

Image rangeImage(const ScanData& scan) {
    Image image(scan.columns, scan.frames, 1, 16);
    for (size_t i = 0; i < scan.profile.size(); ++i) {
        // Position 12.5 becomes 800. The clamp keeps positions above 65535 / 64, about 1023.98, at
        // 65535 instead of letting them wrap round, and a valid position below 1/128 rounds to 0
        // like a hole.
        const double v = scan.valid(i) ? std::round(scan.profile[i] * 64.0) : 0.0;
        image.samples[i] = static_cast<uint16_t>(std::min(65535.0, std::max(0.0, v)));
    }
    return image;
}

namespace {

// Percentile of the valid positions; robust against a few stray peaks.
float percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0.0f;
    // Nearest rank: with 1001 values, p = 0.005 gives 5.5, cut to index 5, and p = 0.995 gives
    // index 995.
    const size_t k = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    // Puts only the k-th value in its sorted place, which is cheaper than a full sort. It reorders
    // the vector, which is why values is taken as a copy.
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

}  // namespace

Image previewImage(const ScanData& scan) {
    Image image(scan.columns, scan.frames, 3, 8);
    std::vector<float> validValues;
    validValues.reserve(scan.profile.size());
    for (size_t i = 0; i < scan.profile.size(); ++i)
        if (scan.valid(i)) validValues.push_back(scan.profile[i]);
    float low = percentile(validValues, 0.005);
    float high = percentile(validValues, 0.995);
    // A flat scene, or one without valid points, gives equal percentiles; the widened range keeps
    // span above zero for the divisions below.
    if (!(high > low)) high = low + 1.0f;
    const double span = high - low;

    for (int y = 0; y < scan.frames; ++y) {
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            if (!scan.valid(i)) continue;  // stays black
            // A point that stands higher images the laser line at a smaller
            // position, so small positions get the warm end of the map.
            const double t = (high - scan.profile[i]) / span;
            // With low 100 and high 300, position 150 gives t = 0.75. Points outside the two
            // percentiles give a t below 0 or above 1.
            Rgb c = colorAt(t);
            // Light from the upper left: slopes and step edges get a shade,
            // so shapes read even where the colour hardly changes.
            double slope = 0.0;
            // A positive slope means the point stands higher than its neighbour and gets lighter.
            // The test of x keeps i - 1 from being the last point of the previous row, and invalid
            // neighbours add nothing, so the rims of holes get no false edge.
            if (x > 0 && scan.valid(i - 1)) slope += scan.profile[i - 1] - scan.profile[i];
            if (y > 0 && scan.valid(scan.index(y - 1, x)))
                slope += scan.profile[scan.index(y - 1, x)] - scan.profile[i];
            // The shade stays between 0.7 and 1.2: with span 200, a slope of 5 gives 1.15, while a
            // slope of 10 would give 1.3 and is held at 1.2.
            double shade = 1.0 + std::max(-0.3, std::min(0.2, slope / span * 6.0));
            // Capped because lightening can pass the 8-bit range: 230 * 1.2 = 276 becomes 255.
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

namespace {

// Owns the stream of a text output. Writers must end with close(), which reports errors; the
// destructor only releases the handle when an exception cuts the writing short.
struct OutFile {
    explicit OutFile(const std::string& p) : path(p), file(std::fopen(p.c_str(), "w")) {
        if (!file) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    }
    ~OutFile() {
        if (file) std::fclose(file);
    }
    void close() {
        // The error flag has to be read before fclose ends the stream, and file is cleared before
        // the throw so that the destructor does not close it twice.
        const bool failed = std::ferror(file) != 0;
        const int closed = std::fclose(file);
        file = nullptr;
        if (failed || closed != 0) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    }
    std::string path;
    std::FILE* file;
};

}  // namespace

void writePly(const std::string& path, const ScanData& scan, const Scales& scales) {
    OutFile out(path);
    std::fprintf(out.file,
                 "ply\nformat ascii 1.0\ncomment x = column, y = frame, z = position (scaled)\n"
                 "element vertex %zu\nproperty float x\nproperty float y\nproperty float z\n"
                 "end_header\n",
                 scan.validPoints());
    for (int y = 0; y < scan.frames; ++y)
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            if (scan.valid(i))
                std::fprintf(out.file, "%.9g %.9g %.9g\n", x * scales.x, y * scales.y,
                             scan.profile[i] * scales.z);
        }
    out.close();
}

void writeCsv(const std::string& path, const ScanData& scan) {
    OutFile out(path);
    std::fputs(scan.hasLinescan ? "frame,column,profile,width,quality,linescan\n"
                                : "frame,column,profile,width,quality\n",
               out.file);
    for (int y = 0; y < scan.frames; ++y)
        for (int x = 0; x < scan.columns; ++x) {
            const size_t i = scan.index(y, x);
            // Invalid points are written too, with their values unchanged; frames and columns
            // count from 0.
            std::fprintf(out.file, "%d,%d,%.10g,%.10g,%.10g", y, x, scan.profile[i], scan.width[i],
                         scan.quality[i]);
            if (scan.hasLinescan) std::fprintf(out.file, ",%d", scan.linescan[i]);
            std::fputc('\n', out.file);
        }
    out.close();
}

}  // namespace vm3d
