// Acquisition from GigE Vision test cameras: waits, lost frames counted
// exactly under packet loss and a stalled consumer, a camera that vanishes
// or is controlled by another program, and several cameras at once, each
// with its own lock.
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "network_support.hpp"

namespace {

using nettest::Clock;
using nettest::NetworkTest;
using nettest::secondsSince;
using simtest::dirty;

// Suites by what they wait for, so that the slow ones (control time-outs of
// cameras that do not answer) run beside the others.
using Streams = NetworkTest;
using Failures = NetworkTest;
using Control = NetworkTest;

// Frames delivered and the lost-frame count over one stretch of frames.
struct Stretch {
    int delivered = 0;
    int64_t firstNumber = -1, lastNumber = -1;
    int lostAtFirst = 0, lostAtLast = 0;
};

// Takes `frames` frames, stalling `stallMs` after the tenth.
Stretch take(simtest::Camera& cam, const gvcam::Camera& fake, int frames, int stallMs = 0) {
    Stretch run;
    for (int n = 0; n < frames; ++n) {
        tev3d_frame frame = cam.next();
        if (!frame) break;
        const int64_t number = fake.frameNumber(frame);
        tev3d_frame_release(frame, nullptr);
        EXPECT_GE(number, 0) << "a frame the camera did not send";
        EXPECT_GT(number, run.lastNumber) << "frames out of order";
        const int lost = tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr);
        if (run.firstNumber < 0) {
            run.firstNumber = number;
            run.lostAtFirst = lost;
        }
        run.lastNumber = number;
        run.lostAtLast = lost;
        ++run.delivered;
        if (n == 10 && stallMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stallMs));
    }
    return run;
}

// Every frame the camera sent between the first and the last delivered one
// is either delivered or counted lost, once: a count of failed buffers, of
// Aravis's gap events or of packets would not add up.
void expectExact(const Stretch& run) {
    ASSERT_GE(run.delivered, 2);
    EXPECT_EQ(run.delivered + (run.lostAtLast - run.lostAtFirst), run.lastNumber - run.firstNumber + 1);
}

TEST_F(Streams, SeededPacketLossIsCountedExactly) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 500;
    o.lossRatio = 0.03;
    o.seed = 7;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24;GigE.PacketSize=1400");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    const Stretch run = take(cam, fake, 300);
    expectExact(run);
    EXPECT_GT(run.lostAtLast - run.lostAtFirst, 0) << "the seeded loss lost no frame";
    char text[256] = "";
    tev3d_error e = dirty();
    ASSERT_EQ(cam.get_s(cam.data, "GigE.Statistics", text, sizeof text, &e), 0) << e.message;
    EXPECT_EQ(std::strstr(text, " 0 missing"), nullptr) << text;
}

// Frames are filled again only once nobody holds them: frames kept across
// many later ones still show their own pixels.
TEST_F(Streams, HeldFramesKeepTheirPixels) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 500;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    std::vector<tev3d_frame> held;
    std::vector<int64_t> numbers;
    for (int n = 0; n < 30; ++n) {
        tev3d_frame frame = cam.next();
        ASSERT_NE(frame, nullptr);
        if (n % 3 == 0) {
            held.push_back(frame);
            numbers.push_back(fake.frameNumber(frame));
        } else {
            tev3d_frame_release(frame, nullptr);
        }
    }
    for (size_t i = 0; i < held.size(); ++i) {
        EXPECT_EQ(fake.frameNumber(held[i]), numbers[i]) << "held frame " << i << " was overwritten";
        if (i > 0) {
            EXPECT_GT(numbers[i], numbers[i - 1]);
        }
        tev3d_frame_release(held[i], nullptr);
    }
}

