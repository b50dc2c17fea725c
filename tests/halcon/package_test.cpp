// The operator library as the runtime sees it: initialisation and
// registration, tracing and error reporting, and the supply functions'
// handling of failing runtime calls, for the standard and the XL build.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "demod_cases.hpp"
#include "halcon_standin_testing.h"

using namespace halcon_test;

namespace {

// Operator index 0 becomes number 1000 and index 1 becomes 1001. A second package loaded behind
// the first starts at 1002.
constexpr int kOffset = 1000;
// Differs from the results the operators give themselves, such as 2105 and 9001, so a 4711 coming
// out can be traced to the injected failure.
constexpr hs_error kInjected = 4711;

// Drives an operator by its number through the runtime's call functions, without the C or C++
// interface in between. A failing step skips the remaining ones up to the call, but the output is
// stored and the call ended in every case.
hs_error run_operator(int op, hs_object in, hs_object* out) {
    hs_proc_handle proc = nullptr;
    hs_error r = HcPreCall(op, &proc);
    if (r == HS_MSG_TRUE) {
        r = HcStoreIO(proc, 1, in);
        if (r == HS_MSG_TRUE) {
            r = HcCall(proc);
        }
    }
    // The result so far goes through both closing calls, so an error from an earlier step is still
    // what the caller gets, with the output set to 0.
    r = HcStoreOO(proc, 1, out, r);
    return HcPostCall(proc, r);
}

// Builds with Debian's flags record source files relative to the source
// folder ("./halcon/src/..."), others by their full path.
std::string source_line(const std::string& file, int line) {
    // For "./halcon/src/a.cpp" substr(1) drops the dot, and "/halcon/src/a.cpp" is appended to the
    // source folder. Other paths are opened unchanged.
    std::ifstream in(file.rfind("./", 0) == 0 ? std::string(VM_SOURCE_DIR) + file.substr(1) : file);
    std::string text;
    // Lines count from 1: the loop reads the given number of lines and keeps the last. A file that
    // cannot be opened leaves the text empty, so a search for a traced text in it fails.
    for (int i = 0; i < line && std::getline(in, text); ++i) {
    }
    return text;
}

bool ends_with(const std::string& text, const std::string& tail) {
    // The length is compared first, because the unsigned subtraction would wrap around for a text
    // shorter than the tail.
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<hstandin_trace> traces() {
    std::vector<hstandin_trace> all(static_cast<size_t>(hstandin_trace_count()));
    for (size_t i = 0; i < all.size(); ++i) {
        hstandin_trace_get(int(i), &all[i]);
    }
    return all;
}

// Gathers what went through HProcessErr, which is kept apart from the traces: a traced call that
// succeeds leaves no entry here.
std::vector<hstandin_trace> error_reports() {
    std::vector<hstandin_trace> all(static_cast<size_t>(hstandin_error_report_count()));
    for (size_t i = 0; i < all.size(); ++i) {
        hstandin_error_report_get(int(i), &all[i]);
    }
    return all;
}

// Each traced line of the source holds the traced text, in the module given.
void expect_traced_from_source(const std::vector<hstandin_trace>& entries, const char* module) {
    // An empty list passes without a check, so callers compare the number of entries or their
    // texts as well. The source is read at run time and must be the one the package was built
    // from, or the line numbers no longer fit.
    for (const hstandin_trace& entry : entries) {
        SCOPED_TRACE(entry.text);
        EXPECT_TRUE(ends_with(entry.file, module)) << entry.file;
        // The traced text needs to be only a part of the line, since the source has further code
        // around it.
        EXPECT_NE(source_line(entry.file, entry.line).find(entry.text), std::string::npos)
            << "line " << entry.line << ": " << source_line(entry.file, entry.line);
    }
}

// One expected HXPkgSetOpInfo call. The position in the table counts too, as the tests compare it
// with the calls in the order they were made.
struct Registration {
    int op;
    int item;
    // Compared only in rows without a text. In rows with a string or a function the count and both
    // values are ignored.
    int valueCount;
    long value0;
    long value1;
    const char* text;  // string value, or the function name for item 50
    // The arguments as written in the source, not their values: item 9 is traced as (1<<5), while
    // value0 holds 32.
    const char* trace;
};

// clang-format off
const Registration kRegistration[] = {
    {0, 0, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,0,0,1)"},
    {0, 1, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,0,1,1)"},
    {0, 2, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,0,2,0)"},
    {0, 3, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,0,3,0)"},
    {0, 4, 1, 0, 0, "vm_zl_demod_color", "HXPkgSetOpInfo(xid,0,4,\"vm_zl_demod_color\")"},
    {0, 5, 1, 0, 0, "CIPvmZLDemodColor", "HXPkgSetOpInfo(xid,0,5,\"CIPvmZLDemodColor\")"},
    {0, 50, 1, 0, 0, "CIPvmZLDemodColor", "HXPkgSetOpInfo(xid,0,50,CIPvmZLDemodColor)"},
    {0, 51, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,0,51,1ul)"},
    {0, 8, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,0,8,1<<0)"},
    {0, 25, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,0,25,0)"},
    {0, 9, 1, 32, 0, nullptr, "HXPkgSetOpInfo(xid,0,9,(1<<5))"},
    {0, 12, 2, 0, 1, nullptr, "HXPkgSetOpInfo(xid,0,12,0,1)"},
    {0, 10, 2, 0, 0, nullptr, "HXPkgSetOpInfo(xid,0,10,0,0x0000)"},
    {0, 11, 2, 0, 0, nullptr, "HXPkgSetOpInfo(xid,0,11,0,0x0000)"},
    {1, 0, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,1,0,1)"},
    {1, 1, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,1,1,1)"},
    {1, 2, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,1,2,0)"},
    {1, 3, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,1,3,0)"},
    {1, 4, 1, 0, 0, "vm_zl_demod", "HXPkgSetOpInfo(xid,1,4,\"vm_zl_demod\")"},
    {1, 5, 1, 0, 0, "CIPvmZLDemod", "HXPkgSetOpInfo(xid,1,5,\"CIPvmZLDemod\")"},
    {1, 50, 1, 0, 0, "CIPvmZLDemod", "HXPkgSetOpInfo(xid,1,50,CIPvmZLDemod)"},
    {1, 51, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,1,51,1ul)"},
    {1, 8, 1, 1, 0, nullptr, "HXPkgSetOpInfo(xid,1,8,1<<0)"},
    {1, 25, 1, 0, 0, nullptr, "HXPkgSetOpInfo(xid,1,25,0)"},
    {1, 9, 1, 32, 0, nullptr, "HXPkgSetOpInfo(xid,1,9,(1<<5))"},
    {1, 12, 2, 0, 1, nullptr, "HXPkgSetOpInfo(xid,1,12,0,1)"},
    {1, 10, 2, 0, 0, nullptr, "HXPkgSetOpInfo(xid,1,10,0,0x0000)"},
    {1, 11, 2, 0, 0, nullptr, "HXPkgSetOpInfo(xid,1,11,0,0x0000)"},
};
// Both expressions are unevaluated source text. Their values are checked separately, in the test
// of the package's version and flags.
const char kOpenIdText[] =
    "HXPkgOpenId(xpkg_id,(((11)<<16) + ((0)<<8) + (1)),( (0x0400<<16) | (1<<0)),2,&osid)";
// clang-format on

class Package : public ::testing::TestWithParam<const char*> {
protected:
    // Leaves the runtime configured but not started, so a test can still switch on tracing or arm
    // a failure that is to take effect during initialisation.
    void SetUp() override {
        hstandin_reset();
        hstandin_set_packages(GetParam());
        hstandin_set_operator_offset(kOffset);
    }
    void TearDown() override { hstandin_reset(); }

    // A symbol of the package as loaded by the runtime.
    void* package_symbol(const char* name) {
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so the symbol
        // comes from the very copy the runtime uses. The runtime must therefore have been started
        // before.
        void* handle = dlopen(GetParam(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(handle, nullptr);
        void* symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
        if (handle != nullptr) {
            // Gives back only the reference taken above. The runtime's own reference keeps the
            // library loaded, so the symbol stays usable after this.
            dlclose(handle);
        }
        return symbol;
    }

    int package_offset() {
        auto get = reinterpret_cast<int (*)()>(package_symbol("HVelmoraPackageGetOffset"));
        // -2 means that the function was not found. It must differ from -1, which the package
        // itself reports while it has no offset.
        return get != nullptr ? get() : -2;
    }

    hstandin_package_info package_info() {
        hstandin_package_info info{};
        EXPECT_EQ(hstandin_package(0, &info), 0);
        return info;
    }
};

TEST_P(Package, OpensWithItsVersionAndTwoOperators) {
    // The result is the number of packages that registered: 1 here, 0 when initialisation fails, 2
    // with both builds loaded.
    ASSERT_EQ(hstandin_start(), 1);
    const hstandin_package_info info = package_info();
    EXPECT_EQ(info.id, 1);
    EXPECT_EQ(info.init_result, HS_MSG_TRUE);
    EXPECT_EQ(info.offset, kOffset);
    // (11 << 16) + (0 << 8) + 1 = 720896 + 1.
    EXPECT_EQ(info.version, 720897);
    // (0x0400 << 16) | (1 << 0) = 67108864 + 1.
    EXPECT_EQ(info.flags, 67108865);
    EXPECT_EQ(info.num_operators, 2);
    EXPECT_EQ(package_offset(), kOffset);
}

// Catches a missing, reordered or mistyped registration value.
TEST_P(Package, RegistersBothOperatorsInOrder) {
    ASSERT_EQ(hstandin_start(), 1);
    // Fourteen items for each of the two operators. This must hold before the loop, which indexes
    // the table and the recorded calls together.
    ASSERT_EQ(hstandin_opinfo_count(), 28);
    for (int i = 0; i < 28; ++i) {
        const Registration& want = kRegistration[i];
        SCOPED_TRACE(want.trace);
        hstandin_opinfo got{};
        ASSERT_EQ(hstandin_opinfo_get(i, &got), 0);
        EXPECT_EQ(got.xid, 1);
        EXPECT_EQ(got.op, want.op);
        EXPECT_EQ(got.item, want.item);
        EXPECT_EQ(got.result, HS_MSG_TRUE);
        if (want.item == 50) {
            // The table can hold only the function's name, so the registered pointer is compared
            // with the address that the loaded library gives for this name.
            EXPECT_EQ(reinterpret_cast<void*>(got.function), package_symbol(want.text));
        } else if (want.text != nullptr) {
            ASSERT_NE(got.text, nullptr);
            EXPECT_STREQ(got.text, want.text);
        } else {
            // Stops on a wrong count before the values are read.
            ASSERT_EQ(got.value_count, want.valueCount);
            EXPECT_EQ(got.values[0], want.value0);
            if (want.valueCount == 2) {
                EXPECT_EQ(got.values[1], want.value1);
            }
        }
    }
}

TEST_P(Package, TracesInitialisationWithSourceTextLineAndFile) {
    // Must come before the start, because the registration calls are made while the package
    // initialises.
    hstandin_set_tracing(1);
    ASSERT_EQ(hstandin_start(), 1);
    const std::vector<hstandin_trace> entries = traces();
    // HXPkgOpenId, HSystem0 and the 28 registration calls, which is why the table entry i is found
    // at position i + 2.
    ASSERT_EQ(entries.size(), 30u);
    EXPECT_STREQ(entries[0].text, kOpenIdText);
    EXPECT_STREQ(entries[1].text, "HSystem0(xpkg_id)");
    for (int i = 0; i < 28; ++i) {
        EXPECT_STREQ(entries[size_t(i) + 2].text, kRegistration[i].trace);
        if (i > 0) {
            // Registration calls must stand on separate source lines in ascending order. The first
            // has no earlier registration call to compare with, since the entry before it is
            // HSystem0.
            EXPECT_GT(entries[size_t(i) + 2].line, entries[size_t(i) + 1].line);
        }
    }
    expect_traced_from_source(entries, "halcon/src/HVelmoraPackage.cpp");
    EXPECT_EQ(hstandin_error_report_count(), 0);
}

TEST_P(Package, TracesNothingWhileTracingIsOff) {
    ASSERT_EQ(hstandin_start(), 1);
    EXPECT_EQ(hstandin_trace_count(), 0);
}

// A failing registration call goes through HProcessErr twice: once under
// its own text, once under "HSystem0(xpkg_id)". HProcessErr's own error
// replaces the call's, a result up to 2 does not.
TEST_P(Package, FailingRegistrationCallIsReportedTwice) {
    struct Case {
        hs_error processErr;
        hs_error expected;
    };
    // 0 and 2 are results up to 2, so 4711 survives. 5555 is an error of its own and becomes the
    // package's initialisation result.
    for (const Case c : {Case{0, kInjected}, Case{2, kInjected}, Case{5555, 5555}}) {
        SCOPED_TRACE(c.processErr);
        // SetUp ran once for the whole test, but each pass needs a runtime that has not been
        // started, so its configuration is repeated here.
        hstandin_reset();
        hstandin_set_packages(GetParam());
        hstandin_set_operator_offset(kOffset);
        hstandin_set_tracing(1);
        hstandin_set_process_err_result(c.processErr);
        hstandin_fail_call("HXPkgSetOpInfo", 5, kInjected);
        EXPECT_EQ(hstandin_start(), 0);
        EXPECT_EQ(package_info().init_result, c.expected);
        // The failing fifth call is recorded too, and the remaining 23 are not made.
        EXPECT_EQ(hstandin_opinfo_count(), 5);

        const std::vector<hstandin_trace> traced = traces();
        const std::vector<hstandin_trace> reports = error_reports();
        // HXPkgOpenId, HSystem0 and five registration calls, so entry 6 is the call that failed
        // and entry 1 the HSystem0 around them.
        ASSERT_EQ(traced.size(), 7u);
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_STREQ(reports[0].text, "HXPkgSetOpInfo(xid,0,4,\"vm_zl_demod_color\")");
        EXPECT_EQ(reports[0].error, kInjected);
        EXPECT_EQ(reports[0].line, traced[6].line);
        EXPECT_STREQ(reports[1].text, "HSystem0(xpkg_id)");
        // The inner report always has the original error. The outer one sees what HProcessErr made
        // of it, so with 5555 the two reports differ.
        EXPECT_EQ(reports[1].error, c.processErr > 2 ? c.processErr : kInjected);
        EXPECT_EQ(reports[1].line, traced[1].line);
        expect_traced_from_source(reports, "halcon/src/HVelmoraPackage.cpp");

        // No operator and no offset for a package that is not registered.
        EXPECT_EQ(package_offset(), -1);
        hs_object out = 0;
        EXPECT_EQ(run_operator(kOffset + 1, 0, &out), HS_ERR_UNKNOWN_OPERATOR);
    }
}

TEST_P(Package, FailingOpenIdStopsInitialisation) {
    hstandin_fail_call("HXPkgOpenId", 1, kInjected);
    EXPECT_EQ(hstandin_start(), 0);
    EXPECT_EQ(package_info().init_result, kInjected);
    EXPECT_EQ(hstandin_opinfo_count(), 0);
    const std::vector<hstandin_trace> reports = error_reports();
    // A single report, because HSystem0, which adds the second one for a failing registration
    // call, is not reached.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_STREQ(reports[0].text, kOpenIdText);
    EXPECT_EQ(package_offset(), -1);
}

// Every runtime call of an operator call, with its text, in the operator's
// own module; a demodulation error is reported under the image function.
TEST_P(Package, TracesOperatorCalls) {
    for (bool colour : {false, true}) {
        SCOPED_TRACE(colour ? "colour" : "mono");
        ASSERT_EQ(hstandin_start(), 1);
        // Switched on only after the start, so the traces hold the operator's calls and none from
        // the registration.
        hstandin_set_tracing(1);
        hstandin_trace_clear();
        DemodCase c;
        c.inputs = {{{coded_channel(64, 2, colour, 1)}}};
        const hs_object in = make_input(c);
        hs_object out = 0;
        ASSERT_EQ(run_operator(kOffset + (colour ? 0 : 1), in, &out), HS_MSG_TRUE);
        hstandin_object_release(out);
        const std::string image = colour ? "IPvmZLDemodColor" : "IPvmZLDemod";
        // One object with one channel. The last two entries are the queries for a second channel
        // and a second object, whose failure ends the loops. They read like the earlier ones
        // because the trace shows the names i and j, not their values.
        const std::vector<std::string> expected = {
            "HNoInpObj(proc_handle,&flag)",
            "HCheckObjNum(proc_handle,1,i)",
            "HPGetObj(proc_handle,1,i,&obj_key)",
            "HPCrObj(proc_handle,1,&obj_out_key)",
            "HPGetComp(proc_handle,obj_key,1,&comp_key)",
            "HPGetComp(proc_handle,obj_key,j,&comp_key)",
            "HPGetImage(proc_handle,comp_key,&image_in)",
            "HNewImage(proc_handle,&image_out,1,out_width,image_in.height)",
            image + "(proc_handle,image_in.pixel.b,image_in.width,image_in.height,out_width,"
                    "image_out.pixel.b)",
            "HPPutDImage(proc_handle,obj_out_key,1,&image_out,0,&image_out_key)",
            "HPPutRect(proc_handle,obj_out_key,out_width,image_in.height)",
            "HPGetComp(proc_handle,obj_key,j,&comp_key)",
            "HCheckObjNum(proc_handle,1,i)",
        };
        const std::vector<hstandin_trace> entries = traces();
        std::vector<std::string> texts;
        for (const hstandin_trace& entry : entries) {
            texts.emplace_back(entry.text);
        }
        EXPECT_EQ(texts, expected);
        const char* module = colour ? "halcon/src/cipvmzldemodcolor.cpp" : "halcon/src/cipvmzldemod.cpp";
        expect_traced_from_source(entries, module);

        // A refused row: 9001 through HProcessErr under the image function.
        hstandin_trace_clear();
        // The index is the first byte of row 1. For 64 pixels it is 2 and becomes 3, while row 0
        // still says 2, so the decoder refuses the row.
        c.inputs[0].channels[0].bytes[c.inputs[0].channels[0].width] ^= 1;
        const hs_object bad = make_input(c);
        EXPECT_EQ(run_operator(kOffset + (colour ? 0 : 1), bad, &out), 9001);
        EXPECT_STREQ(hstandin_last_error_text(), "Demodulation error -1");
        const std::vector<hstandin_trace> reports = error_reports();
        ASSERT_EQ(reports.size(), 1u);
        // Entry 8 of the expected texts is the call of the image function, so the error is
        // reported under the same text as its trace.
        EXPECT_EQ(reports[0].text, expected[8]);
        EXPECT_EQ(reports[0].error, 9001);
        expect_traced_from_source(reports, module);
        hstandin_object_release(in);
        hstandin_object_release(bad);
        // The next pass starts the runtime anew with tracing off, so everything SetUp did is
        // repeated for it.
        hstandin_reset();
        hstandin_set_packages(GetParam());
        hstandin_set_operator_offset(kOffset);
    }
}

// A failing object or image call passes its error on through HProcessErr.
TEST_P(Package, FailingGuardedCallsEndTheOperator) {
    struct Case {
        const char* function;
        const char* text;
    };
    const Case cases[] = {
        {"HPCrObj", "HPCrObj(proc_handle,1,&obj_out_key)"},
        {"HNewImage", "HNewImage(proc_handle,&image_out,1,out_width,image_in.height)"},
        {"HPPutDImage", "HPPutDImage(proc_handle,obj_out_key,1,&image_out,0,&image_out_key)"},
        {"HPPutRect", "HPPutRect(proc_handle,obj_out_key,out_width,image_in.height)"},
        {"HAccessGlVar", "HAccessGlVar(proc_handle,44,1,&N_OBJ_RESULT,0.0,nullptr,nullptr,0)"},
    };
    ASSERT_EQ(hstandin_start(), 1);
    for (bool colour : {false, true}) {
        DemodCase c;
        c.inputs = {{{coded_channel(32, 3, colour, 2)}}};
        const hs_object in = make_input(c);
        for (const Case& failing : cases) {
            SCOPED_TRACE(std::string(failing.function) + (colour ? " colour" : " mono"));
            // Clears the error reports of the previous pass along with the traces, as exactly one
            // report is expected below.
            hstandin_trace_clear();
            hstandin_fail_call(failing.function, 1, kInjected);
            // HAccessGlVar fetches the no-object result and is reached only without input. The
            // other calls need an input object to be reached at all.
            const bool noInput = std::string(failing.function) == "HAccessGlVar";
            // A non-zero start value, so the 0 below shows that a failed call overwrites the
            // output.
            hs_object out = 99;
            EXPECT_EQ(run_operator(kOffset + (colour ? 0 : 1), noInput ? 0 : in, &out), kInjected);
            EXPECT_EQ(out, 0);
            const std::vector<hstandin_trace> reports = error_reports();
            ASSERT_EQ(reports.size(), 1u);
            EXPECT_STREQ(reports[0].text, failing.text);
            EXPECT_EQ(reports[0].error, kInjected);
            expect_traced_from_source(reports, colour ? "halcon/src/cipvmzldemodcolor.cpp"
                                                      : "halcon/src/cipvmzldemod.cpp");
        }
        hstandin_object_release(in);
    }
}

// Calls whose failure is not an error end the operator (or the object) early.
TEST_P(Package, FailingQueriesEndTheLoops) {
    struct Case {
        const char* function;
        int nth;
        hs_error result;
        int objects;   // output objects on success
        int channels;  // channels of the first output object
    };
    // With two input objects, a failing second HCheckObjNum or HPGetObj leaves one finished
    // output. A failing HPGetImage skips only that image, so both output objects exist but the
    // first has no channel. Only the first HPGetComp, the check for a channel, is an error.
    const Case cases[] = {
        {"HNoInpObj", 1, 7777, 0, 0},  // the no-object result
        {"HCheckObjNum", 1, HS_MSG_TRUE, 0, 0},
        {"HCheckObjNum", 2, HS_MSG_TRUE, 1, 1},
        {"HPGetObj", 1, HS_MSG_TRUE, 0, 0},
        {"HPGetObj", 2, HS_MSG_TRUE, 1, 1},
        {"HPGetComp", 1, 2105, 0, 0},
        {"HPGetImage", 1, HS_MSG_TRUE, 2, 0},
    };
    ASSERT_EQ(hstandin_start(), 1);
    // Unlike HS_MSG_TRUE, 7777 tells the route without input apart from a loop that merely ended
    // early.
    hstandin_set_no_object_result(7777);
    DemodCase c;
    c.inputs = {{{coded_channel(32, 3, false, 2)}}, {{coded_channel(64, 1, false, 3)}}};
    const hs_object in = make_input(c);
    for (const Case& failing : cases) {
        SCOPED_TRACE(std::string(failing.function) + " " + std::to_string(failing.nth));
        // The count starts at this line, not at the start of the runtime, since earlier passes
        // have already made some of the same calls.
        hstandin_fail_call(failing.function, failing.nth, kInjected);
        hs_object out = 0;
        EXPECT_EQ(run_operator(kOffset + 1, in, &out), failing.result);
        if (failing.result == HS_MSG_TRUE) {
            EXPECT_EQ(hstandin_object_count(out), failing.objects);
            if (failing.objects > 0) {
                EXPECT_EQ(hstandin_object_channels(out, 1), failing.channels);
            }
        }
        hstandin_object_release(out);
    }
    hstandin_object_release(in);
}

TEST_P(Package, ImageFunctionsRefuseUnusableArguments) {
    ASSERT_EQ(hstandin_start(), 1);
    using ImageFunction = int (*)(hs_proc_handle, unsigned char*, int, int, int, unsigned char*);
    for (const char* name : {"IPvmZLDemod", "IPvmZLDemodColor"}) {
        SCOPED_TRACE(name);
        auto function = reinterpret_cast<ImageFunction>(package_symbol(name));
        ASSERT_NE(function, nullptr);
        unsigned char out[32] = {};
        // One row to decode but no source gives 9001.
        EXPECT_EQ(function(nullptr, nullptr, 20, 1, 32, out), 9001);
        // With a height of 0 there is no row to touch, so even two null pointers are accepted.
        EXPECT_EQ(function(nullptr, nullptr, 20, 0, 32, nullptr), HS_MSG_TRUE);
        // Both pointers are valid here, so the negative height alone causes the refusal.
        EXPECT_EQ(function(nullptr, out, 20, -1, 32, out), 9001);
    }
}

INSTANTIATE_TEST_SUITE_P(Builds, Package, ::testing::Values(VM_TEST_PACKAGE, VM_TEST_PACKAGE_XL),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             // The parameters are library names for dlopen and may hold characters
                             // that googletest does not allow in a test name, so the index picks a
                             // plain word.
                             return std::string(info.index == 0 ? "standard" : "xl");
                         });

// Both builds side by side, as HALCON and HALCON XL packages of one process:
// each gets its own offsets and runs both of its operators.
TEST(PackageBuilds, BothBuildsRunSideBySide) {
    hstandin_reset();
    // The list of packages is separated by colons. The temporary string lives until the call
    // returns, which is long enough for its c_str().
    hstandin_set_packages((std::string(VM_TEST_PACKAGE) + ":" + VM_TEST_PACKAGE_XL).c_str());
    hstandin_set_operator_offset(kOffset);
    ASSERT_EQ(hstandin_start(), 2);
    for (int index = 0; index < 2; ++index) {
        hstandin_package_info info{};
        ASSERT_EQ(hstandin_package(index, &info), 0);
        // Each build registers two operators, so the first package gets 1000 and the second 1002.
        EXPECT_EQ(info.offset, kOffset + 2 * index);
        for (bool colour : {false, true}) {
            DemodCase c;
            // The seed depends on the package, so the two builds decode different images.
            const Channel channel = coded_channel(640, 3, colour, unsigned(index + 1));
            c.inputs = {{{channel}}};
            c.outputs = {reference_decode(channel, colour)};
            const hs_object in = make_input(c);
            hs_object out = 0;
            EXPECT_EQ(run_operator(info.offset + (colour ? 0 : 1), in, &out), HS_MSG_TRUE);
            expect_outputs(c, out);
            hstandin_object_release(in);
            hstandin_object_release(out);
        }
    }
    // This test does not use the Package fixture, so no TearDown resets the runtime for it.
    hstandin_reset();
}

}  // namespace
