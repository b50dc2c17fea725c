// Frames handed over in the stream's own buffers: what a caller holds is
// never filled again, frames and their views outlive freeze and the
// camera, buffers come back to the stream, and callers that hold many
// frames get copies instead of a stream that runs dry. Also the test
// camera's fixed frame, which follows the shape a client sets.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "network_support.hpp"

namespace {

using nettest::NetworkTest;
using simtest::dirty;

using Buffers = NetworkTest;

// The transport's count of frames passed on in their buffers and of copies.
struct Handover {
    long long inPlace = -1;
    long long copied = -1;
};

Handover handover(simtest::Camera& cam) {
    char text[256] = "";
    tev3d_error e = dirty();
    Handover h;
    EXPECT_EQ(cam.get_s(cam.data, "GigE.Statistics", text, sizeof text, &e), 0) << e.message;
    const char* counts = std::strstr(text, "incomplete frames; ");
    if (!counts ||
        std::sscanf(counts, "incomplete frames; %lld frames passed on without a copy, %lld copied", &h.inPlace,
                    &h.copied) != 2)
        ADD_FAILURE() << "no hand-over counts in \"" << text << "\"";
    return h;
}

// The bytes of a frame's plane 0 through its table.
std::vector<char> pixels(tev3d_frame frame) {
    const int width = tev3d_frame_get_width(frame, nullptr);
    const int height = tev3d_frame_get_height(frame, nullptr);
    const int bytes = tev3d_frame_get_data_type(frame, 0, nullptr) == TEV3D_DATA_TYPE_16BIT ? 2 : 1;
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    std::vector<char> out;
    if (width <= 0 || height <= 0 || tev3d_frame_get_vpa(frame, 0, &base, &table, nullptr) < 0) return out;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            out.insert(out.end(), base + table[y].y_offset + table[x].x_offset,
                       base + table[y].y_offset + table[x].x_offset + bytes);
    return out;
}

// SO_RCVBUF of a new UDP socket, after asking for `asked` bytes when given.
int receiveBufferOfNewSocket(int asked) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    int size = 0;
    socklen_t length = sizeof size;
    if (asked > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);
    ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length);
    ::close(fd);
    return size;
}

// The largest SO_RCVBUF among this process's UDP sockets bound to `address`.
int largestReceiveBufferOn(const char* address) {
    int largest = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return largest;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        int type = 0, size = 0;
        socklen_t typeLength = sizeof type, sizeLength = sizeof size;
        char text[INET_ADDRSTRLEN] = "";
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0 || bound.sin_family != AF_INET ||
            !::inet_ntop(AF_INET, &bound.sin_addr, text, sizeof text) || std::strcmp(text, address) != 0 ||
            ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &sizeLength) != 0)
            continue;
        largest = std::max(largest, size);
    }
    ::closedir(dir);
    return largest;
}

// The stream's socket has its receive buffer before the first frame comes:
// sized only when that frame arrived, the socket met it with the kernel's
// default buffer, which a frame sent in one burst overflowed.
TEST_F(Buffers, StreamSocketIsSizedBeforeTheFirstFrame) {
    const int sized = receiveBufferOfNewSocket(4 << 20);
    if (sized <= receiveBufferOfNewSocket(0)) GTEST_SKIP() << "net.core.rmem_max allows no more than the default";
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.firstFrameDelayMs = 3000;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_error e = dirty();
    ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, &e), 0) << e.message;
    const int largest = largestReceiveBufferOn("127.0.0.1");
    ASSERT_EQ(fake.framesSent(), 0u) << "the first frame came before the look";
    EXPECT_GE(largest, sized);
}

