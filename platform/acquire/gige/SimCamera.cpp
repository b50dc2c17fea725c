// The simulated GigE camera: its feature table, the settings it is opened
// with, and frames at the configured rate.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "ConfigFile.hpp"
#include "FeatureInfo.hpp"
#include "GigeTransport.hpp"
#include "SimScene.hpp"
#include "driver.h"

namespace acquire::gige {

namespace {

using sim::Model;
using Clock = std::chrono::steady_clock;

// One row of kModels for each model, holding the limits and defaults that the name picks at
// opening. The model is fixed from then on, so these numbers bound the window for the camera's
// whole life.
struct ModelSpec {
    Model model;
    const char* name;
    int sensorWidth;
    int sensorHeight;
    int defaultHeight;
    int defaultResolution;  // 8 bits
};

// RX72 and RX73 default to 256 grey lines above their peak data.
const ModelSpec kModels[] = {
    {Model::RX71, "RX71", 1024, 512, 512, 2},
    {Model::RX72, "RX72", 1024, 1024, 260, 0},
    {Model::RX73, "RX73", 2048, 1024, 261, 0},
};

// The table has a row for each model that modelFromName can return, so the loop finds one. The
// last row, RX73, is the fallback and the same model that an unrecognised name gets.
const ModelSpec& specOf(Model model) {
    for (const ModelSpec& spec : kModels)
        if (spec.model == model) return spec;
    return kModels[2];
}

// The first designation the name contains, in the order the camera library
// tries them; none: the default model.
Model modelFromName(const std::string& name) {
    // Table order decides, not the position in the text: "RX72 next to RX71" gives RX71, because
    // that row is tried first. Reordering kModels would change which camera such a name opens.
    for (const ModelSpec& spec : kModels)
        if (name.find(spec.name) != std::string::npos) return spec.model;
    return Model::RX73;
}

constexpr const char* kDefaultName = "RX73 simulated";
constexpr size_t kMaxNameLength = 127;
constexpr int kDefaultSceneLength = 200;
constexpr float kMinRate = 0.1f, kMaxRate = 10000.0f;
constexpr float kMinExposure = 10.0f, kMaxExposure = 100000.0f;
// A consumer this many frames late is not owed the backlog.
constexpr int kBacklogFrames = 16;
// Configuration files are a few hundred bytes; anything much larger is not one.
// All configuration files one open reads together, each config= counting
// again: repeated entries must not multiply memory without bound.
constexpr size_t kMaxConfigBytesPerOpen = 4 * kMaxConfigBytes;

enum class Type { Int, Float, String };
// When a write is accepted. ReadOnly is refused at opening and later, OpenOnly is taken by
// applyAtOpen alone, Frozen is also taken by the setters while no acquisition runs, and Any is
// taken at any time. requireWritable and applyAtOpen enforce this.
enum class Access { ReadOnly, OpenOnly, Frozen, Any };

struct FeatureInfo {
    const char* name;
    Type type;
    Access access;
    bool rx73Only;
};

// A writable Int row needs a branch in intField and a Float row one in floatField, because their
// callers dereference the result without a test. A new int row also needs a range, in checkInt or
// kFixedRanges, or else any int is accepted. saveConfiguration writes its lines in this order.
const FeatureInfo kFeatures[] = {
    {"CameraName", Type::String, Access::OpenOnly, false},
    {"SensorWidth", Type::Int, Access::ReadOnly, false},
    {"SensorHeight", Type::Int, Access::ReadOnly, false},
    {"Window.X", Type::Int, Access::Frozen, false},
    {"Window.Y", Type::Int, Access::Frozen, false},
    {"Window.W", Type::Int, Access::Frozen, false},
    {"Window.H", Type::Int, Access::Frozen, false},
    {"Window.Max", Type::Int, Access::ReadOnly, false},
    {"DataResolution", Type::Int, Access::Frozen, false},
    {"EnStatusLine", Type::Int, Access::Frozen, false},
    {"PeakDetector.Mode", Type::Int, Access::Frozen, false},
    {"PeakDetector.NrOfPeaks", Type::Int, Access::Frozen, true},
    {"PeakDetector.DataFormat3D", Type::Int, Access::Frozen, true},
    {"ExposureTime", Type::Float, Access::Any, false},
    {"AcquisitionFrameRate", Type::Float, Access::Any, false},
};

const char* typeName(Type type) {
    return type == Type::Int ? "an int" : type == Type::Float ? "a float" : "a string";
}

// All that describes the camera apart from its running state. It is a plain value that can be
// copied, which setInt relies on to try a change on a copy first. The zero window is a placeholder
// until defaultsFor fills it from the model.
struct Settings {
    std::string cameraName = kDefaultName;
    Model model = Model::RX73;
    int x = 0, y = 0, w = 0, h = 0;
    int resolution = 0;
    int statusLine = 0;
    int mode = 1;
    int peaks = 1;
    int format = 0;
    float exposure = 1000.0f;
    float rate = 100.0f;
    // Simulator only.
    int dropEvery = 0;
    // Makes getInt refuse PeakDetector.DataFormat3D. Writing it, saving it and building frames
    // with it go on as usual.
    bool formatUnreadable = false;
    int sceneLength = kDefaultSceneLength;
    sim::Optics optics;
    std::string firstOpticsSetting;  // for the message when no scene needs it
};

// The starting point that the settings then overwrite. The window begins at 0,0 with full width,
// so the defaults pass checkWhole: an RX73 gets 2048 x 261, which is 256 grey lines and 5
// peak-data lines for its one peak.
Settings defaultsFor(const std::string& name) {
    Settings s;
    s.cameraName = name;
    s.model = modelFromName(name);
    const ModelSpec& spec = specOf(s.model);
    s.w = spec.sensorWidth;
    s.h = spec.defaultHeight;
    s.resolution = spec.defaultResolution;
    return s;
}

// The stage of a scene in millimetres: a feature, so that it can move
// while the camera runs, as a height stage under a real camera does.
const FeatureInfo kStageHeight = {"Sim.StageHeight", Type::Float, Access::Any, false};

// Looks up a feature as this camera has it: a row can exist in the table and still be refused for
// the model or the scene. It returns a row or throws, and the row is static, so the reference
// outlives the lock and the settings.
const FeatureInfo& featureOf(const Settings& s, const std::string& name) {
    for (const FeatureInfo& f : kFeatures) {
        if (name != f.name) continue;
        if (f.rx73Only && s.model != Model::RX73)
            refuse("Feature \"%s\" does not exist on an %s camera", f.name, specOf(s.model).name);
        return f;
    }
    if (name == kStageHeight.name) {
        if (!s.optics.optical())
            refuse("Feature \"%s\" exists only with a scene in millimetres (Sim.Scene=sawtooth, plane, "
                   "cylinder or steps)",
                   kStageHeight.name);
        return kStageHeight;
    }
    refuse("Unknown feature \"%s\"", name.c_str());
}

// There is no conversion between types: asking for ExposureTime through getInt is refused, not
// rounded.
void requireType(const FeatureInfo& f, Type type) {
    if (f.type != type)
        refuse("Feature \"%s\" is %s, not %s", f.name, typeName(f.type), typeName(type));
}

// Points into the Settings passed in, so the same lookup serves the live settings and a trial
// copy. The read-only int features have no field and give null; getInt answers those before it
// comes here.
int* intField(Settings& s, const std::string& name) {
    if (name == "Window.X") return &s.x;
    if (name == "Window.Y") return &s.y;
    if (name == "Window.W") return &s.w;
    if (name == "Window.H") return &s.h;
    if (name == "DataResolution") return &s.resolution;
    if (name == "EnStatusLine") return &s.statusLine;
    if (name == "PeakDetector.Mode") return &s.mode;
    if (name == "PeakDetector.NrOfPeaks") return &s.peaks;
    if (name == "PeakDetector.DataFormat3D") return &s.format;
    return nullptr;
}

// Sim.StageHeight is a float feature but is stored as a double in the optics, so it gives null
// here. getFloat and setFloat must handle it before they dereference the result.
float* floatField(Settings& s, const std::string& name) {
    if (name == "ExposureTime") return &s.exposure;
    if (name == "AcquisitionFrameRate") return &s.rate;
    return nullptr;
}

constexpr double kStageRange = 10000.0;  // mm either way

// Both ends are allowed.
void checkRange(const char* name, int value, int lo, int hi) {
    if (value < lo || value > hi)
        refuse("Feature \"%s\": value %d out of range %d .. %d", name, value, lo, hi);
}

// The ranges of the int features that do not follow the window.
struct FixedRange {
    const char* name;
    int lo, hi;
};
const FixedRange kFixedRanges[] = {
    {"DataResolution", 0, 2},
    {"PeakDetector.Mode", 0, 2},
    {"EnStatusLine", 0, 1},
    {"PeakDetector.DataFormat3D", 0, 1},
    {"PeakDetector.NrOfPeaks", 1, 2},
};

const FixedRange* fixedRange(const std::string& name) {
    for (const FixedRange& r : kFixedRanges)
        if (name == r.name) return &r;
    return nullptr;
}

// The range of one int feature on its own; the window as a whole is
// checked by checkWhole.
void checkInt(const Settings& s, const FeatureInfo& f, int value) {
    const ModelSpec& spec = specOf(s.model);
    const std::string name = f.name;
    if (name == "Window.X") checkRange(f.name, value, 0, spec.sensorWidth - 1);
    else if (name == "Window.Y") checkRange(f.name, value, 0, spec.sensorHeight - 1);
    else if (name == "Window.W") checkRange(f.name, value, 1, spec.sensorWidth);
    else if (name == "Window.H") checkRange(f.name, value, 1, spec.sensorHeight);
    else if (const FixedRange* r = fixedRange(name)) checkRange(f.name, value, r->lo, r->hi);
}

void checkFloat(const FeatureInfo& f, float value) {
    const std::string name = f.name;
    if (name == kStageHeight.name) {
        // Written as a negated "inside" test so that NaN, for which each comparison is false, is
        // refused too. A caller of setFloat can pass one; the settings text cannot, because
        // parseDouble rejects it.
        if (!(value >= -kStageRange && value <= kStageRange))
            refuse("Feature \"%s\": value %g out of range %g .. %g", f.name, static_cast<double>(value),
                   -kStageRange, kStageRange);
        return;
    }
    const float lo = name == "ExposureTime" ? kMinExposure : kMinRate;
    const float hi = name == "ExposureTime" ? kMaxExposure : kMaxRate;
    if (!(value >= lo && value <= hi))
        refuse("Feature \"%s\": value %g out of range %g .. %g", f.name, static_cast<double>(value),
               static_cast<double>(lo), static_cast<double>(hi));
}

// A float bound as the decimal a description would hold: 0.1, not the
// double nearest to the float nearest to 0.1, which would refuse 0.1.
double decimal(float value) {
    char text[32];
    // Takes the shortest text that reads back as the same float. For 0.1f six digits give "0.1",
    // which matches at once and becomes the double 0.1, where a direct conversion would give about
    // 0.1000000015. Nine digits are enough for any float, so the loop ends with a match.
    for (int digits = 6; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, static_cast<double>(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    return std::strtod(text, nullptr);
}

// The table's ranges as a description gives them: the window's follow
// the sensor and the rest of the window, as checkWhole does.
std::string describe(const Settings& s, const FeatureInfo& f) {
    const std::string name = f.name;
    if (f.type == Type::String) return FeatureInfoText("string").text();
    if (f.type == Type::Float) {
        FeatureInfoText info("float");
        if (name == kStageHeight.name) {
            info.floatRange(-kStageRange, kStageRange, 0);
            info.unit("mm");
        } else if (name == "ExposureTime") {
            info.floatRange(decimal(kMinExposure), decimal(kMaxExposure), 0);
            info.unit("us");
        } else {
            info.floatRange(decimal(kMinRate), decimal(kMaxRate), 0);
            info.unit("frames/s");
        }
        return info.text();
    }
    FeatureInfoText info("integer");
    const ModelSpec& spec = specOf(s.model);
    if (name == "Window.X") info.integerRange(0, spec.sensorWidth - s.w, 1);
    else if (name == "Window.Y") info.integerRange(0, spec.sensorHeight - s.h, 1);
    else if (name == "Window.W") info.integerRange(1, spec.sensorWidth - s.x, 1);
    else if (name == "Window.H") info.integerRange(1, spec.sensorHeight - s.y, 1);
    else if (const FixedRange* r = fixedRange(name)) info.integerRange(r->lo, r->hi, 1);
    // Compares just the leading characters, so the Window features and both sensor sizes get the
    // unit, including the read-only ones that have no range above.
    if (name.compare(0, 7, "Window.") == 0 || name.compare(0, 6, "Sensor") == 0) info.unit("px");
    return info.text();
}

// A self-contained copy of what a frame depends on. nextFrame takes it under the lock and renders
// from it afterwards, so a later write to the settings cannot alter a frame being made. checkWhole
// uses it as well, to get the sensor for the optics check.
sim::Shape shapeOf(const Settings& s) {
    const ModelSpec& spec = specOf(s.model);
    sim::Shape shape;
    shape.model = s.model;
    shape.mode = s.mode;
    shape.width = s.w;
    shape.height = s.h;
    shape.resolution = s.resolution;
    shape.peaks = s.peaks;
    shape.format = s.format;
    shape.exposure = s.exposure;
    shape.sceneLength = s.sceneLength;
    shape.optics = s.optics;
    shape.windowX = s.x;
    shape.windowY = s.y;
    shape.sensorWidth = spec.sensorWidth;
    shape.sensorHeight = spec.sensorHeight;
    return shape;
}

// The window and mode together: what the model can deliver.
void checkWhole(const Settings& s) {
    const ModelSpec& spec = specOf(s.model);
    if (s.x + s.w > spec.sensorWidth)
        refuse("Window.X (%d) + Window.W (%d) exceed the sensor width %d of an %s camera", s.x, s.w,
               spec.sensorWidth, spec.name);
    if (s.y + s.h > spec.sensorHeight)
        refuse("Window.Y (%d) + Window.H (%d) exceed the sensor height %d of an %s camera", s.y,
               s.h, spec.sensorHeight, spec.name);
    if (s.mode == 1 && s.model == Model::RX72 && s.h <= 4)
        refuse("PeakDetector.Mode 1 of an RX72 camera needs Window.H > 4 for the grey image above "
               "its 4 peak-data lines (Window.H is %d)",
               s.h);
    // The peak data takes five lines per peak and at least one grey line must remain. With two
    // peaks Window.H must be 11 or more, so with a height of 8 a change from one peak to two is
    // refused, as 8 <= 10.
    if (s.mode == 1 && s.model == Model::RX73 && s.h <= 5 * s.peaks)
        refuse("PeakDetector.Mode 1 of an RX73 camera with PeakDetector.NrOfPeaks %d needs "
               "Window.H > %d for the grey image above its peak-data lines (Window.H is %d)",
               s.peaks, 5 * s.peaks, s.h);
    // Tested after all settings are in, so an optics setting may stand before the Sim.Scene it
    // needs.
    if (!s.optics.optical() && !s.firstOpticsSetting.empty())
        refuse("%s needs a scene in millimetres (Sim.Scene=sawtooth, plane, cylinder or steps)",
               s.firstOpticsSetting.c_str());
    if (s.optics.optical()) sim::checkOptics(s.optics, shapeOf(s).sensor());
}

// Text of nothing but blanks gives an empty string. Past that test a non-blank character exists,
// so the search from the end finds one too.
std::string trimmed(const std::string& text) {
    const char* space = " \t\r\n";
    const size_t first = text.find_first_not_of(space);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Takes a whole decimal number or nothing: "12px" and "0x10" fail because characters are left
// over. On failure out is unchanged.
bool parseInt(const std::string& text, int& out) {
    const std::string t = trimmed(text);
    if (t.empty()) return false;
    // strtol sets errno on overflow but does not clear it on success, so a value left from an
    // earlier call would look like a failure. The INT_MIN and INT_MAX tests are needed as well,
    // since long can be wider than int.
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(t.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX) return false;
    out = static_cast<int>(v);
    return true;
}

bool parseDouble(const std::string& text, double& out) {
    const std::string t = trimmed(text);
    if (t.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    // strtod reads "inf" and "nan" as numbers, so they are turned away here. The range tests on
    // optics settings depend on that, because a NaN would pass both of their comparisons.
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    out = v;
    return true;
}

bool parseFloat(const std::string& text, float& out) {
    double v = 0;
    // The bound lies just below the largest float, so the cast that follows cannot overflow.
    if (!parseDouble(text, v) || std::fabs(v) > 3.4e38) return false;
    out = static_cast<float>(v);
    return true;
}

// Calls each(piece) for the pieces of text between separators, as
// std::getline would (no piece after a final separator). Unlike a stream,
// running out of memory throws instead of ending the loop early, which
// silently dropped the remaining settings.
template <typename Each>
void forEachPiece(const std::string& text, char separator, Each&& each) {
    size_t start = 0;
    // "a;;b" gives "a", an empty piece and "b"; empty text gives no piece. Callers skip blank
    // pieces themselves. After a last piece without separator, start is one past the size, which
    // ends the loop.
    while (start < text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        each(text.substr(start, end - start));
        start = end + 1;
    }
}

// One Name=Value of a parameter string or a configuration file.
struct Assignment {
    std::string name;
    std::string value;
    // For messages: the setting's text, or the file (shared by its lines, so
    // a long path is not copied per line) and the line number.
    std::string setting;
    std::shared_ptr<const std::string> file;
    int line = 0;

    // The prefix of messages about this assignment. applyAtOpen compares a message with this exact
    // text to see whether the prefix is already there, so it must give the same result on each
    // call.
    std::string where() const {
        if (file) return "Configuration file \"" + *file + "\", line " + std::to_string(line);
        return "Setting \"" + setting + "\"";
    }
};

// The caller fills in the origin first, so that refusals here can name it. The split is at the
// first '=', so a value may contain more of them: "CameraName=RX73 a=b" gives the value "RX73
// a=b".
void splitAssignment(const std::string& item, Assignment a, std::vector<Assignment>& out) {
    const size_t eq = item.find('=');
    if (eq == std::string::npos)
        refuse("%s: \"%s\" is not Feature=Value", a.where().c_str(), item.c_str());
    a.name = trimmed(item.substr(0, eq));
    // The value keeps its blanks, because in a camera name they count; the number parsers trim for
    // themselves.
    a.value = item.substr(eq + 1);
    if (a.name.empty()) refuse("%s: \"%s\" names no feature", a.where().c_str(), item.c_str());
    out.push_back(std::move(a));
}

// totalBytes counts what every configuration file of one open has read.
void readConfigFile(const std::string& path, size_t& totalBytes, std::vector<Assignment>& out) {
    if (path.empty()) refuse("Setting \"config=\" names no configuration file");
    const std::string text = readConfigurationFile(path);
    // Added to the caller's running total, so the limit covers all files of one opening. A file
    // named twice is read twice and counted twice.
    totalBytes += text.size();
    if (totalBytes > kMaxConfigBytesPerOpen)
        refuse("Configuration files of one parameter string add up to more than %zu bytes at \"%s\" "
               "(every config= entry counts again)",
               kMaxConfigBytesPerOpen, path.c_str());
    const auto file = std::make_shared<const std::string>(path);
    int number = 0;
    forEachPiece(text, '\n', [&](std::string line) {
        // Counted before blank and comment lines are skipped, so that messages give the line
        // number an editor shows.
        ++number;
        // Files with CR LF line ends are accepted. Left in place, the CR would end up in the
        // camera name and be refused there as a control character.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Must come before any number is parsed: the parsers work on C strings and would stop at a
        // NUL, taking what stands before it as the whole value.
        if (line.find('\0') != std::string::npos)
            refuse("Configuration file \"%s\" is not a camera configuration (binary data in line %d)",
                   path.c_str(), number);
        const std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') return;
        Assignment a;
        a.file = file;
        a.line = number;
        splitAssignment(line, std::move(a), out);
        // Checked after the split, when the name is trimmed, so " config =x" is caught too. As no
        // file can pull in another, a file cannot include itself without end.
        if (out.back().name == "config")
            refuse("%s: configuration files do not nest", out.back().where().c_str());
    });
}

// Settings in order, with the lines of every configuration file where its
// config= stands.
std::vector<Assignment> expand(const std::string& settings) {
    std::vector<Assignment> out;
    size_t configBytes = 0;
    forEachPiece(settings, ';', [&](const std::string& item) {
        if (trimmed(item).empty()) return;
        Assignment a;
        a.setting = item;
        std::vector<Assignment> one;
        splitAssignment(item, std::move(a), one);
        if (one.front().name == "config")
            readConfigFile(trimmed(one.front().value), configBytes, out);
        else
            out.push_back(std::move(one.front()));
    });
    return out;
}

// The optics and the scene in millimetres: each a number in a range.
struct OpticsSetting {
    const char* name;
    // A pointer to member, so one loop in applyOpticsSetting can store into whichever field the
    // row names.
    double sim::Optics::*field;
    double lo, hi;
};

const OpticsSetting kOpticsSettings[] = {
    {"Sim.FocalLength", &sim::Optics::focalLength, 0.1, 10000.0},
    {"Sim.PixelSize", &sim::Optics::pixelSize, 0.1, 100.0},
    {"Sim.K1", &sim::Optics::k1, -100.0, 100.0},
    {"Sim.K2", &sim::Optics::k2, -100.0, 100.0},
    {"Sim.Angle", &sim::Optics::angle, 1.0, 89.0},
    {"Sim.StandOff", &sim::Optics::standOff, 1.0, 100000.0},
    {"Sim.Noise", &sim::Optics::noise, 0.0, 10.0},
    {"Sim.StageHeight", &sim::Optics::stageHeight, -kStageRange, kStageRange},
    {"Sim.Pitch", &sim::Optics::pitch, 0.01, 10000.0},
    {"Sim.Depth", &sim::Optics::depth, 0.01, 10000.0},
    {"Sim.TargetX", &sim::Optics::targetX, -100000.0, 100000.0},
    {"Sim.Radius", &sim::Optics::radius, 0.01, 10000.0},
    {"Sim.ObjectX", &sim::Optics::objectX, -100000.0, 100000.0},
    {"Sim.StepHeight", &sim::Optics::stepHeight, 0.001, 10000.0},
    {"Sim.StepWidth", &sim::Optics::stepWidth, 0.01, 10000.0},
};

// True when the setting is one of the optics; refuses a bad value.
bool applyOpticsSetting(Settings& s, const Assignment& a) {
    if (a.name == "Sim.Scene") {
        bool known = false;
        s.optics.scene = sim::sceneNamed(trimmed(a.value), known);
        if (!known)
            refuse("%s: Sim.Scene is builtin, sawtooth, plane, cylinder or steps, not \"%s\"", a.where().c_str(),
                   a.value.c_str());
        // Returns before the name is recorded in firstOpticsSetting: choosing a scene, builtin
        // included, does not itself call for a scene in millimetres.
        return true;
    }
    if (a.name == "Sim.PrincipalOffset") {
        const size_t comma = a.value.find(',');
        double dx = 0, dy = 0;
        if (comma == std::string::npos || !parseDouble(a.value.substr(0, comma), dx) ||
            !parseDouble(a.value.substr(comma + 1), dy) || std::fabs(dx) > 10000.0 || std::fabs(dy) > 10000.0)
            refuse("%s: Sim.PrincipalOffset is two numbers of pixels, \"ALONG,ACROSS\" (e.g. \"23.5,-17.25\")",
                   a.where().c_str());
        s.optics.principalPoint = dx;
        s.optics.principalPosition = dy;
    } else if (a.name == "Sim.Mirror") {
        int value = 0;
        if (!parseInt(a.value, value) || value < 0 || value > 3)
            refuse("%s: Sim.Mirror is 0, 1 (profile points), 2 (positions) or 3 (both)", a.where().c_str());
        s.optics.mirror = value;
    } else {
        const OpticsSetting* setting = nullptr;
        for (const OpticsSetting& o : kOpticsSettings)
            if (a.name == o.name) setting = &o;
        if (!setting) return false;
        double value = 0;
        if (!parseDouble(a.value, value))
            refuse("%s: \"%s\" is not a number", a.where().c_str(), a.value.c_str());
        if (value < setting->lo || value > setting->hi)
            refuse("%s: %s must lie in %g .. %g", a.where().c_str(), setting->name, setting->lo, setting->hi);
        s.optics.*(setting->field) = value;
    }
    // One name is enough for the message in checkWhole, so the first is kept and later ones leave
    // it alone.
    if (s.firstOpticsSetting.empty()) s.firstOpticsSetting = a.name;
    return true;
}

void applySimSetting(Settings& s, const Assignment& a) {
    if (applyOpticsSetting(s, a)) return;
    int value = 0;
    if (!parseInt(a.value, value))
        refuse("%s: \"%s\" is not an int", a.where().c_str(), a.value.c_str());
    if (a.name == "Sim.DropEvery") {
        if (value < 0) refuse("%s: Sim.DropEvery must be 0 or more", a.where().c_str());
        s.dropEvery = value;
    } else if (a.name == "Sim.DataFormat3DUnreadable") {
        if (value != 0 && value != 1) refuse("%s: Sim.DataFormat3DUnreadable is 0 or 1", a.where().c_str());
        s.formatUnreadable = value != 0;
    } else if (a.name == "Sim.SceneLength") {
        if (value < 1) refuse("%s: Sim.SceneLength must be 1 or more", a.where().c_str());
        s.sceneLength = value;
    } else {
        refuse("%s: unknown simulator setting \"%s\"", a.where().c_str(), a.name.c_str());
    }
}

// A feature set by the parameter string: any settable feature, in range on
// its own; the message names where the setting came from.
void applyAtOpen(Settings& s, const Assignment& a) {
    try {
        // Taken before the feature lookup, so Sim.StageHeight counts here as an optics setting.
        // featureOf would refuse it until a scene in millimetres is chosen, and the order of
        // settings would then matter.
        if (a.name.compare(0, 4, "Sim.") == 0) return applySimSetting(s, a);
        const FeatureInfo& f = featureOf(s, a.name);
        if (f.access == Access::ReadOnly) refuse("Feature \"%s\" is read-only", f.name);
        if (f.type == Type::String) {
            if (a.value.size() > kMaxNameLength)
                refuse("Feature \"%s\": longer than %d characters", f.name,
                       static_cast<int>(kMaxNameLength));
            // A saved configuration holds the name on one line, so it must
            // read back as it was written.
            for (unsigned char c : a.value) {
                if (c < 0x20 || c == 0x7f)
                    refuse("Feature \"%s\": control character 0x%02x in the name", f.name, c);
            }
            s.cameraName = a.value;
        } else if (f.type == Type::Int) {
            int value = 0;
            if (!parseInt(a.value, value))
                refuse("Feature \"%s\": \"%s\" is not an int", f.name, a.value.c_str());
            checkInt(s, f, value);
            *intField(s, f.name) = value;
        } else {
            float value = 0;
            if (!parseFloat(a.value, value))
                refuse("Feature \"%s\": \"%s\" is not a number", f.name, a.value.c_str());
            checkFloat(f, value);
            *floatField(s, f.name) = value;
        }
    } catch (const Failure& failure) {
        const std::string where = a.where();
        // Refusals from the simulator settings already begin with the origin and pass on
        // unchanged. Those from the feature checks do not, and gain it: Setting "Window.X=-1" is
        // put before the out-of-range message.
        if (failure.message.compare(0, where.size(), where) == 0) throw;
        refuse("%s: %s", where.c_str(), failure.message.c_str());
    }
}


// Nine significant digits identify a float exactly, so a saved value reads back as the same float:
// 0.1f is written as 0.100000001 and parses to 0.1f again.
std::string formatFloat(float value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    return text;
}

// One mutex guards all the members, and the private helpers expect it to be held. It is not
// recursive, so a method must not call another public one while holding it. Waiting and rendering
// happen without it, which keeps feature calls going during a long wait.
class SimCamera final : public Transport {
public:
    explicit SimCamera(Settings settings) : _s(std::move(settings)) {}

    void start() override {
        std::lock_guard<std::mutex> lock(_mutex);
        // A second start while acquiring leaves the schedule alone. The first frame is due one
        // period after the start, 10 ms at the default rate of 100. Frame numbers and the lost
        // count carry on from an earlier run.
        if (!_acquiring) {
            _acquiring = true;
            _due = Clock::now() + period();
        }
        _changed.notify_all();
    }

    // A thread inside nextFrame is woken but does not return early: it sees that no acquisition
    // runs and waits on to its deadline, and it can still get a frame if start is called before
    // then.
    void stop() override {
        std::lock_guard<std::mutex> lock(_mutex);
        _acquiring = false;
        _changed.notify_all();
    }

    tev3d_frame nextFrame(int timeoutMs) override {
        // Fixed before the lock is taken and not renewed in the loop, so time spent on the lock,
        // on dropped frames and on early wake-ups counts against the time-out.
        const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::unique_lock<std::mutex> lock(_mutex);
        for (;;) {
            const Clock::time_point now = Clock::now();
            Clock::time_point wake = deadline;
            if (_acquiring) {
                if (_due <= now) {
                    // At 100 frames/s the limit is 160 ms. A caller 100 ms late gets the overdue
                    // frames one per call without waiting; one 200 ms late gets one frame now and
                    // the next a period later. The time passed over uses no frame numbers and adds
                    // nothing to _lost.
                    if (now - _due > kBacklogFrames * period()) _due = now;
                    const uint64_t number = _next++;
                    _due += period();
                    // With dropEvery 3, the frames numbered 2, 5 and 8 are lost. The number is
                    // already used up, so the delivered frames show the gap: 0, 1, 3, 4, 6.
                    if (_s.dropEvery > 0 && (number + 1) % static_cast<uint64_t>(_s.dropEvery) == 0) {
                        if (_lost < INT_MAX) ++_lost;
                        continue;
                    }
                    // Frames are made outside the lock: a freeze or a
                    // feature read need not wait for a large frame.
                    const sim::Shape shape = shapeOf(_s);
                    lock.unlock();
                    return sim::renderFrame(shape, number);
                }
                wake = std::min(_due, deadline);
            }
            // Comes after the test for a due frame, so a time-out of 0 works as a poll: it returns
            // a frame that is ready, or null at once.
            if (now >= deadline) return nullptr;
            // Gives up the lock while it sleeps. It can wake at the set time, on a change or for
            // no reason, so the loop looks at everything afresh instead of trusting the cause.
            _changed.wait_until(lock, wake);
        }
    }

    int lostFrames() override {
        std::lock_guard<std::mutex> lock(_mutex);
        return _lost;
    }

    std::string getString(const std::string& name) override {
        std::lock_guard<std::mutex> lock(_mutex);
        requireType(featureOf(_s, name), Type::String);
        // CameraName is the one string feature in the table, so the type check is enough to know
        // which is meant. A second one would need a branch here.
        return _s.cameraName;
    }

    int getInt(const std::string& name) override {
        std::lock_guard<std::mutex> lock(_mutex);
        const FeatureInfo& f = featureOf(_s, name);
        requireType(f, Type::Int);
        const ModelSpec& spec = specOf(_s.model);
        if (name == "SensorWidth") return spec.sensorWidth;
        if (name == "SensorHeight") return spec.sensorHeight;
        // The widest window that fits from the present Window.X: 2000 on an RX73 with Window.X at
        // 48.
        if (name == "Window.Max") return spec.sensorWidth - _s.x;
        if (name == "PeakDetector.DataFormat3D" && _s.formatUnreadable)
            refuse("Feature \"%s\" cannot be read (Sim.DataFormat3DUnreadable)", f.name);
        return *intField(_s, name);
    }

    float getFloat(const std::string& name) override {
        std::lock_guard<std::mutex> lock(_mutex);
        requireType(featureOf(_s, name), Type::Float);
        if (name == kStageHeight.name) return static_cast<float>(_s.optics.stageHeight);
        return *floatField(_s, name);
    }

    std::string featureInfo(const std::string& name) override {
        std::lock_guard<std::mutex> lock(_mutex);
        return describe(_s, featureOf(_s, name));
    }

    // The one string feature is OpenOnly, so each call ends in a refusal and the value is not
    // used. The checks run in this order to give the most fitting message.
    void setString(const std::string& name, const std::string&) override {
        std::lock_guard<std::mutex> lock(_mutex);
        const FeatureInfo& f = featureOf(_s, name);
        requireType(f, Type::String);
        requireWritable(f);
    }

    void setInt(const std::string& name, int value) override {
        std::lock_guard<std::mutex> lock(_mutex);
        const FeatureInfo& f = featureOf(_s, name);
        requireType(f, Type::Int);
        requireWritable(f);
        checkInt(_s, f, value);
        // The change is tried on a copy and stored when the whole is valid, so a refused write
        // leaves the camera as it was. Each single write must leave a valid window: to move a
        // full-width window, reduce Window.W first and then raise Window.X.
        Settings next = _s;
        *intField(next, name) = value;
        checkWhole(next);
        _s = next;
    }

    void setFloat(const std::string& name, float value) override {
        std::lock_guard<std::mutex> lock(_mutex);
        const FeatureInfo& f = featureOf(_s, name);
        requireType(f, Type::Float);
        requireWritable(f);
        checkFloat(f, value);
        if (name == kStageHeight.name) {
            // Goes into the shape of the next frame rendered; one already being made keeps its
            // height.
            _s.optics.stageHeight = value;
            return;
        }
        *floatField(_s, name) = value;
        // Without a new due time, going from 0.1 to 100 frames/s could still wait up to 10 s for
        // the old one. The notification is needed too, for a thread already asleep until then.
        // When not acquiring, start sets the time.
        if (name == "AcquisitionFrameRate" && _acquiring) {
            // The next frame comes one new period from now.
            _due = Clock::now() + period();
            _changed.notify_all();
        }
    }

    void saveConfiguration(const std::string& path) override {
        std::string text;
        {
            // Held while the text is put together, so the values belong to one moment, and
            // released before the file is touched, so a slow disk does not hold up frames.
            std::lock_guard<std::mutex> lock(_mutex);
            // The name stands first, and not GigE.Address, which is how openGige tells that the
            // file belongs to the simulator.
            text = "CameraName=" + _s.cameraName + "\n";
            for (const FeatureInfo& f : kFeatures) {
                // applyAtOpen refuses read-only features and, on other models, the RX73 ones
                // below, so a file that held them could not be opened again. The one string
                // feature is already written above.
                if (f.access == Access::ReadOnly || f.type == Type::String) continue;
                if (f.rx73Only && _s.model != Model::RX73) continue;
                text += std::string(f.name) + "=";
                text += f.type == Type::Int ? std::to_string(*intField(_s, f.name))
                                            : formatFloat(*floatField(_s, f.name));
                text += "\n";
            }
        }
        if (path.empty()) refuse("No file name for the camera configuration");
        FILE* file = std::fopen(path.c_str(), "wb");
        if (!file) refuse("Cannot write configuration file \"%s\": %s", path.c_str(), std::strerror(errno));
        const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
        const int savedErrno = errno;
        // Output is buffered, so a full disk may show up no earlier than here, and a failed close
        // counts as a failed save. The errno of the write is kept beforehand because fclose may
        // change it.
        const bool closed = std::fclose(file) == 0;
        if (!written || !closed)
            refuse("Cannot write configuration file \"%s\": %s", path.c_str(),
                   std::strerror(written ? errno : savedErrno));
    }

    // The settings are applied one by one and not as a group: those before a refused one stay in
    // force, and another thread may get in between. A config= entry is not expanded here; it is
    // refused as an unknown feature.
    void reconfigure(const std::string& settings) override {
        forEachPiece(settings, ';', [&](const std::string& item) {
            if (trimmed(item).empty()) return;
            std::vector<Assignment> one;
            Assignment setting;
            setting.setting = item;
            splitAssignment(item, std::move(setting), one);
            const Assignment& a = one.front();
            Type type;
            {
                // The lock covers the type lookup alone. The setters below take it themselves and
                // would deadlock if it were still held.
                std::lock_guard<std::mutex> lock(_mutex);
                type = featureOf(_s, a.name).type;
            }
            if (type == Type::String) {
                setString(a.name, a.value);
            } else if (type == Type::Int) {
                int value = 0;
                if (!parseInt(a.value, value))
                    refuse("Feature \"%s\": \"%s\" is not an int", a.name.c_str(), a.value.c_str());
                setInt(a.name, value);
            } else {
                float value = 0;
                if (!parseFloat(a.value, value))
                    refuse("Feature \"%s\": \"%s\" is not a number", a.name.c_str(), a.value.c_str());
                setFloat(a.name, value);
            }
        });
    }

private:
    // The rate is kept within 0.1 .. 10000, so the division is sound and the result lies between
    // 100 microseconds and 10 s. Call with the lock held.
    Clock::duration period() const {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(1.0 / static_cast<double>(_s.rate)));
    }

    // Call with the lock held until the value is stored, so that an acquisition cannot start
    // between this check and the write.
    void requireWritable(const FeatureInfo& f) const {
        if (f.access == Access::ReadOnly) refuse("Feature \"%s\" is read-only", f.name);
        if (f.access == Access::OpenOnly)
            refuse("Feature \"%s\" is set only when the camera is opened", f.name);
        if (f.access == Access::Frozen && _acquiring)
            refuse("Feature \"%s\" shapes the frames and cannot be written while acquiring; "
                   "freeze first",
                   f.name);
    }

    std::mutex _mutex;
    std::condition_variable _changed;
    Settings _s;
    bool _acquiring = false;
    // When the next frame is due; it has a meaning only while _acquiring is true.
    Clock::time_point _due{};
    // The number of the next frame, dropped ones included. It is not reset by stop or start.
    uint64_t _next = 0;
    int _lost = 0;
};

}  // namespace

// The steps depend on their order: files are expanded first because they may hold the name, the
// name gives the model and its defaults, the settings then overwrite these, and the whole is
// checked last. A failure throws before a camera exists.
std::unique_ptr<Transport> openSimulator(const std::string& settings) {
    const std::vector<Assignment> assignments = expand(settings);
    // The model decides the defaults and ranges, so the name comes first.
    std::string name = kDefaultName;
    // The last name wins, as it does in applyAtOpen, so the stored name and the model agree. The
    // name itself is checked later, when it is applied.
    for (const Assignment& a : assignments)
        if (a.name == "CameraName") name = a.value;
    Settings s = defaultsFor(name);
    for (const Assignment& a : assignments) applyAtOpen(s, a);
    checkWhole(s);
    return std::make_unique<SimCamera>(std::move(s));
}

}  // namespace acquire::gige
