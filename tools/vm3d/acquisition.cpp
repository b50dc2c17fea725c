/*
 * Helps a command take frames until it has enough, a signal arrives or the camera fails. RunEnd
 * records why a run ended early, prints that and turns it into an exit status. The other functions
 * wait in slices, report on the transport and freeze the camera without hiding an earlier failure.
 */
#include "vm3d/acquisition.hpp"

#include <signal.h>

#include <algorithm>
#include <chrono>

#include "base/errors.hpp"
#include "base/signals.hpp"

namespace vm3d {

// Must be called from inside a catch block, since it rethrows and stores the exception being
// handled.
void RunEnd::failed(int received) {
    if (received == 0) throw;
    failure = std::current_exception();
    // Throws the exception again only to sort it by type and get its text.
    try {
        throw;
    } catch (const KitError& e) {
        failureText = "error " + std::to_string(e.code()) + ": " + e.what();
    } catch (const std::exception& e) {
        failureText = std::string("error: ") + e.what();
    }
}

void RunEnd::print(std::FILE* to, long long received) const {
    if (failure)
        std::fprintf(to, "stopped after %lld frames: the camera failed (%s)\n", received, failureText.c_str());
    else if (signal)
        std::fprintf(to, "stopped after %lld frames: %s\n", received, signalName(signal));
}

int RunEnd::finish() const {
    if (failure) std::rethrow_exception(failure);
    // SIGTERM (15) gives 143 and SIGHUP (1) gives 129; SIGINT gives 0.
    return signal == SIGTERM || signal == SIGHUP ? 128 + signal : 0;
}

bool waitUnlessStopped(Camera& camera, int timeoutMs) {
    using Clock = std::chrono::steady_clock;
    // Short enough for Ctrl-C to feel immediate.
    constexpr int kSliceMs = 100;
    // One deadline for all slices: 250 ms is waited as about 100, 100 and 50. The stop is tested
    // before the deadline, so a signal wins over a time-out.
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (stopRequested()) return false;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) throw KitError(VM3DCAM_ERR_TIMEOUT, "no frame within " + std::to_string(timeoutMs) + " ms");
        if (camera.wait(static_cast<int>(std::min<long long>(left, kSliceMs)))) return true;
    }
}

void printTransportStatistics(std::FILE* to, Camera& camera) {
    if (camera.isFile()) return;
    try {
        std::fprintf(to, "transport:   %s\n", camera.getString("GigE.Statistics").c_str());
    } catch (const KitError&) {
        // The simulator keeps no counters.
    }
}

std::string receiveBufferWarning(const std::string& statistics) {
    const auto at = statistics.find("receive buffer ");
    if (at == std::string::npos) return {};
    long long granted = 0, asked = 0;
    // Both numbers must be read; 200000 of 800000 gives a warning, equal numbers give none.
    if (std::sscanf(statistics.c_str() + at, "receive buffer %lld of %lld bytes asked", &granted, &asked) != 2 ||
        granted <= 0 || granted >= asked)
        return {};
    return "the kernel granted the stream a receive buffer of " + std::to_string(granted) + " bytes of the " +
           std::to_string(asked) + " asked: bursts of packets may be lost; raise net.core.rmem_max " +
           "(sysctl -w net.core.rmem_max=" + std::to_string(asked) + ")";
}

void warnOfSmallReceiveBuffer(const char* command, Camera& camera) {
    if (camera.isFile()) return;
    try {
        const std::string warning = receiveBufferWarning(camera.getString("GigE.Statistics"));
        if (!warning.empty()) std::fprintf(stderr, "vm3d %s: warning: %s\n", command, warning.c_str());
    } catch (const KitError&) {
    }
}

void freezeAfter(Camera& camera, const RunEnd& end) {
    try {
        camera.freeze();
    } catch (const KitError&) {
        // Without an earlier failure this one is news and goes on to the caller.
        if (!end.failure) throw;
    }
}

}  // namespace vm3d