// A consumer that stops waiting for a second leaves the stream without
// buffers: the camera's frames meanwhile are lost, and counted.
TEST_F(Streams, StalledConsumerLosesFramesCounted) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 200;
    gvcam::Camera fake(o);
    simtest::Camera cam(fake.address() + ";Window.W=64;Window.H=24;GigE.Buffers=4");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    const Stretch run = take(cam, fake, 40, 1000);
    expectExact(run);
    EXPECT_GT(run.lostAtLast - run.lostAtFirst, 50) << "the stall lost too few frames";
}

// A wait before grab and after freeze times out with -16; the present frame
// survives freeze.
TEST_F(Streams, WaitWhileFrozenTimesOut) {
    gvcam::Camera fake(nettest::options(gvcam::Model::RX72));
    simtest::Camera cam(fake.address() + ";Window.W=32;Window.H=12");
    ASSERT_TRUE(cam.opened()) << cam.err.message;
    tev3d_error e = dirty();
    auto start = Clock::now();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 100, &e), TEV3D_ERR_TIMEOUT);
    EXPECT_GE(secondsSince(start), 0.1);
    tev3d_frame frame = cam.next();
    ASSERT_NE(frame, nullptr);
    ASSERT_EQ(tev3d_frame_grabber_freeze(cam.grabber, &e), 0) << e.message;
    start = Clock::now();
    EXPECT_EQ(tev3d_frame_grabber_wait(cam.grabber, 100, &e), TEV3D_ERR_TIMEOUT);
    EXPECT_GE(secondsSince(start), 0.1);
    tev3d_frame again = nullptr;
    ASSERT_EQ(tev3d_frame_grabber_get_frame(cam.grabber, &again, &e), 0) << e.message;
    EXPECT_EQ(again, frame);
    tev3d_frame_release(again, nullptr);
    tev3d_frame_release(frame, nullptr);
}

// A camera that disappears mid-stream: waits time out or say so, feature
// calls name the address, and release returns within the control
// time-outs with nothing left behind.
TEST_F(Failures, VanishedCamera) {
    gvcam::Camera fake(nettest::options(gvcam::Model::RX73));
    auto cam = std::make_unique<simtest::Camera>(fake.address() + ";Window.W=64;Window.H=24");
    ASSERT_TRUE(cam->opened()) << cam->err.message;
    tev3d_frame frame = cam->next();
    ASSERT_NE(frame, nullptr);
    tev3d_frame_release(frame, nullptr);
    fake.vanish();
    tev3d_error e = dirty();
    const int waited = tev3d_frame_grabber_wait(cam->grabber, 300, &e);
    if (waited != TEV3D_ERR_TIMEOUT && waited != 0) {
        EXPECT_NE(std::strstr(e.message, "does not answer"), nullptr) << e.message;
    }
    int value = 0;
    e = dirty();
    EXPECT_LT(cam->get_i(cam->data, "Window.W", &value, &e), 0);
    EXPECT_NE(std::strstr(e.message, "127.0.0.2"), nullptr) << e.message;
    EXPECT_NE(std::strstr(e.message, "does not answer"), nullptr) << e.message;
    e = dirty();
    EXPECT_LT(tev3d_frame_grabber_freeze(cam->grabber, &e), 0);
    EXPECT_NE(std::strstr(e.message, "does not answer"), nullptr) << e.message;
    const auto start = Clock::now();
    cam.reset();
    EXPECT_LT(secondsSince(start), 10.0) << "release is not bounded";
}

// A camera that another program controls is not opened read-only: the open
// fails and says why; once that program lets go, it opens.
TEST_F(Control, SecondControllerIsRefused) {
    gvcam::Camera fake(nettest::options(gvcam::Model::RX71));
    auto first = std::make_unique<simtest::Camera>(fake.address());
    ASSERT_TRUE(first->opened()) << first->err.message;
    {
        simtest::Camera second(fake.address());
        EXPECT_FALSE(second.opened());
        EXPECT_NE(std::strstr(second.err.message, "controlled by another"), nullptr) << second.err.message;
    }
    first.reset();
    simtest::Camera third(fake.address());
    EXPECT_TRUE(third.opened()) << third.err.message;
}

