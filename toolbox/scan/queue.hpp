// A scan's files written on a thread of their own: the thread that waits
// for frames decodes each into a free row of arrays and hands it over, so
// it never waits for the disk.
//
//     vm3d::ScanWriter writer(folder, points, linescan, options);
//     vm3d::ScanQueue queue(writer, vm3d::ScanQueue::WhenFull::Drop);
//     for (each frame)
//         if (vm3d::ScanRow* row = queue.freeRow()) { decode into *row; queue.submit(row); }
//     queue.finish();       // every row handed over is in the files
//     writer.finish(grey);
//
// A disk slower than the camera uses up the rows; after that freeRow()
// gives none and the frame counts as dropped (or, WhenFull::Wait, for
// sources that lose nothing by waiting, it waits for a row).
#ifndef VM3D_SCAN_QUEUE_HPP
#define VM3D_SCAN_QUEUE_HPP

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vm3d {

class ScanWriter;

struct ScanRow {
    std::vector<float> profile, width, quality;
    std::vector<int16_t> linescan;
};

class ScanQueue {
public:
    enum class WhenFull { Drop, Wait };
    // Rows of the writer's columns; `rows` 0 picks as many as fit 64 MiB
    // (at least 8, at most 1024).
    ScanQueue(ScanWriter& writer, WhenFull whenFull, size_t rows = 0);
    // Ends the thread; rows not yet written are let go.
    ~ScanQueue();
    ScanQueue(const ScanQueue&) = delete;
    ScanQueue& operator=(const ScanQueue&) = delete;

    // A row to fill, or null when none is free (the frame is then dropped
    // and counted). Throws the writer's failure once it has failed.
    ScanRow* freeRow();
    // Hands a filled row from freeRow() to the writer, in order.
    void submit(ScanRow* row);
    // Writes every row handed over and ends the thread; throws the writer's
    // failure (ToolError).
    void finish();

    uint64_t dropped() const;
    size_t rows() const { return _rows.size(); }

private:
    void run() noexcept;
    void rethrowFailure();

    ScanWriter& _writer;
    const WhenFull _whenFull;
    std::vector<std::unique_ptr<ScanRow>> _rows;
    mutable std::mutex _mutex;
    std::condition_variable _changed;
    std::vector<ScanRow*> _free;
    std::deque<ScanRow*> _filled;  // oldest first
    bool _closed = false, _stopped = false;
    std::exception_ptr _failure;
    uint64_t _dropped = 0;
    std::thread _thread;
};

}  // namespace vm3d

#endif
