// vm3d: the kit's command-line tool. This file finds the command and ends
// the program on its result; the commands are in files of their own.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "base/errors.hpp"
#include "base/signals.hpp"
#include "tev3d_acquire.h"
#include "vm3d/command.hpp"
#include "vm3d/output.hpp"
#include "vm3d/version.hpp"

namespace vm3d {
namespace {

void printUsage(std::FILE* to) {
    std::fputs("usage: vm3d COMMAND [ARGUMENTS]\n\ncommands:\n", to);
    for (const auto& c : commands()) std::fprintf(to, "  %-9s  %s\n", c.name, c.summary);
    std::fputs("\n'vm3d help COMMAND' or 'vm3d COMMAND --help' shows the arguments of a command;\n"
               "'vm3d --version' the versions of the tool and its libraries.\n", to);
}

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
    // Whatever ends the tool, short of SIGKILL, takes its temporaries along.
    removeTemporariesOnFatalSignals();
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    std::string name = argv[1];
    if (name == "--version") {
        printVersion(stdout);
        return finishOutput(nullptr, 0);
    }
    // "vm3d help COMMAND" is "vm3d COMMAND --help".
    const bool helpFor = name == "help" && argc == 3;
    if (helpFor) name = argv[2];
    if (!helpFor && (name == "--help" || name == "-h" || name == "help")) {
        printUsage(stdout);
        return finishOutput(nullptr, 0);
    }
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
        return finishOutput(nullptr, 0);
    }
    const Arguments args(argv + 2, argv + argc);
    if (asksForHelp(args)) {
        std::fputs(command->usage, stdout);
        return finishOutput(command->name, 0);
    }
    try {
        return finishOutput(command->name, command->run(args));
    } catch (const UsageError& e) {
        // The synopsis only; the whole text is one --help away.
        const std::string usage = command->usage;
        std::fprintf(stderr, "vm3d %s: %s\n%s\n'vm3d %s --help' tells more.\n", command->name, e.what(),
                     usage.substr(0, usage.find("\n\n") + 1).c_str(), command->name);
        return 2;
    } catch (const KitError& e) {
        std::fprintf(stderr, "vm3d %s: error %d: %s\n", command->name, e.code(), e.what());
        return 1;
    } catch (const ToolError& e) {
        std::fprintf(stderr, "vm3d %s: error: %s\n", command->name, e.what());
        return 1;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vm3d %s: error %d: out of memory\n", command->name, TEV3D_ERR_NO_MEMORY);
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vm3d %s: error: %s\n", command->name, e.what());
        return 1;
    }
} catch (const std::bad_alloc&) {
    std::fprintf(stderr, "vm3d: error %d: out of memory\n", TEV3D_ERR_NO_MEMORY);
    return 1;
} catch (const std::exception& e) {
    std::fprintf(stderr, "vm3d: error: %s\n", e.what());
    return 1;
}
