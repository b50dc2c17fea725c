// HALCON stand-in runtime: package loading, registration, operator dispatch
// and the object store, with the records and failure injection that tests
// rely on. One recursive lock guards all state; it is held while packages
// are initialised (their registration calls re-enter on the same thread)
// but not while an operator's supply function runs, so operator calls from
// several threads overlap.
#include <dlfcn.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "halcon_standin.h"
#include "halcon_standin_testing.h"

namespace {

constexpr int kDefaultOperatorOffset = 2000;
constexpr int kMaxImageSide = 32767;
// Upper bound for the pixel data of one channel, 2^28 bytes. A byte image of 16384 x 16384 is
// exactly that size and passes; the same size with two bytes per pixel is refused, although each
// side is within kMaxImageSide.
constexpr size_t kMaxImageBytes = size_t(256) << 20;

// Pixel data of one channel. bytes holds width x height x bytes_per_pixel(kind) bytes and is
// filled once, right after creation; callers receive raw pointers into it, so resizing it later
// would leave those pointers dangling.
struct Image {
    int kind = HS_BYTE_IMAGE;
    int width = 0;
    int height = 0;
    std::vector<unsigned char> bytes;
};
using ImagePtr = std::shared_ptr<Image>;

// One iconic object. Tuples hold it by shared pointer, so copying or joining tuples shares the
// same Element and its channels instead of duplicating pixels. The value-initialised domain has
// defined == 0 until a rectangle is set.
struct Element {
    std::vector<ImagePtr> channels;
    hstandin_domain domain{};
};
using ElementPtr = std::shared_ptr<Element>;
using Tuple = std::vector<ElementPtr>;

// info.text must point into the text member of the record that finally sits in Runtime::opinfos,
// because a copied record has its own string at another address. hasText separates a null string
// argument from an empty one.
struct OpInfoRecord {
    hstandin_opinfo info{};
    std::string text;
    bool hasText = false;
};

struct TraceRecord {
    std::string text;
    std::string file;
    int line = 0;
    hs_error error = 0;
};

// remaining counts down on each matching call and the injection fires when it reaches 0. With nth
// = 3 it goes 3, 2, 1 and fires on the third call.
struct Injection {
    std::string function;
    int remaining = 0;
    hs_error error = 0;
};

// Entry keyed by the absolute operator number. It stays inactive while its package is still in
// HXPkgInit, and HcPreCall refuses inactive operators.
struct Operator {
    int package = 0;
    hs_supply_function supply = nullptr;
    bool active = false;
};

// Keeps the dlopen handle next to the public record. A null handle marks a library that could not
// be loaded or has no HXPkgInit; hstandin_reset closes the others.
struct Package {
    hstandin_package_info info{};
    void* handle = nullptr;
};

int bytes_per_pixel(int kind) { return kind == HS_UINT2_IMAGE ? 2 : 1; }

bool valid_kind(int kind) { return kind == HS_BYTE_IMAGE || kind == HS_UINT2_IMAGE; }

}  // namespace

// State of one call from HcPreCall to HcPostCall. The maps hold shared pointers, so objects and
// pixels reached through a key live at least as long as the call, even if the application releases
// its tuple meanwhile.
struct hs_proc {
    int op = 0;
    std::map<int, Tuple> inputs;
    std::map<int, Tuple> outputs;
    std::map<hs_key, ElementPtr> elements;  // keys handed out in this call
    std::set<hs_key> outputKeys;            // those of them that are output objects
    std::map<hs_key, ImagePtr> images;      // channel keys handed out in this call
    std::vector<ImagePtr> fresh;            // made by HNewImage, not yet stored
};

namespace {

struct Runtime {
    // Recursive because start_locked runs HXPkgInit with the lock held, and the package's
    // registration calls lock again on the same thread; a plain mutex would deadlock there.
    std::recursive_mutex mutex;
    bool started = false;
    bool hasPackagesOverride = false;
    std::string packagesOverride;
    bool hasOffsetOverride = false;
    int offsetOverride = 0;
    int nextOffset = kDefaultOperatorOffset;
    // Id of the package whose HXPkgInit is running, 0 otherwise. Registration is accepted for this
    // id alone, which confines it to the time of that call.
    int initialisingId = 0;
    std::vector<Package> packages;
    std::map<int, Operator> operators;
    std::map<hs_object, Tuple> tuples;
    // Handles of running calls. Membership is tested before a handle is dereferenced, so a null or
    // already ended handle gives an error instead of an access to freed memory.
    std::set<hs_proc*> procs;
    // One counter serves tuple, object and channel keys, so a key of one sort does not turn up as
    // a key of another. It starts at 1 because 0 means no key, and clearAll leaves it running so
    // that keys from before a reset do not match new objects.
    hs_key nextKey = 1;
    hs_error noObjectResult = HS_MSG_TRUE;
    hs_error processErrResult = 0;
    std::vector<std::string> log;
    // A deque, not a vector: appending leaves existing elements where they are, and the text
    // pointers given out by hstandin_opinfo_get and copy_trace point into these elements.
    std::deque<OpInfoRecord> opinfos;
    std::deque<TraceRecord> traces;
    std::deque<TraceRecord> reports;
    std::vector<Injection> injections;
    // Atomic so that IOGetSpyProcCallSwitch can be asked on every operator call without taking the
    // lock.
    std::atomic<int> tracing{0};

