#include "view/run.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "camera/camera.hpp"
#include "view/acquisition.hpp"
#include "view/asset.hpp"
#include "view/server.hpp"
#include "view/view_app.hpp"

namespace vm3d::view {

void run(const RunOptions& options) {
    ServerConfig config;
    config.address = options.listen.address;
    config.port = options.listen.port;
    // Off the machine's own loopback, whoever can reach the port could
    // reconfigure the camera: only the user who started the view gets in.
    if (!isLoopback(options.listen.address)) config.token = randomToken();

    // Replies cross from the acquisition thread into the io_context, so it
    // outlives the threads that post to it.
    boost::asio::io_context io;
    Camera camera(options.camera);
    Acquisition::Options acquisitionOptions;
    acquisitionOptions.saveFolder = options.saveFolder;
    Acquisition acquisition(camera, acquisitionOptions);

    ViewApp::Options appOptions;
    appOptions.cameraName = options.cameraName;
    appOptions.model = modelName(camera.model());
    appOptions.interfaceName = ifaceName(camera.iface());
    ViewApp app(io, acquisition, appOptions);
    Server server(io, config, app, pageAssets());

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        server.stop();
        app.stop();
    });

    acquisition.start();
    server.start();
    app.start();
    std::printf("viewing %s %s at %s\n", ifaceName(camera.iface()), modelName(camera.model()), server.url().c_str());
    if (!config.token.empty())
        std::printf("the address holds an access token: share it only with those who may change the camera\n");
    std::printf("Ctrl-C stops\n");
    std::fflush(stdout);

    io.run();
    acquisition.stop();
    std::printf("stopped after %llu frames\n", static_cast<unsigned long long>(acquisition.latestSeq()));
}

}  // namespace vm3d::view
