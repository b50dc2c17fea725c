// Runs vm3d as a user would, capturing its exit status and output.
#ifndef TOOLS_RUN_TOOL_HPP
#define TOOLS_RUN_TOOL_HPP

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out;
    std::string err;
};

inline std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// How a run differs from the plain one: standard output to another file
// (then not read back), variables added to the environment, a folder the
// tool sees read-only (through a mount namespace of its own, so that even
// root cannot write there), a time after which it is killed, and standard
// input from a file.
struct RunOptions {
    std::string stdoutPath;
    std::vector<std::string> environment;
    std::string readOnlyFolder;
    int timeoutSeconds = 120;
    std::string stdinPath = "";  // closed when empty
};

// A tool started and not yet waited for.
struct ToolProcess {
    pid_t pid = -1;
    std::string dir;
    RunOptions options;
};

namespace run_tool_detail {

// In the child, before exec: `folder` read-only for this process alone.
inline bool makeReadOnly(const std::string& folder) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWNS) != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
        std::ofstream("/proc/self/setgroups") << "deny";
        std::ofstream("/proc/self/uid_map") << uid << " " << uid << " 1";
        std::ofstream("/proc/self/gid_map") << gid << " " << gid << " 1";
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
           mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, folder.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

}  // namespace run_tool_detail

// Starts the tool in `dir` with stdout and stderr going to files there, so
// that a progress bar would show up only if the tool wrongly took a file for
// a terminal.
inline ToolProcess startTool(const std::vector<std::string>& args, const std::string& dir,
                             const RunOptions& options = {}) {
    std::vector<std::string> argv = {VM3D_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    const std::string outPath = options.stdoutPath.empty() ? dir + "/.stdout" : options.stdoutPath;
    const std::string errPath = dir + "/.stderr";
    std::vector<std::string> environment = options.environment;
    for (char** e = environ; *e; ++e) environment.push_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    ToolProcess process{-1, dir, options};
    if (!options.readOnlyFolder.empty()) {
        const pid_t pid = fork();
        if (pid == 0) {
            const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 || chdir(dir.c_str()) != 0) _exit(126);
            close(0);
            if (!run_tool_detail::makeReadOnly(options.readOnlyFolder)) _exit(125);
            execve(raw[0], raw.data(), envp.data());
            _exit(127);
        }
        process.pid = pid;
        return process;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.stdinPath.empty())
        posix_spawn_file_actions_addclose(&actions, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    // The child starts in dir, so default output folders land there.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    pid_t pid = -1;
    if (posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), envp.data()) != 0) pid = -1;
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    process.pid = pid;
    return process;
}

// Waits for the tool to end (killing it once its time is up) and collects
// what it wrote.
inline ToolRun finishTool(const ToolProcess& process) {
    ToolRun run;
    if (process.pid < 0) return run;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(process.options.timeoutSeconds);
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(process.pid, &status, WNOHANG);
        if (done == process.pid) break;
        if (done < 0) return run;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(process.pid, SIGKILL);
            waitpid(process.pid, &status, 0);
            run.err = "[killed: still running after " + std::to_string(process.options.timeoutSeconds) + " s]\n";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    if (process.options.stdoutPath.empty()) run.out = readText(process.dir + "/.stdout");
    run.err += readText(process.dir + "/.stderr");
    return run;
}

inline ToolRun runTool(const std::vector<std::string>& args, const std::string& dir,
                       const RunOptions& options = {}) {
    return finishTool(startTool(args, dir, options));
}

// The hidden entries of a folder (temporaries), but the tool's captured output.
inline std::vector<std::string> hiddenEntries(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        const std::string name = entry.path().filename();
        if (name[0] == '.' && name != ".stdout" && name != ".stderr") names.push_back(name);
    }
    return names;
}

#ifdef WRITE_FAULTS_LIB
// A run with the write-fault library preloaded and `settings` for it.
inline RunOptions withFaults(std::vector<std::string> settings) {
    RunOptions options;
    settings.push_back("LD_PRELOAD=" WRITE_FAULTS_LIB);
    // A sanitizer's runtime wants to come first; here the faults must.
    const char* asan = std::getenv("ASAN_OPTIONS");
    settings.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0");
    options.environment = settings;
    return options;
}
#endif

#endif
