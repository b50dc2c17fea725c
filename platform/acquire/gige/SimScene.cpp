/*
 * Renders the simulated camera's frames, as grey image, peak data or both, and can later tell
 * which shape and number a frame was made from. renderFrame works out the light at each profile
 * point once, draws grey bands and encoded peaks from it into a canvas, copies that into a library
 * frame through its VPA table and records the frame. peakSamples takes the same path through
 * lightsOf and encode, so it gives the values the frame carries. Pixels follow from shape and
 * number alone, noise included, because the noise is hashed rather than drawn from a running
 * generator. The one changing shared state is a bounded list of recent frames behind a mutex,
 * which renderFrame fills and lookupFrame searches.
 */
#include "SimScene.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>

#include "driver.h"

namespace acquire::gige::sim {

// The RX71 counts its resolutions the other way round: resolution 0 gives 12 bits there and 8 bits
// on the other models, while 1 gives 10 on all.
int Shape::bits() const {
    const int r = model == Model::RX71 ? 2 - resolution : resolution;
    return 8 + 2 * r;
}

int Shape::peaksInFrame() const {
    if (mode == 0) return 0;
    return model == Model::RX73 ? peaks : 1;
}

// Only an RX71 grows in mode 1: its five data bytes per point are extra columns, so a width of
// 1024 becomes 1029.
int Shape::frameWidth() const {
    if (model != Model::RX71) return width;
    return mode == 0 ? width : mode == 1 ? width + 5 : 5;
}

// In mode 1 the RX72 and RX73 keep their height and give up grey lines for the peak data; see
// greySize.
int Shape::frameHeight() const {
    if (model == Model::RX71 || mode != 2) return height;
    return model == Model::RX72 ? 4 : 5 * peaks;
}

// Length of the grey image along the position axis, 0 when there is none. An RX73 of height 100
// with two peaks in mode 1 has 90 grey lines followed by 10 data lines.
int Shape::greySize() const {
    if (mode == 2) return 0;
    if (model == Model::RX71) return width;
    if (mode == 0) return height;
    return model == Model::RX72 ? height - 4 : height - 5 * peaks;
}

// A column on the RX71, a line on the others. Peak data start right after the grey image, or at 0
// when they are alone.
int Shape::firstPeakLine() const { return mode == 1 ? greySize() : 0; }

Sensor Shape::sensor() const {
    // An RX71's profile runs down the sensor lines.
    const bool rx71 = model == Model::RX71;
    Sensor s;
    s.points = rx71 ? sensorHeight : sensorWidth;
    s.positions = rx71 ? sensorWidth : sensorHeight;
    s.pointOffset = rx71 ? windowY : windowX;
    s.positionOffset = rx71 ? windowX : windowY;
    s.windowPoints = points();
    return s;
}

namespace {

// Positions are sensor rows (RX71: columns) 0 .. 1023; the base plane lies
// low on the sensor so that everything standing on it stays inside.
constexpr double kSensorRange = 1024.0;
// Added to the main peak's position. Positions fall as height rises, so the second peak reads as a
// point 36 rows lower.
constexpr double kSecondaryOffset = 36.0;

// The defaults describe the bare base plane. A hole yields no peak at all, whatever the other
// fields say.
struct Surface {
    bool hole = false;
    double z = 0.0;        // height above the base plane, in sensor rows
    double reflect = 0.5;  // 0 .. 1
    double widthPx = 3.0;  // laser line width on the sensor
    double quality = 0.8;  // 0 .. 1
    bool secondary = false;
};

// The base plane is slightly tilted, from 760 at u = 0 to 720 at u = 1. Heights are subtracted
// from it: the dome's top, 340 high at u = 0.8, lands at 728 - 340 = 388.
double basePosition(double u) { return 760.0 - 40.0 * u; }

double square(double v) { return v * v; }

// Round shapes are round in the range image of a 640-column window scanned
// over 200 frames: one unit of t spans this many units of u.
constexpr double kAspect = 200.0 / 640.0;

// Measured in units of u. With kAspect at 0.3125, a radius of 0.04 in u reaches 0.128 in t.
double distance(double u, double t, double cu, double ct) {
    return std::hypot(u - cu, (t - ct) * kAspect);
}

// u runs across the window, t along the scan; both 0 .. 1.
Surface surfaceAt(double u, double t) {
    // Starts as the base plane with a checkerboard of 16 by 12 fields that differ in reflectance
    // only. The objects below do not overlap, so at most one replaces it and the order of the
    // tests does not matter.
    Surface s;
    const bool dark = ((static_cast<int>(u * 16.0) + static_cast<int>(t * 12.0)) & 1) != 0;
    s.reflect = dark ? 0.36 : 0.54;

    // A flat block with a round hole in its middle. The hole is tested first, since it lies inside
    // the block's own limits.
    if (u >= 0.06 && u <= 0.30 && t >= 0.10 && t <= 0.50) {
        if (distance(u, t, 0.18, 0.30) < 0.04) {
            s.hole = true;
            return s;
        }
        s.z = 260.0;
        s.reflect = 0.80;
        s.widthPx = 2.6;
        s.quality = 0.95;
        return s;
    }
    // Each step is 0.08 wide: u = 0.15 gives 1 + floor(1.125) = 2, so a height of 160. The min
    // keeps the right edge, where the quotient can reach 3, from becoming a fourth step.
    if (u >= 0.06 && u <= 0.30 && t >= 0.60 && t <= 0.90) {
        // A staircase of three steps rising across the window.
        s.z = 80.0 * std::min(3.0, 1.0 + std::floor((u - 0.06) / 0.08));
        s.reflect = 0.68;
        s.widthPx = 2.8;
        s.quality = 0.90;
        return s;
    }
    // A ramp rising along the scan from 30 to 330, so it is level within one frame. It is the only
    // surface that gives a second peak.
    if (u >= 0.38 && u <= 0.60 && t >= 0.08 && t <= 0.92) {
        s.z = 30.0 + 300.0 * (t - 0.08) / 0.84;
        s.reflect = 0.62;
        s.widthPx = 4.4;
        s.quality = 0.70;
        s.secondary = true;
        return s;
    }
    // A dome, with k the squared distance from its centre relative to its radius. Towards the rim
    // the line widens and the quality drops: at half the radius k = 0.25, the width is 4.25 and
    // the quality 0.8.
    const double dome = distance(u, t, 0.80, 0.30) / 0.085;
    if (dome < 1.0) {
        const double k = dome * dome;
        s.z = 340.0 * std::sqrt(1.0 - k);
        s.reflect = 0.90 * (1.0 - 0.35 * k);
        s.widthPx = 3.0 + 5.0 * k;
        s.quality = 0.95 - 0.6 * k;
        return s;
    }
    // A half round bar lying across the window. k is 1 at both of its edges in t, where rounding
    // may carry it just above 1; the max keeps the square root from turning into NaN.
    if (u >= 0.68 && u <= 0.94 && t >= 0.62 && t <= 0.92) {
        const double k = square((t - 0.77) / 0.15);
        s.z = 220.0 * std::sqrt(std::max(0.0, 1.0 - k));
        s.reflect = 0.72;
        s.widthPx = 3.0 + 4.0 * k;
        s.quality = 0.90 - 0.5 * k;
        return s;
    }
    return s;
}

int clampRound(double v, int lo, int hi) {
    const long r = std::lround(v);
    return static_cast<int>(std::min<long>(hi, std::max<long>(lo, r)));
}

// The scene repeats every sceneLength frames, each frame taken at the middle of its slot: with
// length 200, frame 250 is at 50.5 / 200 = 0.2525. A length below 1 counts as 1, which avoids a
// division by zero.
double scanPosition(const Shape& shape, uint64_t number) {
    const uint64_t length = static_cast<uint64_t>(std::max(1, shape.sceneLength));
    return (static_cast<double>(number % length) + 0.5) / static_cast<double>(length);
}

int maxValue(const Shape& shape) { return (1 << shape.bits()) - 1; }

// An exposure of 1000 is a gain of 1. Larger values may push grey past full scale, so users of the
// gain clamp afterwards.
double gain(const Shape& shape) { return static_cast<double>(shape.exposure) / 1000.0; }

// One peak of one point: position on the sensor, width, quality and the
// grey value it reflects; nothing for a hole or a missing second peak.
struct Peak {
    bool present = false;
    // Counted from the sensor's edge in the built-in scene, but from the window's first position
    // in an optical one, because opticsProfile has already taken the offset off.
    double position = 0.0;
    double widthPx = 0.0;
    double quality = 0.0;
    // A share of full scale; encode applies the exposure and the bit depth.
    double grey = 0.0;
};

// Peak 0 is the main one; any other exists only on a surface marked secondary and is weaker, with
// 35% of the quality and 30% of the grey.
Peak peakAt(const Surface& s, double u, int peak) {
    Peak p;
    if (s.hole || (peak != 0 && !s.secondary)) return p;
    p.present = true;
    p.position = basePosition(u) - s.z;
    p.widthPx = s.widthPx;
    p.quality = s.quality;
    p.grey = s.reflect;
    if (peak != 0) {
        p.position += kSecondaryOffset;
        p.widthPx = 5.5;
        p.quality *= 0.35;
        p.grey *= 0.3;
    }
    return p;
}

PeakSample encode(const Shape& shape, const Peak& p) {
    PeakSample out;
    if (!p.present) return out;
    // In 1/64 pixel: 500.25 becomes 32016. The upper limit is the largest 16-bit value.
    out.position = static_cast<uint16_t>(clampRound(p.position * 64.0, 0, 65535));
    switch (shape.model) {
        case Model::RX71:
            // Width in quarter pixels and quality in 16 bits. The lower limit of 1, here and
            // below, keeps a peak that is present from looking like a missing one, whose fields
            // are all zero.
            out.width = clampRound(p.widthPx * 4.0, 1, 255);
            out.quality = clampRound(p.quality * 65535.0, 1, 65535);
            break;
        case Model::RX72:
            // Six bits of width in half pixels and four bits of quality, leaving free the bits
            // that renderFrame fills with its pattern.
            out.width = clampRound(p.widthPx * 2.0, 1, 63);
            out.quality = clampRound(p.quality * 15.0, 1, 15);
            break;
        case Model::RX73:
            // The format decides which value gets the finer scale: six bits of width with four of
            // quality, or four bits of whole-pixel width with eight of quality.
            if (shape.format == 0) {
                out.width = clampRound(p.widthPx * 2.0, 1, 63);
                out.quality = clampRound(p.quality * 15.0, 1, 15);
            } else {
                out.width = clampRound(p.widthPx, 1, 15);
                out.quality = clampRound(p.quality * 255.0, 1, 255);
            }
            const int top = maxValue(shape);
            // In the frame's full bit depth, not a byte: grey 0.8 at exposure 1000 and 10 bits
            // gives 818. Long exposures saturate at top.
            out.linescan = clampRound(p.grey * gain(shape) * top, 0, top);
            break;
    }
    return out;
}

uint32_t mix(uint64_t a, uint32_t b, uint32_t c) {
    // b and c fill separate halves of one word, so no two pairs of them coincide before the
    // mixing.
    uint64_t h = a * 0x9E3779B97F4A7C15ull ^ (static_cast<uint64_t>(b) << 32 | c);
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<uint32_t>(h);
}

// Digest of a frame's pixels in row-major order, four at a time.
uint64_t digestOf(const std::vector<uint16_t>& pixels) {
    uint64_t h = 0xCBF29CE484222325ull ^ pixels.size();
    size_t i = 0;
    for (; i + 4 <= pixels.size(); i += 4) {
        uint64_t word;
        // Copied because the pixels are only guaranteed 16-bit alignment. The word takes the
        // host's byte order, so digests are comparable only between hosts of the same order.
        std::memcpy(&word, &pixels[i], sizeof word);
        h = (h ^ word) * 0x100000001B3ull;
        h ^= h >> 29;
    }
    // The last one to three pixels, when the count is not a multiple of four.
    for (; i < pixels.size(); ++i) h = (h ^ pixels[i]) * 0x100000001B3ull;
    return h;
}

// Pixel buffer of a frame, row-major, before it goes into the frame.
class Canvas {
public:
    Canvas(int width, int height) : _width(width), _pixels(static_cast<size_t>(width) * height, 0) {}
    // Unchecked: x and y must lie inside the canvas.
    uint16_t& at(int x, int y) { return _pixels[static_cast<size_t>(y) * _width + x]; }
    const std::vector<uint16_t>& pixels() const { return _pixels; }
    uint16_t* row(int y) { return _pixels.data() + static_cast<size_t>(y) * _width; }

private:
    int _width;
    std::vector<uint16_t> _pixels;
};

// Noise of the grey image, -1 .. 1, from a table: a hash per pixel would
// cost more than all the rest of a frame.
constexpr int kNoiseSize = 4096;

// Built on the first call and constant afterwards; initialisation of a static local is
// thread-safe, so renderers may share it. The low 16 bits of the hash map 0 to -1 and 65535 to 1.
const float* noiseTable() {
    static const std::vector<float> table = [] {
        std::vector<float> t(kNoiseSize);
        for (int i = 0; i < kNoiseSize; ++i)
            t[static_cast<size_t>(i)] =
                static_cast<float>((mix(7, static_cast<uint32_t>(i), 0) & 0xFFFF) / 32767.5 - 1.0);
        return t;
    }();
    return table.data();
}

// The laser line at one profile point: a Gaussian band around each peak's
// position scaled into the grey image, over a dim background.
struct Band {
    float background = 0.0f;
    // Only the first count entries of peaks are set; the rest are uninitialised.
    int count = 0;
    struct {
        // Inclusive pixel range in which the line is drawn. If the line lies outside the image,
        // first exceeds last and nothing is drawn.
        int first, last;
        double centre, sigma, amplitude;
    } peaks[2];
};

// The light at one profile point: its two peaks and how much the surface
// reflects (a hole reflects little).
struct Light {
    Peak peaks[2];
    double reflect = 0.0;
};

// Squeezes the sensor's 1024 positions into size pixels. With size 512, position 728 and width 3,
// the centre is 364 and sigma 1.55, so the band runs from 356 to 372. At five sigma the Gaussian
// is down to about 4 millionths of its amplitude, so the cut does not show.
Band bandAt(const Shape& shape, const Light& light, int size) {
    const double scale = size / kSensorRange;
    Band band;
    band.background = static_cast<float>(0.04 + 0.06 * light.reflect);
    for (int k = 0; k < 2; ++k) {
        const Peak& p = light.peaks[k];
        if (!p.present) continue;
        auto& b = band.peaks[band.count++];
        b.sigma = 0.8 + p.widthPx * scale * 0.5;
        b.centre = p.position * scale;
        // The fixed 0.35 keeps the line visible on dark surfaces.
        b.amplitude = gain(shape) * (0.35 + 0.65 * p.grey) * (k == 0 ? 1.0 : 0.6);
        b.first = std::max(0, static_cast<int>(std::floor(b.centre - 5.0 * b.sigma)));
        b.last = std::min(size - 1, static_cast<int>(std::ceil(b.centre + 5.0 * b.sigma)));
    }
    return band;
}

// Grey pixel r of a point's band, with a little noise, as a bits-wide value.
inline uint16_t greyPixel(const Band& band, const float* noise, uint32_t seed, int r, float top) {
    // The mask wraps the index into the table and works only while kNoiseSize is a power of two.
    float v = band.background + 0.012f * noise[(seed + static_cast<uint32_t>(r) * 7u) & (kNoiseSize - 1)];
    for (int k = 0; k < band.count; ++k) {
        const auto& b = band.peaks[k];
        if (r < b.first || r > b.last) continue;
        const double d = (r + 0.5) - b.centre;
        v += static_cast<float>(b.amplitude * std::exp(-d * d / (2.0 * b.sigma * b.sigma)));
    }
    // The half rounds to nearest, and the limits make overexposed pixels saturate instead of
    // wrapping.
    return static_cast<uint16_t>(std::min(top, std::max(0.0f, v * top + 0.5f)));
}

// What lookupFrame needs to recognise a frame. The record does not keep the frame alive; its
// handle and pointers may be stale and are only compared, not followed.
struct Record {
    tev3d_frame handle = nullptr;
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    Shape shape;
    uint64_t number = 0;
    uint64_t digest = 0;
};

// Bounded: tests look at recent frames only.
constexpr size_t kRecords = 64;

// Hold the mutex while touching recent; the newest record is at the back.
struct Records {
    std::mutex mutex;
    std::deque<Record> recent;
};

Records& records() {
    static Records instance;
    return instance;
}

// A Failure made here always carries a negative code, even if the library reported none. strnlen
// copes with a message that fills its buffer without a terminator.
[[noreturn]] void failWith(const tev3d_error& err, const char* what) {
    throw Failure{err.code < 0 ? err.code : TEV3D_ERR_GENERAL,
                  std::string(what) + ": " +
                      std::string(err.message, strnlen(err.message, sizeof err.message))};
}

// Starts out as a failure. Callers check the code after the call, so a call that leaves the error
// untouched counts as failed.
tev3d_error freshError() {
    tev3d_error err;
    err.code = -1;
    err.message[0] = '\0';
    return err;
}

// The frame's plane as it reads through its VPA table now.
std::vector<uint16_t> pixelsOf(const Shape& shape, const char* base, const tev3d_frame_vpa_entry* table) {
    // Yields the same row-major order as Canvas, which lets the two digests be compared.
    const bool wide = shape.dataType() == TEV3D_DATA_TYPE_16BIT;
    std::vector<uint16_t> out;
    out.reserve(static_cast<size_t>(shape.frameWidth()) * shape.frameHeight());
    for (int y = 0; y < shape.frameHeight(); ++y) {
        const char* row = base + table[y].y_offset;
        for (int x = 0; x < shape.frameWidth(); ++x) {
            const char* p = row + table[x].x_offset;
            uint16_t v;
            if (wide)
                std::memcpy(&v, p, sizeof v);
            else
                v = static_cast<unsigned char>(*p);
            out.push_back(v);
        }
    }
    return out;
}

// Gaussian noise of one point of one frame, standard deviation 1, from
// two hashed uniforms (Box-Muller): the same frame always has the same noise.
double gaussian(uint64_t number, int point) {
    // The added half keeps u1 above 0, where the logarithm would be infinite, and bounds the
    // result at about 6.8. The differing constants give the two uniforms separate hashes.
    const double u1 = (mix(number, static_cast<uint32_t>(point), 0x5A17u) + 0.5) / 4294967296.0;
    const double u2 = (mix(number, static_cast<uint32_t>(point), 0xC0FFEEu) + 0.5) / 4294967296.0;
    return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
}

// Positions are sent as v / 64 in 16 bits: 0 is no peak, and 1024 does not fit.
constexpr double kLargestPosition = 1023.984375;

// Gives one entry per profile point. The scene stands still when optical, with only the noise
// changing from frame to frame; the built-in one moves with the frame number.
std::vector<Light> lightsOf(const Shape& shape, uint64_t number) {
    const int points = shape.points();
    std::vector<Light> lights(static_cast<size_t>(points));
    if (shape.optics.optical()) {
        // Shared with other frames of the same settings and read only; the noise is added to a
        // copy of each value.
        const auto profile = opticsProfile(shape.optics, shape.sensor());
        for (int i = 0; i < points; ++i) {
            Light& light = lights[static_cast<size_t>(i)];
            light.reflect = 0.6;
            const double clean = (*profile)[static_cast<size_t>(i)];
            // No peak here: the point keeps its reflectance, so the grey image still has a
            // background.
            if (clean <= 0.0) continue;
            const double position = clean + shape.optics.noise * gaussian(number, i);
            // Noise never makes a peak out of none, nor one that cannot be sent.
            if (!(position >= 1.0 / 64.0 && position <= kLargestPosition)) continue;
            Peak& p = light.peaks[0];
            p.present = true;
            p.position = position;
            p.widthPx = 3.0;
            p.quality = 0.9;
            p.grey = 0.6;
        }
        return lights;
    }
    const double t = scanPosition(shape, number);
    for (int i = 0; i < points; ++i) {
        const double u = (i + 0.5) / points;
        const Surface s = surfaceAt(u, t);
        Light& light = lights[static_cast<size_t>(i)];
        light.peaks[0] = peakAt(s, u, 0);
        light.peaks[1] = peakAt(s, u, 1);
        light.reflect = s.hole ? 0.2 : s.reflect;
    }
    return lights;
}

// peak must be 0 or 1, since a Light holds two.
std::vector<PeakSample> samplesOf(const Shape& shape, const std::vector<Light>& lights, int peak) {
    std::vector<PeakSample> out(lights.size());
    for (size_t i = 0; i < lights.size(); ++i) out[i] = encode(shape, lights[i].peaks[peak]);
    return out;
}

}  // namespace

// Computes everything afresh from shape and number, so no frame has to exist.
std::vector<PeakSample> peakSamples(const Shape& shape, uint64_t number, int peak) {
    return samplesOf(shape, lightsOf(shape, number), peak);
}

// The canvas is finished before the library frame is made, so an exception while drawing leaves no
// frame to release.
tev3d_frame renderFrame(const Shape& shape, uint64_t number) {
    const int width = shape.frameWidth();
    const int height = shape.frameHeight();
    // Moves a data byte to the top of the pixel: at 10 bits, 0xAB is stored as 0x2AC.
    const int shift = shape.bits() - 8;
    const int points = shape.points();
    const int grey = shape.greySize();
    const std::vector<Light> lights = lightsOf(shape, number);
    Canvas canvas(width, height);

    // Grey image: RX72 and RX73 along the columns, RX71 along the lines.
    if (grey > 0) {
        const float top = static_cast<float>(maxValue(shape));
        const float* noise = noiseTable();
        std::vector<Band> bands;
        std::vector<uint32_t> seeds;
        bands.reserve(static_cast<size_t>(points));
        for (int i = 0; i < points; ++i) {
            bands.push_back(bandAt(shape, lights[static_cast<size_t>(i)], grey));
            // Overflow is harmless, as only the low 12 bits reach the noise table.
            seeds.push_back(static_cast<uint32_t>(number * 977u + static_cast<uint64_t>(i) * 131u));
        }
        // Background and noise row by row through the canvas (column order
        // would touch a new cache line for every pixel of a wide frame) in
        // integers, then the laser bands on top.
        std::vector<int> noiseLevels(kNoiseSize);
        for (int k = 0; k < kNoiseSize; ++k)
            noiseLevels[static_cast<size_t>(k)] = static_cast<int>(std::lround(0.012f * noise[k] * top));
        const int topLevel = maxValue(shape);
        std::vector<int> levels;
        levels.reserve(static_cast<size_t>(points));
        for (const Band& band : bands) levels.push_back(static_cast<int>(band.background * top + 0.5f));
        const int* level = levels.data();
        const uint32_t* seed = seeds.data();
        const int* noiseLevel = noiseLevels.data();
        // Captures plain pointers by value, so levels, seeds and noiseLevels must not be resized
        // while it is in use.
        auto background = [=](int i, int r) {
            const int v = level[i] + noiseLevel[(seed[i] + static_cast<uint32_t>(r) * 7u) & (kNoiseSize - 1)];
            return static_cast<uint16_t>(std::min(topLevel, std::max(0, v)));
        };
        const bool rx71 = shape.model == Model::RX71;
        if (rx71) {
            // A point is a row on the RX71, so going point by point already follows the memory
            // order.
            for (int i = 0; i < points; ++i)
                for (int c = 0; c < grey; ++c) canvas.at(c, i) = background(i, c);
        } else {
            for (int r = 0; r < grey; ++r)
                for (int i = 0; i < points; ++i) canvas.at(i, r) = background(i, r);
        }
        for (int i = 0; i < points; ++i) {
            const Band& band = bands[static_cast<size_t>(i)];
            for (int k = 0; k < band.count; ++k) {
                // greyPixel starts again from the same background and noise, so the band replaces
                // these pixels and joins its surroundings without a seam. Where two bands overlap,
                // it already sums both, and the second pass writes the same value again.
                for (int r = band.peaks[k].first; r <= band.peaks[k].last; ++r) {
                    const uint16_t v = greyPixel(band, noise, seeds[static_cast<size_t>(i)], r, top);
                    (rx71 ? canvas.at(r, i) : canvas.at(i, r)) = v;
                }
            }
        }
    }

    // Peak data: data bytes in the top bits of their pixels; unused bits
    // carry a pattern.
    const int first = shape.firstPeakLine();
    for (int k = 0; k < shape.peaksInFrame(); ++k) {
        const std::vector<PeakSample> samples = samplesOf(shape, lights, k);
        for (int i = 0; i < points; ++i) {
            const PeakSample& p = samples[static_cast<size_t>(i)];
            // A missing peak gets no pattern, so its data bytes stay zero and readers see a plain
            // 0.
            const bool none = p.position == 0 && p.width == 0 && p.quality == 0;
            const uint32_t pattern =
                none ? 0u : mix(number, static_cast<uint32_t>(i), 0x80000000u | static_cast<uint32_t>(k));
            const int hi = p.position >> 8;
            const int lo = p.position & 0xFF;
            auto put = [&](int line, int byte) {
                const uint16_t value = static_cast<uint16_t>(byte << shift);
                if (shape.model == Model::RX71)
                    canvas.at(line, i) = value;
                else
                    canvas.at(i, line) = value;
            };
            switch (shape.model) {
                case Model::RX71:
                    // Position 500.25, encoded as 32016 or 0x7D10, is sent as 0x7D and then 0x10.
                    put(first, hi);
                    put(first + 1, lo);
                    put(first + 2, p.width);
                    put(first + 3, p.quality >> 8);
                    put(first + 4, p.quality & 0xFF);
                    break;
                case Model::RX72:
                    put(first, hi);
                    put(first + 1, lo);
                    // The pattern takes the two bits above the width: width 6 with pattern bits 3
                    // makes 0xC6.
                    put(first + 2, p.width | static_cast<int>((pattern & 3u) << 6));
                    put(first + 3, p.quality << 4 | static_cast<int>((pattern >> 2) & 0xFu));
                    break;
                case Model::RX73: {
                    const int b = first + 5 * k;
                    // Stored without the shift, because encode already scaled it to the full bit
                    // depth.
                    canvas.at(i, b) = static_cast<uint16_t>(p.linescan);
                    put(b + 1, hi);
                    put(b + 2, lo);
                    if (shape.format == 0) {
                        put(b + 3, p.width | static_cast<int>((pattern & 3u) << 6));
                        put(b + 4, p.quality << 4 | static_cast<int>((pattern >> 2) & 0xFu));
                    } else {
                        put(b + 3, p.quality);
                        put(b + 4, p.width << 4 | static_cast<int>((pattern >> 2) & 0xFu));
                    }
                    break;
                }
            }
        }
    }

    // Taken from the canvas, so lookupFrame checks the frame's memory against what was meant to be
    // written.
    const uint64_t sum = digestOf(canvas.pixels());

    tev3d_error err = freshError();
    tev3d_frame frame = nullptr;
    if (tev3d_frame_new_with_datatype(width, height, 1, shape.dataType(), &frame, &err) < 0 ||
        err.code < 0 || !frame)
        failWith(err, "Cannot make a simulated frame");
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    err = freshError();
    if (tev3d_frame_get_vpa(frame, 0, &base, &table, &err) < 0 || err.code < 0 || !base || !table) {
        // The frame is still ours here. Passing no error to the release leaves err as the failed
        // call set it, for the message.
        tev3d_frame_release(frame, nullptr);
        failWith(err, "Cannot fill a simulated frame");
    }
    const bool wide = shape.dataType() == TEV3D_DATA_TYPE_16BIT;
    const int pixelBytes = wide ? 2 : 1;
    bool packed = true;
    // True when the columns lie side by side, so that rows can be copied whole; a 16-bit column 3
    // must sit at offset 6, for instance.
    for (int x = 0; x < width && packed; ++x) packed = table[x].x_offset == x * pixelBytes;
    for (int y = 0; y < height; ++y) {
        char* row = base + table[y].y_offset;
        const uint16_t* source = canvas.row(y);
        if (packed && wide) {
            std::memcpy(row, source, static_cast<size_t>(width) * 2);
        } else if (packed) {
            for (int x = 0; x < width; ++x) row[x] = static_cast<char>(source[x]);
        } else {
            for (int x = 0; x < width; ++x) {
                char* p = row + table[x].x_offset;
                if (wide)
                    std::memcpy(p, &source[x], sizeof source[x]);
                else
                    *p = static_cast<char>(source[x]);
            }
        }
    }

    // Recording can run out of memory; without the release the frame would leak, as the caller
    // never gets its handle.
    try {
        Records& r = records();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.recent.size() >= kRecords) r.recent.pop_front();
        r.recent.push_back(Record{frame, base, table, shape, number, sum});
    } catch (...) {
        tev3d_frame_release(frame, nullptr);
        throw;
    }
    return frame;
}

