/*
 * Gathers the command objects of the other files into one table, copied on the first call, which
 * main searches by name and prints as its usage.
 */
#include "vm3d/command.hpp"

namespace vm3d {

const char* const kDefaultCamera =
    "sim:CameraName=RX73 demo;Window.W=640;Window.H=210;PeakDetector.Mode=1;"
    "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=150";

const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        kInfoCommand, kGetCommand,  kSetCommand,    kScanCommand,   kCalibrateCommand,
        kCloudCommand, kViewCommand, kRecordCommand, kZerlinCommand,
    };
    return table;
}

}  // namespace vm3d
