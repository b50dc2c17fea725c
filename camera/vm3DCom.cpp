/*
 * Refuses port operations through one helper that throws, so functions with an int result need no
 * return statement. The exception is the wrapper's port count, which answers 0 where the free
 * GetNumPorts throws.
 */
#include "vm3DCom.hpp"

#include "tev3d/Error.hpp"
#include "vm3dcam.h"

namespace vm3DCom {

namespace {
// The text goes in as an argument of "%s", so a percent sign in it would be printed, not read as a
// conversion.
[[noreturn]] void notImplemented(const char* message) {
    throw tev3d::Error(VM3DCAM_ERR_CAMERA, "%s", message);
}
constexpr const char* kOperation = "vm3dcom operation not implemented in this OS";
}  // namespace

vmlibWrapper::vmlibWrapper() : _library(nullptr), _openPort(nullptr), _closePort(nullptr) {}

// A loop bounded by this count runs zero times and so never reaches openPort, which throws.
int vmlibWrapper::getNumPorts() const { return 0; }

void vmlibWrapper::openPort(unsigned int) { notImplemented("Open port not implemented in this OS"); }

void vmlibWrapper::closePort(unsigned int) { notImplemented("closePort not implemented in this OS"); }

int GetNumPorts() { notImplemented("GetNumPorts not implemented in this OS"); }

void OpenPort(int) { notImplemented("Open port not implemented in this OS"); }

void ClosePort(int) { notImplemented("Close port not implemented in this OS"); }

int GetCameraPropertyI(int, const char*, int*) { notImplemented(kOperation); }
int GetCameraPropertyF(int, const char*, float*) { notImplemented(kOperation); }
int GetCameraPropertyS(int, const char*, char*, int) { notImplemented(kOperation); }
int SetCameraPropertyI(int, const char*, int) { notImplemented(kOperation); }
int SetCameraPropertyF(int, const char*, float) { notImplemented(kOperation); }
int SetCameraPropertyS(int, const char*, const char*) { notImplemented(kOperation); }

}  // namespace vm3DCom
