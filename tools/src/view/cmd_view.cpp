// vm3d view: the live view of a camera in the browser.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>

#include "acquisition.hpp"
#include "asset.hpp"
#include "camera.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "errors.hpp"
#include "security.hpp"
#include "server.hpp"
#include "view_app.hpp"

namespace vm3d {

int runView(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {{"listen", true}, {"out", true}});
    if (parsed.positionals.size() > 1) throw UsageError("expected at most one CAMERA");
    const std::string cameraName = parsed.positionals.empty() ? kDefaultCamera : parsed.positionals[0];
    const CameraSpec spec = parseCameraSpec(cameraName);
    const view::ListenAddress listen =
        view::parseListenAddress(parsed.has("listen") ? parsed.options.at("listen") : "127.0.0.1:8080");

    view::ServerConfig config;
    config.address = listen.address;
    config.port = listen.port;
    // Off the machine's own loopback, whoever can reach the port could
    // reconfigure the camera: only the user who started the view gets in.
    if (!view::isLoopback(listen.address)) config.token = view::randomToken();

    // Replies cross from the acquisition thread into the io_context, so it
    // outlives the threads that post to it.
    boost::asio::io_context io;
    Camera camera(spec);
    view::Acquisition::Options acquisitionOptions;
    acquisitionOptions.saveFolder = parsed.has("out") ? parsed.options.at("out") : "view-output";
    view::Acquisition acquisition(camera, acquisitionOptions);

    view::ViewApp::Options appOptions;
    appOptions.cameraName = cameraName;
    appOptions.model = modelName(camera.model());
    appOptions.interfaceName = ifaceName(camera.iface());
    view::ViewApp app(io, acquisition, appOptions);
    view::Server server(io, config, app, view::pageAssets());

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
    return 0;
}

}  // namespace vm3d
