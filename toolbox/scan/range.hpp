// Range images as vm3d scan writes them (range.png: 16-bit grey, a row per
// frame, value = position x 64, 0 = no peak), read back row by row as
// positions in pixels, from any program that wrote one: all PNG filters,
// any height, memory of a row.
#ifndef VM3D_SCAN_RANGE_HPP
#define VM3D_SCAN_RANGE_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace vm3d {

// The range image a path names: the file itself, or "range.png" in the
// folder it names. Throws ToolError when there is none.
std::string rangeImagePath(const std::string& path);

class RangeImageReader {
public:
    // Refuses (ToolError, naming the file) what is not a 16-bit grey PNG,
    // interlaced images, and unreadable or missing files.
    explicit RangeImageReader(const std::string& path);
    ~RangeImageReader();
    RangeImageReader(const RangeImageReader&) = delete;
    RangeImageReader& operator=(const RangeImageReader&) = delete;

    const std::string& path() const { return path_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // The next row's positions (value / 64, 0 where there is no peak);
    // `positions` holds width() floats. false after the last row.
    bool next(float* positions);

private:
    struct Png;
    std::string path_;
    std::unique_ptr<Png> png_;
    int width_ = 0, height_ = 0, row_ = 0;
    std::vector<uint8_t> bytes_;
};

// A profile of a target that stood still: per point, the mean of the rows'
// positions within 0.5 px of their median (a stray peak does not pull it),
// where at least half the rows have a peak; 0 elsewhere.
class ProfileCombiner {
public:
    explicit ProfileCombiner(int points);
    void add(const float* positions);
    int rows() const { return rows_; }
    std::vector<float> combined() const;

private:
    int points_;
    int rows_ = 0;
    std::vector<float> values_;  // row by row
};

// The combined profile of every row of a range image.
std::vector<float> combinedProfile(RangeImageReader& reader);

}  // namespace vm3d

#endif
