// The C interface in a process where the package cannot be registered:
// 2205 with no handle and no output, asking again at every call, until the
// package registers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HCVelmoraPackage.h"
#include "demod_cases.hpp"

using namespace halcon_test;

namespace {

// One test, in order: the offset stays unknown (-1) for the whole process
// until the last step.
TEST(CInterfaceUnregistered, Reports2205UntilThePackageRegisters) {
    struct Case {
        const char* name;
        const char* failing;  // runtime call made to fail, or null
        int nth;
        const char* packages;
    };
    const Case cases[] = {
        {"fifth registration call fails", "HXPkgSetOpInfo", 5, VM_TEST_PACKAGE_USED},
        {"package cannot be opened", "HXPkgOpenId", 1, VM_TEST_PACKAGE_USED},
        {"no package configured", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hstandin_reset();
        hstandin_set_packages(c.packages);
        hstandin_set_operator_offset(1000);
        if (c.failing != nullptr) {
            hstandin_fail_call(c.failing, c.nth, 4711);
        }
        hs_proc_handle proc = reinterpret_cast<hs_proc_handle>(&proc);
        EXPECT_EQ(HcPreCallUser(1, &proc), 2205);
        EXPECT_EQ(proc, nullptr);

        for (auto function : {vm_zl_demod, vm_zl_demod_color}) {
            hstandin_log_clear();
            hs_object out = 12345;
            EXPECT_EQ(function(0, &out), 2205);
            EXPECT_EQ(out, 0);
            // The runtime is running, so the empty call loads nothing new.
            const std::vector<std::string> expected = {"HcPreCall(0)", "HcPostCall(2)",
                                                       "HcStoreOO(1,2205)", "HcPostCall(2205)"};
            EXPECT_EQ(interface_calls(), expected);
        }
    }

    // Once the package registers, the next call finds it.
    hstandin_reset();
    hstandin_set_packages(VM_TEST_PACKAGE_USED);
    hstandin_set_operator_offset(1000);
    hstandin_log_clear();
    hs_object out = 0;
    EXPECT_EQ(vm_zl_demod_color(0, &out), HS_MSG_TRUE);
    EXPECT_EQ(hstandin_log_count("HcPreCall(0)"), 1);
    EXPECT_EQ(hstandin_log_count("HcPreCall(1000)"), 1);
    hstandin_object_release(out);
}

}  // namespace
