/*
 * Turns a Calibration into JSON text and back, and moves that text to and from disk. On the way
 * in, load reads a regular file into memory and hands it to fromText, which bounds size and
 * nesting, parses, checks the fields through Reader and rebuilds the map before returning. On the
 * way out, save gets its text from toText and puts it in place by renaming a temporary file. The
 * keys and the format name are shared by toText and fromText, so a change to one side needs the
 * same change on the other. Failures leave as Error exceptions, after any open descriptor is
 * closed.
 */
#include "CalibrationFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "Error.hpp"

namespace vm3dcal {

namespace {

using Json = nlohmann::ordered_json;

// Written by toText and compared by fromText before anything else in the document; changing it
// makes files already saved unreadable.
constexpr const char* kFormat = "vm3d calibration";
// What toText writes goes four levels deep (document, "model", "projective", one row), so 16
// leaves room for richer fields.
constexpr int kMaxDepth = 16;
// Upper bound on the elements of "heights_mm", one per pose.
constexpr size_t kMaxPoses = 10000;

// Refuses deep nesting before parsing, so that no input makes the parser
// or the document's destruction recurse far.
bool shallow(const char* text, size_t size) {
    // Counts open brackets outside strings in one pass without recursion. It does not match
    // bracket kinds: "[}" passes here, and the parser refuses it afterwards.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < size; ++i) {
        const char c = text[i];
        if (inString) {
            // Skips the escaped character, so that in "a\"[" the inner quote does not end the
            // string and the bracket after it is not counted.
            if (c == '\\') ++i;
            else if (c == '"') inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth) return false;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return true;
}

// Reading one document, with messages that name the file and the field.
class Reader {
public:
    // load passes a path that is already in quotes, so the messages add none of their own.
    explicit Reader(std::string origin) : origin_(std::move(origin)) {}

    // Never returns, so the checks below can use a value straight after testing it.
    [[noreturn]] void refuse(const std::string& what) const {
        throw Error(VM3DCAL_ERR_FORMAT, origin_ + " is not a calibration file this library reads: " + what);
    }

