// C interface of libvmZerlin: width queries, line decoders, and the image
// functions that spread rows over up to four worker threads.
#include "vmZerlin.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/thread/thread.hpp>

#include "internal.hpp"

namespace vmzerlin {

namespace {

constexpr int kMaxThreads = 4;
constexpr unsigned long kRefused = ~0UL;

// A plain shared setting: relaxed, since each image call only needs some
// recent value, read once.
std::atomic<int> _nrOfThreads{kMaxThreads};

std::atomic<unsigned> g_threadStartFailures{0};

int modulated_width(int width, int header) {
    // Ceil of the exact floating quotient, the sum truncated to int, and a
    // fill byte to keep it even: the values callers size their buffers by.
    int m = static_cast<int>(std::ceil(width / 64.0) + header + (width / 2));
    if (m % 2 == 1) ++m;
    return m;
}

template <typename T>
T* line_at(T* base, int index, int pitch) {
    return base + static_cast<std::ptrdiff_t>(static_cast<int64_t>(index) * pitch);
}

LineKernel kernel_of(bool colour) {
    const Kernels& kernels = active_kernels();
    return colour ? kernels.colour : kernels.mono;
}

unsigned long run_worker(const MyData* data, bool colour) {
    if (data == nullptr) return kRefused;
    const int workers = data->nrOfThreads;
    const int index = data->threadIndex;
    if (workers < 1 || workers > kMaxThreads || index >= workers) return kRefused;
    const int per = data->height / workers;
    const int first = per * index;
    const int end = index == workers - 1 ? data->height : first + per;
    const LineKernel kernel = kernel_of(colour);
    for (int i = first; i < end; ++i) {
        if (decode_line(kernel, line_at(data->dst, i, data->dstPitch),
                        line_at(data->src, i, data->srcPitch), data->width) != 0)
            return kRefused;
    }
    return 0;
}

// Today's form of an image call with workers: one thread per worker, started
// and joined by the call. Used when another call holds the pool.
void demodulate_on_new_threads(const MyData* records, unsigned long* results, int workers,
                               bool colour) {
    std::unique_ptr<boost::thread> threads[kMaxThreads];
    // The workers use this frame's records: no interruption may end the
    // joins early and leave them running.
    boost::this_thread::disable_interruption noInterruption;
    const unsigned failures = g_threadStartFailures.load(std::memory_order_relaxed);
    for (int k = 0; k < workers; ++k) {
        try {
            if ((failures >> k) & 1u) throw boost::thread_resource_error();
            const MyData* record = &records[k];
            unsigned long* result = &results[k];
            threads[k].reset(new boost::thread(
                [record, result, colour] { *result = run_worker(record, colour); }));
        } catch (...) {
            threads[k].reset();
        }
    }
    // A worker that could not be started has its rows decoded here, so that
    // the image and the result are what the worker would have produced.
    for (int k = 0; k < workers; ++k) {
        if (!threads[k]) results[k] = run_worker(&records[k], colour);
    }
    for (int k = 0; k < workers; ++k) {
        if (threads[k]) threads[k]->join();
    }
}

inline void cpu_relax() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Worker threads kept across image calls. An image call hands the pool the
// row ranges of its workers (the same records and ranges as ever); pool
// threads and the calling thread claim ranges until none is left, so a
// range is decoded exactly once whoever decodes it, and ranges nobody else
// takes (no thread started, or the threads still waking up) are decoded by
// the caller. Between calls the threads spin for a short while and then
// sleep, so that calls in quick succession find them awake.
class Pool {
public:
    Pool() = default;
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;
    // Runs at unload: every thread is told to stop and joined.
    ~Pool() { stopThreads(); }

    // Decodes the ranges of records[0..workers-1] into results; false, with
    // nothing done, when another call is using the pool.
    bool run(const MyData* records, unsigned long* results, int workers, bool colour) {
        std::unique_lock<std::mutex> use(_use, std::try_to_lock);
        if (!use.owns_lock()) return false;
        resize(workers - 1);
        for (int k = 0; k < workers; ++k) _records[k] = records[k];
        _colour = colour;
        _finished.store(0, std::memory_order_relaxed);
        const uint64_t generation = (_claim.load(std::memory_order_relaxed) >> kGenerationShift) + 1;
        // Publishes the records with the new generation; seq_cst pairs with
        // the sleepers' count, so that no sleeper misses the call.
        _claim.store(generation << kGenerationShift | uint64_t(workers) << kCountShift,
                     std::memory_order_seq_cst);
        if (_sleepers.load(std::memory_order_seq_cst) > 0) {
            std::lock_guard<std::mutex> lock(_state);
            _wake.notify_all();
        }
        work();
        waitFinished(workers);
        for (int k = 0; k < workers; ++k) results[k] = _results[k];
        return true;
    }

    // Stops and joins every thread when no call is using the pool.
    void shrinkIfIdle() {
        std::unique_lock<std::mutex> use(_use, std::try_to_lock);
        if (use.owns_lock()) stopThreads();
    }

