// The "gige.fgd" driver: picks a transport by the parameter string, keeps
// the present frame, and offers the ten functions that callers look up by
// name, each taking the driver data first and an error record last.
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <new>

#include "FeatureInfo.hpp"
#include "GigeTransport.hpp"
#include "driver.h"

namespace acquire::gige {

namespace {

constexpr const char* kSimPrefix = "sim:";
constexpr const char* kConfigPrefix = "config=";
constexpr const char* kStatisticsFeature = "GigE.Statistics";

class GigeDriver;

// Driver data handed out and not yet destroyed. A looked-up function is
// given back whatever its caller holds; only pointers found here are used.
// The lock is held only to find a driver and pin it: a camera whose calls
// block (a control time-out, a slow file) holds back no other camera.
struct LiveDrivers {
    std::mutex mutex;
    std::condition_variable unpinned;
    struct Entry {
        int pins = 0;
        bool closing = false;
    };
    std::map<const void*, Entry> drivers;
};

LiveDrivers& liveDrivers() {
    static LiveDrivers instance;
    return instance;
}

class GigeDriver final : public Driver {
public:
    explicit GigeDriver(std::unique_ptr<Transport> transport) : _transport(std::move(transport)) {
        LiveDrivers& live = liveDrivers();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.drivers.emplace(this, LiveDrivers::Entry{});
    }

    ~GigeDriver() override {
        {
            // Calls already inside finish first; later ones find nothing.
            LiveDrivers& live = liveDrivers();
            std::unique_lock<std::mutex> lock(live.mutex);
            LiveDrivers::Entry& entry = live.drivers[this];
            entry.closing = true;
            live.unpinned.wait(lock, [&] { return entry.pins == 0; });
            live.drivers.erase(this);
        }
        try {
            _transport->stop();
        } catch (...) {
            // A camera that does not answer is let go all the same.
        }
        if (_present) tev3d_frame_release(_present, nullptr);
    }

    void grab() override { _transport->start(); }
    void freeze() override { _transport->stop(); }

    bool wait(int timeoutMs) override {
        if (timeoutMs < 0)
            throw Failure{TEV3D_ERR_GENERAL, "Invalid time-out " + std::to_string(timeoutMs) + " ms"};
        tev3d_frame next = _transport->nextFrame(timeoutMs);
        if (!next) return false;
        tev3d_frame old;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            old = _present;
            _present = next;
        }
        if (old) tev3d_frame_release(old, nullptr);
        return true;
    }

    tev3d_frame presentFrame() override {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_present)
            throw Failure{TEV3D_ERR_GENERAL,
                          "No frame yet: the camera presents its first frame at the first "
                          "successful wait after grab"};
        tev3d_error err{TEV3D_ERR_GENERAL, ""};
        if (tev3d_frame_share(_present, &err) < 0 || err.code < 0)
            throw Failure{err.code < 0 ? err.code : TEV3D_ERR_GENERAL,
                          std::string(err.message, strnlen(err.message, sizeof err.message))};
        return _present;
    }

    int lostFrames() override { return _transport->lostFrames(); }

    void reconfig(const std::string& configuration) override {
        _transport->reconfigure(configuration);
    }

    void* driverData() override { return this; }

    tev3d_function_pointer function(const std::string& name) override;

    Transport& transport() { return *_transport; }

private:
    std::unique_ptr<Transport> _transport;
    std::mutex _mutex;
    tev3d_frame _present = nullptr;
};

// Keeps a live driver from being destroyed while one of its functions runs.
struct Pin {
    explicit Pin(void* data) {
        LiveDrivers& live = liveDrivers();
        std::lock_guard<std::mutex> lock(live.mutex);
        auto it = data ? live.drivers.find(data) : live.drivers.end();
        if (it == live.drivers.end() || it->second.closing)
            throw Failure{TEV3D_ERR_GENERAL, "Not the driver data of an open \"gige.fgd\" grabber"};
        ++it->second.pins;
        driver = static_cast<GigeDriver*>(data);
    }
    ~Pin() {
        LiveDrivers& live = liveDrivers();
        std::lock_guard<std::mutex> lock(live.mutex);
        if (--live.drivers[driver].pins == 0) live.unpinned.notify_all();
    }
    Pin(const Pin&) = delete;
    Pin& operator=(const Pin&) = delete;
    GigeDriver* driver = nullptr;
};

void writeRecord(tev3d_error* err, int code, const char* message) noexcept {
    if (!err) return;
    err->code = code;
    // Padded with NULs: the record travels whole.
    std::strncpy(err->message, message, sizeof err->message - 1);
    err->message[sizeof err->message - 1] = '\0';
}

// Runs body on the transport behind `data` and turns every outcome into the
// record: code 0 and an empty message, or the failure.
template <typename Body>
int withTransport(void* data, tev3d_error* err, Body&& body) noexcept {
    try {
        Pin pin(data);
        body(pin.driver->transport());
        writeRecord(err, 0, "");
        return 0;
    } catch (const Failure& failure) {
        const int code = failure.code < 0 ? failure.code : TEV3D_ERR_GENERAL;
        writeRecord(err, code, failure.message.c_str());
        return code;
    } catch (const std::bad_alloc&) {
        writeRecord(err, TEV3D_ERR_NO_MEMORY, "Out of memory");
        return TEV3D_ERR_NO_MEMORY;
    } catch (const std::exception& e) {
        writeRecord(err, TEV3D_ERR_GENERAL, e.what());
        return TEV3D_ERR_GENERAL;
    } catch (...) {
        writeRecord(err, TEV3D_ERR_GENERAL, "Unknown error");
        return TEV3D_ERR_GENERAL;
    }
}

