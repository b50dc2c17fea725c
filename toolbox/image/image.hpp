// An image in memory: grey or RGB, 8 or 16 bits per sample.
#ifndef VM3D_IMAGE_IMAGE_HPP
#define VM3D_IMAGE_IMAGE_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vm3d {

struct Image {
    int width = 0;
    int height = 0;
    int channels = 1;  // 1 grey, 3 RGB
    int depth = 8;     // bits per sample: 8 or 16
    std::vector<uint16_t> samples;  // row by row, channels interleaved

    Image() = default;
    Image(int w, int h, int c, int d)
        : width(w), height(h), channels(c), depth(d),
          samples(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(c)) {}

    uint16_t& at(int x, int y, int c = 0) {
        return samples[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                           static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
    uint16_t at(int x, int y, int c = 0) const {
        return samples[(static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                           static_cast<size_t>(channels) + static_cast<size_t>(c)];
    }
};

}  // namespace vm3d

#endif
