/*
 * Writes and reads single-channel 32-bit float images through libtiff, with all file access going
 * through callbacks on a plain descriptor. A Sink carries that descriptor and the latest error
 * text; it is both libtiff's client handle and the message handler's data, so it has to outlive
 * the TIFF handle. Writing goes from the constructor through addRow() for each row to finish(),
 * and the height grows with the rows. Reading checks the sample layout and size before allocating,
 * then copies out pixels, description and spacing.
 */
#include "image/tiff.hpp"

#include <tiffio.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/errors.hpp"

namespace vm3d {

// libtiff's I/O over a descriptor it does not own, and the last message it
// had for this file (its handlers are per file, so threads do not mix).
struct FloatTiffWriter::Sink {
    int fd = -1;
    char message[512] = {};
};

namespace {

using Sink = FloatTiffWriter::Sink;

// A later message replaces the earlier one, and text too long for either buffer is cut. Returning
// 1 tells libtiff the message is handled, so its global handler is not called as well.
int onMessage(TIFF*, void* data, const char* module, const char* format, va_list args) {
    auto* sink = static_cast<Sink*>(data);
    char text[400];
    std::vsnprintf(text, sizeof text, format, args);
    std::snprintf(sink->message, sizeof sink->message, "%s%s%s", module ? module : "", module ? ": " : "", text);
    return 1;
}

// Warnings count as handled and leave the error text in the Sink untouched.
int onWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Keeps reading until size bytes have come, since read() may deliver fewer or be interrupted by a
// signal. At end of file or on an error it returns the short count, from which libtiff sees that
// data is missing.
tmsize_t readProc(thandle_t handle, void* data, tmsize_t size) {
    auto* sink = static_cast<Sink*>(handle);
    char* at = static_cast<char*>(data);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(sink->fd, at + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += n;
    }
    return done;
}

// Carries on after a partial write: if 3000 of 8000 bytes go out, the next call starts at byte
// 3000 and asks for 5000.
tmsize_t writeProc(thandle_t handle, void* data, tmsize_t size) {
    auto* sink = static_cast<Sink*>(handle);
    const char* at = static_cast<const char*>(data);
    tmsize_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(sink->fd, at + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::snprintf(sink->message, sizeof sink->message, "%s", std::strerror(errno));
            return -1;
        }
        done += n;
    }
    return done;
}

// toff_t is unsigned, so a failed lseek() is passed on as -1 converted to that type.
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    auto* sink = static_cast<Sink*>(handle);
    const off_t at = ::lseek(sink->fd, static_cast<off_t>(offset), whence);
    return at < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(at);
}

// Does nothing, so the descriptor outlives the TIFF handle and whoever opened it must close it.
int closeProc(thandle_t) { return 0; }

// Measures by seeking to the end, then goes back to the old offset, because reads and writes
// continue from the descriptor's current position.
toff_t sizeProc(thandle_t handle) {
    auto* sink = static_cast<Sink*>(handle);
    const off_t here = ::lseek(sink->fd, 0, SEEK_CUR);
    const off_t end = ::lseek(sink->fd, 0, SEEK_END);
    ::lseek(sink->fd, here, SEEK_SET);
    return end < 0 ? 0 : static_cast<toff_t>(end);
}

// Returning 0 declines the mapping, so libtiff falls back to readProc.
int mapProc(thandle_t, void**, toff_t*) { return 0; }
void unmapProc(thandle_t, void*, toff_t) {}

// Returns null on failure, with any reason left in the Sink. The handlers are taken over during
// the open, so the options can be freed straight after it, whether or not it succeeded.
TIFF* openTiff(Sink* sink, const std::string& name, const char* mode) {
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (!options) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(options, onMessage, sink);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, sink);
    TIFF* t = TIFFClientOpenExt(name.c_str(), mode, sink, readProc, writeProc, seekProc, closeProc, sizeProc,
                                mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    return t;
}

}  // namespace

