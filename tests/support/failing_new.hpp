// Replaces the global operator new of the test program that includes this
// (from one of its source files only), so that a test can make one
// allocation of this thread fail with std::bad_alloc.
#ifndef VM_TESTS_SUPPORT_FAILING_NEW_HPP
#define VM_TESTS_SUPPORT_FAILING_NEW_HPP

#include <cstddef>
#include <cstdlib>
#include <new>

namespace failing_new {

// Allocations left before the next one fails on this thread; -1: none fails.
inline thread_local long allocationsLeft = -1;

inline void* allocate(std::size_t size) {
    if (allocationsLeft == 0) {
        allocationsLeft = -1;
        throw std::bad_alloc();
    }
    if (allocationsLeft > 0) --allocationsLeft;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

// Runs call with allocation number n (from 0) of this thread failing; true
// when the call got as far as that allocation.
template <typename Call>
bool failAt(long n, Call&& call) {
    allocationsLeft = n;
    call();
    const bool reached = allocationsLeft == -1;
    allocationsLeft = -1;
    return reached;
}

}  // namespace failing_new

void* operator new(std::size_t size) { return failing_new::allocate(size); }
void* operator new[](std::size_t size) { return failing_new::allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

#endif
