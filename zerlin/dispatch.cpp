// The one place that picks the line kernels for this CPU.
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "internal.hpp"

namespace vmzerlin {

namespace {

#if defined(__i386__) || defined(__x86_64__)
#define VMZERLIN_X86 1
bool cpu_has(Path path) {
    __builtin_cpu_init();
    switch (path) {
        case Path::Ssse3: return __builtin_cpu_supports("ssse3");
        case Path::Avx2: return __builtin_cpu_supports("avx2");
        case Path::Reference: return true;
    }
    return false;
}
#endif

Kernels choose() {
    const char* force = std::getenv("VMZERLIN_FORCE_REFERENCE");
    if (force != nullptr && std::strcmp(force, "1") == 0) return kernels_for(Path::Reference);
    // AVX2 measures about 1.5x faster than SSSE3 on whole images.
    for (Path path : {Path::Avx2, Path::Ssse3}) {
        const Kernels fast = kernels_for(path);
        if (fast.mono != nullptr) return fast;
    }
    return kernels_for(Path::Reference);
}

}  // namespace

Kernels kernels_for(Path path) {
    switch (path) {
        case Path::Reference: return {reference_line, reference_line_colour, "reference"};
#ifdef VMZERLIN_X86
        case Path::Ssse3:
            if (cpu_has(path)) return {ssse3_line, ssse3_line_colour, "ssse3"};
            break;
        case Path::Avx2:
            if (cpu_has(path)) return {avx2_line, avx2_line_colour, "avx2"};
            break;
#else
        default: break;
#endif
    }
    return {nullptr, nullptr, "unavailable"};
}

const Kernels& active_kernels() {
    // Initialised once, thread-safe; the environment is read only here.
    static const Kernels kernels = choose();
    return kernels;
}

}  // namespace vmzerlin
