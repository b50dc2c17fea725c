// The C++ interface end to end (built against the standard and the XL
// package): offset resolution, the call sequence, and every operator case
// through HalconCpp::VmZlDemod and HalconCpp::VmZlDemodColor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HCPPVelmoraPackage.h"
#include "demod_cases.hpp"

using namespace halcon_test;
using HalconCpp::HObject;
using HalconCpp::HOperatorException;

namespace {

using Operator = void (*)(const HObject&, HObject*);

std::vector<std::string> g_firstCall;
// Stays false when the call throws, so the exception swallowed in SetUp still fails the first
// test.
bool g_firstCallSucceeded = false;

// The first operator call of the process, made before any test runs.
class FirstCall : public ::testing::Environment {
public:
    void SetUp() override {
        hstandin_set_packages(VM_TEST_PACKAGE_USED);
        hstandin_set_operator_offset(1000);
        DemodCase c;
        c.inputs = {{{coded_channel(32, 1, false, 1)}}};
        // The HObject takes over the handle from make_input, which is why no release follows.
        const HObject in(make_input(c));
        hstandin_log_clear();
        HObject out;
        try {
            HalconCpp::VmZlDemod(in, &out);
            g_firstCallSucceeded = out.IsInitialized();
        } catch (const HOperatorException&) {
        }
        for (const std::string& entry : log_entries()) {
            // InitOutp is kept as well, because this interface prepares its output object with it
            // between storing the input and making the call.
            if (entry.rfind("Hc", 0) == 0 || entry.rfind("HXPkgInit", 0) == 0 ||
                entry.rfind("InitOutp", 0) == 0) {
                g_firstCall.push_back(entry);
            }
        }
    }
};
// Googletest takes ownership of the environment and deletes it itself.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new FirstCall);

TEST(CppInterface, FirstCallStartsHalconWithOneEmptyCallOfOperatorZero) {
    EXPECT_TRUE(g_firstCallSucceeded);
    const std::vector<std::string> expected = {
        "HcPreCall(0)", "HXPkgInit(1)", "HcPostCall(2)",  "HcPreCall(1001)", "HcStoreIO(1)",
        "InitOutp(1)",  "HcCall()",     "HcStoreOO(1,2)", "HcPostCall(2)"};
    EXPECT_EQ(g_firstCall, expected);

    hstandin_log_clear();
    HObject out;
    // The first call used the other operator, so the absence of an empty call here also shows that
    // both operators share one cached offset.
    HalconCpp::VmZlDemodColor(HObject(), &out);
    EXPECT_EQ(hstandin_log_count("HcPreCall(0)"), 0);
    EXPECT_EQ(hstandin_log_count("HXPkgInit"), 0);
}

TEST(CppInterface, CallSequenceOnTheOperatorNumber) {
    struct NamedOperator {
        const char* name;
        Operator function;
        int number;
    };
    for (const NamedOperator& op : {NamedOperator{"VmZlDemod", HalconCpp::VmZlDemod, 1001},
                                    NamedOperator{"VmZlDemodColor", HalconCpp::VmZlDemodColor,
                                                  1000}}) {
        SCOPED_TRACE(op.name);
        hstandin_log_clear();
        HObject out;
        op.function(HObject(), &out);
        const std::vector<std::string> expected = {
            "HcPreCall(" + std::to_string(op.number) + ")",
            "HcStoreIO(1)",
            "InitOutp(1)",
            "HcCall()",
            "HcStoreOO(1,2)",
            "HcPostCall(2)"};
        EXPECT_EQ(interface_calls(), expected);
        EXPECT_EQ(hstandin_object_count(out.Key()), 0);
        // PreCallUser takes the operator index without the offset, so 1001 becomes 1 and 1000
        // becomes 0. It comes after the comparison of the log, which its own pre-call would
        // otherwise change.
        EXPECT_EQ(PreCallUser(op.number - 1000) != nullptr, true);
    }
}

// A failing operator is raised by the runtime's CallProcedure, which also
// ends the call.
TEST(CppInterface, NoInputObjectsGiveTheNoObjectResult) {
    hstandin_set_no_object_result(7777);
    hstandin_log_clear();
    HObject out;
    try {
        HalconCpp::VmZlDemod(HObject(), &out);
        ADD_FAILURE() << "no exception";
    } catch (const HOperatorException& e) {
        EXPECT_EQ(e.ErrorCode(), 7777);
        // With a known offset the exception carries the full operator number, not the bare index
        // 1.
        EXPECT_EQ(e.ProcIndex(), 1001);
    }
    // Exactly one entry: the call must be ended on the failing path, but not a second time by the
    // interface.
    EXPECT_EQ(hstandin_log_count("HcPostCall(7777)"), 1);
    EXPECT_EQ(hstandin_log_count("HNewImage"), 0);
    EXPECT_FALSE(out.IsInitialized());
    // Later tests pass empty inputs and expect success, so the setting must not stay at 7777.
    hstandin_set_no_object_result(HS_MSG_TRUE);
}

class CppInterfaceDemod : public ::testing::TestWithParam<DemodCase> {};

TEST_P(CppInterfaceDemod, DecodesOrRaises) {
    const DemodCase& c = GetParam();
    // The inner block ends the lifetime of in and out before the count is compared. Declared
    // outside it, they would still be counted as live.
    const int liveBefore = hstandin_object_live();
    {
        const HObject in(make_input(c));
        const Operator function = c.colour ? HalconCpp::VmZlDemodColor : HalconCpp::VmZlDemod;
        hstandin_log_clear();
        HObject out;
        if (c.result == HS_MSG_TRUE) {
            function(in, &out);
            expect_outputs(c, out.Key());
        } else {
            try {
                function(in, &out);
                ADD_FAILURE() << "no exception";
            } catch (const HOperatorException& e) {
                EXPECT_EQ(e.ErrorCode(), c.result);
                EXPECT_EQ(e.ProcIndex(), c.colour ? 1000 : 1001);
                // Cases without an error text pass here, as an empty string is found in any text.
                // For them the code and the operator number are what counts.
                EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
            }
            EXPECT_FALSE(out.IsInitialized());
            // The entry is matched by its beginning, so the closing bracket can be left out:
            // "HcPostCall(9001" finds "HcPostCall(9001)".
            EXPECT_EQ(hstandin_log_count(("HcPostCall(" + std::to_string(c.result)).c_str()), 1);
        }
        if (c.newImages >= 0) {
            // A case with -1 makes no claim about the number of images. For the others the count
            // covers this one call, since the log was cleared just before it.
            EXPECT_EQ(hstandin_log_count("HNewImage"), c.newImages);
        }
    }
    EXPECT_EQ(hstandin_object_live(), liveBefore);
}

INSTANTIATE_TEST_SUITE_P(Cases, CppInterfaceDemod, ::testing::ValuesIn(demod_cases()),
                         [](const ::testing::TestParamInfo<DemodCase>& info) {
                             // Googletest accepts only unique names of letters, digits and
                             // underscores here, so new cases must be named accordingly.
                             return info.param.name;
                         });

}  // namespace
