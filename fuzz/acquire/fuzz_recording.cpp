// Feeds arbitrary bytes to the recording player as a file and plays what it
// accepts: opening, waiting, reading every pixel and releasing must never
// crash, read outside a frame or leave an object behind, and a wait that
// refuses an image says which and why.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acquire_testing.h"
#include "tev3d_acquire.h"

namespace {

// A file of its own for every input, removed as soon as the player has
// opened it (the player keeps its descriptor), so that no run leaves one
// behind however the process ends.
std::string writeScratchFile(const uint8_t* data, size_t size) {
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder && *folder ? folder : "/tmp") + "/fuzz_recording_XXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) std::abort();
    while (size > 0) {
        ssize_t written = write(fd, data, size);
        if (written <= 0) std::abort();
        data += written;
        size -= static_cast<size_t>(written);
    }
    close(fd);
    return path;
}

unsigned touchPixels(tev3d_frame frame) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    if (tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr) < 0) std::abort();
    const int width = tev3d_frame_get_width(frame, nullptr);
    const int height = tev3d_frame_get_height(frame, nullptr);
    const int bytes = tev3d_frame_get_data_type(frame, 0, nullptr) == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
    unsigned sum = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int b = 0; b < bytes; ++b)
                sum += static_cast<uint8_t>(base[table[x].x_offset + table[y].y_offset + b]);
    return sum;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = writeScratchFile(data, size);
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error err;
    const int opened = tev3d_frame_grabber_new_from_file("file.fgd", path.c_str(), &grabber, &err);
    unlink(path.c_str());
    if (opened == 0) {
        volatile unsigned sink = 0;
        tev3d_frame_grabber_grab(grabber, nullptr);
        for (int i = 0; i < 5; ++i) {
            tev3d_frame frame = nullptr;
            // Headers the player reads with their images may refuse the
            // image then, with a reason; the frame before stays.
            tev3d_error waited;
            waited.code = -1;
            waited.message[0] = '\0';
            if (tev3d_frame_grabber_wait(grabber, 0, &waited) < 0) {
                if (waited.code >= 0 || std::strstr(waited.message, ", image ") == nullptr)
                    std::abort();
                if (i == 0) break;
            }
            if (tev3d_frame_grabber_get_frame(grabber, &frame, nullptr) < 0) std::abort();
            sink = sink + touchPixels(frame);
            // A view of the lower right part must address only the frame's pixels.
            const int width = tev3d_frame_get_width(frame, nullptr);
            const int height = tev3d_frame_get_height(frame, nullptr);
            tev3d_frame view = nullptr;
            if (tev3d_frame_new_subframe(frame, width / 2, height / 2, width - 1, height - 1, &view,
                                         nullptr) < 0)
                std::abort();
            tev3d_frame_release(frame, nullptr);
            sink = sink + touchPixels(view);
            tev3d_frame_release(view, nullptr);
        }
        tev3d_frame_grabber_freeze(grabber, nullptr);
        tev3d_frame_grabber_release(grabber);
    } else if (err.code >= 0 || err.message[0] == '\0') {
        std::abort();  // a refusal always says why
    }
    if (acqtest_live_objects() != 0) std::abort();
    return 0;
}
