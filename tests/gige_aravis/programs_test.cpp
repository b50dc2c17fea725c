// Programs against a GigE Vision test camera served by this process, in its
// network namespace: a client that knows only the camera library's C
// interface, vm3d (its scan gives the simulator's range image, its info the
// packet counters) and, traced, what the kit sends and to whom.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "network_support.hpp"

namespace {

using nettest::NetworkTest;

using nettest::readFile;
using nettest::Result;
using nettest::run;

// A fresh folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char pattern[] = "/tmp/gige-aravis-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) ADD_FAILURE() << "cannot create a temporary folder";
        _path = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(_path, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return _path + "/" + name; }

private:
    std::string _path;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const char* const kScanFrames = "60";  // the same comparison in a sanitizer's time
#else
const char* const kScanFrames = "200";
#endif

using Programs = NetworkTest;

TEST_F(Programs, ClientOfTheCameraLibraryOnly) {
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 100;
    gvcam::Camera fake(o);
    const Result r = run({GIGE_CLIENT, fake.address(), "30"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("camera \"RX73 GigE Vision test camera\" type 2 height 80 exposure 1500: 30 frames of "
                            "320 points"),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(std::regex_search(r.output, std::regex(", [1-9][0-9]* valid, [0-9]+ lost\n"))) << r.output;
}

// The same settings give the same range image from the network camera as
// from the simulator: the frames are the simulator's, and decoding them
// after the trip changes nothing.
TEST_F(Programs, ScanEqualsTheSimulatorsScan) {
    TempDir dir;
    // The demo camera's rate: on a loaded two-core machine a faster camera
    // outran the scan now and then.
    const std::string settings = "Window.W=640;Window.H=210;AcquisitionFrameRate=150";
    // The frames must be the camera's first ones: a frame lost to a busy
    // machine would shift the scan, so such a run is repeated.
    Result a;
    for (int attempt = 0; attempt < 4; ++attempt) {
        gvcam::Camera camera(nettest::options(gvcam::Model::RX73, 1 + attempt));
        a = run({VM3D, "scan", "gige:" + camera.address() + ";" + settings + ";GigE.Buffers=64", "--frames",
                 kScanFrames, "--out", dir.file("network")});
        if (a.status != 0 || a.output.find("lost frames: 0") != std::string::npos) break;
    }
    ASSERT_EQ(a.status, 0) << a.output;
    EXPECT_NE(a.output.find("lost frames: 0"), std::string::npos) << a.output;
    // The transport's counters of the run end the summary.
    EXPECT_TRUE(std::regex_search(a.output, std::regex("\ntransport: +[1-9][0-9]* packets received, [0-9]+ missing, "
                                                       "[0-9]+ resent; [0-9]+ incomplete frames")))
        << a.output;
    const Result b = run({VM3D, "scan", "sim:" + settings, "--frames", kScanFrames, "--out", dir.file("simulated")});
    ASSERT_EQ(b.status, 0) << b.output;
    const std::string image = readFile(dir.file("network/range.png"));
    EXPECT_GT(image.size(), 1000u);
    EXPECT_TRUE(image == readFile(dir.file("simulated/range.png"))) << "range.png differs from the simulator's";
}

TEST_F(Programs, InfoShowsPacketCounters) {
    gvcam::Camera fake(nettest::options(gvcam::Model::RX72));
    const Result r = run({VM3D, "info", "gige:" + fake.address()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("model         RX72"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("packets       "), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("missing"), std::string::npos) << r.output;
}

// A camera that vanishes mid-run threw away everything received: scan and
// record keep the frames that arrived as complete files, say where they
// stopped and why, end with the transport's counters, and exit with 1.
TEST_F(Programs, AVanishedCameraLeavesWhatArrived) {
    for (const char* command : {"scan", "record"}) {
        SCOPED_TRACE(command);
        TempDir dir;
        gvcam::Options o = nettest::options(gvcam::Model::RX73);
        o.frameRate = 100;
        gvcam::Camera fake(o);
        const std::string out = dir.file(std::string(command) == "scan" ? "scan" : "rec.pgm");
        std::vector<std::string> args = {VM3D, command, "gige:" + fake.address() + ";Window.W=64;Window.H=24",
                                          "--frames", "1000000", "--timeout", "1000"};
        if (std::string(command) == "scan") args.push_back("--out");
        args.push_back(out);
        const Result r = run(args, false, [&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            fake.vanish();
        });
        EXPECT_EQ(r.status, 1) << r.output;
        std::smatch stopped;
        const std::regex stop("stopped after ([0-9]+) frames: the camera failed");
        ASSERT_TRUE(std::regex_search(r.output, stopped, stop))
            << r.output;
        const long frames = std::stol(stopped[1]);
        EXPECT_GT(frames, 10) << r.output;
        EXPECT_NE(r.output.find("vm3d " + std::string(command) + ": error"), std::string::npos) << r.output;
        EXPECT_TRUE(std::regex_search(r.output, std::regex("\ntransport: +[1-9][0-9]* packets received"))) << r.output;
        if (std::string(command) == "scan") {
            const std::string csv = readFile(out + "/scan.csv");
            EXPECT_EQ(static_cast<long>(std::count(csv.begin(), csv.end(), '\n')), 1 + frames * 64);
        } else {
            // The first header names the camera's rate, for the view to play it at.
            const std::string recording = readFile(out);
            const std::string rate = "# frame-rate 100\n";
            EXPECT_EQ(recording.rfind("P5\n" + rate + "64 24\n255\n", 0), 0u) << recording.substr(0, 40);
            const size_t frameBytes = std::string("P5\n64 24\n255\n").size() + 64 * 24;
            EXPECT_EQ(recording.size(), rate.size() + static_cast<size_t>(frames) * frameBytes);
        }
    }
}

// Every IPv4 address the kit sends to or connects to, while opening a
// camera by address and grabbing from it, is a loopback address; opening
// "by name" makes no internet socket at all.
TEST_F(Programs, KitSendsOnlyToLoopbackAndNothingForANameTraced) {
    if (::access(STRACE, X_OK) != 0) GTEST_SKIP() << STRACE << " is not installed";
    gvcam::Options o = nettest::options(gvcam::Model::RX73);
    o.frameRate = 500;
    gvcam::Camera fake(o);
    TempDir dir;
    const std::string tracePath = dir.file("trace.txt");
    const std::vector<std::string> traced = {STRACE, "-f", "-qq", "-e", "trace=socket,connect,sendto,sendmsg,sendmmsg",
                                             "-o", tracePath};
    std::vector<std::string> args = traced;
    for (const char* a : {VM3D, "scan", "--frames", "20"}) args.push_back(a);
    args.push_back("gige:" + fake.address() + ";Window.W=64;Window.H=24");
    args.push_back("--out");
    args.push_back(dir.file("scan"));
    const Result scan = run(args, true);
    ASSERT_EQ(scan.status, 0) << scan.output;
    const std::string text = readFile(tracePath);
    const std::regex address("inet_addr\\(\"([0-9.]+)\"\\)");
    int sends = 0, addresses = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), address), end; it != end; ++it) {
        ++addresses;
        EXPECT_EQ((*it)[1].str().rfind("127.", 0), 0u) << "sent to " << (*it)[1].str();
    }
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("sendto(") != std::string::npos || line.find("sendmsg(") != std::string::npos) ++sends;
        EXPECT_EQ(line.find("AF_INET6"), std::string::npos) << line;
    }
    EXPECT_GT(sends, 10) << "the trace shows no traffic:\n" << text.substr(0, 2000);
    EXPECT_GT(addresses, 0);

    for (const char* name : {"gige:rx73-camera", "gige:localhost"}) {
        SCOPED_TRACE(name);
        args = traced;
        args.push_back(VM3D);
        args.push_back("info");
        args.push_back(name);
        const Result byName = run(args, true);
        EXPECT_NE(byName.status, 0);
        EXPECT_NE(byName.output.find("by its IPv4 address"), std::string::npos) << byName.output;
        const std::string none = readFile(tracePath);
        EXPECT_EQ(none.find("AF_INET"), std::string::npos) << none;
        EXPECT_EQ(none.find("sendto("), std::string::npos) << none;
        EXPECT_EQ(none.find("sendmsg("), std::string::npos) << none;
    }
}

}  // namespace
