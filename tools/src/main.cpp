// vm3d: the kit's command-line tool.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "commands.hpp"
#include "errors.hpp"
#include "output.hpp"
#include "tev3d_acquire.h"
#include "version.hpp"

namespace vm3d {

// The extern declaration in commands.hpp gives this constant external linkage; without that
// include, a const at namespace scope would be local to this source file and other users would
// fail to link.
const char* const kDefaultCamera =
    "sim:CameraName=RX73 demo;Window.W=640;Window.H=210;PeakDetector.Mode=1;"
    "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=150";

// A macro rather than a constant, because the compiler joins only adjacent string literals: the
// usage texts below append it and each stays one plain const char*. It starts without a blank
// line, so the text in front has to supply one.
#define CAMERA_HELP                                                                     \
    "CAMERA is one of\n"                                                                \
    "  file:PATH:WIDTHxHEIGHT  a PGM recording, read as RX71 data: WIDTH grey-image\n"  \
    "                          columns (the peak data follows in 5 more), HEIGHT lines\n" \
    "  sim:SETTINGS            a simulated GigE camera, e.g. \"sim:CameraName=RX73 demo;\n" \
    "                          Window.W=640;Window.H=210;PeakDetector.Mode=1\"\n"        \
    "  gige:ADDRESS[;SETTINGS] a GigE Vision camera by its IPv4 address, e.g.\n"          \
    "                          \"gige:192.168.1.20;ExposureTime=500\"; gige:config=PATH\n" \
    "                          opens one again from a file it saved\n"

// The table is built on the first call, not at start-up, so when main makes that call a failed
// allocation still lands in its try block. Later calls return the same vector, which is never
// changed, so main may keep a pointer to an entry. Each usage text has to start with the synopsis
// followed by a blank line, because main cuts there when it reports a UsageError. The order of the
// entries is the order in which printUsage lists them.
const std::vector<Command>& commands() {
    static const std::vector<Command> table = {
        {"info", "show a camera's model, window, mode and features",
         "usage: vm3d info CAMERA\n\n"
         "Shows model, interface, window, mode, resolution, peaks, profile length,\n"
         "lost frames and the camera's features with their values.\n\n" CAMERA_HELP,
         runInfo},
        {"get", "read features",
         "usage: vm3d get CAMERA NAME[:TYPE]...\n\n"
         "Prints NAME=VALUE for every feature. TYPE is int, float or string; without\n"
         "it the tool uses the type it knows, or the first type the camera accepts.\n\n" CAMERA_HELP,
         runGet},
        {"set", "write features",
         "usage: vm3d set CAMERA NAME[:TYPE]=VALUE...\n\n"
         "Writes every feature in order and prints the value read back. Without TYPE\n"
         "the value's form decides: an integer (42, 0x2A), else a number (2.5), else a\n"
         "string; a feature the tool knows keeps its own type when the value fits it\n"
         "(ExposureTime=500 is written as a float). A simulated camera lives only as\n"
         "long as the command: settings that other commands should see belong in its\n"
         "sim: string.\n\n" CAMERA_HELP,
         runSet},
        {"scan", "grab and decode frames into range image, preview, point cloud and CSV",
         "usage: vm3d scan [CAMERA] [--frames N] [--out DIR] [--peak 0|1]\n"
         "                 [--scale-x S] [--scale-y S] [--scale-z S] [--timeout MS]\n"
         "                 [--ply binary|ascii]\n\n"
         "Grabs N frames and decodes every one: profile, width, quality\n"
         "and, on an RX73, the line scan, of the first peak or (--peak 1) the second.\n"
         "Writes into DIR (default scan-output):\n"
         "  range.png    16-bit grey, one row per frame, one column per profile point,\n"
         "               value = round(position * 64), 0 where there is no peak\n"
         "  preview.png  colour-mapped range image: red for the smallest positions (the\n"
         "               highest points), blue for the largest, black: no peak\n"
         "  cloud.ply    point cloud of the valid points: x = column, y = frame,\n"
         "               z = position, each times its --scale (default 1); binary\n"
         "               little-endian floats, or ASCII with --ply ascii\n"
         "  scan.csv     frame,column,profile,width,quality[,linescan] for every point\n"
         "  grey.png     the grey image of the last frame, when the mode has one\n"
         "N is 200 by default (one pass over the simulator's scene), for a recording\n"
         "the number of frames it holds (it starts over after its last frame).\n"
         "Frames are written as they come: a scan may be of any length.\n"
         "Without CAMERA a simulated RX73 scans the simulator's built-in object.\n\n" CAMERA_HELP,
         runScan},
        {"view", "show a camera live in the browser",
         "usage: vm3d view [CAMERA] [--listen ADDRESS:PORT] [--out DIR]\n\n"
         "Grabs and decodes every frame and serves a live view on http://127.0.0.1:8080/:\n"
         "the profile, a waterfall range image, the grey image, frame rate, lost\n"
         "frames and decode time, and the camera's features, which the page can\n"
         "change. Saves from the page go into DIR (default view-output), one folder\n"
         "per save with the files vm3d scan writes. Ctrl-C stops.\n"
         "--listen takes an IP address and port ([::1]:8080 for IPv6, port 0 for any\n"
         "free one). Off loopback the address printed carries an access token\n"
         "without which the page gets nothing. Without CAMERA a simulated RX73 shows\n"
         "the simulator's object.\n\n" CAMERA_HELP,
         runView},
        {"record", "store raw frames as a PGM recording",
         "usage: vm3d record CAMERA --frames N [--timeout MS] OUT.pgm\n\n"
         "Stores N raw frames back to back as binary PGM (8-bit, or 16-bit big-endian\n"
         "for 16-bit frames), the format that file: cameras play back.\n\n" CAMERA_HELP,
         runRecord},
        {"zerlin", "decode a Zerlin-coded image",
         "usage: vm3d zerlin IN.pgm OUT.(pgm|png) [--color] [--threads N]\n\n"
         "Decodes an 8-bit PGM with one Zerlin-coded line per row. --color decodes the\n"
         "colour variant (two interleaved channels); --threads sets the decoder's\n"
         "worker count (0 to 4, 0 decodes on the calling thread).\n",
         runZerlin},
    };
    return table;
}

namespace {

// The caller picks the stream: standard output when the list was asked for, standard error when
// the command line was wrong. Names are padded to eight columns; a longer one would still print
// whole but push its summary out of line.
void printUsage(std::FILE* to) {
    std::fputs("usage: vm3d COMMAND [ARGUMENTS]\n\ncommands:\n", to);
    for (const auto& c : commands()) std::fprintf(to, "  %-8s %s\n", c.name, c.summary);
    std::fputs("\n'vm3d help COMMAND' or 'vm3d COMMAND --help' shows the arguments of a command;\n"
               "'vm3d --version' the versions of the tool and its libraries.\n", to);
}

// Looks at every argument up to a "--", so help wins even when the other arguments are wrong, and
// the command is not run. After "--" the words belong to the command: "get CAMERA -- --help" gives
// false.
bool asksForHelp(const Arguments& args) {
    for (const auto& a : args) {
        if (a == "--") return false;
        if (a == "--help" || a == "-h") return true;
    }
    return false;
}

}  // namespace
}  // namespace vm3d