    hs_key newKey() { return nextKey++; }

    // Looks the pointer up by value without reading through it, so a stale handle can be tested.
    // Call with the lock held.
    hs_proc* proc(hs_proc_handle handle) {
        return (handle != nullptr && procs.count(handle) != 0) ? handle : nullptr;
    }

    // True when a pending injection for function fires now.
    bool injected(const char* function, hs_error* error) {
        // The name test comes first in the condition, so a call of another function does not count
        // the injection down. A fired injection is erased and therefore acts once.
        for (auto it = injections.begin(); it != injections.end(); ++it) {
            if (it->function == function && --it->remaining == 0) {
                *error = it->error;
                injections.erase(it);
                return true;
            }
        }
        return false;
    }

    // Formats into a fixed buffer, so an entry is cut to 255 characters. In the format attribute
    // the indices are 2 and 3 because the implicit this pointer is argument 1.
    void addLog(const char* format, ...) __attribute__((format(printf, 2, 3))) {
        char text[256];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        try {
            log.emplace_back(text);
        } catch (...) {
            // A lost log line must not fail the call it describes.
        }
    }

    // Ends running calls and returns the settings to their initial values. Library handles are not
    // closed here: hstandin_reset takes the package list out beforehand, since clearing it would
    // lose them. nextOffset is not touched because start_locked sets it anew.
    void clearAll() {
        for (hs_proc* p : procs) {
            delete p;
        }
        procs.clear();
        operators.clear();
        tuples.clear();
        log.clear();
        opinfos.clear();
        traces.clear();
        reports.clear();
        injections.clear();
        packages.clear();
        started = false;
        hasPackagesOverride = false;
        packagesOverride.clear();
        hasOffsetOverride = false;
        initialisingId = 0;
        noObjectResult = HS_MSG_TRUE;
        processErrResult = 0;
        tracing = 0;
    }
};

Runtime& runtime() {
    // Never destroyed: packages may still call in while the process exits.
    static Runtime* instance = new Runtime;
    return *instance;
}

using Lock = std::lock_guard<std::recursive_mutex>;

// Error text is kept per thread because operator calls overlap. HSetErrText fills the pending text
// while the supply function runs; HcCall moves it to the last text if that function fails and
// drops it if it succeeds.
thread_local std::string t_pendingErrText;
thread_local std::string t_lastErrText;

// Loads and initialises the listed packages and returns how many HXPkgInit calls gave 2. The
// caller holds the lock throughout. An override takes precedence over its environment variable,
// and an override with an empty list loads nothing even if the variable is set.
int start_locked(Runtime& rt) {
    // Set before any package code runs, so an HcPreCall made from within HXPkgInit does not start
    // the runtime a second time.
    rt.started = true;
    std::string list;
    if (rt.hasPackagesOverride) {
        list = rt.packagesOverride;
    } else if (const char* env = std::getenv("HSTANDIN_PACKAGES")) {
        list = env;
    }
    rt.nextOffset = kDefaultOperatorOffset;
    if (rt.hasOffsetOverride) {
        rt.nextOffset = rt.offsetOverride;
    } else if (const char* env = std::getenv("HSTANDIN_OPERATOR_OFFSET")) {
        rt.nextOffset = std::atoi(env);
    }
    int initialised = 0;
    size_t pos = 0;
    // Splits at ':' and skips empty parts. For "a.so::b.so" the parts are a.so, an empty one and
    // b.so, which get ids 1 and 2. An empty list passes once with an empty path, then pos is 1 and
    // the loop ends.
    while (pos <= list.size()) {
        size_t end = list.find(':', pos);
        if (end == std::string::npos) {
            end = list.size();
        }
        std::string path = list.substr(pos, end - pos);
        pos = end + 1;
        if (path.empty()) {
            continue;
        }
        Package package;
        package.info.id = int(rt.packages.size()) + 1;
        package.info.offset = -1;
        package.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        using InitFunction = int (*)(int);
        InitFunction init = nullptr;
        if (package.handle != nullptr) {
            init = reinterpret_cast<InitFunction>(dlsym(package.handle, "HXPkgInit"));
            if (init == nullptr) {
                // A library without HXPkgInit is closed at once and its handle cleared, which
                // keeps hstandin_reset from closing it again.
                dlclose(package.handle);
                package.handle = nullptr;
            }
        } else {
            std::fprintf(stderr, "halcon stand-in: cannot load %s: %s\n", path.c_str(), dlerror());
        }
        // The record goes into the list before init is called because HXPkgOpenId finds its
        // package there. Failed libraries are listed too, so they use up an id and show up in
        // hstandin_package.
        rt.packages.push_back(package);
        if (init == nullptr) {
            continue;
        }
        const int id = package.info.id;
        rt.packages.back().info.loaded = 1;
        rt.addLog("HXPkgInit(%d)", id);
        rt.initialisingId = id;
        const int result = init(id);
        rt.initialisingId = 0;
        rt.packages.back().info.init_result = result;
        // Settles the operators this package registered. After a successful init those with a
        // supply function become active; the rest, or all of them after a failed init, are erased.
        // Operator numbers already handed out are not reused, so nextOffset stays advanced either
        // way.
        for (auto it = rt.operators.begin(); it != rt.operators.end();) {
            if (it->second.package != id) {
                ++it;
            } else if (result == HS_MSG_TRUE && it->second.supply != nullptr) {
                it->second.active = true;
                ++it;
            } else {
                it = rt.operators.erase(it);
            }
        }
        if (result == HS_MSG_TRUE) {
            ++initialised;
        }
    }
    return initialised;
}

// Returns the package being initialised if id names it, otherwise null. The check against 0
// matters because initialisingId is 0 outside HXPkgInit, and an id of 0 would otherwise pass the
// comparison.
Package* initialising_package(Runtime& rt, int id) {
    if (id == 0 || id != rt.initialisingId) {
        return nullptr;
    }
    for (Package& package : rt.packages) {
        if (package.info.id == id) {
            return &package;
        }
    }
    return nullptr;
}

// Gives the object only if HPCrObj made it in this call; keys from HPGetObj yield null, so an
// operator cannot alter its input objects through HPPutDImage or HPPutRect. HPCrObj enters the key
// in elements before outputKeys, so the lookup finds an existing entry.
ElementPtr output_element(hs_proc* p, hs_key key) {
    if (p->outputKeys.count(key) == 0) {
        return nullptr;
    }
    return p->elements[key];
}

const Tuple* find_tuple(Runtime& rt, hs_object key) {
    auto it = rt.tuples.find(key);
    return it == rt.tuples.end() ? nullptr : &it->second;
}

// Converts the 1-based index after checking its range; null covers both an unknown tuple and a
// missing object. The plain pointer is kept alive by the tuple alone, so use it only under the
// lock.
const Element* find_element(Runtime& rt, hs_object tuple, int index) {
    const Tuple* t = find_tuple(rt, tuple);
    if (t == nullptr || index < 1 || size_t(index) > t->size()) {
        return nullptr;
    }
    return (*t)[size_t(index) - 1].get();
}

}  // namespace

