// A GigE Vision camera under the view: one that stops answering the view
// says so, and takes back when it answers again, on its own (with
// back-off) and when asked; the ranges of its description reach the page.
// Against the GigE Vision test camera on a loopback address, in a network
// namespace of its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <map>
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

// The view over the camera `parameters` names, served on a port of its own
// and stopped in the destructor.
struct ViewOver {
    explicit ViewOver(const std::string& parameters, view::Acquisition::Options options = {})
        : spec(parseCameraSpec(parameters)),
          acquisition([spec = spec] { return std::make_unique<Camera>(spec); }, options),
          app(io, acquisition, {}),
          server(io, serverConfig(), app, view::pageAssets()) {
        acquisition.start();
        server.start();
        app.start();
        thread = std::thread([this] { io.run(); });
    }
    ~ViewOver() {
        boost::asio::post(io, [this] {
            server.stop();
            app.stop();
        });
        thread.join();
        acquisition.stop();
    }
    static view::ServerConfig serverConfig() {
        view::ServerConfig config;
        config.port = 0;
        return config;
    }

    boost::asio::io_context io;
    const CameraSpec spec;
    view::Acquisition acquisition;
    view::ViewApp app;
    view::Server server;
    std::thread thread;
};

TEST(LostCamera, IsShownAndTakenBack) {
    if (!isolationProblem().empty()) GTEST_SKIP() << "no isolated network: " << isolationProblem();
    auto fake = std::make_unique<gvcam::Camera>(fakeOptions());
    view::Acquisition::Options options;
    options.reconnectFirst = std::chrono::milliseconds(200);
    options.reconnectLast = std::chrono::milliseconds(800);
    ViewOver view("gige:127.0.0.2;Window.W=64;Window.H=24;PeakDetector.Mode=1", options);

    WsClient client(view.server.port());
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

    // A camera the user stopped is taken again stopped, and starts when asked.
    client.send({{"type", "stop"}});
    EXPECT_FALSE(client.expect("state", std::chrono::milliseconds(30000))["running"].get<bool>());
    client.send({{"type", "reconnect"}});
    client.expect("reconnected", std::chrono::milliseconds(30000));
    const Update stopped = updateWhere([&](const Update& u) { return state(u) == "stopped"; }, 20);
    EXPECT_FALSE(stopped.stats()["running"].get<bool>());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(client.update().seq(), stopped.seq()) << "no frames while stopped";
    client.send({{"type", "start"}});
    EXPECT_TRUE(client.expect("state", std::chrono::milliseconds(30000))["running"].get<bool>());
    EXPECT_GT(updateWhere([&](const Update& u) { return u.seq() > stopped.seq() + 5; }, 20).seq(), stopped.seq());
}

// Ranges, units and entries as the camera's description gives them, the
// window's following the window; a write outside them is refused before
// acquisition stops for it.
TEST(GigeFeatures, RangesOfTheDescriptionReachThePage) {
    if (!isolationProblem().empty()) GTEST_SKIP() << "no isolated network: " << isolationProblem();
    gvcam::Camera fake(fakeOptions());
    ViewOver view("gige:127.0.0.2;Window.W=64;Window.X=16;Window.H=24;PeakDetector.Mode=1");

    WsClient client(view.server.port());
    client.join();
    const uint64_t epoch = client.update().header["shape"]["epoch"];  // the camera is open
    client.send({{"type", "features"}});
    std::map<std::string, json> byName;
    const json features = client.expect("features", std::chrono::milliseconds(20000));
    ASSERT_TRUE(features["available"].get<bool>()) << features.dump();
    for (const auto& f : features["features"]) byName[f["name"]] = f;
    EXPECT_EQ(byName["Window.W"]["min"], 1);
    EXPECT_EQ(byName["Window.W"]["max"], 2048 - 16) << "SensorWidth less Window.X";
    EXPECT_EQ(byName["Window.W"]["increment"], 1);
    EXPECT_EQ(byName["Window.W"]["unit"], "px");
    EXPECT_EQ(byName["Window.X"]["max"], 2048 - 64);
    EXPECT_EQ(byName["ExposureTime"]["min"], 10);
    EXPECT_EQ(byName["ExposureTime"]["unit"], "us");
    EXPECT_EQ(byName["AcquisitionFrameRate"]["unit"], "Hz") << "the camera's unit, not the kit's";
    EXPECT_EQ(byName["PeakDetector.Mode"]["choices"][1], json({{"value", 1}, {"name", "GreyImageAndPeaks"}}));
    EXPECT_EQ(byName["DataResolution"]["choices"][2], json({{"value", 2}, {"name", "12 bits"}})) << "the kit's names";

    const struct {
        const char* name;
        json value;
        const char* message;
    } refusals[] = {
        {"Window.W", 2033, "out of range: Window.W takes 1 to 2032"},
        {"ExposureTime", 5, "out of range"},
        {"PeakDetector.Mode", 3, "takes 0 (GreyImage)"},
    };
    for (const auto& r : refusals) {
        client.send({{"type", "write"}, {"name", r.name}, {"value", r.value}});
        const json reply = client.expect("refused", std::chrono::milliseconds(20000));
        EXPECT_NE(reply["message"].get<std::string>().find(r.message), std::string::npos) << reply.dump();
        EXPECT_FALSE(reply["restarted"].get<bool>()) << r.name;
    }
    const Update after = client.update();
    EXPECT_EQ(after.header["shape"]["epoch"], epoch) << "nothing refused reached the camera";
    EXPECT_TRUE(after.stats()["running"].get<bool>());
    client.send({{"type", "write"}, {"name", "Window.W"}, {"value", 2032}});
    EXPECT_TRUE(client.expect("written", std::chrono::milliseconds(20000))["restarted"].get<bool>());
}

}  // namespace

int main(int argc, char** argv) {
    // Before anything else: no thread may exist when the namespace is entered.
    isolationProblem() = gvcam::isolateNetwork(1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
