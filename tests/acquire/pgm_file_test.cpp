// The kit's PGM reader on files that only a sparse file makes cheap: past
// 2 and 4 GiB, where 32-bit offsets or sizes would wrap or refuse.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "PgmFile.hpp"
#include "recording.hpp"

namespace {

using acquire::pgm::File;

constexpr int kSide = 4096;  // 16 MiB images
constexpr size_t kImageBytes = size_t(kSide) * kSide;

void writeAt(int fd, const std::string& bytes, uint64_t offset) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)));
}

// `images` headers with their pixels left as holes, but for a mark at the
// start and end of the last image. Image 1 may carry a header comment, which
// makes the header lengths differ.
uint64_t writeSparseRecording(const std::string& path, size_t images, bool commentInImage1) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const std::string plain = "P5 4096 4096 255\n", commented = "P5 4096 4096 255# second\n";
    uint64_t offset = 0;
    for (size_t i = 0; i < images; ++i) {
        const std::string& header = commentInImage1 && i == 1 ? commented : plain;
        writeAt(fd, header, offset);
        offset += header.size();
        if (i + 1 == images) {
            writeAt(fd, "first", offset);
            writeAt(fd, "last!", offset + kImageBytes - 5);
        }
        offset += kImageBytes;
    }
    ::close(fd);
    return offset;
}

// Fault caught: a 32-bit build without large-file support cannot open the
// file at all ("Value too large for defined data type"), and 32-bit offset
// arithmetic reads the last image from the wrong place.
TEST(PgmFile, RecordingsPast2And4GiBReadTheirLastImage) {
    const struct {
        const char* name;
        size_t images;
        bool comment;
    } cases[] = {
        {"Past2GiB", 129, false},
        {"Past4GiBUniformHeaders", 257, false},
        {"Past4GiBHeadersOfTwoLengths", 257, true},
    };
    // A sparse file costs nothing on tmpfs; elsewhere each header is a block.
    acqtests::TempDir dir(::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("big.pgm", "");
        const uint64_t size = writeSparseRecording(path, c.images, c.comment);
        ASSERT_GT(size, (uint64_t(2) << 30) * (c.images > 200 ? 2 : 1));
        const File file(path);
        EXPECT_EQ(c.images, file.images());
        EXPECT_EQ(kImageBytes, file.imageBytes());
        std::vector<char> pixels(kImageBytes, 'x');
        file.read(c.images - 1, pixels.data());
        EXPECT_EQ(0, std::memcmp(pixels.data(), "first", 5));
        EXPECT_EQ(0, std::memcmp(pixels.data() + kImageBytes - 5, "last!", 5));
        file.read(c.images - 2, pixels.data());
        EXPECT_EQ(std::vector<char>(kImageBytes, '\0'), pixels);
        ::unlink(path.c_str());
    }
}

// Fault caught: a FIFO without a writer blocked the open forever, and a
// device was read (a gigabyte of /dev/zero) before it was refused.
TEST(PgmFile, OnlyRegularFilesAreRead) {
    acqtests::TempDir dir;
    const std::string fifo = dir.write("x", "") + ".fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    for (const std::string& path : {fifo, std::string("/dev/zero"), std::string("/")}) {
        SCOPED_TRACE(path);
        try {
            File file(path);
            ADD_FAILURE() << "opened";
        } catch (const acquire::pgm::Error& e) {
            EXPECT_NE(nullptr, std::strstr(e.what(), "is not a regular file")) << e.what();
            EXPECT_NE(nullptr, std::strstr(e.what(), path.c_str())) << e.what();
        }
    }
}

// Only the headers asked for are read: what follows is not the reader's
// business (an image file with trailing bytes), and `noun` names the file.
TEST(PgmFile, FirstImageOnlyAndNoun) {
    acqtests::TempDir dir;
    const std::string path = dir.write("one.pgm", acqtests::pgm(2, 1, 255, {7, 9}) + "trailing");
    const File first(path, "PGM file", 1);
    EXPECT_EQ(1u, first.images());
    unsigned char pixels[2] = {};
    first.read(0, pixels);
    EXPECT_EQ(7, pixels[0]);
    EXPECT_EQ(9, pixels[1]);
    try {
        File whole(path, "PGM file");
        ADD_FAILURE() << "trailing bytes accepted";
    } catch (const acquire::pgm::Error& e) {
        EXPECT_EQ(0, std::strncmp(e.what(), "PGM file \"", 10)) << e.what();
        EXPECT_NE(nullptr, std::strstr(e.what(), "image 1: trailing data")) << e.what();
    }
}

}  // namespace

namespace {

// Five 2x2 images whose headers are given; image k's pixels are k+1 .. k+4.
std::string fiveImages(const std::vector<std::string>& headers) {
    std::string bytes;
    for (int k = 0; k < 5; ++k) {
        bytes += headers[size_t(k)];
        for (int p = 0; p < 4; ++p) bytes += char(k + 1 + p);
    }
    return bytes;
}

// An evenly spaced recording is opened from its first two and its last
// header; those between are read with their pixels. Faults caught: a header
// there that is not what the spacing promised was taken for pixels, and a
// valid file whose header lengths even out by the last image was refused.
TEST(PgmFile, HeadersBetweenTheSecondAndTheLastAreReadWithTheirImages) {
    const std::string h = "P5 2 2 255#f0\n";
    const struct {
        const char* name;
        std::vector<std::string> headers;
        size_t bad;  // the image refused when read, 5 for none
        const char* reason;
    } cases[] = {
        {"SameHeaders", {h, h, h, h, h}, 5, ""},
        {"CommentsOfOneLength", {h, "P5 2 2 255#f1\n", "P5 2 2 255#f2\n", "P5 2 2 255#f3\n", "P5 2 2 255#f4\n"}, 5, ""},
        {"LengthsThatEvenOut", {h, h, "P5 2 2 255#f2xx\n", "P5  2 2 255\n", h}, 5, ""},
        {"NoHeader", {h, h, "X5 2 2 255#f2\n", h, h}, 2, "image 2: trailing data is not a binary PGM (P5) image"},
        {"OtherSize", {h, h, "P5 2 1 255#f2\n", h, h}, 2, "image 2: size or maxval differs"},
        {"OtherMaxval", {h, h, h, "P5 2 2 254#f3\n", h}, 3, "image 3: size or maxval differs"},
    };
    acqtests::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write("five.pgm", fiveImages(c.headers));
        const File file(path);
        EXPECT_EQ(5u, file.images());
        for (size_t k : {size_t(0), size_t(4), size_t(1), size_t(2), size_t(3)}) {
            SCOPED_TRACE(k);
            unsigned char pixels[4] = {};
            if (k == c.bad) {
                try {
                    file.read(k, pixels);
                    ADD_FAILURE() << "read";
                } catch (const acquire::pgm::Error& e) {
                    EXPECT_NE(nullptr, std::strstr(e.what(), c.reason)) << e.what();
                }
                continue;
            }
            file.read(k, pixels);
            const unsigned char want[4] = {(unsigned char)(k + 1), (unsigned char)(k + 2),
                                           (unsigned char)(k + 3), (unsigned char)(k + 4)};
            EXPECT_EQ(0, std::memcmp(want, pixels, 4));
        }
    }
}

}  // namespace
