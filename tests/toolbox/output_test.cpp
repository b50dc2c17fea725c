// Outputs that replace one file: what they refuse, what they leave on
// failure, the mode of what they make, the order in which data and names
// are made durable, and the temporaries a killed run left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/output.hpp"
#include "syscall_log.hpp"
#include "temp_dir.hpp"

using namespace vm3d;

namespace {

using ReplacingFileTest = TempDir;

std::vector<std::string> entriesOf(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string errorOf(const std::string& path) {
    try {
        ReplacingFile out(path);
    } catch (const ToolError& e) {
        return e.what();
    }
    return "";
}

}  // namespace

// Writing through a link overwrote its target; a FIFO blocked for ever; a
// device was written to. Each is refused and left as it is.
TEST_F(ReplacingFileTest, RefusesAnythingButARegularFile) {
    spit(path("target"), "kept");
    ASSERT_EQ(symlink(path("target").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    std::filesystem::create_directory(path("folder"));
    const struct { std::string path; std::string says; } cases[] = {
        {path("link"), "is a symbolic link, not a regular file"},
        {path("fifo"), "is a FIFO, not a regular file"},
        {"/dev/null", "is a device, not a regular file"},
        {path("folder"), "is a folder, not a regular file"},
        {path("folder/"), "names a folder"},
        {path("none/out.pgm"), "cannot write into folder " + dir_ + "/none: No such file or directory"},
    };
    for (const auto& c : cases) EXPECT_NE(errorOf(c.path).find(c.says), std::string::npos) << c.path << ": " << errorOf(c.path);
    EXPECT_EQ(slurp(path("target")), "kept");
    EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"fifo", "folder", "link", "target"}));
}

// Until commit() the target is what it was, and a file that is never
// committed leaves nothing behind; a committed one keeps the mode of the
// file it replaces, and a new one gets the umask's (read without changing
// the process's umask: the dance umask(0), umask(mask) gave files of other
// threads mode 0666 meanwhile).
TEST_F(ReplacingFileTest, ReplacesOnlyWhenCommittedAndKeepsTheMode) {
    spit(path("old.pgm"), "old");
    ASSERT_EQ(chmod(path("old.pgm").c_str(), 0640), 0);
    {
        ReplacingFile out(path("old.pgm"));
        out.file().write("new", 3);
        out.file().flush();
        EXPECT_EQ(slurp(path("old.pgm")), "old");
    }
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"old.pgm"});

    const mode_t saved = umask(027);
    syscall_log::start();
    for (const char* name : {"old.pgm", "new.pgm"}) {
        ReplacingFile out(path(name));
        out.file().write("new", 3);
        out.commit();
    }
    const std::vector<std::string> calls = syscall_log::stop();
    umask(saved);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "umask"), 0);
    EXPECT_EQ(slurp(path("old.pgm")), "new");
    struct stat info;
    ASSERT_EQ(stat(path("old.pgm").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    ASSERT_EQ(stat(path("new.pgm").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);  // 0666 less the umask 027
    EXPECT_EQ(entriesOf(dir_), (std::vector<std::string>{"new.pgm", "old.pgm"}));
}

// The data must be on disk before the name points at it, and the rename
// on disk before the program says it is done.
TEST_F(ReplacingFileTest, DataIsDurableBeforeTheRenameAndTheRenameAfter) {
    syscall_log::start();
    {
        ReplacingFile out(path("rec.pgm"));
        out.file().write("data", 4);
        out.commit();
    }
    const std::vector<std::string> calls = syscall_log::stop();
    ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
    EXPECT_EQ(calls[0].rfind("fsync .rec.pgm.", 0), 0u) << calls[0];
    EXPECT_EQ(calls[1].rfind("rename .rec.pgm.", 0), 0u) << calls[1];
    EXPECT_EQ(calls[1].substr(calls[1].size() - 8), " rec.pgm") << calls[1];
    EXPECT_EQ(calls[2], "fsync " + dir_.substr(dir_.rfind('/') + 1));
}

// A failed rename leaves the target and no temporary.
TEST_F(ReplacingFileTest, AFailedRenameLeavesTheTarget) {
    spit(path("rec.pgm"), "old");
    {
        ReplacingFile out(path("rec.pgm"));
        out.file().write("new", 3);
        syscall_log::start();
        syscall_log::failRename(0, EIO);
        EXPECT_THROW(out.commit(), ToolError);
        syscall_log::stop();
    }
    EXPECT_EQ(slurp(path("rec.pgm")), "old");
    EXPECT_EQ(entriesOf(dir_), std::vector<std::string>{"rec.pgm"});
}

// A killed run leaves its temporary; the next run for the same target
// removes it, but never one that a live run holds, nor a user's file that
// only looks alike.
TEST_F(ReplacingFileTest, TheNextRunRemovesWhatAKilledRunLeft) {
    spit(path(".rec.pgm.Ab3dE9"), "left by a killed run");
    spit(path(".rec.pgm.Live01"), "being written");
    spit(path(".rec.pgm.notours"), "a user's");
    spit(path(".other.pgm.Ab3dE9"), "another target's");
    const int live = open(path(".rec.pgm.Live01").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(live, LOCK_EX), 0);
    {
        ReplacingFile out(path("rec.pgm"));
        out.file().write("new", 3);
        out.commit();
    }
    close(live);
    EXPECT_EQ(entriesOf(dir_),
              (std::vector<std::string>{".other.pgm.Ab3dE9", ".rec.pgm.Live01", ".rec.pgm.notours", "rec.pgm"}));
}

TEST(PathPartsTest, FolderAndName) {
    const struct { const char* path; const char* folder; const char* name; } cases[] = {
        {"rec.pgm", ".", "rec.pgm"}, {"a/b/rec.pgm", "a/b", "rec.pgm"}, {"/rec.pgm", "/", "rec.pgm"},
        {"a/", "a", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(folderOf(c.path), c.folder) << c.path;
        EXPECT_EQ(nameOf(c.path), c.name) << c.path;
    }
}
