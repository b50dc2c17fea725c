// vm3d get: reads features of a camera.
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

int runGet(const Arguments& args) {
    const ParsedArgs parsed = parseArgs(args, {});
    if (parsed.positionals.size() < 2) throw UsageError("expected CAMERA and at least one NAME");
    // All names are parsed before the camera is opened, so one that parseFeatureName rejects ends
    // the command without touching the device. Counting starts at 1 because positional 0 is the
    // camera.
    std::vector<FeatureName> names;
    for (size_t i = 1; i < parsed.positionals.size(); ++i)
        names.push_back(parseFeatureName(parsed.positionals[i]));
    Camera camera(parseCameraSpec(parsed.positionals[0]));
    for (const auto& name : names) {
        // Each value is printed before the next is read: if the third name fails, the first two
        // lines are still output and main reports the error.
        const std::string value = readFeature(camera, name);
        std::printf("%s=%s\n", name.name.c_str(), value.c_str());
    }
    return 0;
}

}  // namespace

const Command kGetCommand = {"get", "read features",
    "usage: vm3d get CAMERA NAME[:TYPE]...\n\n"
    "Prints NAME=VALUE for every feature. TYPE is int, float or string; without\n"
    "it the tool uses the type it knows, or the first type the camera accepts.\n\n" VM3D_CAMERA_HELP,
    runGet};

}  // namespace vm3d
