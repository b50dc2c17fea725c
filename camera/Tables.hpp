// The frame-grabber table: the description file and configuration callback
// of each frame-grabber type, built once when the library is loaded.
#ifndef VM3DCAM_TABLES_HPP
#define VM3DCAM_TABLES_HPP

#include <map>
#include <string>
#include <vector>

#include "vm3dcam.h"

namespace vm3dcam {
namespace impl {

// Writes a NUL-terminated parameter string for the acquisition library into
// buffer (size bytes) and returns 0, or returns a non-zero error number.
using FGConfigCallback = int (*)(int port, int board, int channel, char* buffer, int size);

struct FGData {
    std::vector<std::string> names;  // fragments that identify the type
    FGConfigCallback configCallback = nullptr;
    std::string fgdFile;
};

class FGTable {
public:
    FGTable();

    // The first entry (ascending type) with a name fragment found anywhere in
    // name; FG_UNKNOWN when none.
    FG_Type getFGType(const std::string& name) const;

    // A copy of the entry of type. Types below 0 or above the number of
    // entries fail with -1101; a type in range without an entry gets an empty
    // one. Not safe against concurrent lookups when it adds an entry.
    FGData getFGData(FG_Type type);
    // Same, for a type that arrives as a plain number (it may lie outside
    // the values of FG_Type).
    FGData getFGData(int type);

private:
    // Keyed by the type's number so that any number can be looked up safely.
    std::map<int, FGData> _entries;
};

extern FGTable fgTable;

// Runs the entry's configuration callback with a 1024-byte buffer and
// returns the text it wrote. A null callback fails with -1101 rather than
// being called; a non-zero result fails with -1101 and the number.
std::string runConfigCallback(const FGData& data, FG_Type type, int port, int board, int channel);

// Not available on this platform: always -1101 "OS not supported".
int portFromFrameGrabber(FG_Type type, int board, int channel);

}  // namespace impl
}  // namespace vm3dcam

#endif
