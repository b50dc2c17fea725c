// Runs vm3d as a user would, capturing its exit status and output.
#ifndef TOOLS_RUN_TOOL_HPP
#define TOOLS_RUN_TOOL_HPP

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ToolRun {
    int status = -1;  // exit status, or -1 when the program did not exit normally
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
// (then not read back), variables added to the environment, and standard
// input from a file.
struct RunOptions {
    std::string stdoutPath;
    std::vector<std::string> environment;
    std::string stdinPath = "";  // standard input from this file; closed when empty
};

// Runs the tool in `dir` with stdout and stderr going to files there, so
// that a progress bar would show up only if the tool wrongly took a file for
// a terminal.
inline ToolRun runTool(const std::vector<std::string>& args, const std::string& dir,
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
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.stdinPath.empty())
        posix_spawn_file_actions_addclose(&actions, 0);
    else
        posix_spawn_file_actions_addopen(&actions, 0, options.stdinPath.c_str(), O_RDONLY, 0);
    ToolRun run;
    pid_t pid = 0;
    // The child starts in dir, so default output folders land there.
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    const int spawned = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), envp.data());
    std::filesystem::current_path(cwd);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return run;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (options.stdoutPath.empty()) run.out = readText(outPath);
    run.err = readText(errPath);
    return run;
}

#endif
