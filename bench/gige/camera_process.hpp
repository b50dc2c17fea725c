// The GigE Vision test camera of a benchmark, served by a child process so
// that the CPU time the benchmark measures is the receiving side's alone.
#ifndef BENCH_GIGE_CAMERA_PROCESS_HPP
#define BENCH_GIGE_CAMERA_PROCESS_HPP

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "gvcam.hpp"

// Starts the camera and returns once it serves; -1 when it does not. Call
// before any thread starts (the child forks from this process).
inline pid_t startCameraProcess(const gvcam::Options& options) {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        gvcam::Camera camera(options);
        const char ok = 1;
        if (write(ready[1], &ok, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(ready[1]);
    char ok = 0;
    const bool serving = child > 0 && read(ready[0], &ok, 1) == 1;
    close(ready[0]);
    if (serving) return child;
    if (child > 0) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    return -1;
}

inline void stopCameraProcess(pid_t child) {
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
}

#endif
