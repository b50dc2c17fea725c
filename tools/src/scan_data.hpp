// The decoded arrays of a scan and the files made from them.
#ifndef VM3D_SCAN_DATA_HPP
#define VM3D_SCAN_DATA_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "image.hpp"

namespace vm3d {

// One row per frame, one column per profile point.
struct ScanData {
    int columns = 0;
    int frames = 0;
    bool hasLinescan = false;
    std::vector<float> profile;  // position in pixels
    std::vector<float> width;
    std::vector<float> quality;
    std::vector<int16_t> linescan;  // only when hasLinescan

    ScanData(int columnCount, bool linescanToo);
    // Appends a row; pointers to `columns` values (linescan may be null when
    // hasLinescan is false).
    void addFrame(const float* p, const float* w, const float* q, const int16_t* l);
    size_t index(int frame, int column) const {
        return static_cast<size_t>(frame) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    }
    // A point carries a peak: the camera found one (quality above 0) at a
    // position inside the sensor (above 0). Holes come as zero quality.
    bool valid(size_t i) const { return profile[i] > 0.0f && quality[i] > 0.0f; }
    size_t validPoints() const;
};

struct Scales {
    double x = 1.0, y = 1.0, z = 1.0;
};

// 16-bit grey, value = round(position * 64): exact for the 1/64-pixel
// positions the cameras deliver; 0 where the point is not valid.
Image rangeImage(const ScanData& scan);

// 8-bit RGB a person reads at a glance: colour by position, scaled to the
// spread of the valid points (red the smallest position, which is the
// highest point, blue the largest), shaded by slope; invalid points black.
Image previewImage(const ScanData& scan);

// ASCII PLY of the valid points: x = column, y = frame, z = position, each
// times its scale. Throws ToolError when the file cannot be written.
void writePly(const std::string& path, const ScanData& scan, const Scales& scales);
// frame,column,profile,width,quality[,linescan], one line per point.
void writeCsv(const std::string& path, const ScanData& scan);

}  // namespace vm3d

#endif
