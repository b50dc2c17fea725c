#include "view/run.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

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

std::vector<std::string> interfaceAddresses(bool v4, bool v6) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || !(a->ifa_flags & IFF_UP)) continue;
        char text[INET6_ADDRSTRLEN] = {};
        if (a->ifa_addr->sa_family == AF_INET && v4) {
            inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
            found.push_back(text);
        } else if (a->ifa_addr->sa_family == AF_INET6 && v6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
            // A link-local address needs its interface named to be reached; leave those out.
            if (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) continue;
            inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
            found.push_back(std::string("[") + text + "]");
        }
    }
    freeifaddrs(list);
    return found;
}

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
    Acquisition::Options acquisitionOptions;
    acquisitionOptions.saveFolder = options.saveFolder;
    acquisitionOptions.playRate = options.playRate;
    acquisitionOptions.calibration = options.calibration;
    const CameraSpec spec = options.camera;
    Acquisition acquisition([spec] { return std::make_unique<Camera>(spec); }, acquisitionOptions);

    ViewApp::Options appOptions;
    appOptions.cameraName = options.cameraName;
    ViewApp app(io, acquisition, appOptions);
    Server server(io, config, app, pageAssets());

    // Kept until the end: a second Ctrl-C while a save or recording is
    // being finished must not cut it short.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        server.stop();
        app.stop();
    });

    acquisition.start();
    server.start();
    app.start();
    const std::string where = acquisition.interfaceName() + " " + acquisition.modelName();
    std::vector<std::string> urls;
    if (isUnspecified(config.address)) {
        // The machine's name may not resolve where the browser is: its
        // addresses do. Listening on :: takes IPv4 too.
        const bool v6 = config.address.find(':') != std::string::npos;
        std::vector<std::string> loopback;
        for (const std::string& address : interfaceAddresses(true, v6)) {
            std::string url = "http://" + address + ":" + std::to_string(server.port()) + "/";
            if (!config.token.empty()) url += "#token=" + config.token;
            (isLoopback(address.front() == '[' ? address.substr(1, address.size() - 2) : address) ? loopback : urls)
                .push_back(url);
        }
        urls.insert(urls.end(), loopback.begin(), loopback.end());
    }
    if (urls.empty()) urls.push_back(server.url());
    std::printf("viewing %s at %s\n", where.c_str(), urls.front().c_str());
    for (size_t i = 1; i < urls.size(); ++i) std::printf("   also at %s\n", urls[i].c_str());
    if (acquisition.hasCalibration()) {
        const vm3dcal_report& r = acquisition.calibrationReport();
        std::printf("profiles in millimetres through %s (Z %.1f to %.1f mm, X %.1f to %.1f mm)\n",
                    options.calibration.c_str(), r.z_min, r.z_max, r.x_min, r.x_max);
    }
    if (!config.token.empty())
        std::printf("the address holds an access token: share it only with those who may change the camera\n");
    std::printf("Ctrl-C stops\n");
    std::fflush(stdout);

    io.run();
    acquisition.stop();
    std::printf("stopped after %llu frames\n", static_cast<unsigned long long>(acquisition.latestSeq()));
}

}  // namespace vm3d::view
