// The commands of vm3d, one file each with its help texts, listed in
// commands.cpp. A command takes the arguments after its name and returns the
// exit status; failures are thrown (see base/errors.hpp).
#ifndef VM3D_TOOL_COMMAND_HPP
#define VM3D_TOOL_COMMAND_HPP

#include <string>
#include <vector>

namespace vm3d {

using Arguments = std::vector<std::string>;

struct Command {
    const char* name;
    const char* summary;
    const char* usage;  // the full --help text
    int (*run)(const Arguments& args);
};

// The end of the usage of every command that opens a camera.
#define VM3D_CAMERA_HELP                                                                \
    "CAMERA is one of\n"                                                                \
    "  file:PATH:WIDTHxHEIGHT  a PGM recording, read as RX71 data: WIDTH grey-image\n"  \
    "                          columns (the peak data follows in 5 more), HEIGHT lines\n" \
    "  sim:SETTINGS            a simulated GigE camera, e.g. \"sim:CameraName=RX73 demo;\n" \
    "                          Window.W=640;Window.H=210;PeakDetector.Mode=1\"\n"        \
    "  gige:ADDRESS[;SETTINGS] a GigE Vision camera by its IPv4 address, e.g.\n"          \
    "                          \"gige:192.168.1.20;ExposureTime=500\"; gige:config=PATH\n" \
    "                          opens one again from a file it saved\n"

// A simulated RX73 scanning the simulator's built-in object; needs no hardware.
extern const char* const kDefaultCamera;

extern const Command kInfoCommand;
extern const Command kGetCommand;
extern const Command kSetCommand;
extern const Command kScanCommand;
extern const Command kViewCommand;
extern const Command kRecordCommand;
extern const Command kZerlinCommand;
extern const Command kCalibrateCommand;
extern const Command kCloudCommand;

// In the order the usage lists them.
const std::vector<Command>& commands();

}  // namespace vm3d

#endif