    // Joins every thread, so that the next call starts them anew (for the
    // thread-start test hook).
    void restart() {
        std::lock_guard<std::mutex> use(_use);
        stopThreads();
    }

private:
    // _claim: generation, range count and next range of the current call in
    // one word, so that claiming a range is one compare-and-swap that fails
    // for any other call.
    static constexpr int kGenerationShift = 8;
    static constexpr int kCountShift = 4;
    static constexpr uint64_t kNextMask = 0xF;

    // Claims and decodes ranges of the current call until none is left.
    void work() {
        uint64_t claim = _claim.load(std::memory_order_acquire);
        for (;;) {
            const uint64_t count = (claim >> kCountShift) & 0xF;
            const uint64_t next = claim & kNextMask;
            if (next >= count) return;
            if (!_claim.compare_exchange_weak(claim, claim + 1, std::memory_order_acq_rel,
                                              std::memory_order_acquire))
                continue;
            const int k = static_cast<int>(next);
            _results[k] = run_worker(&_records[k], _colour);
            if (_finished.fetch_add(1, std::memory_order_seq_cst) + 1 == static_cast<int>(count) &&
                _callerWaiting.load(std::memory_order_seq_cst)) {
                std::lock_guard<std::mutex> lock(_state);
                _done.notify_all();
            }
            claim = _claim.load(std::memory_order_acquire);
        }
    }

    void waitFinished(int workers) {
        if (spinFor([&] { return _finished.load(std::memory_order_acquire) == workers; })) return;
        std::unique_lock<std::mutex> lock(_state);
        _callerWaiting.store(true, std::memory_order_seq_cst);
        _done.wait(lock, [&] { return _finished.load(std::memory_order_seq_cst) == workers; });
        _callerWaiting.store(false, std::memory_order_relaxed);
    }

    void threadMain() {
        uint64_t seen = 0;
        for (;;) {
            uint64_t generation = seen;
            spinFor([&] {
                generation = _claim.load(std::memory_order_acquire) >> kGenerationShift;
                return generation != seen || _stopping.load(std::memory_order_relaxed);
            });
            if (generation == seen) {
                std::unique_lock<std::mutex> lock(_state);
                _sleepers.fetch_add(1, std::memory_order_seq_cst);
                _wake.wait(lock, [&] {
                    generation = _claim.load(std::memory_order_seq_cst) >> kGenerationShift;
                    return _stopping.load(std::memory_order_relaxed) || generation != seen;
                });
                _sleepers.fetch_sub(1, std::memory_order_relaxed);
            }
            if (_stopping.load(std::memory_order_relaxed)) return;
            seen = generation;
            work();
        }
    }

    // Starts or stops threads so that count of them run; a thread that
    // cannot be started is left out, its share falls to the others.
    void resize(int count) {
        if (count == static_cast<int>(_threads.size())) return;
        stopThreads();
        try {
            // Room first, so that no started thread can be lost by a failed push.
            _threads.reserve(kMaxThreads);
        } catch (...) {
            return;
        }
        const unsigned failures = g_threadStartFailures.load(std::memory_order_relaxed);
        for (int j = 0; j < count; ++j) {
            try {
                // Pool thread j stands for worker j + 1; the caller is worker 0.
                if ((failures >> (j + 1)) & 1u) throw boost::thread_resource_error();
                _threads.emplace_back(new boost::thread([this] { threadMain(); }));
            } catch (...) {
            }
        }
    }

    void stopThreads() {
        if (_threads.empty()) return;
        {
            std::lock_guard<std::mutex> lock(_state);
            _stopping.store(true, std::memory_order_relaxed);
            _wake.notify_all();
        }
        for (auto& thread : _threads) thread->join();
        _threads.clear();
        _stopping.store(false, std::memory_order_relaxed);
    }

    // True as soon as ready() is, false after about 50 microseconds without.
    template <typename Ready>
    static bool spinFor(Ready ready) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(50);
        for (;;) {
            for (int spin = 0; spin < 64; ++spin) {
                if (ready()) return true;
                cpu_relax();
            }
            if (std::chrono::steady_clock::now() >= end) return false;
        }
    }

