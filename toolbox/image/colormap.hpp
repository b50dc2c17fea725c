// Colour map for range previews: dark blue (low) through cyan, green and
// yellow to dark red (high), bright in the middle so that steps stand out.
#ifndef VM3D_IMAGE_COLORMAP_HPP
#define VM3D_IMAGE_COLORMAP_HPP

#include <cstdint>

namespace vm3d {

struct Rgb {
    uint8_t r, g, b;
};

// t in [0, 1]; values outside are clamped.
Rgb colorAt(double t);

}  // namespace vm3d

#endif
