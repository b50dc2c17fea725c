// The view's library on a simulated camera, served on a loopback port of
// its own, for the tests of its server and protocol.
#ifndef VIEW_TEST_FIXTURE_HPP
#define VIEW_TEST_FIXTURE_HPP

#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "camera/camera.hpp"
#include "client.hpp"
#include "view/acquisition.hpp"
#include "view/asset.hpp"
#include "view/server.hpp"
#include "view/view_app.hpp"

namespace viewtest {

using namespace vm3d;

// One scan line over and over (Sim.SceneLength=1), so every frame matches
// the truth of the first.
inline const std::string kCamera =
    "sim:CameraName=RX73 view test;Window.W=96;Window.H=30;PeakDetector.Mode=1;PeakDetector.NrOfPeaks=2;"
    "AcquisitionFrameRate=100;Sim.SceneLength=1";

class ViewServerTest : public ::testing::Test {
protected:
    // What a test changes before the view starts.
    virtual std::string camera() const { return kCamera; }
    virtual void prepare() {}  // with dir_ made
    virtual void adjust(view::ServerConfig&, view::Acquisition::Options&) const {}

    void SetUp() override {
        char pattern[] = "/tmp/vm3d_view_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        prepare();
        view::Acquisition::Options options;
        options.saveFolder = dir_ + "/saves";
        view::ServerConfig config;
        config.address = "127.0.0.1";
        config.port = 0;
        adjust(config, options);
        token_ = config.token;
        const CameraSpec spec = parseCameraSpec(camera());
        acquisition_ = std::make_unique<view::Acquisition>([spec] { return std::make_unique<Camera>(spec); }, options);
        view::ViewApp::Options appOptions;
        appOptions.cameraName = camera();
        app_ = std::make_unique<view::ViewApp>(io_, *acquisition_, appOptions);
        server_ = std::make_unique<view::Server>(io_, config, *app_, view::pageAssets());
        port_ = server_->port();
        acquisition_->start();
        server_->start();
        app_->start();
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        boost::asio::post(io_, [this] {
            server_->stop();
            app_->stop();
        });
        thread_.join();
        acquisition_->stop();
        server_.reset();
        app_.reset();
        acquisition_.reset();
        std::filesystem::remove_all(dir_);
    }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Updates until `done` holds for one, or fails after a few seconds.
    template <typename Pred>
    Update updateWhere(WsClient& client, Pred done) {
        for (int i = 0; i < 300; ++i) {
            Update u = client.update();
            if (done(u)) return u;
        }
        throw std::runtime_error("no such update");
    }

    std::string dir_, token_;
    boost::asio::io_context io_;
    std::unique_ptr<view::Acquisition> acquisition_;
    std::unique_ptr<view::ViewApp> app_;
    std::unique_ptr<view::Server> server_;
    std::thread thread_;
    unsigned short port_ = 0;
};

}  // namespace viewtest

#endif
