// Failure injection for tests: the next call of a named public function
// reports a prepared result instead of doing its work. Only the test build of
// the library lets a program ask for one (Testing.cpp); in the shipped one
// nothing is ever pending.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "Object.hpp"
#include "acquire_testing.h"

namespace acquire {

namespace {

struct Pending {
    int code = 0;
    std::string message;  // raw bytes, up to 512, not necessarily terminated
    int skip = 0;
};

struct Injections {
    std::mutex mutex;
    // One pending result per function; a later request replaces it.
    std::map<std::string, Pending> pending;
};

Injections& injections() {
    static Injections instance;
    return instance;
}

}  // namespace

// Pending results in all; lets calls skip the lock while nothing is pending.
std::atomic<int> pendingInjections{0};

bool injectedSlow(const char* function, tev3d_error* err, int& result) {
    Injections& in = injections();
    Pending taken;
    try {
        std::lock_guard<std::mutex> lock(in.mutex);
        auto it = in.pending.find(function);
        if (it == in.pending.end()) return false;
        if (it->second.skip > 0) {
            --it->second.skip;
            return false;
        }
        taken = std::move(it->second);
        in.pending.erase(it);
        pendingInjections.store(static_cast<int>(in.pending.size()), std::memory_order_release);
    } catch (...) {
        return false;
    }
    if (taken.code == ACQTEST_UNTOUCHED) {
        result = 0;
        return true;
    }
    if (err) {
        err->code = taken.code;
        size_t length = taken.code < 0 ? taken.message.size() : 0;
        std::memcpy(err->message, taken.message.data(), length);
        if (length < sizeof err->message)
            std::memset(err->message + length, 0, sizeof err->message - length);
    }
    result = taken.code;
    return true;
}

void injectNext(const char* function, int code, const char* message, int messageLength,
                int skip) {
    if (!function) return;
    try {
        Pending pending;
        pending.code = code;
        size_t length = message ? static_cast<size_t>(std::clamp(messageLength, 0, 512)) : 0;
        pending.message.assign(message ? message : "", length);
        pending.skip = std::max(skip, 0);
        Injections& in = injections();
        std::lock_guard<std::mutex> lock(in.mutex);
        in.pending[function] = std::move(pending);
        pendingInjections.store(static_cast<int>(in.pending.size()), std::memory_order_release);
    } catch (...) {
    }
}

void resetInjections() {
    try {
        Injections& in = injections();
        std::lock_guard<std::mutex> lock(in.mutex);
        in.pending.clear();
        pendingInjections.store(0, std::memory_order_release);
    } catch (...) {
    }
}

}  // namespace acquire

