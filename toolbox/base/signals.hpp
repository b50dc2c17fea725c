// Signals during a long run: the ones that ask a program to stop end the
// run the way reaching its end does, and no other leaves temporaries behind.
#ifndef VM3D_BASE_SIGNALS_HPP
#define VM3D_BASE_SIGNALS_HPP

#include <string>

namespace vm3d {

// While one lives, SIGINT, SIGTERM and SIGHUP only note that they arrived;
// the run polls stopRequested() and ends with what it has. The handlers are
// installed by the constructor and the earlier ones restored by the
// destructor. One at a time.
class StopSignals {
public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;
};

// The first stopping signal that arrived while a StopSignals lived, 0 when
// none did.
int stopRequested();
// "SIGINT", "SIGTERM", ...
const char* signalName(int signal);

// For programs (not libraries): from now on every signal whose default
// action ends the process, and that the program has no handler for,
// first removes the temporaries registered below and then ends the process
// as it would have. SIGKILL cannot be caught; the next run removes what it
// leaves.
void removeTemporariesOnFatalSignals();

// Registers a temporary file or folder (a folder is removed with the files
// it holds) by its path, made absolute here. Returns a slot for
// forgetTemporary, or -1 when all slots are taken (the next run then removes
// what a signal leaves). Without removeTemporariesOnFatalSignals nothing
// ever acts on the registrations.
int registerTemporary(const std::string& path, bool folder) noexcept;
void forgetTemporary(int slot) noexcept;

}  // namespace vm3d

#endif
