/*
 * Runs programs as child processes for the networked tests and supplies the shared state and
 * camera settings those tests use. A run prepares the environment before forking, sends both
 * output streams to one temporary file, and reads that file back once the child has been waited
 * for.
 */
#include "network_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace nettest {

std::string& isolationProblem() {
    static std::string problem;
    return problem;
}

std::string address(int index) { return "127.0.0." + std::to_string(index + 2); }

gvcam::Options options(gvcam::Model model, int index) {
    gvcam::Options o;
    o.address = address(index);
    o.model = model;
    return o;
}

tev3d_frame nextFrame(simtest::Camera& camera, int timeoutMs) { return camera.next(timeoutMs); }

Result run(const std::vector<std::string>& args, bool traced, const std::function<void()>& meanwhile) {
    char pattern[] = "/tmp/gige-aravis-output-XXXXXX";
    const int fd = ::mkstemp(pattern);
    if (fd < 0) return {};
    std::vector<std::string> environment;
    // When traced, the inherited ASAN_OPTIONS is left out so that the extended copy added below is
    // the only one.
    for (char** e = environ; *e; ++e)
        if (!traced || std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) environment.push_back(*e);
    if (traced) {
        const char* asan = std::getenv("ASAN_OPTIONS");
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0");
    }
    // These pointers refer into the strings of environment, which must not change from here on.
    std::vector<char*> envp;
    for (std::string& e : environment) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        std::vector<char*> argv;
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(fd);
    // Runs before the wait, so a callback can act while the child is alive.
    if (child > 0 && meanwhile) meanwhile();
    Result r;
    int status = 0;
    // A child killed by a signal keeps status -1; a failed execve gives 127.
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    r.output = readFile(pattern);
    ::unlink(pattern);
    return r;
}

// A file that cannot be opened yields an empty string.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace nettest
