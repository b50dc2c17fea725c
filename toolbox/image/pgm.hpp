// Binary PGM (P5) images and recordings: frames back to back, 8-bit when
// maxval <= 255, else 16-bit big-endian, as the recording player reads them.
#ifndef VM3D_IMAGE_PGM_HPP
#define VM3D_IMAGE_PGM_HPP

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "base/output.hpp"
#include "image/image.hpp"

namespace acquire::pgm {
class File;
}

namespace vm3d {

// Appends one frame (grey, 8 or 16 bits); maxval 255 or 65535. A comment
// (one line) goes into the frame's header. Throws ToolError when the write fails.
void writePgmFrame(std::FILE* file, const Image& image, const std::string& path, const std::string& comment = "");
void writePgmFrame(OutputFile& file, const Image& image, const std::string& comment = "");

// The rate a recording was made at, as the comment "frame-rate R" (frames
// per second) in its first header says; 0 when it says none.
std::string frameRateComment(double framesPerSecond);
double recordedFrameRate(const std::string& path);
// One image as a new file that replaces `path` once complete (see
// ReplacingFile).
void writePgm(const std::string& path, const Image& image);

// Reads the frames of a recording one after the other, with the kit's PGM
// reader: the file means to vm3d what it means to the recording player.
class PgmReader {
public:
    // Reads every frame's header (or the first maxFrames only); a malformed
    // file or one that is not a regular file throws ToolError.
    explicit PgmReader(const std::string& path, const std::string& noun = "recording",
                       size_t maxFrames = SIZE_MAX);
    ~PgmReader();
    PgmReader(const PgmReader&) = delete;
    PgmReader& operator=(const PgmReader&) = delete;

    // The next frame; false after the last.
    bool next(Image& image);
    size_t frames() const;

private:
    std::unique_ptr<acquire::pgm::File> file_;
    size_t next_ = 0;
};

// Frames in a recording; throws ToolError when the file is malformed.
size_t countPgmFrames(const std::string& path);

// The first image of a PGM file; what follows it is not read.
Image readPgm(const std::string& path);

}  // namespace vm3d

#endif