// Writes shape and number only when it returns true.
bool lookupFrame(tev3d_frame frame, Shape& shape, uint64_t& number) {
    if (!frame) return false;
    Record found;
    {
        Records& r = records();
        std::lock_guard<std::mutex> lock(r.mutex);
        // Searched from the newest, because an older record may hold the same handle from a frame
        // freed earlier.
        auto it = std::find_if(r.recent.rbegin(), r.recent.rend(),
                               [&](const Record& rec) { return rec.handle == frame; });
        if (it == r.recent.rend()) return false;
        // Copied so that the lock is not held during the library calls and the digest.
        found = *it;
    }
    // The handle may since have been freed and its address reused by
    // another frame: same plane memory and the same pixels, or unknown.
    tev3d_error err = freshError();
    if (tev3d_frame_check_validity(frame, &err) != 0 || err.code < 0) return false;
    // Must come before the pixels are read: pixelsOf walks the table by the recorded size.
    if (tev3d_frame_get_width(frame, nullptr) != found.shape.frameWidth() ||
        tev3d_frame_get_height(frame, nullptr) != found.shape.frameHeight() ||
        tev3d_frame_get_data_type(frame, 0, nullptr) != found.shape.dataType())
        return false;
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    err = freshError();
    if (tev3d_frame_get_vpa(frame, 0, &base, &table, &err) < 0 || err.code < 0 ||
        base != found.base || table != found.table)
        return false;
    // Also turns away the right frame if its pixels were changed after rendering.
    if (digestOf(pixelsOf(found.shape, base, table)) != found.digest) return false;
    shape = found.shape;
    number = found.number;
    return true;
}

}  // namespace acquire::gige::sim
