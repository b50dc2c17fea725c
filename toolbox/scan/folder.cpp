/*
 * Replaces a fixed list of files in one folder as a set, with a hidden folder inside it as the
 * staging place. Construction locks the target, finishes what earlier runs left and opens the
 * staging folder; create() fills it, and commit() lists the outcome in a manifest, renames the
 * folder as the mark and moves the files out. The manifest lets a later run repeat the move
 * through completeSet(). _stage names the folder in either state, and _committed decides whether
 * discard() may delete it.
 */
#include "scan/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/errors.hpp"
#include "base/files.hpp"
#include "base/signals.hpp"

namespace vm3d {
namespace {

const std::string kStagePrefix = ".vm3d-scan.";
const std::string kCommitPrefix = ".vm3d-scan-commit.";
// In a set's folder: "+name" for a file that replaces its earlier one,
// "-name" for an earlier file the set removes.
const char* const kManifest = ".manifest";
const char* const kBackupSuffix = ".old";

bool exists(int dirfd, const std::string& name) {
    struct stat info;
    return ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool isRegular(int dirfd, const std::string& name) {
    struct stat info;
    return ::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode);
}

std::string readManifest(int setfd) {
    const int fd = ::openat(setfd, kManifest, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char chunk[4096];
    for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<size_t>(got));
    ::close(fd);
    return text;
}

// Moves a marked set's files into place: those still in the set folder go
// in, the earlier files it removes go. Returns false when a step failed.
bool completeSet(int dirfd, int setfd) {
    std::istringstream lines(readManifest(setfd));
    bool ok = true;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() < 2 || line.find('/') != std::string::npos) continue;
        const std::string name = line.substr(1);
        // A "+" name no longer in the set folder went in before the run was cut short. Passing
        // over it lets the same manifest be worked through again from the top.
        if (line[0] == '+' && exists(setfd, name)) {
            ok = ::renameat(setfd, name.c_str(), dirfd, name.c_str()) == 0 && ok;
        } else if (line[0] == '-' && isRegular(dirfd, name)) {
            ok = (::unlinkat(dirfd, name.c_str(), 0) == 0 || errno == ENOENT) && ok;
        }
    }
    return ok;
}

}  // namespace

void recoverScanFolder(int dirfd) {
    // fdopendir() takes the descriptor over and closedir() closes it, so the listing gets one of
    // its own and the caller's dirfd stays open.
    const int listed = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return;
    std::vector<std::string> marked;
    if (DIR* folder = ::fdopendir(listed)) {
        while (const dirent* entry = ::readdir(folder))
            if (isTemporaryName(entry->d_name, kCommitPrefix)) marked.emplace_back(entry->d_name);
        ::closedir(folder);
    } else {
        ::close(listed);
    }
    // The older a set, the earlier it goes in: the newest wins.
    std::vector<std::pair<long long, std::string>> byAge;
    for (const std::string& name : marked) {
        struct stat info;
        // Only folders count as sets. The change time becomes one number of nanoseconds, 2 s and 5
        // ns giving 2000000005, and equal times fall back to the order of the names in the sort.
        if (::fstatat(dirfd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode))
            byAge.emplace_back(static_cast<long long>(info.st_ctim.tv_sec) * 1000000000LL + info.st_ctim.tv_nsec,
                               name);
    }
    std::sort(byAge.begin(), byAge.end());
    for (const auto& set : byAge) {
        int setfd = -1;
        if (!isAbandoned(dirfd, set.second, true, &setfd)) continue;
        // A set with a failed step keeps its folder and manifest for a later try. After success
        // the moves are synced before the manifest goes, as nothing could repeat them afterwards.
        if (completeSet(dirfd, setfd)) {
            ::fsync(dirfd);
            removeFolder(dirfd, set.second);
        }
        ::close(setfd);
    }
    std::vector<std::string> prefixes = {kStagePrefix};
    // Temporaries of earlier versions of the tool, one beside each file.
    for (const char* name : {"range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"})
        prefixes.push_back(std::string(".") + name + ".");
    removeAbandonedTemporaries(dirfd, prefixes);
    ::fsync(dirfd);
}

ScanFolder::ScanFolder(const std::string& folder, std::vector<std::string> names)
    : _folder(folder), _names(std::move(names)) {
    _dirfd = openFolder(folder);
    try {
        // The lock covers recovery, the check and the making of the staging folder, and ends with
        // the try block; commit() takes it anew, so it is not held while the files are written.
        FolderLock lock(_dirfd);
        recoverScanFolder(_dirfd);
        checkTargets();
        _stagefd = createTemporaryFolder(_dirfd, folder, kStagePrefix, &_stage);
        _cleanupSlot = registerTemporary(joinPath(folder, _stage.c_str()), true);
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so what was opened
        // so far is let go here.
        discard();
        throw;
    }
}

ScanFolder::~ScanFolder() { discard(); }

void ScanFolder::discard() noexcept {
    // After a commit() that put the earlier files back, _committed is still false and _stage holds
    // the marked name, so the marked folder goes too and no later run completes it. Removal needs
    // _dirfd and so comes before the closing.
    if (!_stage.empty() && !_committed) removeFolder(_dirfd, _stage);
    _stage.clear();
    forgetTemporary(_cleanupSlot);
    _cleanupSlot = -1;
    if (_stagefd >= 0) ::close(_stagefd);
    if (_dirfd >= 0) ::close(_dirfd);
    _stagefd = _dirfd = -1;
}