    std::mutex _use;    // held by the call using the pool
    std::mutex _state;  // sleeping and waking
    std::condition_variable _wake;
    std::condition_variable _done;
    std::atomic<uint64_t> _claim{0};
    std::atomic<int> _finished{0};
    std::atomic<int> _sleepers{0};
    std::atomic<bool> _callerWaiting{false};
    std::atomic<bool> _stopping{false};
    MyData _records[kMaxThreads] = {};
    unsigned long _results[kMaxThreads] = {0, 0, 0, 0};
    bool _colour = false;
    std::vector<std::unique_ptr<boost::thread>> _threads;
};

Pool& pool() {
    static Pool instance;
    return instance;
}

int demodulate_image(bool colour, uint8_t* dst, uint8_t* src, int width, int height,
                     int modulatedWidth, int dstPitch, int srcPitch) {
    const int workers = _nrOfThreads.load(std::memory_order_relaxed);
    if (workers == 0) {
        const LineKernel kernel = kernel_of(colour);
        for (int i = 0; i < height; ++i) {
            if (decode_line(kernel, line_at(dst, i, dstPitch), line_at(src, i, srcPitch),
                            width) != 0)
                return -1;
        }
        return 0;
    }

    MyData records[kMaxThreads] = {};
    unsigned long results[kMaxThreads] = {0, 0, 0, 0};
    for (int k = 0; k < workers; ++k) {
        records[k] = MyData{dst,      src,      width,    height, modulatedWidth,
                            dstPitch, srcPitch, static_cast<uint8_t>(k), workers};
    }
    if (workers == 1) {
        // One range: nothing to share, so no thread to wake.
        results[0] = run_worker(&records[0], colour);
    } else if (!pool().run(records, results, workers, colour)) {
        demodulate_on_new_threads(records, results, workers, colour);
    }
    for (int k = 0; k < workers; ++k) {
        if (results[k] != 0) return -1;
    }
    return 0;
}

int demodulate_image_guarded(bool colour, uint8_t* dst, uint8_t* src, int width, int height,
                             int modulatedWidth, int dstPitch, int srcPitch) noexcept {
    try {
        return demodulate_image(colour, dst, src, width, height, modulatedWidth, dstPitch,
                                srcPitch);
    } catch (...) {
        return -1;
    }
}

void shrink_pool() noexcept {
    try {
        pool().shrinkIfIdle();
    } catch (...) {
    }
}

}  // namespace

namespace testing {
void set_thread_start_failures(unsigned workerMask) {
    g_threadStartFailures.store(workerMask, std::memory_order_relaxed);
    pool().restart();
}
int nr_of_threads() { return _nrOfThreads.load(std::memory_order_relaxed); }
}  // namespace testing

}  // namespace vmzerlin

using vmzerlin::active_kernels;
using vmzerlin::decode_line;

extern "C" {

int vmZerlin_GetVersion(void) { return 236; }

int vmZerlin_GetDeModulatedWidth(unsigned char* src, int* width) {
    *width = 32 * static_cast<int>(src[0]);
    return 0;
}

int vmZerlin_GetDeModulatedWidthColor(unsigned char* src, int* width) {
    *width = 32 * static_cast<int>(src[0]);
    return 0;
}

// A negative width yields the formula's value, meaningless but harmless.
int vmZerlin_GetModulatedWidth(int width, int* modulatedWidth) {
    *modulatedWidth = vmzerlin::modulated_width(width, 2);
    return 0;
}

int vmZerlin_GetModulatedWidthColor(int width, int* modulatedWidth) {
    *modulatedWidth = vmzerlin::modulated_width(width, 3);
    return 0;
}

int vmZerlin_SetNrOfThreads(int nrOfThreads) {
    const int clamped = nrOfThreads < 0 ? 0 : (nrOfThreads > 4 ? 4 : nrOfThreads);
    vmzerlin::_nrOfThreads.store(clamped, std::memory_order_relaxed);
    // Image calls on the calling thread alone need no idle threads.
    if (clamped < 2) vmzerlin::shrink_pool();
    return 0;
}

int vmZerlin_DeModulateImage(unsigned char* dst, unsigned char* src, int width, int height,
                             int modulatedWidth) {
    return vmzerlin::demodulate_image_guarded(false, dst, src, width, height, modulatedWidth,
                                              width, modulatedWidth);
}

int vmZerlin_DeModulateImageUnmatchedBufferWidth(unsigned char* dst, unsigned char* src,
                                                 int width, int height, int modulatedWidth,
                                                 int dstPitch, int srcPitch) {
    return vmzerlin::demodulate_image_guarded(false, dst, src, width, height, modulatedWidth,
                                              dstPitch, srcPitch);
}

int vmZerlin_DeModulateImageColor(unsigned char* dst, unsigned char* src, int width, int height,
                                  int modulatedWidth) {
    return vmzerlin::demodulate_image_guarded(true, dst, src, width, height, modulatedWidth,
                                              width, modulatedWidth);
}

int vmZerlin_DeModulateImageUnmatchedBufferWidthColor(unsigned char* dst, unsigned char* src,
                                                      int width, int height,
                                                      int modulatedWidth, int dstPitch,
                                                      int srcPitch) {
    return vmzerlin::demodulate_image_guarded(true, dst, src, width, height, modulatedWidth,
                                              dstPitch, srcPitch);
}

}  // extern "C"

int vmZerlin_DeModulateLine(unsigned char* dst, unsigned char* src, int width) {
    return decode_line(active_kernels().mono, dst, src, width);
}

int vmZerlin_DeModulateLineColor(unsigned char* dst, unsigned char* src, int width) {
    return decode_line(active_kernels().colour, dst, src, width);
}

unsigned long ThreadDeModulateImage(void* data) {
    return vmzerlin::run_worker(static_cast<const MyData*>(data), false);
}

unsigned long ThreadDeModulateImageColor(void* data) {
    return vmzerlin::run_worker(static_cast<const MyData*>(data), true);
}
