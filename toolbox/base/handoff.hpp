// A bounded queue between the thread that receives frames and the thread
// that writes them: the receiver never waits for the writer unless it asks
// to, and what the queue holds is bounded in items and in bytes.
#ifndef VM3D_BASE_HANDOFF_HPP
#define VM3D_BASE_HANDOFF_HPP

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace vm3d {

template <typename T>
class HandOff {
public:
    // At least one item is always let in, whatever its size.
    HandOff(size_t maxItems, size_t maxBytes) : _maxItems(maxItems > 0 ? maxItems : 1), _maxBytes(maxBytes) {}

    // Queues `item` of `bytes` if there is room, else leaves it with the
    // caller and returns false.
    bool tryPush(T& item, size_t bytes) {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_stopped || !roomFor(bytes)) return false;
        add(item, bytes);
        return true;
    }
    // Waits for room; false when the queue was stopped meanwhile.
    bool push(T& item, size_t bytes) {
        std::unique_lock<std::mutex> lock(_mutex);
        _taken.wait(lock, [&] { return _stopped || roomFor(bytes); });
        if (_stopped) return false;
        add(item, bytes);
        return true;
    }
    // The oldest item, once there is one; false when the queue is closed
    // and empty, or stopped.
    bool pop(T& item) {
        std::unique_lock<std::mutex> lock(_mutex);
        _added.wait(lock, [&] { return _stopped || _closed || !_items.empty(); });
        if (_stopped || _items.empty()) return false;
        item = std::move(_items.front().first);
        _bytes -= _items.front().second;
        _items.pop_front();
        _taken.notify_all();
        return true;
    }
    // No more items: pop drains what is there, then returns false.
    void close() {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = true;
        _added.notify_all();
    }
    // Everything ends now: waits return false, queued items are dropped.
    void stop() noexcept {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
        // Cleared, not swapped out: a new deque allocates.
        _items.clear();
        _bytes = 0;
        _added.notify_all();
        _taken.notify_all();
    }
    size_t maxItems() const { return _maxItems; }

private:
    bool roomFor(size_t bytes) const {
        return _items.empty() || (_items.size() < _maxItems && _bytes + bytes <= _maxBytes);
    }
    void add(T& item, size_t bytes) {
        _items.emplace_back(std::move(item), bytes);
        _bytes += bytes;
        _added.notify_one();
    }

    const size_t _maxItems, _maxBytes;
    std::mutex _mutex;
    std::condition_variable _added, _taken;
    std::deque<std::pair<T, size_t>> _items;
    size_t _bytes = 0;
    bool _closed = false, _stopped = false;
};

}  // namespace vm3d

#endif
