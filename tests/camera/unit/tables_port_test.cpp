// The frame-grabber table and the port layer, which has no port library on
// this platform and fails every operation with a fixed message.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "Tables.hpp"
#include "tev3d/Error.hpp"
#include "vm3DCom.hpp"

namespace {

using vm3dcam::impl::FGTable;

// Checks the code and the exact text, so a changed wording fails too. Only tev3d::Error is caught
// here; an exception of another type leaves the helper and GoogleTest reports it as a failure of
// the test.
void expectError(const std::function<void()>& call, int code, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no error for " << message;
    } catch (const tev3d::Error& e) {
        EXPECT_EQ(e.code, code);
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(FGTable, HoldsTheFileEntryAndGrowsOnlyWithinRange) {
    FGTable table;
    // The entry is held as a copy, so the lookups below that grow the table cannot change or
    // invalidate it.
    vm3dcam::impl::FGData file = table.getFGData(FG_FILE);
    EXPECT_EQ(file.fgdFile, "file.fgd");
    EXPECT_TRUE(file.names.empty());
    EXPECT_EQ(file.configCallback, nullptr);

    // With one entry the table accepts 0 and the slot just past the end, 1. So -1 lies below the
    // range and 5 beyond that slot, and both are refused.
    expectError([&] { table.getFGData(-1); }, -1101,
                "Tried to get information from an unknown framegrabber type -1");
    expectError([&] { table.getFGData(5); }, -1101,
                "Tried to get information from an unknown framegrabber type 5");
    // One entry: type 1 is in range and gets an empty entry, after which 2
    // is in range too.
    vm3dcam::impl::FGData added = table.getFGData(1);
    EXPECT_TRUE(added.fgdFile.empty());
    EXPECT_EQ(added.configCallback, nullptr);
    EXPECT_NO_THROW(table.getFGData(2));
    // Growing the table must leave the entry at FG_FILE as it was.
    EXPECT_EQ(table.getFGData(FG_FILE).fgdFile, "file.fgd");
}

TEST(FGTable, NoNameFragmentsMeansUnknownType) {
    FGTable table;
    // Even "file.fgd", the exact fgdFile of the one entry, finds nothing, because the search goes
    // by the entry's names and that list is empty. The empty string must not count as a match
    // either.
    for (const char* name : {"", "file", "file.fgd", "anything"}) {
        EXPECT_EQ(table.getFGType(name), FG_UNKNOWN) << name;
    }
    EXPECT_EQ(vm3dcam::impl::fgTable.getFGData(FG_FILE).fgdFile, "file.fgd");
    // FG_FILE is a type the table knows, so the failure comes from the platform and not from the
    // range check above.
    expectError([] { vm3dcam::impl::portFromFrameGrabber(FG_FILE, 0, 0); }, -1101,
                "OS not supported");
}

// The Camera Link and port cameras would reach the callback; the one entry
// of this system has none, which must fail rather than be called.
TEST(FGTable, ConfigCallbackIsRunSafely) {
    // A default-constructed entry has no callback, which makes the first call take the error path.
    // The 0 in the expected message is the value of FG_FILE.
    vm3dcam::impl::FGData data;
    expectError([&] { vm3dcam::impl::runConfigCallback(data, FG_FILE, -1, 0, 0); }, -1101,
                "No frame grabber configuration callback for type 0");

    // The callback echoes its arguments. Port 3, board 1 and channel 2 all differ, so a swapped
    // pair would show in the expected "cfg 3 1 2". Returning 0 lets the buffer's text become the
    // result.
    data.configCallback = [](int port, int board, int channel, char* buffer, int size) {
        std::snprintf(buffer, static_cast<size_t>(size), "cfg %d %d %d", port, board, channel);
        return 0;
    };
    EXPECT_EQ(vm3dcam::impl::runConfigCallback(data, FG_FILE, 3, 1, 2), "cfg 3 1 2");

    // A non-zero return becomes an error that carries the value, and no text is handed back.
    data.configCallback = [](int, int, int, char*, int) { return 3; };
    expectError([&] { vm3dcam::impl::runConfigCallback(data, FG_FILE, 0, 0, 0); }, -1101,
                "Error in frame grabber configuration callback: 3");

    // A callback that fills the whole buffer still gives a bounded text.
    data.configCallback = [](int, int, int, char* buffer, int size) {
        // No NUL is written, so the code that runs the callback has to end the text itself; 1023
        // characters is what remains of the full buffer.
        std::memset(buffer, 'c', static_cast<size_t>(size));
        return 0;
    };
    EXPECT_EQ(vm3dcam::impl::runConfigCallback(data, FG_FILE, 0, 0, 0), std::string(1023, 'c'));
}

// One row for each operation: name only labels the trace, call receives the port from the loop
// below, and message must match the error text exactly.
struct PortCase {
    const char* name;
    std::function<void(int port)> call;
    const char* message;
};

TEST(PortLayer, EveryOperationFailsWithItsFixedMessage) {
    const char* operation = "vm3dcom operation not implemented in this OS";
    // These are captured by reference in the rows and must outlive the loop that runs them.
    int i = 0;
    float f = 0;
    char buffer[8] = {};
    const PortCase cases[] = {
        {"GetNumPorts", [](int) { vm3DCom::GetNumPorts(); }, "GetNumPorts not implemented in this OS"},
        {"OpenPort", [](int p) { vm3DCom::OpenPort(p); }, "Open port not implemented in this OS"},
        {"ClosePort", [](int p) { vm3DCom::ClosePort(p); }, "Close port not implemented in this OS"},
        {"GetI", [&](int p) { vm3DCom::GetCameraPropertyI(p, "Window.W", &i); }, operation},
        {"GetF", [&](int p) { vm3DCom::GetCameraPropertyF(p, "Gain", &f); }, operation},
        {"GetS", [&](int p) { vm3DCom::GetCameraPropertyS(p, "CameraName", buffer, 8); }, operation},
        {"SetI", [](int p) { vm3DCom::SetCameraPropertyI(p, "Window.W", 1); }, operation},
        {"SetF", [](int p) { vm3DCom::SetCameraPropertyF(p, "Gain", 1.5f); }, operation},
        {"SetS", [](int p) { vm3DCom::SetCameraPropertyS(p, "Name", "x"); }, operation},
        // Null names and destinations are never looked at.
        {"GetNull", [](int p) { vm3DCom::GetCameraPropertyS(p, nullptr, nullptr, 0); }, operation},
        {"SetNull", [](int p) { vm3DCom::SetCameraPropertyS(p, nullptr, nullptr); }, operation},
        {"WrapperOpen", [](int p) { vm3DCom::vmlibWrapper().openPort(static_cast<unsigned>(p)); },
         "Open port not implemented in this OS"},
        {"WrapperClose", [](int p) { vm3DCom::vmlibWrapper().closePort(static_cast<unsigned>(p)); },
         "closePort not implemented in this OS"},
    };
    for (const PortCase& c : cases) {
        // The wrapper rows cast the port to unsigned, so -1 arrives there as a huge number and
        // must still give the same message.
        for (int port : {-1, 0, 3}) {
            SCOPED_TRACE(std::string(c.name) + " port " + std::to_string(port));
            expectError([&] { c.call(port); }, -1101, c.message);
        }
    }
    // The failed GetS calls had this buffer as destination and must not have put text in it.
    EXPECT_EQ(buffer[0], '\0');
}

TEST(PortLayer, WrapperReportsNoPorts) {
    const vm3DCom::vmlibWrapper wrapper;
    // Unlike vm3DCom::GetNumPorts, which throws, the wrapper answers with a count of zero.
    EXPECT_EQ(wrapper.getNumPorts(), 0);
}

}  // namespace
