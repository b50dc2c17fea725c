// The calibration file: what is saved loads back as the same calibration;
// saving replaces only a regular file, and only once the new one is
// complete; anything that is not a calibration this library reads is
// refused with a message that says what is wrong.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calibration_sim.hpp"
#include "vm3dcal.h"

// Calls of umask while a test looks: setting it to read it races with
// every other thread that creates a file.
std::atomic<int> umaskCalls{0};

// A function defined in the test program takes precedence over the C library's umask when names
// are resolved, so calls made by the library under test arrive here too and are counted.
extern "C" mode_t umask(mode_t mask) {
    ++umaskCalls;
    // The raw system call still sets the mask and returns the one before. Calling umask here
    // instead would recurse without end.
    return static_cast<mode_t>(::syscall(SYS_umask, mask));
}

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Copying the stream buffer keeps every byte, line ends included. A file that cannot be opened
    // gives an empty string, so a missing file shows up as a failed comparison in the test.
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // Opening truncates what was there, and the destructor flushes and closes on return, so the
    // text is in the file before the caller changes its mode or saves over it.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

class File : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The camera lives only for this function. The tests need just the calibration handle and
        // a copy of one profile, so the simulated calibration runs once for the whole suite.
        calsim::Camera camera(calsim::cameraName(""));
        calibration_ = calsim::calibrate(camera, calsim::poseHeights(), calsim::kPitch, calsim::kDepth);
        camera.setStage(33.0);
        profile_ = new std::vector<float>(camera.profile());
    }
    static void TearDownTestSuite() {
        // A null handle is accepted by the release, as interface_test.cpp checks, and deleting a
        // null pointer does nothing, so this also works when the setup made neither.
        vm3dcal_calibration_release(calibration_, nullptr);
        delete profile_;
    }
    void SetUp() override {
        // mkdtemp writes the final name over the six X characters, so the template must be a
        // writable array. Every test gets a new empty folder, which expectOnly relies on.
        char folder[] = "/tmp/vm3dcal_file_XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        dir_ = folder;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // The folder holds exactly these names (no temporary file left behind).
    void expectOnly(std::vector<std::string> names) {
        // Directory order is unspecified, so both lists are sorted before they are compared;
        // `names` comes by value for that reason. Names that start with a dot are listed as well,
        // so a hidden temporary file would fail the check.
        std::vector<std::string> have;
        for (const auto& e : fs::directory_iterator(dir_)) have.push_back(e.path().filename());
        std::sort(have.begin(), have.end());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(have, names);
    }
    std::string savedText() {
        const fs::path p = dir_ / "saved.json";
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a string. The call leaves saved.json in the folder, so a later
        // expectOnly has to name it.
        EXPECT_EQ(vm3dcal_calibration_save(calibration_, p.c_str(), nullptr), VM3DCAL_OK);
        return readFile(p);
    }

    // Static because googletest builds a new fixture object for each test. All tests share this
    // one handle, so none may release it or change its window.
    static vm3dcal_calibration calibration_;
    static std::vector<float>* profile_;
    fs::path dir_;
};
vm3dcal_calibration File::calibration_ = nullptr;
std::vector<float>* File::profile_ = nullptr;

std::vector<float> mapped(vm3dcal_calibration c, const std::vector<float>& p) {
    // X fills the first half and Z the second: 2048 points give 4096 floats with Z starting at
    // index 2048. One memcmp over the result then covers both coordinates.
    std::vector<float> xz(2 * p.size());
    EXPECT_EQ(vm3dcal_calibration_map_profile(c, 0, p.size(), p.data(), xz.data(), xz.data() + p.size(), nullptr),
              VM3DCAL_OK);
    return xz;
}

