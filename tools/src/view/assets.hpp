// The page of the view, embedded into the program at build time.
#ifndef VM3D_VIEW_ASSETS_HPP
#define VM3D_VIEW_ASSETS_HPP

#include <vector>

#include "server.hpp"

namespace vm3d::view {

const std::vector<Asset>& pageAssets();

}  // namespace vm3d::view

#endif
