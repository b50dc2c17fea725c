// A GigE Vision camera that stops answering under the view: the view says
// so, and takes the camera back when it answers again, on its own (with
// back-off) and when asked. Against the GigE Vision test camera on a
// loopback address, in a network namespace of its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <thread>

#include "camera/camera.hpp"
#include "client.hpp"
#include "gvcam.hpp"
#include "view/acquisition.hpp"
#include "view/asset.hpp"
#include "view/server.hpp"
#include "view/view_app.hpp"

using namespace viewtest;
using namespace vm3d;

namespace {

std::string& isolationProblem() {
    static std::string problem;
    return problem;
}

gvcam::Options fakeOptions() {
    gvcam::Options o;
    o.address = "127.0.0.2";
    o.model = gvcam::Model::RX73;
    o.frameRate = 50;
    return o;
}

TEST(LostCamera, IsShownAndTakenBack) {
    if (!isolationProblem().empty()) GTEST_SKIP() << "no isolated network: " << isolationProblem();
    auto fake = std::make_unique<gvcam::Camera>(fakeOptions());
    boost::asio::io_context io;
    view::Acquisition::Options options;
    options.reconnectFirst = std::chrono::milliseconds(200);
    options.reconnectLast = std::chrono::milliseconds(800);
    const CameraSpec spec = parseCameraSpec("gige:127.0.0.2;Window.W=64;Window.H=24;PeakDetector.Mode=1");
    view::Acquisition acquisition([spec] { return std::make_unique<Camera>(spec); }, options);
    view::ViewApp app(io, acquisition, {});
    view::ServerConfig config;
    config.port = 0;
    view::Server server(io, config, app, view::pageAssets());
    acquisition.start();
    server.start();
    app.start();
    std::thread thread([&] { io.run(); });

    WsClient client(server.port());
    client.join();
    const auto updateWhere = [&](auto done, int seconds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < end) {
            Update u = client.update();
            if (done(u)) return u;
        }
        throw std::runtime_error("no such update");
    };
    const auto state = [](const Update& u) { return u.stats()["state"].get<std::string>(); };
    const uint64_t before = updateWhere([](const Update& u) { return u.seq() > 5; }, 10).seq();

    fake->vanish();
    const Update stale = updateWhere([&](const Update& u) { return state(u) != "running"; }, 10);
    EXPECT_EQ(state(stale), "stale") << "first the pictures grow old";
    EXPECT_GT(stale.stats()["frameAge"].get<double>(), 0.5);
    const Update lost = updateWhere([&](const Update& u) { return state(u) == "lost"; }, 30);
    EXPECT_NE(lost.stats()["error"].get<std::string>().find("lost"), std::string::npos) << lost.stats().dump();
    EXPECT_FALSE(lost.stats()["running"].get<bool>());
    // Start cannot help a camera that is gone, and says why.
    client.send({{"type", "start"}});
    EXPECT_NE(client.expect("error", std::chrono::milliseconds(30000))["message"].get<std::string>().find("lost"),
              std::string::npos);

    // Back: taken again without being asked.
    fake.reset();
    fake = std::make_unique<gvcam::Camera>(fakeOptions());
    const Update back = updateWhere([&](const Update& u) { return state(u) == "running" && u.seq() > before + 5; }, 60);
    EXPECT_GE(back.stats()["reconnects"].get<int>(), 1);
    EXPECT_EQ(back.stats()["error"], "");

    // And when asked: the camera is opened again, frames go on.
    client.send({{"type", "reconnect"}});
    client.expect("reconnected", std::chrono::milliseconds(30000));
    const uint64_t again = client.update().seq();
    EXPECT_GT(updateWhere([&](const Update& u) { return u.seq() > again + 5; }, 20).seq(), again);

    boost::asio::post(io, [&] {
        server.stop();
        app.stop();
    });
    thread.join();
    acquisition.stop();
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: no thread may exist when the namespace is entered.
    isolationProblem() = gvcam::isolateNetwork(1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
