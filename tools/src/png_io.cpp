/*
 * Turns an Image into a PNG file and back through libpng. Writing lays the samples out as bytes,
 * builds a table of row pointers and hands both to libpng; reading lets libpng reduce the file's
 * format first, then sizes its buffers from the result and copies them into an Image. libpng
 * reports errors by a callback that must not return, so the callback stores the text and
 * long-jumps to a setjmp point, where the libpng structs are released. Only after that is the
 * error thrown as a ToolError, so no exception passes through libpng's C frames.
 */
#include "png_io.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "errors.hpp"

namespace vm3d {
namespace {

// Carries libpng's message across the longjmp. It is a plain array in the frame of writePng or
// readPng, so it outlives the jump and needs no destructor.
struct PngFailure {
    char message[256];
};

// libpng requires that an error handler does not return, hence the jump. The text must be copied
// before it, and snprintf cuts it to 255 characters plus the terminator.
void onPngError(png_structp png, png_const_charp text) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", text);
    png_longjmp(png, 1);
}

// Replaces libpng's default handler, which prints warnings to standard error. A file that only
// causes warnings is still processed.
void onPngWarning(png_structp, png_const_charp) {}

// Only trivially destructible locals live in the frames that libpng may
// longjmp out of; the caller owns every buffer.
bool encode(FILE* file, const Image& image, png_bytep* rows, PngFailure* failure) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, failure, onPngError,
                                              onPngWarning);
    // Without a png struct there is no jump buffer and no callback, so the message is filled in by
    // hand.
    if (!png) {
        std::snprintf(failure->message, sizeof failure->message, "out of memory");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    // setjmp gives 0 when first passed and 1 when onPngError jumps back here. Every libpng call
    // below relies on this point being set while encode is still running.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    // Depth and channels go to libpng as they are, because writePng has already limited them to 8
    // or 16 bits and 1 or 3 channels.
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
                 static_cast<png_uint_32>(image.height), image.depth,
                 image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 6);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// The shape of the rows as libpng will deliver them after the conversions, which can differ from
// what the file stores.
struct Decoded {
    png_uint_32 width, height;
    int depth, channels;
};

// Needs the caller's setjmp to be armed: a bad header leaves by longjmp, not by a false result.
// The conversions must be requested between png_read_info and png_read_update_info, and the
// getters after it report the converted format, from which readPng sizes its buffers.
bool decodeHeader(png_structp png, png_infop info, Decoded* out) {
    png_read_info(png, info);
    int colorType = png_get_color_type(png, info);
    int bitDepth = png_get_bit_depth(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (colorType & PNG_COLOR_MASK_ALPHA) png_set_strip_alpha(png);
    png_read_update_info(png, info);
    out->width = png_get_image_width(png, info);
    out->height = png_get_image_height(png, info);
    out->depth = png_get_bit_depth(png, info);
    out->channels = png_get_channels(png, info);
    return true;
}

}  // namespace

void writePng(const std::string& path, const Image& image) {
    // Checked before the casts to size_t below, where a negative size would turn into a huge one.
    if (image.width <= 0 || image.height <= 0)
        throw ToolError("cannot write an empty image to " + path);
    if ((image.depth != 8 && image.depth != 16) || (image.channels != 1 && image.channels != 3))
        throw ToolError("unsupported image format for " + path);
    const size_t bytesPerSample = image.depth == 16 ? 2 : 1;
    const size_t rowBytes = static_cast<size_t>(image.width) * static_cast<size_t>(image.channels) *
                            bytesPerSample;
    // Filled completely before the file is opened, so an image refused above does not truncate an
    // existing file.
    std::vector<png_byte> bytes(rowBytes * static_cast<size_t>(image.height));
    for (size_t i = 0; i < image.samples.size(); ++i) {
        if (bytesPerSample == 2) {  // PNG stores 16-bit samples big-endian
            // High byte first: the sample 258 (0x0102) is stored as the bytes 1 and 2.
            bytes[2 * i] = static_cast<png_byte>(image.samples[i] >> 8);
            bytes[2 * i + 1] = static_cast<png_byte>(image.samples[i] & 0xFF);
        } else {
            bytes[i] = static_cast<png_byte>(image.samples[i]);
        }
    }
    std::vector<png_bytep> rows(static_cast<size_t>(image.height));
    // The pointers lead into bytes, which must not be resized until encode has returned.
    for (size_t y = 0; y < rows.size(); ++y) rows[y] = bytes.data() + y * rowBytes;

    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
    PngFailure failure{};
    bool ok = encode(file, image, rows.data(), &failure);
    // Closed before either throw so that the handle is not leaked. Buffered data may reach the
    // disk only here, so a full disk can show up as a failed close after a successful encode.
    bool closed = std::fclose(file) == 0;
    if (!ok) throw ToolError("cannot write " + path + ": " + failure.message);
    if (!closed) throw ToolError("cannot write " + path + ": " + std::strerror(errno));
}

Image readPng(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) throw ToolError("cannot read " + path + ": " + std::strerror(errno));
    PngFailure failure{};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, onPngError,
                                             onPngWarning);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) {
        png_destroy_read_struct(png ? &png : nullptr, nullptr, nullptr);
        std::fclose(file);
        throw ToolError("cannot read " + path + ": out of memory");
    }
    // Plain pointers, volatile because they change between setjmp and a
    // possible longjmp; the error branch frees them.
    png_bytep volatile bytes = nullptr;
    png_bytepp volatile rows = nullptr;
    // Needs no volatile, since the error branch does not read it.
    Decoded d{};
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        std::free(bytes);
        std::free(rows);
        throw ToolError("cannot read " + path + ": " + failure.message);
    }
    png_init_io(png, file);
    // Set before the header is read, so an image over 65536 pixels in width or height is refused
    // before any buffer is sized from it.
    png_set_user_limits(png, 1u << 16, 1u << 16);
    decodeHeader(png, info, &d);
    const size_t rowBytes = png_get_rowbytes(png, info);
    bytes = static_cast<png_bytep>(std::malloc(rowBytes * d.height));
    rows = static_cast<png_bytepp>(std::malloc(sizeof(png_bytep) * d.height));
    // png_error does not return; it ends in the branch above, which frees whichever buffer was
    // obtained, as free accepts null.
    if (!bytes || !rows) png_error(png, "out of memory");
    for (png_uint_32 y = 0; y < d.height; ++y) rows[y] = bytes + y * rowBytes;
    png_read_image(png, rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);

    // Built only once libpng is finished, so no longjmp can skip the destructor of a C++ object.
    Image image(static_cast<int>(d.width), static_cast<int>(d.height), d.channels, d.depth);
    // Reverses the byte order of writePng: the bytes 1 and 2 give 1 << 8 | 2 = 258.
    for (size_t i = 0; i < image.samples.size(); ++i)
        image.samples[i] = d.depth == 16
                               ? static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1])
                               : bytes[i];
    std::free(bytes);
    std::free(rows);
    return image;
}

}  // namespace vm3d
