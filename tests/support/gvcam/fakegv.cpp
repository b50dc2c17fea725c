// fakegv: serves one GigE Vision test camera on a loopback address.
//
//   fakegv [--address 127.0.0.1] [--model RX73] [--name TEXT] [--rate FPS]
//          [--size WIDTHxHEIGHT] [--fixed] [--loss RATIO] [--seed N] [--seconds N]
//          [--isolate] [-- COMMAND ARGS...]
//
// --size makes the sensor that large and starts with all of it as an 8-bit
// grey image (mode 0), so frames are WIDTH x HEIGHT pixels; --fixed sends
// one rendered frame again and again, at up to 10000 frames/s.
//
// Without a command it serves until interrupted (or for --seconds); with
// one it serves while the command runs and exits with the command's
// status. --isolate first enters a network namespace of its own (lo only),
// where the command runs too: "fakegv --isolate -- vm3d info gige:127.0.0.1".
#include <sys/wait.h>
#include <cerrno>
#include <algorithm>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "gvcam.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;

void onSignal(int) { stopRequested = 1; }

[[noreturn]] void usage(const char* problem) {
    std::fprintf(stderr,
                 "fakegv: %s\n"
                 "usage: fakegv [--address 127.x.y.z] [--model RX71|RX72|RX73] [--name TEXT] [--rate FPS]\n"
                 "              [--size WIDTHxHEIGHT] [--fixed] [--loss RATIO] [--seed N] [--seconds N]\n"
                 "              [--isolate] [-- COMMAND ARGS...]\n",
                 problem);
    std::exit(2);
}

double number(const char* text, const char* option) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!*text || *end) usage((std::string("not a number for ") + option).c_str());
    return v;
}

// "WIDTHxHEIGHT", each side 1 .. 16384.
void parseSize(const char* text, gvcam::Options& options) {
    unsigned width = 0, height = 0;
    char tail = 0;
    if (std::sscanf(text, "%ux%u%c", &width, &height, &tail) != 2 || width < 1 || height < 1 || width > 16384 ||
        height > 16384)
        usage("--size is WIDTHxHEIGHT, each side 1 .. 16384");
    options.sensorWidth = static_cast<int>(width);
    options.sensorHeight = static_cast<int>(height);
    options.wholeSensor = true;
}

}  // namespace

int main(int argc, char** argv) {
    gvcam::Options options;
    double seconds = 0;
    bool isolate = false;
    std::vector<char*> command;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            for (int j = i + 1; j < argc; ++j) command.push_back(argv[j]);
            break;
        }
        if (arg == "--isolate") {
            isolate = true;
            continue;
        }
        if (arg == "--fixed") {
            options.fixedFrame = true;
            continue;
        }
        if (i + 1 >= argc) usage(("missing value after " + arg).c_str());
        const char* value = argv[++i];
        if (arg == "--address") options.address = value;
        else if (arg == "--name") options.name = value;
        else if (arg == "--rate") options.frameRate = number(value, "--rate");
        else if (arg == "--size") parseSize(value, options);
        else if (arg == "--loss") options.lossRatio = number(value, "--loss");
        else if (arg == "--seed") options.seed = static_cast<uint32_t>(number(value, "--seed"));
        else if (arg == "--seconds") seconds = number(value, "--seconds");
        else if (arg == "--model") {
            const std::string m = value;
            if (m == "RX71") options.model = gvcam::Model::RX71;
            else if (m == "RX72") options.model = gvcam::Model::RX72;
            else if (m == "RX73") options.model = gvcam::Model::RX73;
            else usage("the model is RX71, RX72 or RX73");
        } else {
            usage(("unknown option " + arg).c_str());
        }
    }
    if (isolate) {
        const int extra = options.address.rfind("127.0.0.", 0) == 0
                              ? std::max(0, std::atoi(options.address.c_str() + 8) - 1)
                              : 0;
        const std::string problem = gvcam::isolateNetwork(extra);
        if (!problem.empty()) {
            std::fprintf(stderr, "fakegv: cannot isolate the network (%s)\n", problem.c_str());
            return 1;
        }
    }
    try {
        gvcam::Camera camera(options);
        std::fprintf(stderr, "fakegv: serving a GigE Vision test camera on %s\n", camera.address().c_str());
        if (!command.empty()) {
            command.push_back(nullptr);
            const pid_t child = ::fork();
            if (child == 0) {
                ::execvp(command[0], command.data());
                std::fprintf(stderr, "fakegv: cannot run %s: %s\n", command[0], std::strerror(errno));
                ::_exit(127);
            }
            int status = 0;
            if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::signal(SIGINT, onSignal);
        std::signal(SIGTERM, onSignal);
        const auto start = std::chrono::steady_clock::now();
        while (!stopRequested &&
               (seconds <= 0 || std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)))
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::fprintf(stderr, "fakegv: %llu frames sent\n", static_cast<unsigned long long>(camera.framesSent()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fakegv: %s\n", e.what());
        return 1;
    }
    return 0;
}
