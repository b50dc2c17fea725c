// The map's kernels by instruction set, for the dispatch and for tests that
// hold each against the portable loop.
#ifndef VM3DCAL_MAP_KERNELS_HPP
#define VM3DCAL_MAP_KERNELS_HPP

#include <cstddef>

namespace vm3dcal {

struct MapKernel;

enum class MapPath { Portable, Sse2, Avx2 };

using MapFunction = void (*)(const MapKernel& kernel, size_t n, const float* points, float first,
                             const float* positions, float* x, float* z);

// The kernel of a path, or null where this CPU cannot run it.
MapFunction mapFunctionFor(MapPath path);

}  // namespace vm3dcal

#endif