// The file holds the model exactly: the loaded calibration maps bit for
// bit as the fitted one and reports the same, and parsing the text is
// loading the file.
TEST_F(File, RoundTrip) {
    const fs::path path = dir_ / "cal.json";
    ASSERT_EQ(vm3dcal_calibration_save(calibration_, path.c_str(), nullptr), VM3DCAL_OK);
    expectOnly({"cal.json"});
    vm3dcal_calibration loaded = nullptr, parsed = nullptr;
    vm3dcal_error err;
    ASSERT_EQ(vm3dcal_calibration_load(path.c_str(), &loaded, &err), VM3DCAL_OK) << err.message;
    const std::string text = readFile(path);
    ASSERT_EQ(vm3dcal_calibration_parse(text.data(), text.size(), &parsed, &err), VM3DCAL_OK) << err.message;

    // Bit for bit, NaN included.
    const std::vector<float> expected = mapped(calibration_, *profile_);
    // NaN never compares equal to itself, so the floats are compared as bytes. That also tells
    // apart values that differ only in the last bit.
    const size_t bytes = expected.size() * sizeof expected[0];
    EXPECT_EQ(std::memcmp(mapped(loaded, *profile_).data(), expected.data(), bytes), 0);
    EXPECT_EQ(std::memcmp(mapped(parsed, *profile_).data(), expected.data(), bytes), 0);
    vm3dcal_report a, b;
    vm3dcal_calibration_get_report(calibration_, &a, nullptr);
    vm3dcal_calibration_get_report(loaded, &b, nullptr);
    // Both records start uninitialised, so this holds only if the call fills the whole struct,
    // including what follows the end of each string. The time of the fit is part of the report, so
    // loading must restore it and not set a new one.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // A start value of -1 shows whether the call writes the count at all. A null array with
    // capacity 0 asks for the number alone.
    int count = -1;
    vm3dcal_calibration_get_features(loaded, nullptr, 0, &count, nullptr);
    EXPECT_EQ(count, 0) << "a loaded calibration has no features";

    // Human-readable, with what it was made for.
    const Json j = Json::parse(text);
    EXPECT_EQ(j["format"], "vm3d calibration");
    EXPECT_EQ(j["version"], VM3DCAL_FILE_VERSION);
    EXPECT_EQ(j["camera"]["Window.W"], 2048);
    EXPECT_EQ(j["camera"]["model"], "RX73");
    EXPECT_EQ(j["target"]["heights_mm"].size(), 6u);
    vm3dcal_calibration_release(loaded, nullptr);
    vm3dcal_calibration_release(parsed, nullptr);
}

// A save replaces a regular file whole, keeping its permissions.
TEST_F(File, SaveReplacesARegularFile) {
    const fs::path path = dir_ / "cal.json";
    writeFile(path, "old");
    // Mode 0640 differs from the 0644 that a new file gets under the common umask 022, so a save
    // that dropped the old permissions would be noticed.
    chmod(path.c_str(), 0640);
    ASSERT_EQ(vm3dcal_calibration_save(calibration_, path.c_str(), nullptr), VM3DCAL_OK);
    // A second save to another name supplies the expected text, so two saves of one calibration
    // must give identical bytes. It also creates the saved.json listed below.
    EXPECT_EQ(readFile(path), savedText());
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    expectOnly({"cal.json", "saved.json"});
}

// A new file gets 0666 less the umask, which the save reads without
// setting it.
TEST_F(File, SaveGivesANewFileTheUmasksMode) {
    // The direct system call bypasses the counter above and returns the old mask, which is needed
    // to put it back.
    const mode_t before = static_cast<mode_t>(::syscall(SYS_umask, 027));
    umaskCalls = 0;
    // The status and the count are only stored here, and the mask is restored before the first
    // ASSERT. A failing ASSERT leaves the test at once and would otherwise leave mask 027 set for
    // the tests that follow.
    const int status = vm3dcal_calibration_save(calibration_, (dir_ / "new.json").c_str(), nullptr);
    const int calls = umaskCalls;
    ::syscall(SYS_umask, before);
    ASSERT_EQ(status, VM3DCAL_OK);
    struct stat info;
    ASSERT_EQ(stat((dir_ / "new.json").c_str(), &info), 0);
    // 0666 without the bits of 027 is 0640: the group loses write and others lose everything.
    // Masking with 0777 drops the file type bits.
    EXPECT_EQ(info.st_mode & 0777, 0640u);
    EXPECT_EQ(calls, 0) << "umask was changed to be read";
}

