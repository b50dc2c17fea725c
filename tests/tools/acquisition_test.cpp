// What vm3d scan and record say about a run, from the pieces that say it.
#include <gtest/gtest.h>

#include <string>

#include "vm3d/acquisition.hpp"

using namespace vm3d;

// The transport says what the kernel granted against what was asked; the
// tool warns only when the kernel capped it.
TEST(ReceiveBufferWarningTest, OnlyWhenTheKernelCappedTheBuffer) {
    const struct { const char* statistics; const char* warning; } cases[] = {
        {"1200 packets received, 0 missing, 0 resent; 0 incomplete frames; receive buffer 212992 of 4194304 "
         "bytes asked (raise net.core.rmem_max)",
         "the kernel granted the stream a receive buffer of 212992 bytes of the 4194304 asked: bursts of packets "
         "may be lost; raise net.core.rmem_max (sysctl -w net.core.rmem_max=4194304)"},
        {"1200 packets received, 0 missing, 0 resent; 0 incomplete frames; receive buffer 4194304 of 4194304 "
         "bytes asked",
         ""},
        {"1200 packets received, 0 missing, 0 resent; 0 incomplete frames", ""},
        {"receive buffer of bytes", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(receiveBufferWarning(c.statistics), c.warning) << c.statistics;
}