// A loop that lets go of every frame before the next runs on the stream's
// buffers alone, whatever the pixel size; every frame is one the camera
// sent, pixel for pixel. Of two buffers one is lent at most, and the
// grabber holds its present frame while it waits for the next: every other
// frame is a copy there.
TEST_F(Buffers, FramesArriveInTheStreamsBuffers) {
    constexpr int kFrames = 30;
    const struct {
        const char* name;
        const char* settings;
        int inPlace;
    } cases[] = {
        {"Mono8", ";Window.W=64;Window.H=24", kFrames},
        {"Mono10", ";Window.W=64;Window.H=24;DataResolution=1", kFrames},
        {"four buffers", ";Window.W=64;Window.H=24;GigE.Buffers=4", kFrames},
        {"two buffers", ";Window.W=64;Window.H=24;GigE.Buffers=2", kFrames / 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        gvcam::Options o = nettest::options(gvcam::Model::RX73);
        o.frameRate = 200;
        gvcam::Camera fake(o);
        simtest::Camera cam(fake.address() + c.settings);
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        for (int n = 0; n < kFrames; ++n) {
            tev3d_frame frame = cam.next();
            ASSERT_NE(frame, nullptr);
            EXPECT_GE(fake.frameNumber(frame), 0) << "frame " << n << " is none the camera sent";
            tev3d_frame_release(frame, nullptr);
        }
        const Handover h = handover(cam);
        EXPECT_EQ(h.inPlace, c.inPlace);
        EXPECT_EQ(h.copied, kFrames - c.inPlace);
    }
}

// Callers that hold every frame get half the stream's buffers as frames and
// copies after that, and lose nothing: a stream left without buffers would
// lose every frame from then on. Once let go, the buffers serve again (of
// two, every other frame, as above).
TEST_F(Buffers, HeldFramesFallBackToCopies) {
    constexpr int kAfter = 10;
    const struct {
        int buffers;
        int held;
        int inPlaceAfter;  // of kAfter
    } cases[] = {{2, 6, kAfter / 2}, {4, 12, kAfter}, {16, 30, kAfter}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buffers);
        gvcam::Options o = nettest::options(gvcam::Model::RX73);
        o.frameRate = 100;
        gvcam::Camera fake(o);
        simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24;GigE.Buffers=" + std::to_string(c.buffers));
        ASSERT_TRUE(cam.opened()) << cam.err.message;
        std::vector<tev3d_frame> held;
        std::vector<int64_t> numbers;
        int lostAtFirst = 0;
        for (int n = 0; n < c.held; ++n) {
            tev3d_frame frame = cam.next();
            ASSERT_NE(frame, nullptr);
            if (n == 0) lostAtFirst = tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr);
            held.push_back(frame);
            numbers.push_back(fake.frameNumber(frame));
        }
        const int lost = tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr) - lostAtFirst;
        EXPECT_EQ(lost, 0);
        EXPECT_EQ(numbers.back() - numbers.front() + 1, c.held) << "frames were lost while held";
        const Handover h = handover(cam);
        EXPECT_EQ(h.inPlace, c.buffers / 2);
        EXPECT_EQ(h.copied, c.held - c.buffers / 2);
        for (size_t i = 0; i < held.size(); ++i) {
            EXPECT_EQ(fake.frameNumber(held[i]), numbers[i]) << "held frame " << i << " was filled again";
            tev3d_frame_release(held[i], nullptr);
        }
        for (int n = 0; n < kAfter; ++n) tev3d_frame_release(cam.next(), nullptr);
        const Handover after = handover(cam);
        EXPECT_EQ(after.inPlace, h.inPlace + c.inPlaceAfter) << "buffers let go did not come back to the stream";
        EXPECT_EQ(after.copied, h.copied + kAfter - c.inPlaceAfter);
    }
}

// Views keep the pixels of their frames after the frames are released,
// while the stream goes round its buffers many times over: of two buffers
// the first view holds one, and the frames after it are copies, whose
// memory must not serve again while a view is over it.
TEST_F(Buffers, SubFramesKeepTheirPixels) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 200;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24;GigE.Buffers=2");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    std::vector<tev3d_frame> views;
    std::vector<std::vector<char>> before;
    for (int n = 0; n < 6; ++n) {
        tev3d_frame frame = cam.next();
        ASSERT_NE(frame, nullptr);
        tev3d_frame view = nullptr;
        ASSERT_EQ(tev3d_frame_new_subframe(frame, 3, 2, 40, 20, &view, nullptr), 0);
        views.push_back(view);
        before.push_back(pixels(view));
        tev3d_frame_release(frame, nullptr);
    }
    bool changed = false;
    for (int n = 0; n < 24; ++n) {
        tev3d_frame next = cam.next();
        ASSERT_NE(next, nullptr);
        tev3d_frame part = nullptr;
        ASSERT_EQ(tev3d_frame_new_subframe(next, 3, 2, 40, 20, &part, nullptr), 0);
        changed = changed || pixels(part) != before.back();
        tev3d_frame_release(part, nullptr);
        tev3d_frame_release(next, nullptr);
    }
    EXPECT_TRUE(changed) << "the scene did not move: the check below proves nothing";
    const Handover h = handover(cam);
    EXPECT_GT(h.inPlace, 0);
    EXPECT_GT(h.copied, 4) << "the views were not of copies";
    for (size_t i = 0; i < views.size(); ++i) {
        EXPECT_EQ(pixels(views[i]), before[i]) << "view " << i << "'s pixels were filled again";
        tev3d_frame_release(views[i], nullptr);
    }
}

