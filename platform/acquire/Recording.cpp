/*
 * Joins the PGM reader to the library's frames and turns each pgm::Error into the Failure that
 * raise throws.
 */
#include "Recording.hpp"

namespace acquire {

static_assert(pgm::kMaxSide == static_cast<uint32_t>(kMaxSide) && pgm::kMaxImageBytes == kMaxPlaneBytes,
              "a recording's images must fit the frames they become");

std::unique_ptr<pgm::File> openRecording(const std::string& path) {
    try {
        return std::make_unique<pgm::File>(path);
    } catch (const pgm::Error& e) {
        // Passed through "%s" because the message names the file, whose percent signs must not act
        // as a format.
        raise(TEV3D_ERR_GENERAL, "%s", e.what());
    }
}

std::unique_ptr<FrameObject> imageFrame(const pgm::File& recording, size_t index) {
    // A maxval of 255 gives one byte a pixel, 256 gives two.
    const int type = recording.pixelBytes() == 2 ? TEV3D_DATA_TYPE_16BIT : TEV3D_DATA_TYPE_8BIT;
    auto frame = newZeroedFrame(recording.width(), recording.height(), 1, type);
    try {
        recording.read(index, frame->planes[0].base);
    } catch (const pgm::Error& e) {
        raise(TEV3D_ERR_GENERAL, "%s", e.what());
    }
    return frame;
}

}  // namespace acquire