// ---- Extension-package side --------------------------------------------

extern "C" {

hs_error HXPkgOpenId(int xpkg_id, int version, int flags, int num_operators, int* osid) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HXPkgOpenId(%d,%d,%d,%d)", xpkg_id, version, flags, num_operators);
    hs_error error = 0;
    // Injections are tested after logging and before the arguments are checked, here and in the
    // other package-side functions, so a call made to fail still appears in the log.
    if (rt.injected("HXPkgOpenId", &error)) {
        return error;
    }
    Package* package = initialising_package(rt, xpkg_id);
    if (package == nullptr) {
        return HS_ERR_UNKNOWN_PACKAGE;
    }
    // An offset of 0 or more means that this package has opened already, so a second HXPkgOpenId
    // is refused. The operator count may be 0 and is limited to 1000.
    if (osid == nullptr || num_operators < 0 || num_operators > 1000 || package->info.offset >= 0) {
        return HS_ERR_BAD_PARAMETER;
    }
    package->info.offset = rt.nextOffset;
    package->info.version = version;
    package->info.flags = flags;
    package->info.num_operators = num_operators;
    // Reserves a consecutive block of numbers. With nextOffset 2000 and 12 operators, this package
    // gets 2000 to 2011 and the next one starts at 2012.
    rt.nextOffset += num_operators;
    *osid = package->info.offset;
    return HS_MSG_TRUE;
}

// Reads the variable argument according to item, then decides the result, then stores the record.
// Refused and injected calls are recorded as well, with their result, so tests see the complete
// sequence of registrations.
hs_error HXPkgSetOpInfo(int xid, int op, int item, ...) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HXPkgSetOpInfo(%d,%d,%d)", xid, op, item);
    try {
    OpInfoRecord record;
    hstandin_opinfo& info = record.info;
    info.xid = xid;
    info.op = op;
    info.item = item;
    info.value_count = 1;
    bool known = true;
    va_list args;
    va_start(args, item);
    switch (item) {
    // The type given to va_arg must match what the package passed for the item; reading another
    // type is undefined behaviour. A new item therefore needs a case with its exact argument type.
    case 0: case 1: case 2: case 3: case 8: case 9: case 25:
        info.values[0] = va_arg(args, int);
        break;
    case 4: case 5: {
        const char* text = va_arg(args, const char*);
        record.hasText = text != nullptr;
        record.text = text != nullptr ? text : "";
        break;
    }
    case 50:
        info.function = va_arg(args, hs_supply_function);
        break;
    case 51:
        info.values[0] = long(va_arg(args, unsigned long));
        break;
    case 10: case 11: case 12:
        info.value_count = 2;
        info.values[0] = va_arg(args, int);
        info.values[1] = va_arg(args, int);
        break;
    default:
        // The type of the value is unknown, so none is read. The call is still recorded, with
        // value_count 0, and refused further down.
        known = false;
        info.value_count = 0;
        break;
    }
    va_end(args);

    hs_error result = HS_MSG_TRUE;
    Package* package = initialising_package(rt, xid);
    if (rt.injected("HXPkgSetOpInfo", &result)) {
        // result holds the injected error
    } else if (package == nullptr || package->info.offset < 0) {
        result = HS_ERR_UNKNOWN_PACKAGE;
    } else if (!known || op < 0 || op >= package->info.num_operators) {
        result = HS_ERR_BAD_PARAMETER;
    } else if (item == 50) {
        // Operator numbers are the package's offset plus the index: offset 2000 and op 3 give
        // 2003. Registering item 50 again for the same op replaces the function. Items other than
        // 50 are recorded without affecting dispatch.
        Operator& slot = rt.operators[package->info.offset + op];
        slot.package = xid;
        slot.supply = info.function;
    }
    info.result = result;
    rt.opinfos.push_back(record);
    // The text pointer is set only now, from the copy inside the deque. Taking it from the local
    // record would leave it pointing to a string that is destroyed on return.
    OpInfoRecord& stored = rt.opinfos.back();
    stored.info.text = stored.hasText ? stored.text.c_str() : nullptr;
    return result;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
}

