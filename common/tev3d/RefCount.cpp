/*
 * Defines the virtual destructor out of line, which anchors the class's vtable here.
 */
#include "tev3d/RefCount.hpp"

namespace tev3d {
RefCount::~RefCount() = default;
}