    // The reference points into the parsed document and is valid only while that document lives;
    // fromText keeps it in a local until the end.
    const Json& member(const Json& object, const char* key, const std::string& where) const {
        const auto found = object.find(key);
        if (found == object.end()) refuse(where + "\"" + key + "\" is missing");
        return *found;
    }
    const Json& objectAt(const Json& object, const char* key, const std::string& where = "") const {
        const Json& value = member(object, key, where);
        if (!value.is_object()) refuse(where + "\"" + key + "\" is not an object");
        return value;
    }
    // The finiteness check here spares the callers one: later comparisons such as "not above 0"
    // never meet a NaN from the file.
    double number(const Json& value, const std::string& name) const {
        if (!value.is_number()) refuse(name + " is not a number");
        const double v = value.get<double>();
        if (!std::isfinite(v)) refuse(name + " is not finite");
        return v;
    }
    double numberAt(const Json& object, const char* key, const std::string& where) const {
        return number(member(object, key, where), where + "\"" + key + "\"");
    }
    // Bounds are inclusive. The largest hi passed in this file is the maximum of int, so callers
    // may narrow the result to int without loss. A number written as 5.0 is a float to the parser
    // and is refused.
    long long integerAt(const Json& object, const char* key, const std::string& where, long long lo,
                        long long hi) const {
        const Json& value = member(object, key, where);
        const std::string name = where + "\"" + key + "\"";
        if (!value.is_number_integer()) refuse(name + " is not an integer");
        // An unsigned value beyond long long would wrap to a negative number, so anything above hi
        // becomes hi + 1 and fails the range test below. With hi = 1048576, the input
        // 18446744073709551615 turns into 1048577. This needs hi to be non-negative and below the
        // maximum of long long.
        const long long v = value.is_number_unsigned() && value.get<unsigned long long>() >
                                                              static_cast<unsigned long long>(hi)
                                ? hi + 1
                                : value.get<long long>();
        if (v < lo || v > hi) refuse(name + " is out of range " + std::to_string(lo) + " .. " + std::to_string(hi));
        return v;
    }
    // The element count is checked before any element is copied, so callers may index the result
    // up to least - 1 without a test of their own.
    std::vector<double> numbersAt(const Json& object, const char* key, const std::string& where, size_t least,
                                  size_t most) const {
        const Json& value = member(object, key, where);
        const std::string name = where + "\"" + key + "\"";
        if (!value.is_array() || value.size() < least || value.size() > most)
            refuse(name + (least == most ? " is not an array of " + std::to_string(least) + " numbers"
                                         : " is not an array of " + std::to_string(least) + " to " +
                                               std::to_string(most) + " numbers"));
        std::vector<double> out;
        for (const Json& item : value) out.push_back(number(item, name + "'s element"));
        return out;
    }
    // The limit counts bytes, which equal characters here because anything outside printable ASCII
    // is refused. An empty string is accepted.
    std::string textAt(const Json& object, const char* key, const std::string& where, size_t most) const {
        const Json& value = member(object, key, where);
        const std::string name = where + "\"" + key + "\"";
        if (!value.is_string()) refuse(name + " is not a string");
        const std::string text = value.get<std::string>();
        if (text.size() > most) refuse(name + " is longer than " + std::to_string(most) + " characters");
        for (unsigned char c : text)
            if (c < 0x20 || c >= 0x7f) refuse(name + " holds a character other than printable ASCII");
        return text;
    }

private:
    std::string origin_;
};

}  // namespace

std::string toText(const Calibration& c) {
    // The ordered JSON type keeps members in the order they are assigned, so the file's layout
    // follows the statements below.
    Json j;
    j["format"] = kFormat;
    j["version"] = VM3DCAL_FILE_VERSION;
    Json model;
    model["name"] = kModelName;
    model["centre_px"] = {c.model.cu, c.model.cv};
    model["radius_px"] = c.model.radius;
    model["k1"] = c.model.k1;
    model["k2"] = c.model.k2;
    model["projective"] = Json::array();
    // The matrix is stored by rows: element (row, column) is h[3 * row + column], so h[5] is the
    // last number of the second row. fromText uses the same indexing.
    for (int r = 0; r < 3; ++r) model["projective"].push_back({c.model.h[3 * r], c.model.h[3 * r + 1], c.model.h[3 * r + 2]});
    j["model"] = model;
    j["covered"] = {{"points", {c.coverage.pointFirst, c.coverage.pointLast}},
                    {"positions_px", {c.coverage.vMin, c.coverage.vMax}},
                    {"z_mm", {c.coverage.zMin, c.coverage.zMax}},
                    {"x_mm", {c.coverage.xMin, c.coverage.xMax}}};
    j["target"] = {{"shape", "sawtooth"},
                   {"pitch_mm", c.target.pitch},
                   {"depth_mm", c.target.depth},
                   {"heights_mm", c.target.heights}};
    // Only the number of features is saved; the feature list itself stays empty in a calibration
    // read back.
    j["residuals"] = {{"rms_mm", c.residuals.rmsMm},
                      {"max_mm", c.residuals.maxMm},
                      {"rms_px", c.residuals.rmsPx},
                      {"max_px", c.residuals.maxPx},
                      {"features", c.residuals.features}};
    j["camera"] = {{"model", c.window.camera},
                   {"Window.X", c.window.x},
                   {"Window.Y", c.window.y},
                   {"Window.W", c.window.width},
                   {"SensorWidth", c.window.sensorWidth},
                   {"points", c.points}};
    j["time"] = c.time;
    return j.dump(2) + "\n";
}

std::unique_ptr<Calibration> fromText(const char* text, size_t size, const std::string& origin) {
    const Reader r(origin.empty() ? "the text" : origin);
    // Size comes first, then nesting, then parsing, so the parser works on input of bounded length
    // and depth.
    if (size > kMaxFileBytes) r.refuse("larger than " + std::to_string(kMaxFileBytes) + " bytes");
    if (!shallow(text, size)) r.refuse("nested deeper than " + std::to_string(kMaxDepth) + " levels");
    Json j;
    try {
        j = Json::parse(text, text + size);
    } catch (const Json::exception& e) {
        r.refuse(std::string("not JSON (") + e.what() + ")");
    }
    // The order of these tests matters: operator[] throws on an array or a number, and on an
    // object it would insert a missing key as null.
    if (!j.is_object() || !j.contains("format") || !j["format"].is_string() || j["format"] != kFormat)
        r.refuse(std::string("no \"format\": \"") + kFormat + "\"");
    // Checked before the other fields, so that a file from a newer format is reported as such and
    // not as one with a missing or odd field.
    const long long version = r.integerAt(j, "version", "", 1, std::numeric_limits<int>::max());
    if (version > VM3DCAL_FILE_VERSION)
        throw Error(VM3DCAL_ERR_FORMAT,
                    (origin.empty() ? std::string("The text") : origin) + " is a calibration file of version " +
                        std::to_string(version) + ", written by a newer kit; this library reads version " +
                        std::to_string(VM3DCAL_FILE_VERSION));
    // The model name is settled before its parameters are read, because another model could have
    // other parameters.
    const Json& model = r.objectAt(j, "model");
    const std::string name = r.textAt(model, "name", "\"model\": ", 64);
    if (name != kModelName)
        throw Error(VM3DCAL_ERR_FORMAT, (origin.empty() ? std::string("The text") : origin) +
                                            " holds a calibration of model \"" + name +
                                            "\", which this library does not know (it knows \"" + kModelName + "\")");

    auto c = std::make_unique<Calibration>();
    const std::string m = "\"model\": ";
    const std::vector<double> centre = r.numbersAt(model, "centre_px", m, 2, 2);
    c->model.cu = centre[0];
    c->model.cv = centre[1];
    c->model.radius = r.numberAt(model, "radius_px", m);
    if (!(c->model.radius > 0.0)) r.refuse(m + "\"radius_px\" is not above 0");
    c->model.k1 = r.numberAt(model, "k1", m);
    c->model.k2 = r.numberAt(model, "k2", m);
    const Json& rows = r.member(model, "projective", m);
    if (!rows.is_array() || rows.size() != 3) r.refuse(m + "\"projective\" is not 3 rows of 3 numbers");
    for (int row = 0; row < 3; ++row) {
        if (!rows[row].is_array() || rows[row].size() != 3) r.refuse(m + "\"projective\" is not 3 rows of 3 numbers");
        for (int col = 0; col < 3; ++col) c->model.h[3 * row + col] = r.number(rows[row][col], m + "\"projective\"");
    }
    const double* h = c->model.h;
    // Determinant by expansion along the first row; the matrix must be invertible.
    const double det = h[0] * (h[4] * h[8] - h[5] * h[7]) - h[1] * (h[3] * h[8] - h[5] * h[6]) +
                       h[2] * (h[3] * h[7] - h[4] * h[6]);
    double size2 = 0.0;
    for (int i = 0; i < 9; ++i) size2 += h[i] * h[i];
    // The limit grows with the cube of the matrix's scale, as the determinant does, so a common
    // factor on all nine numbers does not change the verdict. The identity has determinant 1
    // against a limit of about 5.2e-12; scaled by 0.001 it has 1e-9 against 5.2e-21. An all-zero
    // matrix gives 0 > 0 and is refused, and the negated form also refuses a NaN.
    if (!std::isfinite(det) || !(std::fabs(det) > 1e-12 * std::pow(size2, 1.5)))
        r.refuse(m + "\"projective\" is singular");
    // This is the homogeneous divisor at (cu, cv), the third row times (cu, cv, 1); zero there
    // would mean dividing by zero at the centre.
    if (h[6] * c->model.cu + h[7] * c->model.cv + h[8] == 0.0)
        r.refuse(m + "\"projective\" sends the distortion centre to infinity");

    // Read before "covered", whose point range is checked against the number of points found here.
    const Json& camera = r.objectAt(j, "camera");
    const std::string cam = "\"camera\": ";
    c->window.camera = r.textAt(camera, "model", cam, 31);
    c->window.x = static_cast<int>(r.integerAt(camera, "Window.X", cam, 0, kMaxPoints));
    c->window.y = static_cast<int>(r.integerAt(camera, "Window.Y", cam, 0, kMaxPoints));
    c->window.width = static_cast<int>(r.integerAt(camera, "Window.W", cam, 1, kMaxPoints));
    c->window.sensorWidth = static_cast<int>(r.integerAt(camera, "SensorWidth", cam, 1, 2 * kMaxPoints));
    // Touching the sensor's edge is allowed: X 600 with W 680 fits a SensorWidth of 1280, and X
    // 601 does not.
    if (static_cast<long long>(c->window.x) + c->window.width > c->window.sensorWidth)
        r.refuse(cam + "Window.X + Window.W exceed SensorWidth");
    c->points = static_cast<int>(r.integerAt(camera, "points", cam, 1, kMaxPoints));

    const Json& covered = r.objectAt(j, "covered");
    const std::string cov = "\"covered\": ";
    const Json& pointRange = r.member(covered, "points", cov);
    if (!pointRange.is_array() || pointRange.size() != 2 || !pointRange[0].is_number_integer() ||
        !pointRange[1].is_number_integer())
        r.refuse(cov + "\"points\" is not two integers");
    // An unsigned value too large for long long comes out negative here, and the next test refuses
    // it: as first it is below 0, as last it is below first.
    const long long first = pointRange[0].get<long long>(), last = pointRange[1].get<long long>();
    // Both ends are inclusive, so with 1280 points the last may be 1279 at most. A range of a
    // single point passes.
    if (first < 0 || first > last || last >= c->points)
        r.refuse(cov + "\"points\" is not a range inside the " + std::to_string(c->points) + " profile points");
    c->coverage.pointFirst = static_cast<int>(first);
    c->coverage.pointLast = static_cast<int>(last);
    const std::vector<double> positions = r.numbersAt(covered, "positions_px", cov, 2, 2);
    const std::vector<double> zs = r.numbersAt(covered, "z_mm", cov, 2, 2);
    const std::vector<double> xs = r.numbersAt(covered, "x_mm", cov, 2, 2);
    if (!(positions[0] <= positions[1])) r.refuse(cov + "\"positions_px\" is not a range");
    // Heights need a real span, so equal ends are refused here, whereas positions and X may shrink
    // to a single value.
    if (!(zs[0] < zs[1])) r.refuse(cov + "\"z_mm\" is not a range");
    if (!(xs[0] <= xs[1])) r.refuse(cov + "\"x_mm\" is not a range");
    c->coverage.vMin = positions[0];
    c->coverage.vMax = positions[1];
    c->coverage.zMin = zs[0];
    c->coverage.zMax = zs[1];
    c->coverage.xMin = xs[0];
    c->coverage.xMax = xs[1];

    const Json& target = r.objectAt(j, "target");
    const std::string t = "\"target\": ";
    if (r.textAt(target, "shape", t, 64) != "sawtooth") r.refuse(t + "\"shape\" is not \"sawtooth\"");
    c->target.pitch = r.numberAt(target, "pitch_mm", t);
    c->target.depth = r.numberAt(target, "depth_mm", t);
    if (!(c->target.pitch > 0.0) || !(c->target.depth > 0.0)) r.refuse(t + "the pitch or the depth is not above 0");
    c->target.heights = r.numbersAt(target, "heights_mm", t, 2, kMaxPoses);

    const Json& residuals = r.objectAt(j, "residuals");
    const std::string res = "\"residuals\": ";
    c->residuals.rmsMm = r.numberAt(residuals, "rms_mm", res);
    c->residuals.maxMm = r.numberAt(residuals, "max_mm", res);
    c->residuals.rmsPx = r.numberAt(residuals, "rms_px", res);
    c->residuals.maxPx = r.numberAt(residuals, "max_px", res);
    c->residuals.features = static_cast<int>(r.integerAt(residuals, "features", res, 0, std::numeric_limits<int>::max()));
    if (c->residuals.rmsMm < 0 || c->residuals.maxMm < 0 || c->residuals.rmsPx < 0 || c->residuals.maxPx < 0)
        r.refuse(res + "a residual below 0");

    c->time = r.textAt(j, "time", "", 31);
    // Needs the model and the coverage complete, so it comes after all the fields. Numbers that
    // pass one by one can still describe a model that sends two covered points to the same place.
    if (!c->oneToOne()) r.refuse("the model folds over inside the range it covers");
    // The map is not in the file. It is rebuilt from the model, coverage and window, so this must
    // stay after all three are set; until then the kernel is zero-initialised.
    c->prepare();
    return c;
}

namespace {

// Names the file type for messages. A symbolic link can show up only from save, which uses lstat;
// load has already followed links when it opens the file.
std::string kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

}  // namespace

std::unique_ptr<Calibration> load(const std::string& path) {
    const std::string quoted = "\"" + path + "\"";
    // Non-blocking, so that a FIFO named by mistake is refused, not waited on.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) fail(VM3DCAL_ERR_FILE, "Cannot read calibration file %s: %s", quoted.c_str(), std::strerror(errno));
    struct stat info;
    // Asks about the open descriptor and not the path, so the type checked belongs to the very
    // file that is read, even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0) {
        // Kept aside because close may overwrite errno before the message is built.
        const int error = errno;
        ::close(fd);
        fail(VM3DCAL_ERR_FILE, "Cannot read calibration file %s: %s", quoted.c_str(), std::strerror(error));
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        fail(VM3DCAL_ERR_FILE, "Cannot read calibration file %s: it is %s", quoted.c_str(),
             kindOf(info.st_mode).c_str());
    }
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            const int error = errno;
            ::close(fd);
            fail(VM3DCAL_ERR_FILE, "Cannot read calibration file %s: %s", quoted.c_str(), std::strerror(error));
        }
        if (got == 0) break;
        // The limit is applied to the bytes actually read and not to the size fstat reported, so a
        // file that grows during reading is still bounded. Exactly kMaxFileBytes is accepted.
        if (text.size() + static_cast<size_t>(got) > kMaxFileBytes) {
            ::close(fd);
            fail(VM3DCAL_ERR_FORMAT, "%s is not a calibration file this library reads: larger than %zu bytes",
                 quoted.c_str(), kMaxFileBytes);
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return fromText(text.data(), text.size(), quoted);
}

