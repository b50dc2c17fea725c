/*
 * Passes rows between the thread that fills them and one that writes them. The rows are allocated
 * once and go round: freeRow() takes one from _free, submit() queues it in _filled, run() hands it
 * to the writer and returns it to _free. One mutex guards the lists and flags, and one condition
 * variable reports each change.
 */
#include "scan/queue.hpp"

#include <algorithm>

#include "base/errors.hpp"
#include "scan/writer.hpp"

namespace vm3d {

ScanQueue::ScanQueue(ScanWriter& writer, WhenFull whenFull, size_t rows) : _writer(writer), _whenFull(whenFull) {
    const size_t columns = static_cast<size_t>(writer.columns());
    const size_t rowBytes = columns * (3 * sizeof(float) + sizeof(int16_t));
    // A column takes 14 bytes, so 8192 columns make 114688 bytes a row and 585 rows; 2048 columns
    // would give 2340 and are held to 1024.
    if (rows == 0) rows = std::min<size_t>(1024, std::max<size_t>(8, (size_t{64} << 20) / rowBytes));
    for (size_t i = 0; i < rows; ++i) {
        auto row = std::make_unique<ScanRow>();
        row->profile.resize(columns);
        row->width.resize(columns);
        row->quality.resize(columns);
        row->linescan.resize(columns);
        _free.push_back(row.get());
        _rows.push_back(std::move(row));
    }
    _thread = std::thread([this] { run(); });
}

ScanQueue::~ScanQueue() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _stopped = true;
        _changed.notify_all();
    }
    if (_thread.joinable()) _thread.join();
}

void ScanQueue::rethrowFailure() {
    if (_failure) std::rethrow_exception(_failure);
}

ScanRow* ScanQueue::freeRow() {
    std::unique_lock<std::mutex> lock(_mutex);
    if (_closed) throw ToolError("the scan's queue is closed");
    // A failure ends the wait too, since the thread that frees rows is then gone.
    if (_whenFull == WhenFull::Wait) _changed.wait(lock, [&] { return !_free.empty() || _failure; });
    rethrowFailure();
    if (_free.empty()) {
        ++_dropped;
        return nullptr;
    }
    ScanRow* row = _free.back();
    _free.pop_back();
    return row;
}

void ScanQueue::submit(ScanRow* row) {
    std::lock_guard<std::mutex> lock(_mutex);
    _filled.push_back(row);
    _changed.notify_all();
}

void ScanQueue::finish() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _closed = true;
        _changed.notify_all();
    }
    if (_thread.joinable()) _thread.join();
    std::lock_guard<std::mutex> lock(_mutex);
    rethrowFailure();
}

uint64_t ScanQueue::dropped() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _dropped;
}

void ScanQueue::run() noexcept {
    std::unique_lock<std::mutex> lock(_mutex);
    for (;;) {
        _changed.wait(lock, [&] { return _stopped || _closed || !_filled.empty(); });
        // Closing still lets the queued rows be written, as the thread leaves only once _filled is
        // empty; _stopped drops them.
        if (_stopped || _filled.empty()) return;
        ScanRow* row = _filled.front();
        _filled.pop_front();
        // The disk work runs unlocked, so the other thread can take and submit rows meanwhile.
        lock.unlock();
        try {
            _writer.addFrame(row->profile.data(), row->width.data(), row->quality.data(), row->linescan.data());
        } catch (...) {
            lock.lock();
            _failure = std::current_exception();
            _changed.notify_all();
            return;
        }
        lock.lock();
        _free.push_back(row);
        _changed.notify_all();
    }
}

}  // namespace vm3d