int IOGetSpyProcCallSwitch(void) { return runtime().tracing.load(); }

void IOSpyProcCall(const char* text, int line, const char* file) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        TraceRecord record;
        record.text = text != nullptr ? text : "";
        record.file = file != nullptr ? file : "";
        record.line = line;
        rt.traces.push_back(record);
    } catch (...) {
    }
}

// Stores the report and passes the error through unless a replacement is set. Running out of
// memory for the record is swallowed, so the caller still gets the operator's error and not one
// about the bookkeeping.
hs_error HProcessErr(const char* text, hs_error error, int line, const char* file) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        TraceRecord record;
        record.text = text != nullptr ? text : "";
        record.file = file != nullptr ? file : "";
        record.line = line;
        record.error = error;
        rt.reports.push_back(record);
    } catch (...) {
    }
    return rt.processErrResult != 0 ? rt.processErrResult : error;
}

// The text is thread-local, so it is written before the lock is taken; the lock is needed for the
// log entry only.
void HSetErrText(const char* message) {
    try {
        t_pendingErrText = message != nullptr ? message : "";
    } catch (...) {
        t_pendingErrText.clear();
    }
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HSetErrText(%s)", t_pendingErrText.c_str());
}

hs_error HNoInpObj(hs_proc_handle proc_handle, int* flag) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HNoInpObj()");
    hs_error error = 0;
    if (rt.injected("HNoInpObj", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (flag == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    // A parameter that was not supplied and one supplied with an empty tuple count the same.
    auto it = p->inputs.find(1);
    *flag = (it == p->inputs.end() || it->second.empty()) ? 1 : 0;
    return HS_MSG_TRUE;
}

hs_error HAccessGlVar(hs_proc_handle proc_handle, int variable, int access, hs_error* value,
                      double real_value, const char* string_value, void* tuple_value,
                      long index) {
    (void)real_value;
    (void)string_value;
    (void)tuple_value;
    (void)index;
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HAccessGlVar(%d,%d)", variable, access);
    hs_error error = 0;
    if (rt.injected("HAccessGlVar", &error)) {
        return error;
    }
    if (rt.proc(proc_handle) == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (variable != HS_GV_NO_OBJECT_RESULT || access != HS_GV_GET) {
        return HS_ERR_UNKNOWN_VARIABLE;
    }
    if (value == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    *value = rt.noObjectResult;
    return HS_MSG_TRUE;
}

// The return value is a yes or no, so an injected error number cannot be passed on; the injection
// is used up and the answer is 0. An invalid handle also gives 0.
int HCheckObjNum(hs_proc_handle proc_handle, int par, long i) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HCheckObjNum(%d,%ld)", par, i);
    hs_error error = 0;
    if (rt.injected("HCheckObjNum", &error)) {
        return 0;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr || i < 1) {
        return 0;
    }
    auto it = p->inputs.find(par);
    return (it != p->inputs.end() && size_t(i) <= it->second.size()) ? 1 : 0;
}

hs_error HPGetObj(hs_proc_handle proc_handle, int par, long i, hs_key* obj_key) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPGetObj(%d,%ld)", par, i);
    hs_error error = 0;
    if (rt.injected("HPGetObj", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (obj_key == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    *obj_key = 0;
    // A missing object is not an error: the result is 2 with key 0, so the operator has to check
    // the key as well as the result.
    auto it = p->inputs.find(par);
    if (it != p->inputs.end() && i >= 1 && size_t(i) <= it->second.size()) {
        try {
            const hs_key key = rt.newKey();
            // Asking for the same object again gives a new key for the same Element. The key is
            // left out of outputKeys, which makes the object read-only for the storing functions.
            p->elements[key] = it->second[size_t(i) - 1];
            *obj_key = key;
        } catch (...) {
            return HS_ERR_NO_MEMORY;
        }
    }
    return HS_MSG_TRUE;
}

hs_error HPCrObj(hs_proc_handle proc_handle, int par, hs_key* obj_key) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPCrObj(%d)", par);
    hs_error error = 0;
    if (rt.injected("HPCrObj", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (obj_key == nullptr || par < 1) {
        return HS_ERR_BAD_PARAMETER;
    }
    try {
        auto element = std::make_shared<Element>();
        const hs_key key = rt.newKey();
        // The same Element is reachable through the output tuple and through the key, so what
        // HPPutDImage and HPPutRect change through the key is what HcStoreOO later delivers.
        // Objects appear in the tuple in the order of these calls.
        p->outputs[par].push_back(element);
        p->elements[key] = element;
        p->outputKeys.insert(key);
        *obj_key = key;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

hs_error HPGetComp(hs_proc_handle proc_handle, hs_key obj_key, long j, hs_key* comp_key) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPGetComp(%ld)", j);
    hs_error error = 0;
    if (rt.injected("HPGetComp", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (comp_key == nullptr || j < 1) {
        return HS_ERR_BAD_PARAMETER;
    }
    auto it = p->elements.find(obj_key);
    if (it == p->elements.end()) {
        return HS_ERR_BAD_OBJECT;
    }
    *comp_key = 0;
    const Element& element = *it->second;
    // Too high a channel number gives key 0 with result 2, which lets an operator count channels
    // by asking until the key is 0. An unknown object key is an error instead.
    if (size_t(j) <= element.channels.size()) {
        try {
            const hs_key key = rt.newKey();
            p->images[key] = element.channels[size_t(j) - 1];
            *comp_key = key;
        } catch (...) {
            return HS_ERR_NO_MEMORY;
        }
    }
    return HS_MSG_TRUE;
}

hs_error HPGetImage(hs_proc_handle proc_handle, hs_key comp_key, hs_image* image) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPGetImage()");
    hs_error error = 0;
    if (rt.injected("HPGetImage", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    auto it = p->images.find(comp_key);
    if (image == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    if (it == p->images.end()) {
        return HS_ERR_BAD_OBJECT;
    }
    Image& source = *it->second;
    image->kind = source.kind;
    // The record points at the stored pixels, not at a copy, so writing through it would change
    // the image for every tuple that shares it. An image of width or height 0 gives a null
    // pointer.
    image->pixel.p = source.bytes.empty() ? nullptr : source.bytes.data();
    image->width = source.width;
    image->height = source.height;
    return HS_MSG_TRUE;
}

hs_error HNewImage(hs_proc_handle proc_handle, hs_image* image, int kind, int width, int height) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HNewImage(%d,%d,%d)", kind, width, height);
    hs_error error = 0;
    if (rt.injected("HNewImage", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (image == nullptr || !valid_kind(kind)) {
        return HS_ERR_BAD_PARAMETER;
    }
    // Sides must be at least 1 here, while hstandin_object_create accepts 0. The lower bound also
    // gives each new image a non-empty buffer with an address of its own, which HPPutDImage relies
    // on to recognise it.
    if (width < 1 || height < 1 || width > kMaxImageSide || height > kMaxImageSide) {
        return HS_ERR_IMAGE_SIZE;
    }
    const size_t bytes = size_t(width) * size_t(height) * size_t(bytes_per_pixel(kind));
    if (bytes > kMaxImageBytes) {
        return HS_ERR_NO_MEMORY;
    }
    try {
        auto created = std::make_shared<Image>();
        created->kind = kind;
        created->width = width;
        created->height = height;
        created->bytes.assign(bytes, 0);
        // The call holds the image from here on; the caller gets just the record with the pixel
        // address. An image that is not stored is freed when HcPostCall deletes the call.
        p->fresh.push_back(created);
        image->kind = kind;
        image->pixel.p = created->bytes.data();
        image->width = width;
        image->height = height;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

hs_error HPPutDImage(hs_proc_handle proc_handle, hs_key obj_key, int comp, const hs_image* image,
                     int copy, hs_key* image_key) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPPutDImage(%d,%d,%d)", comp, image != nullptr ? image->width : -1,
              image != nullptr ? image->height : -1);
    hs_error error = 0;
    if (rt.injected("HPPutDImage", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    ElementPtr element = output_element(p, obj_key);
    if (element == nullptr) {
        return HS_ERR_BAD_OBJECT;
    }
    if (image == nullptr || image_key == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    ImagePtr stored;
    // The record carries no key, so the image is recognised by its pixel address together with
    // kind and size. A record whose fields were altered, or one obtained for an input image, finds
    // no match and is refused.
    for (const ImagePtr& candidate : p->fresh) {
        if (candidate->bytes.data() == image->pixel.p && candidate->kind == image->kind &&
            candidate->width == image->width && candidate->height == image->height) {
            stored = candidate;
        }
    }
    if (stored == nullptr) {
        return HS_ERR_BAD_OBJECT;
    }
    // Channels have to be filled without gaps. With one channel present, comp 1 replaces it, comp
    // 2 appends and comp 3 is refused.
    if (comp < 1 || size_t(comp) > element->channels.size() + 1) {
        return HS_ERR_BAD_PARAMETER;
    }
    try {
        // With a copy, later writes to the operator's buffer do not reach the stored channel.
        // Without one the channel shares that buffer, so pixels may still be written after
        // storing.
        if (copy != 0) {
            stored = std::make_shared<Image>(*stored);
        }
        if (size_t(comp) <= element->channels.size()) {
            element->channels[size_t(comp) - 1] = stored;
        } else {
            element->channels.push_back(stored);
        }
        const hs_key key = rt.newKey();
        p->images[key] = stored;
        *image_key = key;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

hs_error HPPutRect(hs_proc_handle proc_handle, hs_key obj_key, int width, int height) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HPPutRect(%d,%d)", width, height);
    hs_error error = 0;
    if (rt.injected("HPPutRect", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    ElementPtr element = output_element(p, obj_key);
    if (element == nullptr) {
        return HS_ERR_BAD_OBJECT;
    }
    if (width < 1 || height < 1) {
        return HS_ERR_BAD_PARAMETER;
    }
    // Rows and columns are inclusive, hence the minus one: width 640 and height 3 give rows 0 to 2
    // and columns 0 to 639. The rectangle is not compared with the size of the stored channels.
    element->domain.defined = 1;
    element->domain.row1 = 0;
    element->domain.column1 = 0;
    element->domain.row2 = height - 1;
    element->domain.column2 = width - 1;
    return HS_MSG_TRUE;
}

// ---- C language-interface side -----------------------------------------

hs_error HcPreCall(int op, hs_proc_handle* proc_handle) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HcPreCall(%d)", op);
    if (proc_handle == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    *proc_handle = nullptr;
    // Tested before the start, so an injected failure of the very first call leaves the runtime
    // unstarted and the next call loads the packages.
    hs_error error = 0;
    if (rt.injected("HcPreCall", &error)) {
        return error;
    }
    if (!rt.started) {
        try {
            start_locked(rt);
        } catch (...) {
            return HS_ERR_NO_MEMORY;
        }
    }
    // Number 0 skips the lookup and works without any package; HcCall then returns 2 without
    // running a function.
    if (op != 0) {
        auto it = rt.operators.find(op);
        if (it == rt.operators.end() || !it->second.active) {
            return HS_ERR_UNKNOWN_OPERATOR;
        }
    }
    try {
        auto* p = new hs_proc;
        p->op = op;
        rt.procs.insert(p);
        *proc_handle = p;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

hs_error HcStoreIO(hs_proc_handle proc_handle, int par, hs_object object) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HcStoreIO(%d)", par);
    hs_error error = 0;
    if (rt.injected("HcStoreIO", &error)) {
        return error;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    if (par < 1) {
        return HS_ERR_BAD_PARAMETER;
    }
    const Tuple* tuple = nullptr;
    if (object != 0) {
        tuple = find_tuple(rt, object);
        if (tuple == nullptr) {
            return HS_ERR_BAD_OBJECT;
        }
    }
    try {
        // Copies the list of shared pointers, not the pixels. The application may release its
        // tuple key right after this call without affecting the operator. Supplying a parameter
        // twice replaces the earlier tuple.
        p->inputs[par] = tuple != nullptr ? *tuple : Tuple();
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

// Looks up the supply function under the lock and runs it after releasing the lock. The function
// takes the lock again for each runtime call it makes, so calls on different threads can
// interleave.
hs_error HcCall(hs_proc_handle proc_handle) {
    Runtime& rt = runtime();
    hs_supply_function supply = nullptr;
    {
        Lock lock(rt.mutex);
        rt.addLog("HcCall()");
        hs_error error = 0;
        if (rt.injected("HcCall", &error)) {
            return error;
        }
        hs_proc* p = rt.proc(proc_handle);
        if (p == nullptr) {
            return HS_ERR_BAD_HANDLE;
        }
        if (p->op == 0) {
            return HS_MSG_TRUE;
        }
        auto it = rt.operators.find(p->op);
        if (it == rt.operators.end() || !it->second.active) {
            return HS_ERR_UNKNOWN_OPERATOR;
        }
        // Copied out while the lock is held, because the operator map may be changed by another
        // thread once it is released.
        supply = it->second.supply;
    }
    // Removes text set on this thread outside an operator, which would otherwise be attributed to
    // this call.
    t_pendingErrText.clear();
    const hs_error result = supply(proc_handle);
    if (result == HS_MSG_TRUE) {
        t_lastErrText.clear();
    } else {
        t_lastErrText.swap(t_pendingErrText);
    }
    t_pendingErrText.clear();
    return result;
}

hs_error HcStoreOO(hs_proc_handle proc_handle, int par, hs_object* object, hs_error result) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HcStoreOO(%d,%d)", par, result);
    // Cleared before anything can fail, so the caller finds 0 after every error return and does
    // not release an old key.
    if (object != nullptr) {
        *object = 0;
    }
    hs_error error = 0;
    if (rt.injected("HcStoreOO", &error)) {
        return error;
    }
    // An earlier error is returned before the handle is checked. This lets callers run the usual
    // chain of calls after a failed HcPreCall with a null handle and still keep the first error.
    if (result != HS_MSG_TRUE) {
        return result;
    }
    if (object == nullptr) {
        return HS_ERR_BAD_PARAMETER;
    }
    hs_proc* p = rt.proc(proc_handle);
    if (p == nullptr) {
        return HS_ERR_BAD_HANDLE;
    }
    try {
        const hs_object key = rt.newKey();
        auto it = p->outputs.find(par);
        // The new tuple shares the output objects, so they outlive the call that HcPostCall
        // deletes. A parameter without output objects still gets a nonzero key with an empty
        // tuple, which has to be released like any other.
        rt.tuples[key] = it != p->outputs.end() ? it->second : Tuple();
        *object = key;
    } catch (...) {
        return HS_ERR_NO_MEMORY;
    }
    return HS_MSG_TRUE;
}

hs_error HcPostCall(hs_proc_handle proc_handle, hs_error result) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.addLog("HcPostCall(%d)", result);
    hs_proc* p = rt.proc(proc_handle);
    // An unknown or already ended handle is ignored and result is passed through, so the call can
    // close every path, including one where HcPreCall failed.
    if (p != nullptr) {
        rt.procs.erase(p);
        delete p;
    }
    return result;
}

// ---- Test support ------------------------------------------------------

void hstandin_set_packages(const char* list) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        // Only stored here; the list is read when the runtime starts, so setting it on a running
        // runtime has no effect on the packages loaded. Null counts as an empty list.
        rt.packagesOverride = list != nullptr ? list : "";
        rt.hasPackagesOverride = true;
    } catch (...) {
    }
}

void hstandin_set_operator_offset(int offset) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.hasOffsetOverride = true;
    rt.offsetOverride = offset;
}

int hstandin_start(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    if (rt.started) {
        int initialised = 0;
        // Already running: the count is rebuilt from the stored results, so repeated calls report
        // the same number as the first.
        for (const Package& package : rt.packages) {
            initialised += package.info.init_result == HS_MSG_TRUE ? 1 : 0;
        }
        return initialised;
    }
    try {
        return start_locked(rt);
    } catch (...) {
        return 0;
    }
}

int hstandin_started(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return rt.started ? 1 : 0;
}

void hstandin_reset(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    std::vector<Package> packages;
    // Takes the handles out of the runtime because clearAll empties the package list; they are
    // needed for dlclose below.
    packages.swap(rt.packages);
    rt.clearAll();
    // Objects and records may point into package code (supply functions),
    // so the libraries go last, newest first.
    for (auto it = packages.rbegin(); it != packages.rend(); ++it) {
        if (it->handle != nullptr) {
            dlclose(it->handle);
        }
    }
    // Clears the texts of the calling thread only, as thread-local strings of other threads cannot
    // be reached from here.
    t_pendingErrText.clear();
    t_lastErrText.clear();
}

int hstandin_package_count(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.packages.size());
}

int hstandin_package(int index, hstandin_package_info* info) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    if (info == nullptr || index < 0 || size_t(index) >= rt.packages.size()) {
        return -1;
    }
    *info = rt.packages[size_t(index)].info;
    return 0;
}

hs_object hstandin_object_create(int kind, int width, int height, int channels,
                                 const void* const* pixels) {
    if (!valid_kind(kind) || width < 0 || height < 0 || width > kMaxImageSide ||
        height > kMaxImageSide || channels < 0 || channels > 64 ||
        (channels > 0 && pixels == nullptr)) {
        return 0;
    }
    const size_t bytes = size_t(width) * size_t(height) * size_t(bytes_per_pixel(kind));
    if (bytes > kMaxImageBytes) {
        return 0;
    }
    try {
        auto element = std::make_shared<Element>();
        for (int c = 0; c < channels; ++c) {
            // Null pixels are accepted for a channel without bytes, that is when width or height
            // is 0; otherwise the whole creation is given up and no key is stored.
            if (bytes > 0 && pixels[c] == nullptr) {
                return 0;
            }
            auto image = std::make_shared<Image>();
            image->kind = kind;
            image->width = width;
            image->height = height;
            const auto* source = static_cast<const unsigned char*>(pixels[c]);
            image->bytes.assign(source, source + bytes);
            element->channels.push_back(image);
        }
        // An empty image keeps an undefined domain, since an inclusive rectangle cannot express
        // zero rows or columns. For 640 x 3 the values are {1, 0, 0, 2, 639}.
        if (width > 0 && height > 0) {
            element->domain = {1, 0, 0, height - 1, width - 1};
        }
        // The lock is taken only after the pixels are copied, so creating large images does not
        // hold up other threads.
        Runtime& rt = runtime();
        Lock lock(rt.mutex);
        const hs_object key = rt.newKey();
        rt.tuples[key] = Tuple{element};
        return key;
    } catch (...) {
        return 0;
    }
}

// Joins the object lists without copying objects, so the result shares them with the sources and
// stays valid after those are released. Key 0 adds nothing, while an unknown key makes the whole
// call return 0. Joining nothing gives a live key for an empty tuple.
hs_object hstandin_object_concat(const hs_object* tuples, int count) {
    if (count < 0 || (count > 0 && tuples == nullptr)) {
        return 0;
    }
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        Tuple joined;
        for (int i = 0; i < count; ++i) {
            if (tuples[i] == 0) {
                continue;
            }
            const Tuple* part = find_tuple(rt, tuples[i]);
            if (part == nullptr) {
                return 0;
            }
            joined.insert(joined.end(), part->begin(), part->end());
        }
        const hs_object key = rt.newKey();
        rt.tuples[key] = joined;
        return key;
    } catch (...) {
        return 0;
    }
}

void hstandin_object_release(hs_object tuple) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    // Removes the key's reference. Objects also held by another tuple or by a running call stay
    // alive until those let go too.
    rt.tuples.erase(tuple);
}

int hstandin_object_live(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.tuples.size());
}

int hstandin_object_count(hs_object tuple) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    // Key 0 is not in the map but stands for the empty tuple, so it has to be answered before the
    // lookup, which would report it as unknown.
    if (tuple == 0) {
        return 0;
    }
    const Tuple* t = find_tuple(rt, tuple);
    return t == nullptr ? -1 : int(t->size());
}

int hstandin_object_channels(hs_object tuple, int index) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const Element* element = find_element(rt, tuple, index);
    return element == nullptr ? -1 : int(element->channels.size());
}

hs_error hstandin_object_image(hs_object tuple, int index, int channel,
                               hstandin_image_info* info) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const Element* element = find_element(rt, tuple, index);
    if (element == nullptr || info == nullptr || channel < 1 ||
        size_t(channel) > element->channels.size()) {
        return HS_ERR_BAD_OBJECT;
    }
    const Image& image = *element->channels[size_t(channel) - 1];
    info->kind = image.kind;
    info->width = image.width;
    info->height = image.height;
    info->pixels = image.bytes.empty() ? nullptr : image.bytes.data();
    return HS_MSG_TRUE;
}

hs_error hstandin_object_domain(hs_object tuple, int index, hstandin_domain* domain) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const Element* element = find_element(rt, tuple, index);
    if (element == nullptr || domain == nullptr) {
        return HS_ERR_BAD_OBJECT;
    }
    *domain = element->domain;
    return HS_MSG_TRUE;
}

void hstandin_set_no_object_result(hs_error value) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.noObjectResult = value;
}

// Points into the calling thread's own string, so no lock is needed. Copy the text if it is wanted
// beyond this thread's next HcCall or hstandin_reset.
const char* hstandin_last_error_text(void) { return t_lastErrText.c_str(); }

void hstandin_set_process_err_result(hs_error value) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.processErrResult = value;
}

int hstandin_log_size(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.log.size());
}

int hstandin_log_entry(int i, char* buffer, size_t size) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    if (i < 0 || size_t(i) >= rt.log.size() || buffer == nullptr || size == 0) {
        return -1;
    }
    std::snprintf(buffer, size, "%s", rt.log[size_t(i)].c_str());
    return 0;
}

int hstandin_log_count(const char* prefix) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    const size_t length = prefix != nullptr ? std::strlen(prefix) : 0;
    int count = 0;
    for (const std::string& entry : rt.log) {
        // Compares at most the prefix length, so entries shorter than the prefix do not match. A
        // null or empty prefix counts every entry. "HcStoreIO(1" matches both "HcStoreIO(1)" and
        // "HcStoreIO(10)"; include the closing bracket to tell them apart.
        count += entry.compare(0, length, prefix != nullptr ? prefix : "") == 0 ? 1 : 0;
    }
    return count;
}

void hstandin_log_clear(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.log.clear();
}

void hstandin_log_append(const char* text) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        rt.log.emplace_back(text != nullptr ? text : "");
    } catch (...) {
    }
}

int hstandin_proc_operator(hs_proc_handle proc_handle) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    hs_proc* p = rt.proc(proc_handle);
    return p == nullptr ? -1 : p->op;
}

