/*
 * Reads a 16-bit grey PNG one row at a time through libpng and averages rows into a single
 * profile. The constructor checks the file and its header before any row is decoded, next() then
 * turns each row into positions, and combinedProfile() feeds these to a ProfileCombiner. libpng
 * reports errors by a jump, which readHeader() and readRow() catch and return as false; their
 * callers throw ToolError with the kept message.
 */
#include "scan/range.hpp"

#include <png.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "base/errors.hpp"

namespace vm3d {

std::string rangeImagePath(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0)
        throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    if (!S_ISDIR(info.st_mode)) return path;
    // An empty path has already failed in stat(), so back() has a character to look at.
    const std::string inside = path + (path.back() == '/' ? "" : "/") + "range.png";
    if (::stat(inside.c_str(), &info) != 0)
        throw ToolError("the folder " + path + " holds no range.png (" + std::strerror(errno) + ")");
    return inside;
}

struct RangeImageReader::Png {
    std::FILE* file = nullptr;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char message[256] = {};
    // Copes with a half-built reader: when the constructor throws, the pointers not yet set are
    // null.
    ~Png() {
        png_destroy_read_struct(png ? &png : nullptr, info ? &info : nullptr, nullptr);
        if (file) std::fclose(file);
    }
};

namespace {

void onError(png_structp png, png_const_charp text) {
    auto* message = static_cast<char*>(png_get_error_ptr(png));
    // 256 is the size of Png::message, which png_create_read_struct() was given as the error
    // pointer.
    std::snprintf(message, 256, "%s", text);
    png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

// Only plain locals in the frames libpng may jump out of.
bool readHeader(png_structp png, png_infop info, png_uint_32* width, png_uint_32* height, int* depth, int* colour,
                int* interlace) {
    // The jump is valid only while the function that called setjmp() is active, so each wrapper
    // sets it again on every call.
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_info(png, info);
    png_get_IHDR(png, info, width, height, depth, colour, interlace, nullptr, nullptr);
    return true;
}

bool readRow(png_structp png, png_bytep row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

}  // namespace

RangeImageReader::RangeImageReader(const std::string& path) : path_(path), png_(std::make_unique<Png>()) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    // Checked before fopen(), which would block on a FIFO without a writer.
    if (!S_ISREG(info.st_mode)) throw ToolError("cannot read " + path + ": not a regular file");
    png_->file = std::fopen(path.c_str(), "rb");
    if (!png_->file) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    uint8_t signature[8] = {};
    if (std::fread(signature, 1, 8, png_->file) != 8 || png_sig_cmp(signature, 0, 8) != 0)
        throw ToolError(path + " is not a PNG file: a range image is a 16-bit grey PNG as vm3d scan writes it");
    png_->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, png_->message, onError, onWarning);
    png_->info = png_->png ? png_create_info_struct(png_->png) : nullptr;
    if (!png_->info) throw ToolError("cannot read " + path + ": out of memory");
    png_init_io(png_->png, png_->file);
    png_set_sig_bytes(png_->png, 8);
    // At most 1048576 columns and 2147483647 rows, so both sizes fit an int below.
    png_set_user_limits(png_->png, 1u << 20, 0x7fffffffu);
    png_uint_32 w = 0, h = 0;
    int depth = 0, colour = 0, interlace = 0;
    if (!readHeader(png_->png, png_->info, &w, &h, &depth, &colour, &interlace))
        throw ToolError("cannot read " + path + ": " + png_->message);
    if (colour != PNG_COLOR_TYPE_GRAY || depth != 16)
        throw ToolError(path + (depth == 8 ? " is an " : " is a ") + std::to_string(depth) + "-bit " +
                        (colour == PNG_COLOR_TYPE_GRAY         ? "grey"
                         : colour == PNG_COLOR_TYPE_GRAY_ALPHA ? "grey and alpha"
                         : colour == PNG_COLOR_TYPE_PALETTE    ? "palette"
                                                               : "colour") +
                        " PNG, not a range image: that is 16-bit grey (value = position x 64) as vm3d scan writes it");
    if (interlace != PNG_INTERLACE_NONE)
        throw ToolError(path + " is interlaced; a range image is read row by row and must not be");
    width_ = static_cast<int>(w);
    height_ = static_cast<int>(h);
    bytes_.resize(2 * static_cast<size_t>(width_));
}

RangeImageReader::~RangeImageReader() = default;

bool RangeImageReader::next(float* positions) {
    if (row_ >= height_) return false;
    if (!readRow(png_->png, bytes_.data()))
        throw ToolError("cannot read " + path_ + " (row " + std::to_string(row_) + "): " + png_->message);
    ++row_;
    // The high byte comes first: 0x19 0x20 is 6432, and 6432 / 64 is 100.5.
    for (size_t x = 0; x < static_cast<size_t>(width_); ++x)
        positions[x] = static_cast<float>(bytes_[2 * x] << 8 | bytes_[2 * x + 1]) / 64.0f;
    return true;
}

ProfileCombiner::ProfileCombiner(int points) : points_(points) {}

void ProfileCombiner::add(const float* positions) {
    values_.insert(values_.end(), positions, positions + points_);
    ++rows_;
}

std::vector<float> ProfileCombiner::combined() const {
    std::vector<float> out(static_cast<size_t>(points_), 0.0f);
    std::vector<float> column;
    for (int x = 0; x < points_; ++x) {
        column.clear();
        for (int y = 0; y < rows_; ++y) {
            const float v = values_[static_cast<size_t>(y) * static_cast<size_t>(points_) + static_cast<size_t>(x)];
            // Drops 0, which means no peak, and also NaN and infinity, which would upset the
            // ordering and the sum.
            if (v > 0.0f && v <= 1e30f) column.push_back(v);
        }
        // With 5 rows a column needs 3 peaks, since 2 * 2 is less than 5; with 4 rows 2 are
        // enough.
        if (column.empty() || 2 * column.size() < static_cast<size_t>(rows_)) continue;
        const size_t middle = column.size() / 2;
        // An even count takes the upper of the two middle values. From 100.0, 100.25, 100.5 and
        // 180.0 the median is 100.5, the last value is left out and the mean is 100.25. The median
        // is itself in the column, so n is at least 1.
        std::nth_element(column.begin(), column.begin() + static_cast<long>(middle), column.end());
        const double median = column[middle];
        double sum = 0.0;
        int n = 0;
        for (float v : column)
            if (std::abs(v - median) <= 0.5) {
                sum += v;
                ++n;
            }
        out[static_cast<size_t>(x)] = static_cast<float>(sum / n);
    }
    return out;
}

// Reads on from where the reader stands, 4096 rows at most, as the combiner keeps each row in
// memory. The rows are counted before next() is called, so that none is read and thrown away.
std::vector<float> combinedProfile(RangeImageReader& reader) {
    ProfileCombiner combiner(reader.width());
    std::vector<float> row(static_cast<size_t>(reader.width()));
    // A pose's frames of a still target; more than enough to average.
    constexpr int kMostRows = 4096;
    while (combiner.rows() < kMostRows && reader.next(row.data())) combiner.add(row.data());
    if (combiner.rows() == 0) throw ToolError(reader.path() + " holds no rows");
    return combiner.combined();
}

}  // namespace vm3d
