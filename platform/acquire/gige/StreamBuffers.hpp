// Frames over the stream's own buffers: a complete buffer is handed to the
// caller as the memory of a frame, without copying its payload, and goes
// back to its stream when the frame's last view is released. A frame never
// shares its buffer with the stream, so what a caller holds is never filled
// again; a buffer whose stream is gone is freed instead, so frames outlive
// freeze and the camera.
#ifndef ACQUIRE_GIGE_STREAM_BUFFERS_HPP
#define ACQUIRE_GIGE_STREAM_BUFFERS_HPP

#include <arv.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tev3d_acquire.h"

namespace acquire::gige {

// The pixels of a complete buffer as the camera laid them out.
struct Image {
    const char* data = nullptr;
    int width = 0;
    int height = 0;
    int dataType = TEV3D_DATA_TYPE_8BIT;
    size_t stride = 0;  // bytes from one line to the next
};

class BufferLender {
public:
    BufferLender();
    ~BufferLender();
    BufferLender(const BufferLender&) = delete;
    BufferLender& operator=(const BufferLender&) = delete;

    // From now on buffers of `stream` (one of `generation`, with `buffers`
    // buffers of its own) may be lent. The stream is not referenced: call
    // detach before it goes.
    void attach(ArvStream* stream, uint64_t generation, int buffers);
    // Buffers lent from the present stream are freed when their frames go.
    void detach();

    // A frame over a complete buffer of `generation` with one reference.
    // Null when that would leave the stream too few buffers to receive
    // into, or when the stream is no longer attached: the buffer stays the
    // caller's (copy it, push it back). Sets `taken` once the buffer is the
    // frame's; if a failure is thrown after that, the buffer has gone back
    // already.
    tev3d_frame lend(ArvBuffer* buffer, uint64_t generation, const Image& image, bool& taken);

    struct Shared;

private:
    std::shared_ptr<Shared> _shared;
};

}  // namespace acquire::gige

#endif
