// What vm3d scan and vm3d record share while they take frames from a
// camera: waits that a stopping signal ends at once, a camera that fails
// mid-run keeping what arrived, and the lines of the summary about it.
#ifndef VM3D_TOOL_ACQUISITION_HPP
#define VM3D_TOOL_ACQUISITION_HPP

#include <cstdio>
#include <exception>
#include <string>

#include "camera/camera.hpp"

namespace vm3d {

// How a run ended before taking all the frames it was asked for.
struct RunEnd {
    int signal = 0;                // the stopping signal, 0 for none
    std::exception_ptr failure;    // the camera's failure that ended it
    std::string failureText;       // "error -16: no frame within 5000 ms"

    bool early() const { return signal != 0 || failure != nullptr; }
    // Keeps the failure of the frame after `received` of them: with none
    // received it is rethrown, since nothing can be kept.
    void failed(int received);
    // "stopped after N frames: ..." when the run ended early.
    void print(std::FILE* to, long long received) const;
    // The exit status: 0, 128 + the signal for SIGTERM and SIGHUP (SIGINT is
    // the user's own stop), or the failure rethrown (status 1).
    int finish() const;
};

// Waits for the next frame in short slices, so that a stopping signal
// ends a run at once; false when one has. A time-out of the whole wait
// throws KitError -16 as waitForFrame does.
bool waitUnlessStopped(Camera& camera, int timeoutMs);

// The transport's counters of the run ("transport:   ..." line), for
// cameras that keep them; nothing for the others.
void printTransportStatistics(std::FILE* to, Camera& camera);

// Once grabbing: a warning on standard error when the kernel granted the
// stream a smaller receive buffer than it asked for (net.core.rmem_max), so
// that a user who then loses frames knows where to look.
void warnOfSmallReceiveBuffer(const char* command, Camera& camera);
// The warning for the transport's statistics text, empty when there is none.
std::string receiveBufferWarning(const std::string& statistics);

// freeze() after a run; a camera that already failed may fail again here,
// which changes nothing about what the run keeps.
void freezeAfter(Camera& camera, const RunEnd& end);

}  // namespace vm3d

#endif
