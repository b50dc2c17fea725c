// vm3d view as a user runs it: the address it prints, the token it asks for
// off loopback, and a clean stop on Ctrl-C with a page connected.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <poll.h>

#include <algorithm>
#include <filesystem>

#include "client.hpp"
#include "image/pgm.hpp"
#include "image/png.hpp"
#include "view/security.hpp"

using namespace viewtest;

namespace {

const char* const kCamera =
    "sim:CameraName=RX73 view test;Window.W=64;Window.H=30;PeakDetector.Mode=1;AcquisitionFrameRate=200";

class RunningView {
public:
    explicit RunningView(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) throw std::runtime_error("pipe");
        std::vector<std::string> argv = {VM3D_EXE, "view"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        char pattern[] = "/tmp/vm3d_viewtool_XXXXXX";
        if (!mkdtemp(pattern)) throw std::runtime_error("mkdtemp");
        dir_ = pattern;
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        if (posix_spawn(&pid_, raw[0], &actions, nullptr, raw.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        out_ = out[0];
    }
    ~RunningView() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // The first output line that holds `text`, within a few seconds.
    std::string waitFor(const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            const size_t at = output_.find(text);
            const size_t eol = at == std::string::npos ? at : output_.find('\n', at);
            if (eol != std::string::npos) {
                const size_t start = output_.rfind('\n', at);
                return output_.substr(start == std::string::npos ? 0 : start + 1, eol - (start == std::string::npos ? 0 : start + 1));
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) throw std::runtime_error("no '" + text + "' in: " + output_);
            char chunk[512];
            const ssize_t n = read(out_, chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("output ended: " + output_);
            output_.append(chunk, static_cast<size_t>(n));
        }
    }

    // The exit status after SIGINT, -1 when it did not exit by itself.
    int interrupt() {
        kill(pid_, SIGINT);
        return exitStatus();
    }
    // The exit status once it ends by itself, -1 when a signal ended it.
    int exitStatus() {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        char chunk[512];
        ssize_t n;
        while ((n = read(out_, chunk, sizeof chunk)) > 0) output_.append(chunk, static_cast<size_t>(n));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    const std::string& output() const { return output_; }
    const std::string& dir() const { return dir_; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string dir_;
    std::string output_;
};

// Under ASan a leak turns the exit status non-zero, so this also checks
// that nothing is left behind by a stop in mid-stream.
TEST(ViewTool, CtrlCStopsCleanlyWithAPageConnected) {
    RunningView view({kCamera, "--listen", "127.0.0.1:0"});
    const std::string line = view.waitFor("viewing GigE RX73 at http://127.0.0.1:");
    ASSERT_EQ(line.back(), '/') << line;
    const auto port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
    EXPECT_EQ(view.output().find("token"), std::string::npos) << "loopback asks for no token";
    WsClient client(port);
    client.join();
    EXPECT_GT(client.update().length(), 0);
    EXPECT_EQ(view.interrupt(), 0) << view.output();
    EXPECT_NE(view.output().find("stopped after"), std::string::npos) << view.output();
}

// Off loopback the page must bring the token printed in the address: a
// wrong or missing one gets the connection closed before anything else.
TEST(ViewTool, AnyOtherAddressAsksForTheToken) {
    RunningView view({kCamera, "--listen", "0.0.0.0:0"});
    const std::string line = view.waitFor("/#token=");
    const size_t mark = line.find("/#token=");
    const auto port = static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':', mark) + 1)));
    const std::string token = line.substr(mark + 8);
    ASSERT_EQ(token.size(), 32u) << line;
    ASSERT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << line;
    for (const std::string& guess : {std::string(), std::string(32, '0'), token.substr(0, 31), token + "0"}) {
        WsClient client(port);
        json hello{{"type", "hello"}};
        if (!guess.empty()) hello["token"] = guess;
        client.send(hello);
        EXPECT_TRUE(client.closedByServer()) << "token '" << guess << "'";
        EXPECT_EQ(client.closeCode(), 1008) << "policy violation";
    }
    WsClient client(port);
    EXPECT_EQ(client.join(token)["type"], "hello");
    EXPECT_EQ(view.interrupt(), 0);
}

unsigned short portOf(RunningView& view) {
    const std::string line = view.waitFor("viewing GigE RX73 at http://127.0.0.1:");
    return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
}

std::vector<std::string> filesBelow(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        names.push_back(entry.path().lexically_relative(folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

// Ctrl-C ends a recording as reaching its count would: a complete file of
// the frames it had, and nothing half-written beside it.
TEST(ViewTool, CtrlCFinishesARecording) {
    RunningView view({kCamera, "--listen", "127.0.0.1:0"});
    WsClient client(portOf(view));
    client.join();
    client.send({{"type", "record"}, {"frames", 0}});
    client.expect("recording");
    for (int i = 0; i < 300; ++i) {
        const Update u = client.update();
        if (u.stats().contains("recording") && u.stats()["recording"]["frames"] >= 20) break;
    }
    EXPECT_EQ(view.interrupt(), 0) << view.output();
    const std::vector<std::string> files = filesBelow(view.dir() + "/view-output");
    ASSERT_EQ(files.size(), 1u) << "one recording and no temporaries";
    EXPECT_EQ(files[0].substr(files[0].size() - 4), ".pgm");
    EXPECT_GE(vm3d::countPgmFrames(view.dir() + "/view-output/" + files[0]), 20u);
}

// A save asked for just before Ctrl-C is written whole.
TEST(ViewTool, CtrlCFinishesASave) {
    RunningView view({"sim:CameraName=RX73 view test;Window.W=2048;Window.H=30;PeakDetector.Mode=1;"
                      "AcquisitionFrameRate=1000",
                      "--listen", "127.0.0.1:0"});
    WsClient client(portOf(view));
    client.join();
    // Until the ring holds 400 frames: under ThreadSanitizer that takes
    // far more updates than on a plain build.
    for (int i = 0; i < 3000 && client.update().seq() < 400; ++i) {
    }
    client.send({{"type", "save"}, {"frames", 400}});
    // Commands run in order: once the features come, the save is being written.
    client.send({{"type", "features"}});
    client.expect("features");
    EXPECT_EQ(view.interrupt(), 0) << view.output();
    const std::vector<std::string> files = filesBelow(view.dir() + "/view-output");
    ASSERT_EQ(files.size(), 6u) << "a folder of five files and nothing else";
    const std::string folder = view.dir() + "/view-output/" + files[0];
    for (const char* name : {"range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"})
        EXPECT_TRUE(std::filesystem::exists(folder + "/" + name)) << name;
    EXPECT_EQ(vm3d::readPng(folder + "/range.png").height, 400);
}

// A calibration file the view cannot use stops it before it serves
// anything, with the library's code and what is wrong.
TEST(ViewTool, RefusesACalibrationItCannotUse) {
    RunningView view({kCamera, "--listen", "127.0.0.1:0", "--calibration", "missing.cal.json"});
    EXPECT_EQ(view.exitStatus(), 1) << view.output();
    EXPECT_NE(view.output().find("vm3d view: error -5: Cannot read calibration file \"missing.cal.json\""),
              std::string::npos)
        << view.output();
    EXPECT_EQ(view.output().find("viewing"), std::string::npos) << view.output();
}

TEST(ViewTool, RefusesAListenAddressThatIsNoAddress) {
    for (const char* bad : {"localhost:8080", "127.0.0.1", "127.0.0.1:70000", "::1:8080", "[::1]"})
        EXPECT_THROW(vm3d::view::parseListenAddress(bad), std::exception) << bad;
    EXPECT_EQ(vm3d::view::parseListenAddress("[::1]:0").address, "::1");
    EXPECT_TRUE(vm3d::view::isLoopback("127.0.0.2"));
    EXPECT_TRUE(vm3d::view::isLoopback("::1"));
    EXPECT_FALSE(vm3d::view::isLoopback("0.0.0.0"));
    EXPECT_FALSE(vm3d::view::isLoopback("192.168.1.5"));
}

// Which names reach the server decides whether DNS rebinding works: only
// the server's own address, loopback names and addresses with any port (an
// SSH tunnel's), and (listening on all addresses) IP literals and the
// machine's name.
TEST(ViewSecurity, HostPolicyNamesOnlyTheServer) {
    using vm3d::view::HostPolicy;
    const HostPolicy any("0.0.0.0", 8080), loop("127.0.0.1", 8080), v6("::1", 80), lan("192.168.1.5", 8080);
    struct Case {
        const HostPolicy* policy;
        const char* host;
        bool allowed;
    } cases[] = {
        {&any, "192.168.1.5:8080", true},   {&any, "localhost:8080", true},
        {&any, "rebound.example:8080", false}, {&any, "192.168.1.5:8081", false},
        {&loop, "127.0.0.1:8080", true},    {&loop, "LOCALHOST:8080", true},
        {&loop, "127.0.0.2:9000", true},    {&loop, "192.168.1.5:8080", false},
        {&loop, "localhost:9000", true},    {&loop, "[::1]:9000", true},
        {&loop, "localhost.rebound.example:8080", false},
        {&loop, "127.0.0.1:8080:8080", false}, {&loop, "", false},
        {&v6, "[::1]", true},               {&v6, "[::1]:80", true},
        {&v6, "localhost", true},           {&v6, "::1", false},
        {&lan, "192.168.1.5:8080", true},   {&lan, "localhost:8080", true},
        {&lan, "10.0.0.1:8080", false},     {&lan, "192.168.1.5:9000", false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.policy->hostAllowed(c.host), c.allowed) << c.host;
    EXPECT_TRUE(v6.originAllowed("http://[::1]", "[::1]"));
    EXPECT_FALSE(v6.originAllowed("http://localhost", "[::1]")) << "Origin must be the very Host";
    EXPECT_FALSE(loop.originAllowed("http://rebound.example:8080", "rebound.example:8080"));
}

TEST(ViewSecurity, SecretsCompareWholly) {
    EXPECT_TRUE(vm3d::view::sameSecret("abc", "abc"));
    EXPECT_FALSE(vm3d::view::sameSecret("abc", "abd"));
    EXPECT_FALSE(vm3d::view::sameSecret("abc", "ab"));
    EXPECT_FALSE(vm3d::view::sameSecret("", "a"));
    const std::string a = vm3d::view::randomToken(), b = vm3d::view::randomToken();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

}  // namespace
