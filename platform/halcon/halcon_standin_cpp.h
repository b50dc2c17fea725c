// HALCON stand-in, C++ language-interface side (libhalconcppstandin): the
// HalconCpp classes that the package's C++ interface uses, on top of the
// C side of libhalconstandin.
#ifndef HALCON_STANDIN_CPP_H
#define HALCON_STANDIN_CPP_H

#include <memory>
#include <stdexcept>
#include <string>

#include "halcon_standin.h"

#if defined(HALCONCPP_STANDIN_BUILDING)
#define HALCONCPP_STANDIN_API __attribute__((visibility("default")))
#else
#define HALCONCPP_STANDIN_API
#endif

namespace HalconCpp {

// An iconic object tuple. Copies share the tuple; the last one releases it.
class HALCONCPP_STANDIN_API HObject {
public:
    HObject() = default;
    // Takes over a tuple key (for example one made by hstandin_object_create).
    explicit HObject(hs_object key);

    // 0 for an empty object.
    hs_object Key() const;
    bool IsInitialized() const;

private:
    struct Holder;
    std::shared_ptr<Holder> _holder;
};

// Error of an operator call: the operator (number or package index, as the
// caller gave it), the HALCON error number and the runtime's message.
class HALCONCPP_STANDIN_API HOperatorException : public std::runtime_error {
public:
    HOperatorException(int proc_index, hs_error error, const std::string& message);

    int ProcIndex() const { return _procIndex; }
    hs_error ErrorCode() const { return _error; }

    // Raises an HOperatorException; never returns.
    [[noreturn]] static void Throw(int proc_index, hs_error error);

private:
    int _procIndex;
    hs_error _error;
};

// Procedure calls. A failing call ends the procedure call (as PostCall
// would) before it raises HOperatorException, so nothing is left behind.
class HALCONCPP_STANDIN_API HalconAPI {
public:
    static hs_proc_handle PreCall(int proc_index);
    static void Store(hs_proc_handle proc, int par, const HObject& object);
    static void InitOutp(hs_proc_handle proc, int par);
    // 2, or raises the operator's error.
    static hs_error CallProcedure(hs_proc_handle proc);
    static void Load(hs_proc_handle proc, int par, HObject* object);
    static void PostCall(hs_proc_handle proc, hs_error result);
};

}  // namespace HalconCpp

#endif
