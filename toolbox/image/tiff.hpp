// Images of 32-bit floats as TIFF files through libtiff, in the plainest
// form that image programs and numerical libraries read: strips, one
// sample, SAMPLEFORMAT_IEEEFP, no compression, the host's byte order
// (TIFF says which). Height maps in millimetres are written this way.
#ifndef VM3D_IMAGE_TIFF_HPP
#define VM3D_IMAGE_TIFF_HPP

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct tiff;

namespace vm3d {

// What a float image says about itself besides its samples.
struct FloatImageInfo {
    std::string description;  // ImageDescription, free text
    // Sample spacing in mm along each axis, written as the resolution in
    // pixels per centimetre (which ImageJ shows as the pixel size); 0: none.
    double xSpacingMm = 0.0, ySpacingMm = 0.0;
};

// Written a row at a time into an open descriptor (a seekable file at
// offset 0, left open: the caller puts the file in place); the height is
// the number of rows added. Every failure throws ToolError naming `name`.
class FloatTiffWriter {
public:
    FloatTiffWriter(int fd, const std::string& name, int width, const FloatImageInfo& info);
    ~FloatTiffWriter();
    FloatTiffWriter(const FloatTiffWriter&) = delete;
    FloatTiffWriter& operator=(const FloatTiffWriter&) = delete;

    void addRow(const float* values);  // width() values
    // Writes the directory; needs a row at least.
    void finish();
    int width() const { return width_; }
    uint32_t rows() const { return rows_; }

    struct Sink;

private:
    [[noreturn]] void fail(const std::string& what) const;

    std::string name_;
    int width_;
    uint32_t rows_ = 0;
    std::unique_ptr<Sink> sink_;
    tiff* tiff_ = nullptr;
};

// A float image read back, with what it says about itself.
struct FloatImage {
    int width = 0, height = 0;
    std::vector<float> values;  // row by row
    FloatImageInfo info;
    float at(int x, int y) const { return values[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)]; }
};

// Reads a one-sample 32-bit float TIFF in strips (any compression
// libtiff knows). Throws ToolError for anything else.
FloatImage readFloatTiff(const std::string& path);

}  // namespace vm3d

#endif