// What is not a regular file is never written through, replaced or removed.
TEST_F(File, SaveRefusesWhatIsNotARegularFile) {
    // The link leads to a regular file with known content, so a save that followed it would change
    // "kept".
    writeFile(dir_ / "target.json", "kept");
    fs::create_symlink(dir_ / "target.json", dir_ / "link.json");
    fs::create_directory(dir_ / "folder.json");
    // Nobody reads from this FIFO, and a plain open for writing waits for a reader, so a save that
    // opened it before checking its type would hang the test.
    ASSERT_EQ(mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        const char* message;
    } cases[] = {
        {"symbolic link", (dir_ / "link.json").string(), "it is a symbolic link"},
        {"folder", (dir_ / "folder.json").string(), "it is a folder"},
        {"FIFO", (dir_ / "fifo.json").string(), "it is a FIFO"},
        {"device", "/dev/null", "it is a device"},
        {"missing folder", (dir_ / "none" / "cal.json").string(), "No such file"},
        {"no name", "", "No file name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm3dcal_error err;
        EXPECT_EQ(vm3dcal_calibration_save(calibration_, c.path.c_str(), &err), VM3DCAL_ERR_FILE);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
    }
    // is_symlink looks at the link itself, while reading target.json shows that nothing was
    // written through it.
    EXPECT_TRUE(fs::is_symlink(dir_ / "link.json"));
    EXPECT_EQ(readFile(dir_ / "target.json"), "kept");
    EXPECT_TRUE(fs::is_fifo(dir_ / "fifo.json"));
    // None of the refused saves may leave a temporary file, and the case with a missing folder
    // must not create "none".
    expectOnly({"target.json", "link.json", "folder.json", "fifo.json"});
}

// Load refuses what it cannot read, without blocking on a FIFO.
TEST_F(File, LoadRefusesWhatItCannotRead) {
    ASSERT_EQ(mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    // This is 1048577 bytes, one more than the limit. Blanks alone are not JSON either, so the
    // expected message also shows that the size is checked before the text is parsed.
    writeFile(dir_ / "large.json", std::string((1 << 20) + 1, ' '));
    const struct {
        const char* name;
        std::string path;
        int code;
        const char* message;
    } cases[] = {
        {"missing", (dir_ / "none.json").string(), VM3DCAL_ERR_FILE, "No such file"},
        {"folder", dir_.string(), VM3DCAL_ERR_FILE, "it is a folder"},
        {"FIFO", (dir_ / "fifo.json").string(), VM3DCAL_ERR_FILE, "it is a FIFO"},
        {"too large", (dir_ / "large.json").string(), VM3DCAL_ERR_FORMAT, "larger than 1048576 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm3dcal_calibration made = nullptr;
        vm3dcal_error err;
        EXPECT_EQ(vm3dcal_calibration_load(c.path.c_str(), &made, &err), c.code);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
        EXPECT_NE(std::string(err.message).find(c.path), std::string::npos) << "names the file: " << err.message;
        EXPECT_EQ(made, nullptr);
    }
}

// Texts that are not a calibration of this library, each refused with what
// is wrong; a fault that accepts one of them would map with a broken model.
TEST_F(File, TextsThatAreNotACalibration) {
    const Json good = Json::parse(savedText());
    // Each call changes its own copy of the good calibration, so the cases stay independent and a
    // refusal can be traced to the change made in that case.
    auto edited = [&](auto change) {
        Json j = good;
        change(j);
        return j.dump();
    };
    // Some values follow from simple sums. The second row of the singular map is twice the first,
    // so its determinant is 0, and a Window.X of 100 plus a width of 2048 ends at 2148, beyond the
    // sensor.
    const struct {
        const char* name;
        std::string text;
        const char* message;
    } cases[] = {
        {"empty", "", "not JSON"},
        {"not JSON", "hello", "not JSON"},
        {"trailing bytes", good.dump() + "x", "not JSON"},
        {"an array", "[1, 2]", "no \"format\": \"vm3d calibration\""},
        {"another format", edited([](Json& j) { j["format"] = "other"; }), "no \"format\""},
        {"newer version", edited([](Json& j) { j["version"] = 2; }),
         "is a calibration file of version 2, written by a newer kit; this library reads version 1"},
        {"version 0", edited([](Json& j) { j["version"] = 0; }), "\"version\" is out of range"},
        {"version as text", edited([](Json& j) { j["version"] = "1"; }), "\"version\" is not an integer"},
        {"another model", edited([](Json& j) { j["model"]["name"] = "polynomial"; }),
         "holds a calibration of model \"polynomial\", which this library does not know"},
        {"no k1", edited([](Json& j) { j["model"].erase("k1"); }), "\"model\": \"k1\" is missing"},
        {"k2 as text", edited([](Json& j) { j["model"]["k2"] = "0"; }), "\"model\": \"k2\" is not a number"},
        {"infinite k2", edited([](Json& j) { j["model"]["k2"] = 1e308; j["model"]["k1"] = -1e308; }), "folds"},
        {"overflowing number", [&] {
             // 1e999 does not fit a double, so it cannot be set through the Json object and is put
             // into the text instead. dump() without arguments writes no blanks, so the value
             // starts right behind the colon.
             std::string t = good.dump();
             const std::string key = "\"radius_px\":";
             const size_t at = t.find(key) + key.size();
             // The text up to the old value is kept, the new number is inserted, and the rest
             // continues from the next comma.
             return t.substr(0, at) + "1e999" + t.substr(t.find(',', at));
         }(), "number overflow"},
        {"zero radius", edited([](Json& j) { j["model"]["radius_px"] = 0; }), "\"radius_px\" is not above 0"},
        {"singular map", edited([](Json& j) { j["model"]["projective"] = {{1, 2, 3}, {2, 4, 6}, {0, 0, 1}}; }),
         "\"projective\" is singular"},
        {"two rows", edited([](Json& j) { j["model"]["projective"].erase(2); }), "3 rows of 3 numbers"},
        {"points beyond the profile", edited([](Json& j) { j["covered"]["points"][1] = 5000; }),
         "\"points\" is not a range inside the 2048 profile points"},
        {"heights the wrong way", edited([](Json& j) { j["covered"]["z_mm"] = {64, 0}; }), "\"z_mm\" is not a range"},
        {"window beyond the sensor", edited([](Json& j) { j["camera"]["Window.X"] = 100; }),
         "Window.X + Window.W exceed SensorWidth"},
        {"long model name", edited([](Json& j) { j["camera"]["model"] = std::string(40, 'R'); }),
         "\"model\" is longer than 31 characters"},
        {"control character", edited([](Json& j) { j["camera"]["model"] = "RX\n73"; }), "printable ASCII"},
        {"one height", edited([](Json& j) { j["target"]["heights_mm"] = {0}; }), "\"heights_mm\" is not an array of 2"},
        {"negative residual", edited([](Json& j) { j["residuals"]["max_px"] = -1; }), "a residual below 0"},
        {"no time", edited([](Json& j) { j.erase("time"); }), "\"time\" is missing"},
        {"deep nesting", std::string(100, '[') + std::string(100, ']'), "nested deeper than 16 levels"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vm3dcal_calibration made = nullptr;
        vm3dcal_error err;
        // The length is passed separately, so the empty text goes in with size 0 and must be
        // refused like the others.
        EXPECT_EQ(vm3dcal_calibration_parse(c.text.data(), c.text.size(), &made, &err), VM3DCAL_ERR_FORMAT);
        EXPECT_NE(std::string(err.message).find(c.message), std::string::npos) << err.message;
        EXPECT_EQ(made, nullptr);
    }
    // Keys this version does not know are left alone: a later minor version
    // may add some.
    vm3dcal_calibration made = nullptr;
    const std::string extra = edited([](Json& j) { j["comment"] = "line 3"; });
    EXPECT_EQ(vm3dcal_calibration_parse(extra.data(), extra.size(), &made, nullptr), VM3DCAL_OK);
    vm3dcal_calibration_release(made, nullptr);
}

}  // namespace