// One camera's blocking control time-out holds back no other camera: while
// a call on a vanished camera waits for its answer, another camera's
// features are read many times over. The vanished one is released while
// still grabbing.
TEST_F(Failures, EachCameraHasItsOwnLock) {
    gvcam::Camera goneFake(nettest::options(gvcam::Model::RX73, 0));
    gvcam::Camera liveFake(nettest::options(gvcam::Model::RX72, 1));
    simtest::Camera gone(goneFake.address());
    simtest::Camera live(liveFake.address());
    ASSERT_TRUE(gone.opened()) << gone.err.message;
    ASSERT_TRUE(live.opened()) << live.err.message;
    // Grabbing when it vanishes, and released without a freeze at the end.
    tev3d_frame frame = gone.next();
    ASSERT_NE(frame, nullptr);
    tev3d_frame_release(frame, nullptr);
    goneFake.vanish();
    std::atomic<bool> blockedCallDone{false};
    std::thread blocked([&] {
        int value = 0;
        tev3d_error e = dirty();
        gone.get_i(gone.data, "Window.W", &value, &e);
        blockedCallDone = true;
    });
    // Let the blocked call start waiting for the camera.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    int reads = 0;
    for (; reads < 50; ++reads) {
        int value = 0;
        tev3d_error e = dirty();
        if (live.get_i(live.data, "Window.W", &value, &e) != 0) break;
    }
    const bool overtaken = !blockedCallDone;
    blocked.join();
    EXPECT_EQ(reads, 50);
    EXPECT_TRUE(overtaken) << "the live camera's reads waited for the vanished camera";
}

// Eight cameras on eight addresses, each opened, streamed in large packets
// and released by its own thread at the same moment, with nothing lost
// (deep queues: two busy cores may hold a reader back for a moment). The
// description parsers of concurrent opens share state inside Aravis.
TEST_F(Streams, EightCamerasOpenedAndStreamedAtOnce) {
    constexpr int kCameras = 8;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Eight cameras and eight readers, slowed down several times over, on
    // as few as two cores.
    constexpr int kFrames = 30;
    constexpr double kRate = 25;
#else
    constexpr int kFrames = 60;
    constexpr double kRate = 100;
#endif
    std::vector<std::unique_ptr<gvcam::Camera>> fakes;
    for (int i = 0; i < kCameras; ++i) {
        gvcam::Options o = nettest::options(i % 3 == 0 ? gvcam::Model::RX71 : gvcam::Model::RX73, i);
        o.frameRate = kRate;
        fakes.push_back(std::make_unique<gvcam::Camera>(o));
    }
    struct Outcome {
        std::string openError;
        Stretch run;
        int lost = -1;
    };
    std::vector<Outcome> outcomes(kCameras);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCameras; ++i) {
        threads.emplace_back([&, i] {
            // All threads open together.
            ++ready;
            while (ready < kCameras) std::this_thread::yield();
            simtest::Camera cam(fakes[i]->address() +
                                ";Window.W=256;Window.H=64;GigE.PacketSize=9000;GigE.Buffers=64");
            if (!cam.opened()) {
                outcomes[i].openError = cam.err.message;
                return;
            }
            outcomes[i].run = take(cam, *fakes[i], kFrames);
            outcomes[i].lost = tev3d_frame_grabber_get_lost_frames_counter(cam.grabber, nullptr);
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kCameras; ++i) {
        SCOPED_TRACE(fakes[i]->address());
        ASSERT_EQ(outcomes[i].openError, "");
        EXPECT_EQ(outcomes[i].run.delivered, kFrames);
        EXPECT_EQ(outcomes[i].run.lastNumber - outcomes[i].run.firstNumber + 1, kFrames);
        EXPECT_EQ(outcomes[i].lost, 0);
    }
}

}  // namespace