// The whole body is in the try block: running out of memory anywhere, even
// while the arguments are copied, is reported rather than aborting.
int main(int argc, char** argv) try {
    using namespace vm3d;
    // Also guards the read of argv[1] below. A bare "vm3d" counts as a wrong command line, hence
    // standard error and status 2.
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    std::string name = argv[1];
    // Handled before the table lookup, since it is no command; for the same reason finishOutput
    // gets a null name and leaves it out of its message.
    if (name == "--version") {
        printVersion(stdout);
        return finishOutput(nullptr, 0);
    }
    // "vm3d help COMMAND" is "vm3d COMMAND --help".
    const bool helpFor = name == "help" && argc == 3;
    // From here on the name is the command asked about: "vm3d help scan" has argc 3 and looks up
    // "scan".
    if (helpFor) name = argv[2];
    // With "help" and any other number of words the general list appears: "vm3d help" has argc 2,
    // "vm3d help get set" has argc 4.
    if (!helpFor && (name == "--help" || name == "-h" || name == "help")) {
        printUsage(stdout);
        return finishOutput(nullptr, 0);
    }
    // Points into the static table, so it stays valid in the catch clauses below, which need the
    // name and the usage text.
    const Command* command = nullptr;
    for (const auto& c : commands())
        if (name == c.name) command = &c;
    if (!command) {
        std::fprintf(stderr, "vm3d: unknown command '%s'\n\n", name.c_str());
        printUsage(stderr);
        return 2;
    }
    if (helpFor) {
        std::fputs(command->usage, stdout);
        return 0;
    }
    // argc is at least 2 here, so the range is valid; it is empty when nothing follows the command
    // name.
    const Arguments args(argv + 2, argv + argc);
    if (asksForHelp(args)) {
        std::fputs(command->usage, stdout);
        return finishOutput(command->name, 0);
    }
    // This inner block exists so that messages can name the command; what is thrown before it
    // reaches the handlers of main itself. The three error classes and bad_alloc all derive from
    // std::exception, so that clause has to stay last or it would hide the others. finishOutput
    // runs only after the command has returned, since its status is an argument of the call.
    try {
        return finishOutput(command->name, command->run(args));
    } catch (const UsageError& e) {
        // The synopsis only; the whole text is one --help away.
        const std::string usage = command->usage;
        // Cuts after the first newline of the blank line: for "get" this leaves the single line
        // "usage: vm3d get CAMERA NAME[:TYPE]...", for "scan" all three synopsis lines. Without a
        // blank line find gives npos, npos + 1 wraps to 0, and no synopsis would be printed.
        std::fprintf(stderr, "vm3d %s: %s\n%s\n'vm3d %s --help' tells more.\n", command->name, e.what(),
                     usage.substr(0, usage.find("\n\n") + 1).c_str(), command->name);
        return 2;
    } catch (const KitError& e) {
        // The library's code is printed for the user only; the exit status is 1 whatever its
        // value.
        std::fprintf(stderr, "vm3d %s: error %d: %s\n", command->name, e.code(), e.what());
        return 1;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "vm3d %s: error: %s\n", command->name, e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        // Uses the wording of a KitError, so running out of memory looks the same whether a
        // library reports it or the tool's own allocation fails.
        std::fprintf(stderr, "vm3d %s: error %d: out of memory\n", command->name, TEV3D_ERR_NO_MEMORY);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm3d %s: error: %s\n", command->name, e.what());
        return 1;
    }
} catch (const std::bad_alloc&) {
    // Locals of the try block are out of scope here, so the message cannot name a command.
    std::fprintf(stderr, "vm3d: error %d: out of memory\n", TEV3D_ERR_NO_MEMORY);
    return 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "vm3d: error: %s\n", e.what());
    return 1;
}
