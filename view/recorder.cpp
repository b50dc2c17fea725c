/*
 * Hands frames from the caller to a writer thread through a queue bounded in bytes. push() adds
 * frames and run() writes them in order; mutex_ guards the queue, the counts and the failure text
 * they share, and ready_ wakes the writer. finish() lets the queue drain before it commits the
 * file, while the destructor empties the queue and commits nothing.
 */
#include "view/recorder.hpp"

#include "base/errors.hpp"
#include "image/pgm.hpp"

namespace vm3d::view {

Recorder::Recorder(std::string path, std::string comment, size_t maxQueuedBytes)
    : path_(std::move(path)), comment_(std::move(comment)), maxQueuedBytes_(maxQueuedBytes),
      out_(std::make_unique<ReplacingFile>(path_)) {
    // Started in the body, when the members that run() uses are all built.
    thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
        queue_.clear();
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Recorder::push(Image frame) {
    const size_t bytes = frame.samples.size() * sizeof frame.samples[0];
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A frame larger than the limit still gets in when no bytes are pending, or it could never
        // be recorded.
        if (ending_ || !failure_.empty() || (queuedBytes_ > 0 && queuedBytes_ + bytes > maxQueuedBytes_)) {
            ++skipped_;
            return false;
        }
        queuedBytes_ += bytes;
        queue_.push_back(std::move(frame));
    }
    ready_.notify_all();
    return true;
}

void Recorder::run() {
    for (;;) {
        Image frame;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            ready_.wait(lock, [this] { return ending_ || !queue_.empty(); });
            // An empty queue here means ending_ is set; frames still queued at finish() are
            // written first.
            if (queue_.empty()) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        // Writing happens without the lock, so push() does not wait for the disk. Only this thread
        // changes written_, so it may read it unlocked.
        std::string failure;
        try {
            // Only this thread writes the file until finish() has joined it.
            writePgmFrame(out_->file(), frame, written_ == 0 ? comment_ : std::string());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Subtracted only after writing, so the frame in hand still counts towards the limit.
        queuedBytes_ -= frame.samples.size() * sizeof frame.samples[0];
        if (!failure.empty()) {
            failure_ = failure;
            queue_.clear();
            queuedBytes_ = 0;
        } else {
            ++written_;
        }
    }
}

void Recorder::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    ready_.notify_all();
    if (thread_.joinable()) thread_.join();
    // The writer has been joined, so no lock is needed. A write failure is reported ahead of the
    // empty recording it may have caused.
    if (!failure_.empty()) throw ToolError(failure_);
    if (written_ == 0) throw ToolError("no frame came to record");
    // On disk before it has its name, so that a crash leaves no half
    // recording under it; the new file's mode is the umask's.
    out_->commit();
}

long long Recorder::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

long long Recorder::skipped() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return skipped_;
}

}  // namespace vm3d::view
