// Preloaded into vm3d by the tests: makes the Nth operator new after main
// starts (VM3D_FAIL_ALLOCATION=N) throw std::bad_alloc, once, and says so
// on standard error. Counting starts at main, since what the libraries
// allocate while they load is not the tool's to handle.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<long> countdown{0};
int (*realMain)(int, char**, char**) = nullptr;

int countingMain(int argc, char** argv, char** env) {
    const char* n = std::getenv("VM3D_FAIL_ALLOCATION");
    countdown = n ? std::atol(n) : 0;
    return realMain(argc, argv, env);
}

void* allocate(std::size_t size) {
    if (countdown.load() > 0 && countdown.fetch_sub(1) == 1) {
        static const char said[] = "[allocation failed on purpose]\n";
        if (::write(2, said, sizeof said - 1) < 0) {
        }
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }

using StartMain = int (*)(int (*)(int, char**, char**), int, char**, void (*)(), void (*)(),
                          void (*)(), void*);

extern "C" int __libc_start_main(int (*main)(int, char**, char**), int argc, char** argv,
                                 void (*init)(), void (*fini)(), void (*rtldFini)(), void* stackEnd) {
    realMain = main;
    auto real = reinterpret_cast<StartMain>(dlsym(RTLD_NEXT, "__libc_start_main"));
    return real(countingMain, argc, argv, init, fini, rtldFini, stackEnd);
}
