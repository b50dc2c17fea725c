// Port layer: cameras reached through numbered communication ports. There is
// no port library on this platform, so every operation that would need one
// throws tev3d::Error -1101 with a fixed message, before touching anything.
#ifndef VM3DCAM_VM3DCOM_HPP
#define VM3DCAM_VM3DCOM_HPP

#include "Export.hpp"

namespace vm3DCom {

// Exported with the library; nothing in the kit uses it.
class VM3DCAM_CXX_API vmlibWrapper {
public:
    vmlibWrapper();
    // Always 0.
    int getNumPorts() const;
    void openPort(unsigned int port);
    void closePort(unsigned int port);

private:
    // Slots of a port library that this platform does not have; kept, cleared,
    // so the exported class keeps its size.
    [[maybe_unused]] void* _library;
    [[maybe_unused]] void* _openPort;
    [[maybe_unused]] void* _closePort;
};

int GetNumPorts();
void OpenPort(int port);
void ClosePort(int port);
int GetCameraPropertyI(int port, const char* name, int* value);
int GetCameraPropertyF(int port, const char* name, float* value);
int GetCameraPropertyS(int port, const char* name, char* buffer, int size);
int SetCameraPropertyI(int port, const char* name, int value);
int SetCameraPropertyF(int port, const char* name, float value);
int SetCameraPropertyS(int port, const char* name, const char* value);

}  // namespace vm3DCom

#endif
