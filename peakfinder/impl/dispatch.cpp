// The one place that picks the decoders' kernels for this CPU.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "Kernels.hpp"

namespace tev3d {
namespace vlmpeakfinder {

namespace {

#if defined(__i386__) || defined(__x86_64__)
#define VLMPEAKFINDER_X86 1
bool cpuHas(Path path) {
    __builtin_cpu_init();
    switch (path) {
        case Path::Sse2: return __builtin_cpu_supports("sse2");
        case Path::Avx2: return __builtin_cpu_supports("avx2");
        case Path::Scalar: return false;
    }
    return false;
}
#endif

const Kernels* choose() {
    const char* force = std::getenv("VLMPEAKFINDER_FORCE_SCALAR");
    if (force != nullptr && std::strcmp(force, "1") == 0) return nullptr;
    for (Path path : {Path::Avx2, Path::Sse2}) {
        if (const Kernels* kernels = kernels_for(path)) return kernels;
    }
    return nullptr;
}

const Kernels* chosen() {
    // Initialised once, thread-safe; the environment is read only here.
    static const Kernels* const kernels = choose();
    return kernels;
}

// -1: the chosen path; otherwise a Path forced by a test.
std::atomic<int> forced{-1};

}  // namespace

const Kernels* kernels_for(Path path) {
    switch (path) {
        case Path::Scalar: return nullptr;
#ifdef VLMPEAKFINDER_X86
        case Path::Sse2: return cpuHas(path) ? &kSse2Kernels : nullptr;
        case Path::Avx2: return cpuHas(path) ? &kAvx2Kernels : nullptr;
#else
        default: return nullptr;
#endif
    }
    return nullptr;
}

const Kernels* fast_kernels() {
    const int path = forced.load(std::memory_order_relaxed);
    if (path >= 0) return kernels_for(static_cast<Path>(path));
    return chosen();
}

namespace testing {
void force_path(Path path) { forced.store(static_cast<int>(path), std::memory_order_relaxed); }
void reset_path() { forced.store(-1, std::memory_order_relaxed); }
}  // namespace testing

}  // namespace vlmpeakfinder
}  // namespace tev3d
