// Binary PGM (P5) images and recordings: frames back to back, 8-bit when
// maxval <= 255, else 16-bit big-endian, as the recording player reads them.
#ifndef VM3D_PGM_IO_HPP
#define VM3D_PGM_IO_HPP

#include <cstdio>
#include <string>

#include "image.hpp"

namespace vm3d {

// Appends one frame (grey, 8 or 16 bits); maxval 255 or 65535.
// Throws ToolError when the write fails.
void writePgmFrame(std::FILE* file, const Image& image, const std::string& path);
void writePgm(const std::string& path, const Image& image);

// Reads the frames of a recording one after the other.
class PgmReader {
public:
    explicit PgmReader(const std::string& path);  // throws ToolError
    ~PgmReader();
    PgmReader(const PgmReader&) = delete;
    PgmReader& operator=(const PgmReader&) = delete;

    // The next frame; false at the clean end of the file. A truncated or
    // malformed frame throws ToolError naming the frame.
    bool next(Image& image);
    // Checks the next frame's header and passes over its pixels.
    bool skip();
    int framesRead() const { return frames_; }

private:
    struct Header {
        long width = 0, height = 0;
        bool wide = false;
        size_t bytes = 0;
    };
    bool readHeader(Header& header);
    bool readToken(std::string& token, bool firstOfFrame);
    std::FILE* file_;
    std::string path_;
    int frames_ = 0;
    long size_ = 0;
};

// Frames in a recording; throws ToolError when one is malformed.
int countPgmFrames(const std::string& path);

// The first frame of a PGM file.
Image readPgm(const std::string& path);

}  // namespace vm3d

#endif