// Frames of one acquisition survive the next acquisition and the camera
// itself, with their own pixels, and go without touching a stream that is
// gone (the sanitizers watch).
TEST_F(Buffers, FramesOutliveFreezeAndTheCamera) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 200;
    gvcam::Camera fake(o);
    auto cam = std::make_unique<simtest::Camera>(fake.address() + ";Window.W=64;Window.H=24;GigE.Buffers=4");
    ASSERT_TRUE(cam->opened()) << cam->err.message;
    std::vector<tev3d_frame> first;
    for (int n = 0; n < 2; ++n) first.push_back(cam->next());
    ASSERT_EQ(handover(*cam).inPlace, 2);
    std::vector<int64_t> firstNumbers;
    for (tev3d_frame f : first) firstNumbers.push_back(fake.frameNumber(f));
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam->grabber, nullptr), 0);
    ASSERT_EQ(tev3d_frame_grabber_grab(cam->grabber, nullptr), 0);
    // The new stream lends all it may, although the old one's frames are
    // still held.
    std::vector<tev3d_frame> second;
    for (int n = 0; n < 2; ++n) {
        ASSERT_EQ(tev3d_frame_grabber_wait(cam->grabber, 3000, nullptr), 0);
        tev3d_frame f = nullptr;
        ASSERT_EQ(tev3d_frame_grabber_get_frame(cam->grabber, &f, nullptr), 0);
        second.push_back(f);
    }
    EXPECT_EQ(handover(*cam).inPlace, 4);
    // One of the old stream's frames goes while the new one runs.
    tev3d_frame_release(first.back(), nullptr);
    first.pop_back();
    for (int n = 0; n < 8; ++n) tev3d_frame_release(cam->next(), nullptr);
    std::vector<int64_t> secondNumbers;
    for (tev3d_frame f : second) secondNumbers.push_back(fake.frameNumber(f));
    cam.reset();
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(fake.frameNumber(first[i]), firstNumbers[i]);
        tev3d_frame_release(first[i], nullptr);
    }
    for (size_t i = 0; i < second.size(); ++i) {
        EXPECT_GE(secondNumbers[i], 0);
        EXPECT_EQ(fake.frameNumber(second[i]), secondNumbers[i]);
        tev3d_frame_release(second[i], nullptr);
    }
}

// The fixed frame has the size the camera was given and is rendered again
// when a client changes the window, so a receiver never gets a stale frame
// cut to a new payload.
TEST_F(Buffers, TestCameraFixedFrameFollowsTheWindow) {
    gvcam::Options o = nettest::options(gvcam::Model::RX72);
    o.sensorWidth = 320;
    o.sensorHeight = 100;
    o.wholeSensor = true;
    o.fixedFrame = true;
    o.frameRate = 500;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address());
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    const struct {
        const char* settings;  // written while frozen
        int width, height;
    } cases[] = {{"", 320, 100}, {"Window.W=64;Window.H=24", 64, 24}, {"PeakDetector.Mode=1", 64, 24}};
    tev3d_frame previous = nullptr;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        ASSERT_EQ(tev3d_frame_grabber_freeze(cam.grabber, nullptr), 0);
        tev3d_error e = dirty();
        ASSERT_EQ(tev3d_frame_grabber_reconfig(cam.grabber, c.settings, &e), 0) << e.message;
        ASSERT_EQ(tev3d_frame_grabber_grab(cam.grabber, nullptr), 0);
        for (int n = 0; n < 3; ++n) {
            ASSERT_EQ(tev3d_frame_grabber_wait(cam.grabber, 3000, nullptr), 0);
            tev3d_frame frame = nullptr;
            ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &frame, nullptr), 0);
            EXPECT_EQ(tev3d_frame_get_width(frame, nullptr), c.width);
            EXPECT_EQ(tev3d_frame_get_height(frame, nullptr), c.height);
            EXPECT_EQ(fake.frameNumber(frame), 0) << "not the fixed frame of this shape";
            if (previous && n == 0) {
                EXPECT_NE(pixels(frame), pixels(previous)) << "the fixed frame was not rendered again";
            }
            if (previous) tev3d_frame_release(previous, nullptr);
            previous = frame;
        }
    }
    tev3d_frame_release(previous, nullptr);
}

}  // namespace
