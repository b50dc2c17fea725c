#include "Tables.hpp"

#include "tev3d/Error.hpp"

namespace vm3dcam {
namespace impl {

FGTable fgTable;

FGTable::FGTable() {
    FGData file;
    file.fgdFile = "file.fgd";
    _entries.emplace(FG_FILE, std::move(file));
}

FG_Type FGTable::getFGType(const std::string& name) const {
    for (const auto& entry : _entries) {
        for (const auto& fragment : entry.second.names) {
            if (name.find(fragment) != std::string::npos) return static_cast<FG_Type>(entry.first);
        }
    }
    return FG_UNKNOWN;
}

FGData FGTable::getFGData(FG_Type type) { return getFGData(static_cast<int>(type)); }

FGData FGTable::getFGData(int type) {
    if (type < 0 || static_cast<std::size_t>(type) > _entries.size()) {
        throw tev3d::Error(VM3DCAM_ERR_CAMERA,
                           "Tried to get information from an unknown framegrabber type %i", type);
    }
    // Lookups of existing entries stay read-only, so cameras may be created
    // concurrently; only a missing entry in range changes the table.
    auto found = _entries.find(type);
    if (found != _entries.end()) return found->second;
    return _entries.emplace(type, FGData{}).first->second;
}

std::string runConfigCallback(const FGData& data, FG_Type type, int port, int board, int channel) {
    if (!data.configCallback) {
        throw tev3d::Error(VM3DCAM_ERR_CAMERA, "No frame grabber configuration callback for type %i",
                           static_cast<int>(type));
    }
    char buffer[1024] = {};
    int result = data.configCallback(port, board, channel, buffer, sizeof buffer);
    if (result != 0) {
        throw tev3d::Error(VM3DCAM_ERR_CAMERA, "Error in frame grabber configuration callback: %i",
                           result);
    }
    // The callback promises a terminated text; do not rely on it.
    buffer[sizeof buffer - 1] = '\0';
    return std::string(buffer);
}

int portFromFrameGrabber(FG_Type, int, int) {
    throw tev3d::Error(VM3DCAM_ERR_CAMERA, "OS not supported");
}

}  // namespace impl
}  // namespace vm3dcam