void save(const Calibration& calibration, const std::string& path) {
    const std::string quoted = "\"" + path + "\"";
    if (path.empty()) fail(VM3DCAL_ERR_FILE, "No file name for the calibration");
    // The text is complete before the disk is touched, so a failure in building it leaves no
    // temporary file behind.
    const std::string text = toText(calibration);
    mode_t mode = 0;
    bool keepMode = false;
    struct stat info;
    // lstat looks at the link itself: rename would replace a link and not the file it points to,
    // so links are refused.
    if (::lstat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode))
            fail(VM3DCAL_ERR_FILE,
                 "Cannot write calibration file %s: it is %s; a calibration replaces only a regular file or "
                 "goes to a new path",
                 quoted.c_str(), kindOf(info.st_mode).c_str());
        // Replacing by rename needs only the folder's permission: a file the
        // user may not write stays as it is.
        if (::access(path.c_str(), W_OK) != 0)
            fail(VM3DCAL_ERR_FILE, "Cannot write calibration file %s: %s", quoted.c_str(), std::strerror(errno));
        // Only the permission bits for user, group and others carry over to the replacement, not
        // set-user-ID and the like.
        mode = info.st_mode & 0777;
        keepMode = true;
    } else if (errno != ENOENT) {
        fail(VM3DCAL_ERR_FILE, "Cannot write calibration file %s: %s", quoted.c_str(), std::strerror(errno));
    }
    const size_t slash = path.rfind('/');
    // "a/cal.json" gives "a", "/cal.json" gives "/", and a bare "cal.json" gives ".".
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    // The temporary file sits beside the target, since rename cannot cross file systems.
    // "a/cal.json" leads to names such as "a/.cal.json.0012abcd".
    const std::string stem = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + "." +
                             path.substr(slash == std::string::npos ? 0 : slash + 1) + ".";
    // A new file gets 0666 less the umask from the kernel, as any program's
    // would: reading the umask means setting it, which races with every
    // other thread that creates a file.
    std::string temporary;
    int fd = -1;
    std::random_device seed;
    std::mt19937 random(seed());
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(random()));
        temporary = stem + suffix;
        // O_EXCL makes open fail if the name exists, even as a link, so another file is never
        // truncated or written through.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken is worth another try; errors such as a missing folder would
        // repeat.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) fail(VM3DCAL_ERR_FILE, "Cannot write calibration file %s: %s", quoted.c_str(), std::strerror(errno));
    // Closes and removes the temporary file, then throws, so code after a call does not run. The
    // error arrives as an argument because close and unlink may change errno.
    auto abandon = [&](int error) {
        ::close(fd);
        ::unlink(temporary.c_str());
        fail(VM3DCAL_ERR_FILE, "Cannot write calibration file %s: %s", quoted.c_str(), std::strerror(error));
    };
    size_t written = 0;
    while (written < text.size()) {
        // A write may take fewer bytes than asked, so the loop goes on from where it stopped. Zero
        // bytes sets no errno and is reported as EIO.
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon(n < 0 ? errno : EIO);
        written += static_cast<size_t>(n);
    }
    // On disk before it replaces anything, so a crash leaves the old file or the new one.
    if ((keepMode && ::fchmod(fd, mode) != 0) || ::fsync(fd) != 0) abandon(errno);
    // Does not use abandon, which would close the descriptor a second time; by then another thread
    // could own that number.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(VM3DCAL_ERR_FILE, "Cannot write calibration file %s: %s", quoted.c_str(), std::strerror(error));
    }
    // The target's name switches to the new file in one step: a reader opening the path gets the
    // old content or the new, never a part.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(VM3DCAL_ERR_FILE, "Cannot move calibration file %s into place: %s", quoted.c_str(), std::strerror(error));
    }
    // The rename itself reaches the disk with the folder.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // Failing to open or sync the folder is not reported, since the new file is already in place
    // by then.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
}

}  // namespace vm3dcal
