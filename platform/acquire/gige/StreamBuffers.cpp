#include "StreamBuffers.hpp"

#include <mutex>

#include "driver.h"

namespace acquire::gige {

// What the camera and the frames over its buffers share; frames keep it
// alive past the camera.
struct BufferLender::Shared {
    std::mutex mutex;
    ArvStream* stream = nullptr;  // null once detached
    uint64_t generation = 0;
    int lendable = 0;
    int lent = 0;
};

namespace {

// A frame's last view is gone: its buffer returns to the stream it came
// from, or is freed when that stream has gone.
void giveBack(BufferLender::Shared& shared, ArvBuffer* buffer, uint64_t generation) noexcept {
    {
        std::lock_guard<std::mutex> lock(shared.mutex);
        if (shared.stream && shared.generation == generation) {
            --shared.lent;
            // The stream is not finalised while the lock is held (detach).
            arv_stream_push_buffer(shared.stream, buffer);
            return;
        }
    }
    g_object_unref(buffer);
}

}  // namespace

BufferLender::BufferLender() : _shared(std::make_shared<Shared>()) {}

BufferLender::~BufferLender() { detach(); }

void BufferLender::attach(ArvStream* stream, uint64_t generation, int buffers) {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    _shared->stream = stream;
    _shared->generation = generation;
    // The stream keeps at least half of its buffers to receive into: with
    // fewer, a burst or a late wait would lose frames that a copy keeps.
    _shared->lendable = buffers / 2;
    _shared->lent = 0;
}

void BufferLender::detach() {
    std::lock_guard<std::mutex> lock(_shared->mutex);
    _shared->stream = nullptr;
    _shared->lent = 0;
}

tev3d_frame BufferLender::lend(ArvBuffer* buffer, uint64_t generation, const Image& image, bool& taken) {
    taken = false;
    {
        std::lock_guard<std::mutex> lock(_shared->mutex);
        if (!_shared->stream || _shared->generation != generation || _shared->lent >= _shared->lendable)
            return nullptr;
        ++_shared->lent;
    }
    taken = true;
    std::shared_ptr<Shared> shared = _shared;
    // Should the owner's own allocation fail, shared_ptr gives the buffer
    // back through the deleter at once.
    std::shared_ptr<void> owner(buffer, [shared, generation](void* b) {
        giveBack(*shared, static_cast<ArvBuffer*>(b), generation);
    });
    // Frames hand out writable pixels; the buffer is the frame's alone.
    return newFrameOver(image.width, image.height, image.dataType, const_cast<char*>(image.data), image.stride,
                        std::move(owner));
}

}  // namespace acquire::gige