void ScanFolder::checkTargets() const {
    for (const std::string& name : _names) regularOrAbsent(_dirfd, name, joinPath(_folder, name.c_str()));
}

OutputFile ScanFolder::create(const std::string& name, size_t bufferBytes) {
    if (std::find(_names.begin(), _names.end(), name) == _names.end() ||
        std::find(_created.begin(), _created.end(), name) != _created.end())
        throw ToolError("a scan writes " + name + " once, and only the files it names");
    const std::string shown = joinPath(_folder, name.c_str());
    const int fd =
        ::openat(_stagefd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw ToolError("cannot write " + shown + ": " + std::strerror(errno));
    // Noted only once the file exists, as commit() writes "+" for the names found here and tries
    // to move each of them.
    _created.push_back(name);
    return OutputFile(fd, shown, bufferBytes);
}

int ScanFolder::openForReading(const std::string& name) const {
    const int fd = ::openat(_stagefd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw ToolError("cannot read " + joinPath(_folder, name.c_str()) + ": " + std::strerror(errno));
    return fd;
}

void ScanFolder::commit() {
    if (_committed) return;
    {
        std::string manifest;
        // With range.png created and grey.png not, this gives "+range.png" and "-grey.png", a line
        // each.
        for (const std::string& name : _names) {
            const bool created = std::find(_created.begin(), _created.end(), name) != _created.end();
            manifest += (created ? "+" : "-") + name + "\n";
        }
        const int fd = ::openat(_stagefd, kManifest, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) throw ToolError("cannot write into " + _folder + ": " + std::strerror(errno));
        OutputFile file(fd, joinPath(_folder, _stage.c_str()));
        file.write(manifest.data(), manifest.size());
        file.sync();
        file.close();
    }
    // The manifest and the folder's entries must be on disk before the rename below, or a crash
    // could leave a marked set without its list.
    syncFolder(_stagefd, _folder);

    FolderLock lock(_dirfd);
    // What appeared meanwhile where the files go is not replaced either.
    checkTargets();
    // The earlier files stay reachable until the new ones are all in; where
    // the file system has no hard links a failed rename cannot be undone,
    // and the next scan completes the move instead.
    bool undoable = true;
    for (const std::string& name : _names)
        if (exists(_dirfd, name) &&
            ::linkat(_dirfd, name.c_str(), _stagefd, (name + kBackupSuffix).c_str(), 0) != 0)
            undoable = false;
    // .vm3d-scan.Ab12Cd becomes .vm3d-scan-commit.Ab12Cd. _stagefd stays good, as an open
    // descriptor follows the folder and not its name.
    const std::string marked = kCommitPrefix + _stage.substr(kStagePrefix.size());
    if (::renameat(_dirfd, _stage.c_str(), _dirfd, marked.c_str()) != 0)
        throw ToolError("cannot move the scan's files into " + _folder + ": " + std::strerror(errno));
    _stage = marked;
    // From here a signal leaves the marked set to the next run.
    forgetTemporary(_cleanupSlot);
    _cleanupSlot = -1;
    syncFolder(_dirfd, _folder);

    std::vector<std::string> changed;
    int error = 0;
    for (const std::string& name : _names) {
        const bool created = std::find(_created.begin(), _created.end(), name) != _created.end();
        // An earlier file that is already gone counts as removed.
        const bool done = created ? ::renameat(_stagefd, name.c_str(), _dirfd, name.c_str()) == 0
                                  : ::unlinkat(_dirfd, name.c_str(), 0) == 0 || errno == ENOENT;
        if (!done) {
            error = errno;
            break;
        }
        changed.push_back(name);
    }
    // EINVAL is what a file system gives that cannot sync a folder; it does not fail the commit.
    if (error == 0 && ::fsync(_dirfd) != 0 && errno != EINVAL) error = errno;
    if (error != 0) {
        // Without a full set of backups, going back could lose an earlier file, so the move is
        // left half done and completeSet() ends it from the manifest. _committed only keeps
        // discard() from deleting that folder.
        if (!undoable) {
            _committed = true;  // the marked set stays for the next run
            throw ToolError("cannot move the scan's files into " + _folder + ": " + std::strerror(error) +
                            "; the next scan into this folder completes the move");
        }
        bool undone = true;
        // Only the names the loop got through are reversed; the one that failed and those after it
        // still have their earlier file in place.
        for (const std::string& name : changed) {
            const std::string backup = name + kBackupSuffix;
            undone = (exists(_stagefd, backup) ? ::renameat(_stagefd, backup.c_str(), _dirfd, name.c_str()) == 0
                                               : ::unlinkat(_dirfd, name.c_str(), 0) == 0) &&
                     undone;
        }
        ::fsync(_dirfd);
        // Half undone, the marked set stays: the next scan completes the move.
        if (!undone) _committed = true;
        throw ToolError("cannot move the scan's files into " + _folder + ": " + std::strerror(error) +
                        (undone ? "; the earlier files are as they were"
                                : "; the next scan into this folder completes the move"));
    }
    _committed = true;
    removeFolder(_dirfd, _stage);
    ::fsync(_dirfd);
}

}  // namespace vm3d
