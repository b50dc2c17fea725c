// The files of one scan, replacing those of an earlier scan in the same
// folder all together or not at all, beside whatever else the folder holds.
//
// The new files are written into a hidden folder of their own inside the
// target folder (".vm3d-scan.XXXXXX"). commit() makes them durable, keeps
// the earlier files as hard links beside them, marks the set complete by
// renaming that folder (".vm3d-scan-commit.XXXXXX"), then renames each file
// over its earlier one and removes the earlier files this scan does not
// replace. Should a rename fail, the earlier files are put back. A run
// killed in the middle of those renames leaves the marked folder, and the
// next ScanFolder on that folder completes the move first, so every reader
// finds the earlier set or the new one once a run has looked; a run killed
// before the mark leaves a folder the next one removes.
#ifndef VM3D_SCAN_FOLDER_HPP
#define VM3D_SCAN_FOLDER_HPP

#include <string>
#include <vector>

#include "base/output.hpp"

namespace vm3d {

class ScanFolder {
public:
    // `folder` must exist. `names` are every file a scan may leave there:
    // each must be absent or a regular file (a link, FIFO, device or folder
    // of that name is refused now and again at the commit). Throws ToolError.
    ScanFolder(const std::string& folder, std::vector<std::string> names);
    // Removes the new files unless committed.
    ~ScanFolder();
    ScanFolder(const ScanFolder&) = delete;
    ScanFolder& operator=(const ScanFolder&) = delete;

    const std::string& folder() const { return _folder; }
    // A new file `name` (one of the names) of the set; messages call it by
    // its place in the folder.
    OutputFile create(const std::string& name, size_t bufferBytes = 1 << 20);
    // One of the new files, open for reading (the caller closes it).
    int openForReading(const std::string& name) const;
    // Replaces the earlier files by those created (each must be closed),
    // and removes the earlier ones of the other names. Throws ToolError;
    // the folder then holds the earlier files.
    void commit();

private:
    void checkTargets() const;
    void discard() noexcept;

    std::string _folder;
    std::vector<std::string> _names, _created;
    int _dirfd = -1, _stagefd = -1;
    std::string _stage;
    int _cleanupSlot = -1;
    bool _committed = false;
};

// Completes or removes what killed runs left in `dirfd` (see ScanFolder);
// needs the folder's lock. Quietly leaves what it cannot handle.
void recoverScanFolder(int dirfd);

}  // namespace vm3d

#endif
