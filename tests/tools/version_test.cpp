// vm3d --version and vm3d help COMMAND, run as a user runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "run_tool.hpp"

namespace {

class VersionTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/vm3d_version_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    ToolRun run(const std::vector<std::string>& args) const { return runTool(args, dir_); }
    std::string dir_;
};

}  // namespace

// The kit version, the word size, and every library with the version of the
// file actually loaded (the build tree's, here).
TEST_F(VersionTest, VersionNamesTheKitAndTheLoadedLibraries) {
    const ToolRun r = run({"--version"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("vm3d " KIT_VERSION " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find(std::to_string(sizeof(void*) * 8) + "-bit"), std::string::npos) << r.out;
    const std::string libdir = std::filesystem::canonical(LIBDIR).string();
    for (const char* lib : {"libvm3dcam", "libvlmpeakfinder", "libacquire", "libvmZerlin"}) {
        // "<name> <version> <file>", the version being the file's own.
        const std::string file = libdir + "/" + lib + ".so." KIT_VERSION;
        const auto line = r.out.find(std::string("\n") + lib + " ");
        ASSERT_NE(line, std::string::npos) << lib << " missing from\n" << r.out;
        const std::string text = r.out.substr(line + 1, r.out.find('\n', line + 1) - line - 1);
        EXPECT_NE(text.find(" " KIT_VERSION " "), std::string::npos) << text;
        EXPECT_NE(text.find(file), std::string::npos) << "no " << file << " in " << text;
    }
    EXPECT_NE(r.out.find("interface number 100"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("decoder version 236"), std::string::npos) << r.out;
}

TEST_F(VersionTest, HelpCommandIsTheCommandsHelp) {
    for (const char* command : {"info", "scan", "zerlin"}) {
        const ToolRun help = run({"help", command});
        const ToolRun option = run({command, "--help"});
        EXPECT_EQ(help.status, 0) << command;
        EXPECT_EQ(help.out, option.out) << command;
    }
    const ToolRun unknown = run({"help", "nosuch"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("unknown command 'nosuch'"), std::string::npos) << unknown.err;
}