void requireName(const char* name) {
    if (!name) throw Failure{TEV3D_ERR_GENERAL, "Null feature name"};
}

void requirePointer(const void* pointer, const char* name, const char* what) {
    if (!pointer) throw Failure{TEV3D_ERR_GENERAL, std::string("Feature \"") + name + "\": null " + what};
}

int get_genicam_s(void* data, const char* name, char* buffer, int size, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        requirePointer(buffer, name, "buffer");
        if (size <= 0)
            throw Failure{TEV3D_ERR_GENERAL,
                          std::string("Feature \"") + name + "\": buffer size " + std::to_string(size)};
        // The transport's own counters read like a feature; a transport
        // that keeps none leaves the name to the camera.
        std::string value;
        if (std::strncmp(name, kFeatureInfoPrefix, std::strlen(kFeatureInfoPrefix)) == 0) {
            value = t.featureInfo(name + std::strlen(kFeatureInfoPrefix));
            if (value.empty())
                throw Failure{TEV3D_ERR_GENERAL,
                              std::string("Feature \"") + name + "\": this camera describes none of its features"};
        } else {
            value = std::strcmp(name, kStatisticsFeature) == 0 ? t.statistics() : std::string();
            if (value.empty()) value = t.getString(name);
        }
        // Never cut: a short value would pass for the whole one.
        if (value.size() >= static_cast<size_t>(size))
            throw Failure{TEV3D_ERR_GENERAL, std::string("Feature \"") + name + "\": its value of " +
                                                 std::to_string(value.size()) +
                                                 " characters does not fit a buffer of " +
                                                 std::to_string(size) + " bytes"};
        std::memcpy(buffer, value.c_str(), value.size() + 1);
    });
}

int get_genicam_i(void* data, const char* name, int* value, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        requirePointer(value, name, "destination");
        *value = t.getInt(name);
    });
}

int get_genicam_f(void* data, const char* name, float* value, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        requirePointer(value, name, "destination");
        *value = t.getFloat(name);
    });
}

int set_genicam_s(void* data, const char* name, const char* value, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        requirePointer(value, name, "value");
        t.setString(name, value);
    });
}

int set_genicam_i(void* data, const char* name, int value, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        t.setInt(name, value);
    });
}

int set_genicam_f(void* data, const char* name, float value, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        requireName(name);
        t.setFloat(name, value);
    });
}

// The windows have nothing to show without a display; they succeed.
int showDeviceWindow(void* data, tev3d_error* err) {
    return withTransport(data, err, [](Transport&) {});
}

int showCommunicationWindow(void* data, tev3d_error* err) {
    return withTransport(data, err, [](Transport&) {});
}

int showStreamWindow(void* data, tev3d_error* err) {
    return withTransport(data, err, [](Transport&) {});
}

int saveConfigFile(void* data, const char* file, tev3d_error* err) {
    return withTransport(data, err, [&](Transport& t) {
        if (!file) throw Failure{TEV3D_ERR_GENERAL, "Null configuration file name"};
        t.saveConfiguration(file);
    });
}

template <typename F>
tev3d_function_pointer erase(F* function) {
    return reinterpret_cast<tev3d_function_pointer>(function);
}

tev3d_function_pointer GigeDriver::function(const std::string& name) {
    static const struct {
        const char* name;
        tev3d_function_pointer function;
    } table[] = {
        {"get_genicam_s", erase(get_genicam_s)},
        {"get_genicam_i", erase(get_genicam_i)},
        {"get_genicam_f", erase(get_genicam_f)},
        {"set_genicam_s", erase(set_genicam_s)},
        {"set_genicam_i", erase(set_genicam_i)},
        {"set_genicam_f", erase(set_genicam_f)},
        {"showDeviceWindow", erase(showDeviceWindow)},
        {"showCommunicationWindow", erase(showCommunicationWindow)},
        {"showStreamWindow", erase(showStreamWindow)},
        {"saveConfigFile", erase(saveConfigFile)},
    };
    for (const auto& entry : table)
        if (name == entry.name) return entry.function;
    throw Failure{TEV3D_ERR_GENERAL, "The GigE camera (\"gige.fgd\") has no function \"" + name + "\""};
}

bool startsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

std::unique_ptr<Driver> openGige(const std::string& parameters) {
    std::unique_ptr<Transport> transport;
    if (startsWith(parameters, kSimPrefix)) {
        transport = openSimulator(parameters.substr(std::strlen(kSimPrefix)));
    } else if (startsWith(parameters, kConfigPrefix)) {
        // A file saved from a network camera names its address first; any
        // other is the simulator's.
        const std::string first = parameters.substr(0, parameters.find(';'));
        const std::string path = first.substr(std::strlen(kConfigPrefix));
        if (isNetworkConfiguration(path))
            transport = openNetworkConfiguration(parameters);
        else
            transport = openSimulator(parameters);
    } else if (isIpv4Address(parameters.substr(0, parameters.find(';')))) {
        transport = openNetworkCamera(parameters);
    } else {
        // Refused before anything is sent: a name would need a look-up or
        // a device search, and this driver does neither.
        throw Failure{TEV3D_ERR_GENERAL,
                      "Unknown GigE camera parameters \"" + parameters +
                          "\": name a GigE Vision camera by its IPv4 address (\"192.168.1.20\", "
                          "\"192.168.1.20;Feature=Value\"), a saved configuration (\"config=PATH\") or "
                          "the simulator (\"sim:Feature=Value;...\")"};
    }
    return std::make_unique<GigeDriver>(std::move(transport));
}

[[maybe_unused]] const bool registered = registerDriver("gige.fgd", openGige);

}  // namespace

}  // namespace acquire::gige
