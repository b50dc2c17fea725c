/*
 * Turns the frames of a scan into image, point cloud and CSV files, row by row, and can build a
 * range image and preview in memory from a ScanData. addFrame() appends each frame to the open
 * files and counts positions in a histogram; finish() completes the range image, reads it back to
 * draw the preview, fills in the point count of the PLY header and commits the set. A failure in
 * finish() drops _set, after which addFrame() and finish() throw. With a calibration, MetricScan
 * supplies the points, the preview's heights and a height map.
 */
#include "scan/writer.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "calibration/metric.hpp"
#include "image/canvas.hpp"
#include "image/colormap.hpp"
#include "image/png.hpp"
#include "image/tiff.hpp"
#include "scan/folder.hpp"

namespace vm3d {

namespace {

// round(position * 64) within 0 to 65535; 65535 / 64 is the largest
// position a range image holds. A float times 64 has at most 24 significant
// bits, so adding 0.5 is exact and truncating it rounds as std::round does.
uint16_t rangeValue(float position, bool valid) {
    if (!valid) return 0;
    const double scaled = position * 64.0;
    // Values out of range are settled before the cast, which is undefined for them. 100.51 gives
    // 6432.64 and so 6433, while a position under 1/128 rounds to 0, the value for no peak.
    if (!(scaled < 65535.5)) return 65535;
    if (!(scaled > 0.0)) return 0;
    return static_cast<uint16_t>(scaled + 0.5);
}

// Light from the upper left: slopes and step edges get a shade, so shapes
// read even where the colour hardly changes. Rows of positions with their
// validity; `above` is null for the first row. colourOf(x) is the colour of
// a valid point before shading: colorAt((high - position) / (high - low)),
// since a point that stands higher images the laser line at a smaller
// position and so gets the warm end of the map.
template <typename ColourOf>
void previewRow(const float* row, const uint8_t* valid, const float* above, const uint8_t* validAbove,
                int columns, float low, float high, ColourOf colourOf, uint8_t* rgb) {
    const double span = high - low;
    for (int x = 0; x < columns; ++x) {
        uint8_t* out = rgb + 3 * static_cast<size_t>(x);
        if (!valid[x]) {
            out[0] = out[1] = out[2] = 0;
            continue;
        }
        const Rgb c = colourOf(x);
        double slope = 0.0;
        if (x > 0 && valid[x - 1]) slope += row[x - 1] - row[x];
        if (above && validAbove[x]) slope += above[x] - row[x];
        // The slope is positive where the point stands higher than its neighbours. With a span of
        // 60 and a slope of 1 the shade is 1.1 and a channel of 200 becomes 220; the factor stays
        // between 0.7 and 1.2.
        const double shade = 1.0 + std::max(-0.3, std::min(0.2, slope / span * 6.0));
        auto apply = [shade](uint8_t v) { return static_cast<uint8_t>(std::min(255.0, std::round(v * shade))); };
        out[0] = apply(c.r);
        out[1] = apply(c.g);
        out[2] = apply(c.b);
    }
}

// The colour scale spans these percentiles of the valid positions, robust
// against a few stray peaks; an empty or flat scan gets a span of 1.
constexpr double kLowPercentile = 0.005, kHighPercentile = 0.995;

// Gives the rank, from 0, of the value at p. count must not be 0, as count - 1 would wrap, so both
// callers return early. For 1001 values 0.005 gives rank 5 and 0.995 rank 995.
size_t percentileRank(uint64_t count, double p) {
    return static_cast<size_t>(std::min<uint64_t>(count - 1, static_cast<uint64_t>(p * static_cast<double>(count - 1) + 0.5)));
}

float percentileOf(const std::vector<uint64_t>& histogram, uint64_t count, double p) {
    if (count == 0) return 0.0f;
    const uint64_t rank = percentileRank(count, p);
    uint64_t seen = 0;
    for (size_t v = 0; v < histogram.size(); ++v) {
        seen += histogram[v];
        if (seen > rank) return static_cast<float>(v) / 64.0f;
    }
    return 0.0f;
}

struct Fraction {
    char text[8];
    uint8_t length;
};

// ".015625" for 1/64 and so on, without trailing zeros.
const Fraction* fractions() {
    // Built on first use and shared afterwards. For f = 32 the digits 500000 shrink to 5, giving
    // ".5" with length 2. Entry 0 stays empty; from 1 on there is a digit other than 0, which ends
    // the trimming.
    static const auto table = [] {
        std::vector<Fraction> t(64);
        for (int f = 1; f < 64; ++f) {
            char digits[8];
            std::snprintf(digits, sizeof digits, "%06d", f * 15625);
            int n = 6;
            while (digits[n - 1] == '0') --n;
            t[static_cast<size_t>(f)].text[0] = '.';
            std::memcpy(t[static_cast<size_t>(f)].text + 1, digits, static_cast<size_t>(n));
            t[static_cast<size_t>(f)].length = static_cast<uint8_t>(n + 1);
        }
        return t;
    }();
    return table.data();
}

}  // namespace

// Writes the shortest text that reads back as the same float, without a closing zero, and returns
// its end. The caller provides 32 bytes of room.
char* formatFloat(char* to, float value) { return std::to_chars(to, to + 32, value).ptr; }

char* formatNumber(char* to, double value) {
    // Below 10000 a multiple of 1/64 prints in fixed notation as its exact
    // decimal, which is what std::to_chars gives, about ten times faster.
    if (value > -10000.0 && value < 10000.0) {
        // Times 64 only shifts the exponent and is exact, so comparing with k tells a multiple of
        // 1/64 for certain. Other values, and minus zero, whose sign k cannot hold, take the
        // general way.
        const double scaled = value * 64.0;
        long k = static_cast<long>(scaled);
        if (k != scaled || (k == 0 && std::signbit(value))) return std::to_chars(to, to + 32, value).ptr;
        if (k < 0) {
            *to++ = '-';
            k = -k;
        }
        // For -2.75 scaled is -176: the sign is out already, 176 >> 6 gives 2 and 176 & 63 gives
        // 48, whose fraction is ".75".
        to = std::to_chars(to, to + 8, k >> 6).ptr;
        if (const long f = k & 63) {
            const Fraction& fraction = fractions()[f];
            std::memcpy(to, fraction.text, fraction.length);
            to += fraction.length;
        }
        return to;
    }
    return std::to_chars(to, to + 32, value).ptr;
}

namespace {

constexpr int kCountDigits = 20;  // room in the PLY header for any vertex count

std::string plyHeader(PlyFormat format, uint64_t vertices) {
    // Count and spaces together take 21 characters: 0 is followed by 20 spaces and 12345 by 16.
    // The largest uint64_t has 20 digits and still leaves one.
    std::string count = std::to_string(vertices);
    // The header keeps its length when the count is filled in: the comment
    // after it takes up what the count does not.
    return std::string("ply\nformat ") +
           (format == PlyFormat::Ascii ? "ascii 1.0" : "binary_little_endian 1.0") +
           "\ncomment x = column, y = frame, z = position (scaled)\nelement vertex " + count +
           "\ncomment" + std::string(static_cast<size_t>(kCountDigits) - count.size() + 1, ' ') +
           "\nproperty float x\nproperty float y\nproperty float z\nend_header\n";
}

}  // namespace

namespace {

// Called from the initialiser list, since a negative count cast to size_t for the buffers there
// would ask for a huge amount of memory.
int checkedColumns(int columns) {
    if (columns <= 0) throw ToolError("a scan needs at least one column, not " + std::to_string(columns));
    return columns;
}

const char* const kRange = "range.png";
const char* const kPreview = "preview.png";
const char* const kCloud = "cloud.ply";
const char* const kCsv = "scan.csv";
const char* const kGrey = "grey.png";
const char* const kHeightMap = "heightmap.tiff";

}  // namespace

ScanWriter::ScanWriter(const std::string& folder, int columns, bool hasLinescan, const ScanOptions& options)
    : _folder(folder),
      _columns(checkedColumns(columns)),
      _hasLinescan(hasLinescan),
      _options(options),
      _histogram(65536, 0),
      _rangeRow(2 * static_cast<size_t>(columns)),
      // The longest CSV line: two ints, three numbers and a short, and x and z.
      _text(static_cast<size_t>(columns) * (2 * 12 + 3 * 33 + 8 + 8 + 2 * 33)) {
    // All six names are given even when this scan makes fewer, because commit() removes the
    // earlier file of a name that was not created. A grey.png from the last scan goes that way.
    _set = std::make_unique<ScanFolder>(folder,
                                        std::vector<std::string>{kRange, kPreview, kCloud, kCsv, kGrey, kHeightMap});
    _rangePng = std::make_unique<PngRowWriter>(_set->create(kRange), columns, 1, 16);
    _ply = _set->create(kCloud);
    _csv = _set->create(kCsv);
    if (options.calibration) {
        _metric = std::make_unique<MetricScan>(*options.calibration, columns, options.gridMm, options.scales.y);
        // libtiff writes through the descriptor; the file's own buffer stays empty.
        _heightMap = _set->create(kHeightMap);
        _heightTiff = std::make_unique<FloatTiffWriter>(_heightMap.fd(), _heightMap.name(), _metric->grid().columns,
                                                        _metric->heightMapInfo());
    }
    // The number of points is known only at the end, so the header goes out with 0 and finish()
    // writes over it.
    const std::string header = _metric ? metricPlyHeader(0) : plyHeader(options.ply, 0);
    _plyHeaderBytes = header.size();
    _ply.write(header.data(), header.size());
    std::string csvHeader = hasLinescan ? "frame,column,profile,width,quality,linescan" : "frame,column,profile,width,quality";
    csvHeader += _metric ? ",x,z\n" : "\n";
    _csv.write(csvHeader.data(), csvHeader.size());
}

ScanWriter::~ScanWriter() = default;

void ScanWriter::addFrame(const float* profile, const float* width, const float* quality, const int16_t* linescan) {
    if (_finished) throw ToolError("the scan in " + _folder + " is already finished");
    if (!_set) throw ToolError("the scan in " + _folder + " failed earlier");
    if (_frames == 0x7fffffff) throw ToolError("more frames than one scan holds");
    const int frame = _frames;
    const bool ascii = _options.ply == PlyFormat::Ascii;
    const float y = static_cast<float>(frame * _options.scales.y);
    // _text serves twice per frame, first for the PLY points and, once these are written, for the
    // CSV lines. The constructor gives it 205 bytes a column, which the three floats of a point
    // line do not reach.
    char* ply = _text.data();
    uint64_t valid = 0;
    uint64_t metricPoints = 0;
    if (_metric) {
        // map() has to come first: x(), z() and heightRow() are read for this frame after it.
        _metric->map(profile, quality);
        ply = appendPlyPoints(_metric->x(), y, _metric->z(), _columns, ply, metricPoints);
        _heightTiff->addRow(_metric->heightRow());
    }
    for (int x = 0; x < _columns; ++x) {
        const bool ok = validPoint(profile[x], quality[x]);
        const uint16_t v = rangeValue(profile[x], ok);
        // PNG stores 16-bit samples with the high byte first, so 6432 goes in as 0x19 0x20.
        _rangeRow[2 * static_cast<size_t>(x)] = static_cast<uint8_t>(v >> 8);
        _rangeRow[2 * static_cast<size_t>(x) + 1] = static_cast<uint8_t>(v);
        if (!ok) continue;
        ++_histogram[v];
        ++valid;
        if (_metric) continue;
        const float px = static_cast<float>(x * _options.scales.x);
        const float pz = static_cast<float>(profile[x] * _options.scales.z);
        if (ascii) {
            ply = formatFloat(ply, px);
            *ply++ = ' ';
            ply = formatFloat(ply, y);
            *ply++ = ' ';
            ply = formatFloat(ply, pz);
            *ply++ = '\n';
        } else {
            putPlyFloat(ply, px);
            putPlyFloat(ply + 4, y);
            putPlyFloat(ply + 8, pz);
            ply += 12;
        }
    }
    _rangePng->addRow(_rangeRow.data());
    _ply.write(_text.data(), static_cast<size_t>(ply - _text.data()));

    char* csv = _text.data();
    char frameText[16];
    const char* frameEnd = std::to_chars(frameText, frameText + sizeof frameText, frame).ptr;
    const size_t frameLength = static_cast<size_t>(frameEnd - frameText);
    // Unlike the cloud, the CSV has a line for each column, valid or not, so a frame adds exactly
    // _columns lines.
    for (int x = 0; x < _columns; ++x) {
        std::memcpy(csv, frameText, frameLength);
        csv += frameLength;
        *csv++ = ',';
        csv = std::to_chars(csv, csv + 12, x).ptr;
        *csv++ = ',';
        csv = formatNumber(csv, profile[x]);
        *csv++ = ',';
        csv = formatNumber(csv, width[x]);
        *csv++ = ',';
        csv = formatNumber(csv, quality[x]);
        if (_hasLinescan) {
            *csv++ = ',';
            csv = std::to_chars(csv, csv + 8, linescan[x]).ptr;
        }
        if (_metric) {  // empty where the point has no place in millimetres
            const float mx = _metric->x()[x], mz = _metric->z()[x];
            // An unmapped point leaves both fields empty but keeps the commas, so its line ends in
            // ",," and the number of fields holds.
            const bool mapped = std::isfinite(mx) && std::isfinite(mz);
            *csv++ = ',';
            if (mapped) csv = formatNumber(csv, mx);
            *csv++ = ',';
            if (mapped) csv = formatNumber(csv, mz);
        }
        *csv++ = '\n';
    }
    _csv.write(_text.data(), static_cast<size_t>(csv - _text.data()));
    // The totals move only after the frame's writes went through; _frames is then the number of
    // whole frames, which the previews use as their row count.
    _valid += valid;
    _plyPoints += _metric ? metricPoints : valid;
    ++_frames;
}

const HeightGrid* ScanWriter::heightGrid() const { return _metric ? &_metric->grid() : nullptr; }

// The preview of a calibrated scan: coloured by height in mm over the
// spread of the heights seen (red high), and a scale bar in mm under it.
void ScanWriter::writeMetricPreview() {
    const HeightHistogram& heights = _metric->heights();
    double low = heights.percentile(kLowPercentile), high = heights.percentile(kHighPercentile);
    if (!(high > low)) high = low + 1.0;
    const size_t n = static_cast<size_t>(_columns);
    std::vector<float> row(n), above(n), positions(n);
    std::vector<uint8_t> valid(n), validAbove(n), rgb(3 * n);
    // The rows come back from range.png instead of memory, so a long scan needs room for a few
    // rows only. finish() must have completed that file first.
    PngRowReader range(_set->openForReading(kRange), joinPath(_folder, kRange), 2 * n);
    PngRowWriter preview(_set->create(kPreview), _columns, 3, 8);
    const float* z = _metric->z();
    for (int y = 0; y < _frames; ++y) {
        const uint8_t* bytes = range.nextRow();
        for (size_t x = 0; x < n; ++x) positions[x] = static_cast<float>(bytes[2 * x] << 8 | bytes[2 * x + 1]) / 64.0f;
        _metric->mapPositions(positions.data());
        // Negated, so that the shading reads heights as it reads positions.
        for (size_t x = 0; x < n; ++x) {
            valid[x] = std::isfinite(z[x]) && std::isfinite(_metric->x()[x]);
            // Heights of 2 to 10 mm are passed as -2 to -10 with a low of -10 and a high of -2, so
            // a higher point again has the smaller value.
            row[x] = valid[x] ? -z[x] : 0.0f;
        }
        previewRow(row.data(), valid.data(), y > 0 ? above.data() : nullptr, validAbove.data(), _columns,
                   static_cast<float>(-high), static_cast<float>(-low),
                   [&](int x) { return colorAt((z[x] - low) / (high - low)); }, rgb.data());
        preview.addRow(rgb.data());
        row.swap(above);
        valid.swap(validAbove);
    }
    // The bar adds 34 rows, so this preview is taller than the range image.
    Canvas bar(_columns, 34, Rgb{0, 0, 0});
    drawColourBar(bar, 4, 6, std::max(1, _columns - 8), 24, low, high, "mm", Rgb{235, 235, 235});
    for (int y = 0; y < bar.height(); ++y) preview.addRow(bar.row(y));
    preview.finish();
}

void ScanWriter::writePreview() {
    float low = percentileOf(_histogram, _valid, kLowPercentile);
    float high = percentileOf(_histogram, _valid, kHighPercentile);
    // A scan without valid points gives 0 for both, and a flat one two equal values; the span of 1
    // keeps the divisions below defined.
    if (!(high > low)) high = low + 1.0f;
    const size_t n = static_cast<size_t>(_columns);
    // The colour of every range value that occurs, computed once.
    const double span = high - low;
    std::vector<Rgb> colours(_histogram.size());
    // Starts from 1, since 0 is drawn black without a look at the table. With a low of 100 and a
    // high of 200, v = 9600 is position 150 and takes the colour at 0.5.
    for (size_t v = 1; v < _histogram.size(); ++v)
        if (_histogram[v]) colours[v] = colorAt((high - static_cast<float>(v) / 64.0f) / span);
    std::vector<float> row(n), above(n);
    std::vector<uint16_t> values(n);
    std::vector<uint8_t> valid(n), validAbove(n), rgb(3 * n);
    PngRowReader range(_set->openForReading(kRange), joinPath(_folder, kRange), 2 * n);
    PngRowWriter preview(_set->create(kPreview), _columns, 3, 8);
    for (int y = 0; y < _frames; ++y) {
        const uint8_t* bytes = range.nextRow();
        for (size_t x = 0; x < n; ++x) {
            values[x] = static_cast<uint16_t>(bytes[2 * x] << 8 | bytes[2 * x + 1]);
            valid[x] = values[x] != 0;
            row[x] = static_cast<float>(values[x]) / 64.0f;
        }
        previewRow(row.data(), valid.data(), y > 0 ? above.data() : nullptr, validAbove.data(), _columns, low,
                   high, [&](int x) { return colours[values[static_cast<size_t>(x)]]; }, rgb.data());
        preview.addRow(rgb.data());
        row.swap(above);
        valid.swap(validAbove);
    }
    preview.finish();
}

void ScanWriter::finish(const Image* grey) {
    if (_finished) return;
    // Thrown before the try block, so the set survives and frames can still be added.
    if (_frames == 0) throw ToolError("no frames to write into " + _folder);
    if (!_set) throw ToolError("the scan in " + _folder + " failed earlier");
    try {
        // Has to be first: both previews read range.png back.
        _rangePng->finish();
        if (_metric) {
            writeMetricPreview();
            _heightTiff->finish();
            _heightMap.sync();
            _heightMap.close();
        } else {
            writePreview();
        }
        const std::string header = _metric ? metricPlyHeader(_plyPoints) : plyHeader(_options.ply, _valid);
        // Writes over the first header in place, which needs both to have the same length; a
        // longer one would run into the points.
        _ply.seek(0);
        _ply.write(header.data(), header.size());
        for (OutputFile* file : {&_ply, &_csv}) {
            // commit() syncs the folder and the manifest but not these files, so their data has to
            // reach the disk here.
            file->sync();
            file->close();
        }
        if (grey) {
            OutputFile file = _set->create(kGrey);
            writePng(file, *grey);
            file.sync();
            file.close();
        }
        // With no grey image or height map, one left from an earlier scan
        // goes: it would mislead.
        _set->commit();
    } catch (...) {
        // Destroying the set deletes the staged files unless commit() left them for the next run,
        // and the null pointer makes later calls refuse.
        _set.reset();
        throw;
    }
    _finished = true;
}

ScanData::ScanData(int columnCount, bool linescanToo) : columns(columnCount), hasLinescan(linescanToo) {}

void ScanData::addFrame(const float* p, const float* w, const float* q, const int16_t* l) {
    const size_t n = static_cast<size_t>(columns);
    profile.insert(profile.end(), p, p + n);
    width.insert(width.end(), w, w + n);
    quality.insert(quality.end(), q, q + n);
    if (hasLinescan) linescan.insert(linescan.end(), l, l + n);
    ++frames;
}

size_t ScanData::validPoints() const {
    size_t count = 0;
    for (size_t i = 0; i < profile.size(); ++i) count += valid(i) ? 1 : 0;
    return count;
}

Image rangeImage(const ScanData& scan) {
    Image image(scan.columns, scan.frames, 1, 16);
    // Uses the rounding of addFrame(), with 0 for a point that is not valid.
    for (size_t i = 0; i < scan.profile.size(); ++i) image.samples[i] = rangeValue(scan.profile[i], scan.valid(i));
    return image;
}

namespace {

// Takes a copy because nth_element() reorders it, and the caller needs its list again for the
// second percentile.
float percentile(std::vector<float> values, double p) {
    if (values.empty()) return 0.0f;
    const size_t k = percentileRank(values.size(), p);
    std::nth_element(values.begin(), values.begin() + static_cast<long>(k), values.end());
    return values[k];
}

}  // namespace

Image previewImage(const ScanData& scan) {
    Image image(scan.columns, scan.frames, 3, 8);
    std::vector<float> validValues;
    for (size_t i = 0; i < scan.profile.size(); ++i)
        if (scan.valid(i)) validValues.push_back(scan.profile[i]);
    float low = percentile(validValues, kLowPercentile);
    float high = percentile(validValues, kHighPercentile);
    if (!(high > low)) high = low + 1.0f;
    const size_t n = static_cast<size_t>(scan.columns);
    std::vector<uint8_t> valid(n), validAbove(n), rgb(3 * n);
    for (int y = 0; y < scan.frames; ++y) {
        const float* row = scan.profile.data() + scan.index(y, 0);
        for (size_t x = 0; x < n; ++x) valid[x] = scan.valid(scan.index(y, static_cast<int>(x)));
        const double span = high - low;
        // Positions here are unrounded and the earlier row is still in scan.profile, n floats
        // back, so only the validity flags need the swap.
        previewRow(row, valid.data(), y > 0 ? row - n : nullptr, validAbove.data(), scan.columns, low, high,
                   [&](int x) { return colorAt((high - row[x]) / span); }, rgb.data());
        std::copy(rgb.begin(), rgb.end(), image.samples.begin() + static_cast<long>(3 * scan.index(y, 0)));
        valid.swap(validAbove);
    }
    return image;
}

}  // namespace vm3d
