// The C interface end to end: offset resolution, the call sequence, and
// every operator case through vm_zl_demod, vm_zl_demod_color and their T_
// forms. The stand-in finds the XL package through HSTANDIN_PACKAGES and
// gives it the offset 1000 (HSTANDIN_OPERATOR_OFFSET).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HCVelmoraPackage.h"
#include "demod_cases.hpp"

using namespace halcon_test;

namespace {

using Operator = hs_error (*)(const hs_object, hs_object*);

// The offset is resolved only once per process, so this sequence cannot be reproduced inside a
// test. It is captured here and compared later.
std::vector<std::string> g_firstCall;
hs_error g_firstResult = 0;

// The first operator call of the process, made before any test runs.
class FirstCall : public ::testing::Environment {
public:
    // Runs before the first test. The log is cleared after the input is built and filtered
    // afterwards, so neither making the input nor the operator's own image calls show up in the
    // recorded sequence.
    void SetUp() override {
        DemodCase c;
        c.inputs = {{{coded_channel(32, 1, false, 1)}}};
        const hs_object in = make_input(c);
        hstandin_log_clear();
        hs_object out = 0;
        g_firstResult = vm_zl_demod(in, &out);
        for (const std::string& entry : log_entries()) {
            // rfind with position 0 can match only at the start of the entry, which makes it a
            // prefix test.
            if (entry.rfind("Hc", 0) == 0 || entry.rfind("HXPkgInit", 0) == 0) {
                g_firstCall.push_back(entry);
            }
        }
        hstandin_object_release(in);
        hstandin_object_release(out);
    }
};
// Registration happens during static initialisation, before the tests are run. Googletest owns the
// environment from then on, so nothing here may delete it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FirstCall);

TEST(CInterface, FirstCallStartsHalconWithOneEmptyCallOfOperatorZero) {
    EXPECT_EQ(g_firstResult, HS_MSG_TRUE);
    // HcPreCall(0) starts the runtime, which initialises package 1 inside that call. HcPostCall(2)
    // ends it with success, and only then does the real call follow on 1000 + 1 = 1001.
    const std::vector<std::string> expected = {
        "HcPreCall(0)", "HXPkgInit(1)",   "HcPostCall(2)",  "HcPreCall(1001)",
        "HcStoreIO(1)", "HcCall()", "HcStoreOO(1,2)", "HcPostCall(2)"};
    EXPECT_EQ(g_firstCall, expected);

    // Later calls use the cached offset.
    hstandin_log_clear();
    hs_object out = 0;
    EXPECT_EQ(vm_zl_demod(0, &out), HS_MSG_TRUE);
    hstandin_object_release(out);
    EXPECT_EQ(hstandin_log_count("HcPreCall(0)"), 0);
    EXPECT_EQ(hstandin_log_count("HXPkgInit"), 0);
}

struct NamedOperator {
    const char* name;
    Operator function;
    int number;  // offset 1000 plus the operator index
};
// The colour operator has index 0 and the mono one index 1, hence 1000 and 1001. A T_ form shares
// the number of its plain form.
const NamedOperator kOperators[] = {
    {"vm_zl_demod", vm_zl_demod, 1001},
    {"T_vm_zl_demod", T_vm_zl_demod, 1001},
    {"vm_zl_demod_color", vm_zl_demod_color, 1000},
    {"T_vm_zl_demod_color", T_vm_zl_demod_color, 1000},
};

// Relies on the offset cached by FirstCall. Without it the first sequence would begin with
// HcPreCall(0) and HcPostCall(2).
TEST(CInterface, CallSequenceOnTheOperatorNumber) {
    for (const NamedOperator& op : kOperators) {
        SCOPED_TRACE(op.name);
        hstandin_log_clear();
        hs_object out = 0;
        EXPECT_EQ(op.function(0, &out), HS_MSG_TRUE);
        const std::vector<std::string> expected = {
            "HcPreCall(" + std::to_string(op.number) + ")", "HcStoreIO(1)", "HcCall()",
            "HcStoreOO(1,2)", "HcPostCall(2)"};
        EXPECT_EQ(interface_calls(), expected);
        EXPECT_EQ(hstandin_object_count(out), 0);
        hstandin_object_release(out);
    }
}

// The output is stored (as no object) and the call ended also when the
// pre-call, the store of the input or the call itself fails.
TEST(CInterface, FailuresStillStoreTheOutputAndEndTheCall) {
    constexpr hs_error kError = 4242;
    struct Case {
        const char* function;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"HcPreCall", {"HcPreCall(1001)", "HcStoreOO(1,4242)", "HcPostCall(4242)"}},
        {"HcStoreIO",
         {"HcPreCall(1001)", "HcStoreIO(1)", "HcStoreOO(1,4242)", "HcPostCall(4242)"}},
        {"HcCall",
         {"HcPreCall(1001)", "HcStoreIO(1)", "HcCall()", "HcStoreOO(1,4242)",
          "HcPostCall(4242)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.function);
        hstandin_log_clear();
        // Arms the next call of the named function. As the offset is cached, the first HcPreCall
        // is the operator's own and not the empty call on operator 0.
        hstandin_fail_call(c.function, 1, kError);
        // A value that is no result of the call, so the 0 expected below proves that the output
        // was written on failure.
        hs_object out = 12345;
        EXPECT_EQ(vm_zl_demod(0, &out), kError);
        EXPECT_EQ(out, 0);
        EXPECT_EQ(interface_calls(), c.calls);
    }
}

TEST(CInterface, NoInputObjectsGiveTheNoObjectResult) {
    for (hs_error value : {HS_MSG_TRUE, 3, 7777}) {
        SCOPED_TRACE(value);
        hstandin_set_no_object_result(value);
        for (const NamedOperator& op : kOperators) {
            hstandin_log_clear();
            const hs_object empty = hstandin_object_concat(nullptr, 0);
            hs_object out = 0;
            EXPECT_EQ(op.function(empty, &out), value) << op.name;
            EXPECT_EQ(hstandin_log_count("HNewImage"), 0);
            EXPECT_EQ(hstandin_object_count(out), 0);
            hstandin_object_release(out);
            hstandin_object_release(empty);
        }
    }
    // The setting outlives this test, and the tests that pass 0 as input expect HS_MSG_TRUE, so it
    // must be put back.
    hstandin_set_no_object_result(HS_MSG_TRUE);
}

class CInterfaceDemod : public ::testing::TestWithParam<DemodCase> {};

// Plain and T_ forms give the same result and the same images.
TEST_P(CInterfaceDemod, DecodesOrRefuses) {
    const DemodCase& c = GetParam();
    // Taken before the input exists, so the final comparison covers the input as well as the
    // outputs of both forms.
    const int liveBefore = hstandin_object_live();
    const hs_object in = make_input(c);
    const Operator forms[] = {c.colour ? vm_zl_demod_color : vm_zl_demod,
                              c.colour ? T_vm_zl_demod_color : T_vm_zl_demod};
    for (Operator form : forms) {
        hstandin_log_clear();
        hs_object out = 12345;
        ASSERT_EQ(form(in, &out), c.result);
        if (c.result == HS_MSG_TRUE) {
            expect_outputs(c, out);
        } else {
            EXPECT_EQ(out, 0);
            // An empty text is found at position 0 of any string, so this check says nothing for
            // such cases. The next one then demands that no error text was set.
            EXPECT_NE(std::string(hstandin_last_error_text()).find(c.text), std::string::npos)
                << hstandin_last_error_text();
            if (c.text.empty()) {
                EXPECT_STREQ(hstandin_last_error_text(), "");
            }
        }
        if (c.newImages >= 0) {
            // The log is cleared for each form, so the count is for one call: three input objects
            // with one channel each give 3, not 6.
            EXPECT_EQ(hstandin_log_count("HNewImage"), c.newImages);
        }
        hstandin_object_release(out);
    }
    hstandin_object_release(in);
    EXPECT_EQ(hstandin_object_live(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, CInterfaceDemod, ::testing::ValuesIn(demod_cases()),
                         [](const ::testing::TestParamInfo<DemodCase>& info) {
                             // The name becomes part of the test name, so each case needs a unique
                             // one made of letters, digits and underscores.
                             return info.param.name;
                         });

}  // namespace
