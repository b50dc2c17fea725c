// Checks that keep the decoder inside a channel's memory. The decoder reads
// of each row the bytes of a coded line as wide as the image's first byte
// announces and is not told the row length, so a channel narrower than that,
// or one without any pixel, is refused before a byte of it is read.
#ifndef VM_HPKG_CODED_IMAGE_CHECK_H
#define VM_HPKG_CODED_IMAGE_CHECK_H

#include <cstdio>

#include "halcon_standin.h"

namespace vm_hpkg {

constexpr int kDemodError = 9001;

// 2, or 9001 with an error text for a channel without pixels.
inline int check_not_empty(const hs_image& image) {
    if (image.width > 0 && image.height > 0 && image.pixel.b != nullptr) {
        return 2;
    }
    char message[128];
    std::snprintf(message, sizeof message, "Empty coded image (%i x %i pixels)", image.width,
                  image.height);
    HSetErrText(message);
    return kDemodError;
}

// 2, or 9001 with an error text when rows of width bytes are narrower than
// what the decoder reads of a coded line of out_width pixels.
inline int check_coded_width(unsigned char* image_in, int width, int height, int out_width,
                             unsigned char* image_out, bool colour) {
    char message[128];
    if (height < 0 || width < 0 || out_width < 0 ||
        (height > 0 && (image_in == nullptr || image_out == nullptr))) {
        std::snprintf(message, sizeof message, "Invalid coded image (%i x %i pixels)", width,
                      height);
        HSetErrText(message);
        return kDemodError;
    }
    if (height == 0) {
        return 2;
    }
    // What the decoder reads of a row: the coded width without the fill
    // byte that makes it even, which is never read. out_width is 32 times a
    // byte, so this cannot overflow.
    const int header = colour ? 3 : 2;
    const int bytes_read = header + (out_width + 63) / 64 + out_width / 2;
    if (width < bytes_read) {
        std::snprintf(message, sizeof message,
                      "Image width %i is less than the %i bytes a coded line of %i pixels takes",
                      width, bytes_read, out_width);
        HSetErrText(message);
        return kDemodError;
    }
    return 2;
}

}  // namespace vm_hpkg

#endif
