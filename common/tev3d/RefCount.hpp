// Reference-counted base of the objects behind handles.
#ifndef TEV3D_COMMON_REFCOUNT_HPP
#define TEV3D_COMMON_REFCOUNT_HPP

#include <atomic>
#include <cstdint>

namespace tev3d {

class RefCount {
public:
    RefCount() noexcept : refCount(1) {}
    virtual ~RefCount();
    RefCount(const RefCount&) = delete;
    RefCount& operator=(const RefCount&) = delete;

    // Count after the increment.
    int32_t share() noexcept { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
    // Count before the decrement; the caller destroys the object when it was 1.
    int32_t drop() noexcept { return refCount.fetch_sub(1, std::memory_order_acq_rel); }
    int32_t count() const noexcept { return refCount.load(std::memory_order_relaxed); }

    std::atomic<int32_t> refCount;
};

static_assert(sizeof(std::atomic<int32_t>) == sizeof(int32_t), "32-bit count");

}  // namespace tev3d

#endif