int hstandin_opinfo_count(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.opinfos.size());
}

int hstandin_opinfo_get(int i, hstandin_opinfo* info) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    if (info == nullptr || i < 0 || size_t(i) >= rt.opinfos.size()) {
        return -1;
    }
    *info = rt.opinfos[size_t(i)].info;
    return 0;
}

void hstandin_set_tracing(int on) { runtime().tracing = on != 0 ? 1 : 0; }

int hstandin_trace_count(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.traces.size());
}

// Shared by the trace and the error-report getters; call with the lock held. The strings are not
// copied: entry points into the record, which lasts until the records are cleared.
static int copy_trace(const std::deque<TraceRecord>& records, int i, hstandin_trace* entry) {
    if (entry == nullptr || i < 0 || size_t(i) >= records.size()) {
        return -1;
    }
    const TraceRecord& record = records[size_t(i)];
    entry->text = record.text.c_str();
    entry->line = record.line;
    entry->file = record.file.c_str();
    entry->error = record.error;
    return 0;
}

int hstandin_trace_get(int i, hstandin_trace* entry) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return copy_trace(rt.traces, i, entry);
}

int hstandin_error_report_count(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return int(rt.reports.size());
}

int hstandin_error_report_get(int i, hstandin_trace* entry) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    return copy_trace(rt.reports, i, entry);
}

void hstandin_trace_clear(void) {
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    rt.traces.clear();
    rt.reports.clear();
}

void hstandin_fail_call(const char* function, int nth, hs_error error) {
    // A count below 1 is refused because injected() decrements before comparing with 0, so such an
    // entry would not fire on any coming call.
    if (function == nullptr || nth < 1) {
        return;
    }
    Runtime& rt = runtime();
    Lock lock(rt.mutex);
    try {
        // Calls made before this one do not count. The name is compared as text and not checked
        // here, so a misspelt function name stays pending without effect until reset.
        rt.injections.push_back(Injection{function, nth, error});
    } catch (...) {
    }
}

}  // extern "C"
