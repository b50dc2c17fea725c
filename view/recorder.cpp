#include "view/recorder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.hpp"
#include "image/pgm.hpp"

namespace vm3d::view {

Recorder::Recorder(std::string path, std::string comment, size_t maxQueuedBytes)
    : path_(std::move(path)), comment_(std::move(comment)), maxQueuedBytes_(maxQueuedBytes) {
    const auto slash = path_.rfind('/');
    temporary_ = (slash == std::string::npos ? "." : path_.substr(0, slash)) + "/." +
                 path_.substr(slash == std::string::npos ? 0 : slash + 1) + ".XXXXXX";
    const int fd = ::mkstemp(temporary_.data());
    if (fd < 0) throw ToolError("cannot write " + path_ + ": " + std::strerror(errno));
    file_ = ::fdopen(fd, "wb");
    if (!file_) {
        const int error = errno;
        ::close(fd);
        ::unlink(temporary_.c_str());
        throw ToolError("cannot write " + path_ + ": " + std::strerror(error));
    }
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
    if (file_) {
        std::fclose(file_);
        ::unlink(temporary_.c_str());
    }
}

bool Recorder::push(Image frame) {
    const size_t bytes = frame.samples.size() * sizeof frame.samples[0];
    {
        std::lock_guard<std::mutex> lock(mutex_);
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
            if (queue_.empty()) return;
            frame = std::move(queue_.front());
            queue_.pop_front();
        }
        std::string failure;
        try {
            writePgmFrame(file_, frame, path_, written_ == 0 ? comment_ : std::string());
        } catch (const std::exception& e) {
            failure = e.what();
        }
        std::lock_guard<std::mutex> lock(mutex_);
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
    if (!failure_.empty()) throw ToolError(failure_);
    if (written_ == 0) throw ToolError("no frame came to record");
    std::FILE* file = file_;
    file_ = nullptr;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // On disk before it has its name, so that a crash leaves no half recording under it.
    const bool flushed = std::fflush(file) == 0 && !std::ferror(file) && ::fchmod(::fileno(file), 0666 & ~mask) == 0 &&
                         ::fsync(::fileno(file)) == 0;
    const int error = errno;
    const bool closed = std::fclose(file) == 0;
    if (!flushed || !closed || std::rename(temporary_.c_str(), path_.c_str()) != 0) {
        const int why = !flushed ? error : errno;
        ::unlink(temporary_.c_str());
        throw ToolError("cannot write " + path_ + ": " + std::strerror(why));
    }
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
