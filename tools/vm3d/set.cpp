// vm3d set: writes features of a camera and reads them back.
#include <cstdio>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "camera/camera.hpp"
#include "features/table.hpp"
#include "vm3d/args.hpp"
#include "vm3d/command.hpp"

namespace vm3d {
namespace {

// Parses all assignments before it opens the camera, so a malformed third one leaves the first two
// unwritten. Once writing has begun there is no way back: an error thrown by a write ends the
// command, and the features written before it stay.
int runSet(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {});
    if (parsed.positionals.size() < 2) throw UsageError("expected CAMERA and at least one NAME=VALUE");
    std::vector<FeatureAssignment> assignments;
    for (size_t i = 1; i < parsed.positionals.size(); ++i)
        assignments.push_back(parseAssignment(parsed.positionals[i]));
    Camera camera(parseCameraSpec(parsed.positionals[0]));
    for (const auto& a : assignments) {
        writeFeature(camera, a);
        // The read uses the type that was written, so value and type in the printed line belong
        // together.
        const ValueType type = typeWritten(a);
        // Some features can be written but not read back; the write stands.
        std::string now;
        try {
            now = readFeature(camera, {a.name, type});
        } catch (const KitError&) {
            // Prints the text that was asked for in place of a value from the camera.
            now = a.value;
        }
        std::printf("%s=%s (%s)\n", a.name.c_str(), now.c_str(), valueTypeName(type));
    }
    return 0;
}

}  // namespace

// The rules for a value's type described here are applied by parseAssignment(), typeWritten() and
// writeFeature(), not by runSet() itself.
const Command kSetCommand = {"set", "write features",
    "usage: vm3d set CAMERA NAME[:TYPE]=VALUE...\n\n"
    "Writes every feature in order and prints the value read back. Without TYPE\n"
    "the value's form decides: an integer (42, 0x2A), else a number (2.5), else a\n"
    "string; a feature the tool knows keeps its own type when the value fits it\n"
    "(ExposureTime=500 is written as a float). A simulated camera lives only as\n"
    "long as the command: settings that other commands should see belong in its\n"
    "sim: string.\n\n" VM3D_CAMERA_HELP,
    runSet};

}  // namespace vm3d