FloatTiffWriter::FloatTiffWriter(int fd, const std::string& name, int width, const FloatImageInfo& info)
    : name_(name), width_(width), sink_(std::make_unique<Sink>()) {
    // Has to come before the strip size is worked out, which divides by the width.
    if (width <= 0) throw ToolError("cannot write " + name + ": an image needs a column at least");
    sink_->fd = fd;
    // "m": no memory-mapping of a file being written.
    tiff_ = openTiff(sink_.get(), name, "wm");
    if (!tiff_) fail(sink_->message[0] ? sink_->message : "out of memory");
    // About 64 KB a strip: small enough for any reader, few enough strips.
    const uint32_t rowsPerStrip = static_cast<uint32_t>(std::max(1, 65536 / (4 * width)));
    // The length starts at 0 because the row count is unknown; libtiff raises it as scanlines past
    // the end are written, which it allows only for the contiguous planar layout. For strips, a
    // width of 1000 gives 65536 / 4000 = 16 rows, and widths above 16384 still get one row.
    bool ok = TIFFSetField(tiff_, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
              TIFFSetField(tiff_, TIFFTAG_IMAGELENGTH, 0u) && TIFFSetField(tiff_, TIFFTAG_BITSPERSAMPLE, 32) &&
              TIFFSetField(tiff_, TIFFTAG_SAMPLESPERPIXEL, 1) &&
              TIFFSetField(tiff_, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
              TIFFSetField(tiff_, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
              TIFFSetField(tiff_, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tiff_, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
              TIFFSetField(tiff_, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) &&
              TIFFSetField(tiff_, TIFFTAG_SOFTWARE, "vm3d");
    if (ok && !info.description.empty()) ok = TIFFSetField(tiff_, TIFFTAG_IMAGEDESCRIPTION, info.description.c_str());
    // Spacing becomes pixels per centimetre: 0.05 mm gives 10 / 0.05 = 200. Unless both axes are
    // positive, no resolution is written at all.
    if (ok && info.xSpacingMm > 0.0 && info.ySpacingMm > 0.0)
        ok = TIFFSetField(tiff_, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER) &&
             TIFFSetField(tiff_, TIFFTAG_XRESOLUTION, static_cast<float>(10.0 / info.xSpacingMm)) &&
             TIFFSetField(tiff_, TIFFTAG_YRESOLUTION, static_cast<float>(10.0 / info.ySpacingMm));
    if (!ok) fail(sink_->message);
}

// The handle is null once finish() has released it. Otherwise it is released here, while sink_
// still exists for any callback libtiff makes.
FloatTiffWriter::~FloatTiffWriter() {
    if (tiff_) TIFFCleanup(tiff_);
}

void FloatTiffWriter::fail(const std::string& what) const { throw ToolError("cannot write " + name_ + ": " + what); }

void FloatTiffWriter::addRow(const float* values) {
    if (!tiff_) fail("the image is already complete");
    if (rows_ == 0x7fffffffu) fail("more rows than a TIFF holds");
    // libtiff takes a non-const buffer but does not change it without compression.
    if (TIFFWriteScanline(tiff_, const_cast<float*>(values), rows_, 0) != 1) fail(sink_->message);
    // Advances only after a successful write, so rows_ is both the count and the index of the next
    // row.
    ++rows_;
}

// A repeated call after completion returns at once. With no rows it throws and leaves the handle
// to the destructor.
void FloatTiffWriter::finish() {
    if (!tiff_) return;
    if (rows_ == 0) fail("no rows");
    const bool ok = TIFFWriteDirectory(tiff_) == 1;
    TIFFCleanup(tiff_);
    // Cleared before the failure is thrown, so the destructor does not release the handle a second
    // time.
    tiff_ = nullptr;
    if (!ok) fail(sink_->message);
}

FloatImage readFloatTiff(const std::string& path) {
    Sink sink;
    sink.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (sink.fd < 0) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    TIFF* t = openTiff(&sink, path, "rm");
    // Releases the handle, if there is one, before the descriptor, since closing the TIFF does not
    // close the file.
    auto fail = [&](const std::string& what) {
        if (t) TIFFClose(t);
        ::close(sink.fd);
        throw ToolError("cannot read " + path + ": " + what);
    };
    if (!t) fail(sink.message[0] ? sink.message : "not a TIFF file");
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    // Absent tags take the TIFF defaults, such as unsigned integer samples, so a file that does
    // not declare floats is refused below.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    if (bits != 32 || samples != 1 || format != SAMPLEFORMAT_IEEEFP || TIFFIsTiled(t))
        fail("not a TIFF of one 32-bit float sample per pixel in strips");
    // The limit of 16777216 per side also keeps both sizes within int for the casts below.
    if (width == 0 || height == 0 || width > (1u << 24) || height > (1u << 24)) fail("implausible size");
    FloatImage image;
    image.width = static_cast<int>(width);
    image.height = static_cast<int>(height);
    image.values.resize(static_cast<size_t>(width) * height);
    // Rows are read in rising order, which compressed strips need for sequential decoding; row y
    // lands at index y * width.
    for (uint32_t y = 0; y < height; ++y)
        if (TIFFReadScanline(t, image.values.data() + static_cast<size_t>(y) * width, y, 0) != 1) fail(sink.message);
    // The text belongs to the TIFF handle, so it is copied into the result before TIFFClose().
    char* description = nullptr;
    if (TIFFGetField(t, TIFFTAG_IMAGEDESCRIPTION, &description) && description) image.info.description = description;
    // Reverses the writer's conversion: 200 pixels per centimetre gives 10 / 200 = 0.05 mm. For
    // any other unit, or a missing or non-positive resolution, both spacings stay 0.
    uint16_t unit = RESUNIT_NONE;
    float xr = 0.0f, yr = 0.0f;
    TIFFGetFieldDefaulted(t, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (unit == RESUNIT_CENTIMETER && TIFFGetField(t, TIFFTAG_XRESOLUTION, &xr) &&
        TIFFGetField(t, TIFFTAG_YRESOLUTION, &yr) && xr > 0 && yr > 0) {
        image.info.xSpacingMm = 10.0 / xr;
        image.info.ySpacingMm = 10.0 / yr;
    }
    TIFFClose(t);
    ::close(sink.fd);
    return image;
}

}  // namespace vm3d
