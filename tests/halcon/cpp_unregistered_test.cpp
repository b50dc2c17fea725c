// The C++ interface in a process where the package cannot be registered:
// HOperatorException with 2205 and the operator index, until it registers.
#include <gtest/gtest.h>

#include "HCPPVelmoraPackage.h"
#include "demod_cases.hpp"

using namespace halcon_test;
using HalconCpp::HObject;
using HalconCpp::HOperatorException;

namespace {

TEST(CppInterfaceUnregistered, Raises2205UntilThePackageRegisters) {
    hstandin_set_packages(VM_TEST_PACKAGE_USED);
    hstandin_fail_call("HXPkgSetOpInfo", 5, 4711);
    struct Case {
        void (*function)(const HObject&, HObject*);
        int index;
    };
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : {Case{HalconCpp::VmZlDemod, 1}, Case{HalconCpp::VmZlDemodColor, 0}}) {
            SCOPED_TRACE(c.index);
            hstandin_log_clear();
            HObject out;
            try {
                c.function(HObject(), &out);
                ADD_FAILURE() << "no exception";
            } catch (const HOperatorException& e) {
                EXPECT_EQ(e.ErrorCode(), 2205);
                EXPECT_EQ(e.ProcIndex(), c.index);
            }
            EXPECT_FALSE(out.IsInitialized());
            // Asked again each time: one empty call per operator call.
            EXPECT_EQ(hstandin_log_count("HcPreCall(0)"), 1);
            EXPECT_EQ(hstandin_log_count("HcPreCall"), 1);
        }
    }
    EXPECT_THROW(PreCallUser(1), HOperatorException);

    hstandin_reset();
    hstandin_set_packages(VM_TEST_PACKAGE_USED);
    hstandin_set_operator_offset(1000);
    HObject out;
    HalconCpp::VmZlDemod(HObject(), &out);
    EXPECT_TRUE(out.IsInitialized());
    EXPECT_EQ(hstandin_log_count("HcPreCall(1001)"), 1);
}

}  // namespace
