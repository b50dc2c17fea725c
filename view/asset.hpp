// A file of the page, embedded at build time (see embed.cmake).
#ifndef VM3D_VIEW_ASSET_HPP
#define VM3D_VIEW_ASSET_HPP

#include <cstddef>
#include <vector>

namespace vm3d::view {

struct Asset {
    const char* path;
    const char* contentType;
    const unsigned char* data;
    size_t size;
};

const std::vector<Asset>& pageAssets();

}  // namespace vm3d::view

#endif
