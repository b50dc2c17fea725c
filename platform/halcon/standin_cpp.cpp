// HalconCpp side of the HALCON stand-in, on top of its C side.
#include <string>

#include "halcon_standin_cpp.h"
#include "halcon_standin_testing.h"

namespace HalconCpp {

// Sole owner of one non-zero key. Copies of an HObject share one Holder through the shared_ptr, so
// the key is released once, when the last copy goes. A copied Holder would release the same key
// twice, hence the deleted copy operations.
struct HObject::Holder {
    explicit Holder(hs_object k) : key(k) {}
    ~Holder() { hstandin_object_release(key); }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    hs_object key;
};

// Takes ownership of the key. Zero means no object, so no Holder is made and the release call
// never sees a zero key.
HObject::HObject(hs_object key) {
    if (key != 0) {
        _holder = std::make_shared<Holder>(key);
    }
}

hs_object HObject::Key() const { return _holder != nullptr ? _holder->key : 0; }

bool HObject::IsInitialized() const { return _holder != nullptr; }

namespace {

// For example, error 5 in operator 12 with the message "bad" gives "HALCON error 5 in operator 12:
// bad"; an empty message leaves out the colon.
std::string describe(int proc_index, hs_error error, const std::string& message) {
    std::string text = "HALCON error " + std::to_string(error) + " in operator " +
                       std::to_string(proc_index);
    if (!message.empty()) {
        text += ": " + message;
    }
    return text;
}

// Ends a started call before throwing, so callers must not use proc or call PostCall afterwards.
// The operator index is read first, while the call is still open.
[[noreturn]] void fail(hs_proc_handle proc, hs_error error, const std::string& message) {
    const int op = hstandin_proc_operator(proc);
    HcPostCall(proc, error);
    throw HOperatorException(op, error, message);
}

}  // namespace

HOperatorException::HOperatorException(int proc_index, hs_error error, const std::string& message)
    : std::runtime_error(describe(proc_index, error, message)), _procIndex(proc_index),
      _error(error) {}

void HOperatorException::Throw(int proc_index, hs_error error) {
    throw HOperatorException(proc_index, error, std::string());
}

hs_proc_handle HalconAPI::PreCall(int proc_index) {
    hs_proc_handle proc = nullptr;
    const hs_error result = HcPreCall(proc_index, &proc);
    if (result != HS_MSG_TRUE) {
        // Thrown directly rather than through fail(), because no call was opened that would need
        // closing.
        throw HOperatorException(proc_index, result, std::string());
    }
    return proc;
}

void HalconAPI::Store(hs_proc_handle proc, int par, const HObject& object) {
    const hs_error result = HcStoreIO(proc, par, object.Key());
    if (result != HS_MSG_TRUE) {
        fail(proc, result, std::string());
    }
}

void HalconAPI::InitOutp(hs_proc_handle proc, int par) {
    (void)proc;
    hstandin_log_append(("InitOutp(" + std::to_string(par) + ")").c_str());
}

hs_error HalconAPI::CallProcedure(hs_proc_handle proc) {
    const hs_error result = HcCall(proc);
    if (result != HS_MSG_TRUE) {
        // Only this step passes on the last error text; the other failures carry just the numbers.
        fail(proc, result, hstandin_last_error_text());
    }
    return result;
}

void HalconAPI::Load(hs_proc_handle proc, int par, HObject* object) {
    hs_object key = 0;
    const hs_error result = HcStoreOO(proc, par, &key, HS_MSG_TRUE);
    if (result != HS_MSG_TRUE) {
        fail(proc, result, std::string());
    }
    // Owns the key from here on, so it is released even when the caller passes a null object.
    HObject loaded(key);
    if (object != nullptr) {
        *object = loaded;
    }
}

void HalconAPI::PostCall(hs_proc_handle proc, hs_error result) { HcPostCall(proc, result); }

}  // namespace HalconCpp
