// The files of a scan, written a frame at a time, and the decoded arrays of
// a small scan held in memory.
//
// Any program that wants to save frames "as vm3d scan writes them" uses
// ScanWriter: create it on an existing folder, hand it the arrays of each
// frame as they come, and call finish() once with the grey image, if any.
// Memory does not grow with the number of frames:
//
//     vm3d::ScanWriter writer(folder, points, /*linescan*/ true, vm3d::ScanOptions{});
//     for (each frame) writer.addFrame(profile, width, quality, linescan);
//     writer.finish(&grey);
#ifndef VM3D_SCAN_WRITER_HPP
#define VM3D_SCAN_WRITER_HPP

#include <cfloat>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/output.hpp"
#include "image/image.hpp"

namespace vm3d {

class PngRowWriter;
class ScanFolder;
class Calibration;
class MetricScan;
class FloatTiffWriter;
struct HeightGrid;

struct Scales {
    double x = 1.0, y = 1.0, z = 1.0;
};

enum class PlyFormat { BinaryLittleEndian, Ascii };

struct ScanOptions {
    Scales scales;  // of the point cloud's x (column), y (frame) and z (position)
    PlyFormat ply = PlyFormat::BinaryLittleEndian;
    // Profiles in millimetres: cloud.ply holds x and z in mm and y = frame
    // x scales.y (x and z scales unused), scan.csv gets columns x and z in
    // mm, heightmap.tiff joins the files (see calibration/metric.hpp), and
    // the preview is coloured by height in mm with a scale bar under it.
    // The calibration, with its window applied, must outlive the writer.
    const Calibration* calibration = nullptr;
    double gridMm = 0.0;  // the height map's X step; 0: the mean point spacing
};

// A float of a binary little-endian PLY.
inline void putPlyFloat(char* to, float value) {
    static_assert(sizeof(float) == 4, "PLY floats are 4 bytes");
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    uint32_t bits;
    std::memcpy(&bits, &value, 4);
    bits = __builtin_bswap32(bits);
    std::memcpy(to, &bits, 4);
#else
    std::memcpy(to, &value, 4);
#endif
}

// A point carries a peak: the camera found one (quality above 0) at a
// position inside the sensor (above 0, finite). Holes come as zero quality.
inline bool validPoint(float position, float quality) {
    return position > 0.0f && position <= FLT_MAX && quality > 0.0f;
}

// Writes into `folder`, which must exist:
//   range.png    16-bit grey, a row per frame, value = round(position * 64),
//                0 where the point is not valid
//   preview.png  8-bit RGB, colour by position over the spread of the valid
//                points, shaded by slope, black where not valid
//   cloud.ply    the valid points: x = column, y = frame, z = position, each
//                times its scale; binary little-endian or ASCII floats
//   scan.csv     frame,column,profile,width,quality[,linescan] per point
//   grey.png     the grey image given to finish(), 8 or 16 bits
//   heightmap.tiff  with a calibration only
// The files are written apart and replace those of an earlier scan all
// together when finish() succeeds (see ScanFolder), so a scan that fails
// leaves the earlier ones as they were, and an earlier grey.png goes when
// this scan has none, an earlier heightmap.tiff when it has no calibration.
// Each of the six names must be absent or a regular
// file. The preview is made by finish() from range.png, so it needs the
// positions the cameras deliver: multiples of 1/64 below 1024 (larger ones
// are coloured as 1023.984375). Every failure throws ToolError.
class ScanWriter {
public:
    ScanWriter(const std::string& folder, int columns, bool hasLinescan, const ScanOptions& options);
    ~ScanWriter();
    ScanWriter(const ScanWriter&) = delete;
    ScanWriter& operator=(const ScanWriter&) = delete;

    // One frame: `columns` values each; linescan is read only when the
    // writer was made with hasLinescan.
    void addFrame(const float* profile, const float* width, const float* quality, const int16_t* linescan);
    // Completes every file, with grey.png from `grey` when it is not null,
    // and puts them in place; needs at least one frame. After a failure the
    // writer takes nothing more.
    void finish(const Image* grey = nullptr);

    int columns() const { return _columns; }
    int frames() const { return _frames; }
    uint64_t points() const { return static_cast<uint64_t>(_frames) * static_cast<uint64_t>(_columns); }
    uint64_t validPoints() const { return _valid; }
    // The height map's grid with a calibration, else null.
    const HeightGrid* heightGrid() const;

private:
    void writePreview();
    void writeMetricPreview();

    std::string _folder;
    int _columns;
    bool _hasLinescan;
    ScanOptions _options;
    int _frames = 0;
    uint64_t _valid = 0;
    // Valid points by range value: exact percentiles of the positions.
    std::vector<uint64_t> _histogram;
    std::vector<uint8_t> _rangeRow;
    std::vector<char> _text;
    std::unique_ptr<ScanFolder> _set;
    std::unique_ptr<PngRowWriter> _rangePng;
    OutputFile _ply, _csv;
    uint64_t _plyHeaderBytes = 0;
    uint64_t _plyPoints = 0;
    // With a calibration.
    std::unique_ptr<MetricScan> _metric;
    OutputFile _heightMap;
    std::unique_ptr<FloatTiffWriter> _heightTiff;
    bool _finished = false;
};

// The shortest text that reads back as the same double (std::to_chars),
// with a fast path for the multiples of 1/64 that scans are made of.
// Writes at most 32 characters and returns the end.
char* formatNumber(char* to, double value);
// The same for a float: the point cloud's coordinates are floats, and a
// float's shortest text is shorter than its double's.
char* formatFloat(char* to, float value);

// One row per frame, one column per profile point, in memory: for small
// scans, and the reference the streaming writer is checked against.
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
    bool valid(size_t i) const { return validPoint(profile[i], quality[i]); }
    size_t validPoints() const;
};

// The range image and preview of a scan in memory, as ScanWriter writes them.
Image rangeImage(const ScanData& scan);
Image previewImage(const ScanData& scan);

}  // namespace vm3d

#endif
