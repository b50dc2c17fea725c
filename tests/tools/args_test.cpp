// vm3d's option parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "vm3d/args.hpp"

using namespace vm3d;

TEST(ArgsTest, OptionsFlagsAndPositionals) {
    const ParsedArgs p = parseArgs({"cam", "--frames", "5", "--out=dir", "--color", "--", "--x"},
                                   {{"frames", true}, {"out", true}, {"color", false}});
    EXPECT_EQ(p.options.at("frames"), "5");
    EXPECT_EQ(p.options.at("out"), "dir");
    EXPECT_TRUE(p.has("color"));
    EXPECT_EQ(p.positionals, (std::vector<std::string>{"cam", "--x"}));
    EXPECT_THROW(parseArgs({"--bogus"}, {}), UsageError);
    EXPECT_THROW(parseArgs({"--frames"}, {{"frames", true}}), UsageError);
    EXPECT_THROW(parseArgs({"--color=1"}, {{"color", false}}), UsageError);
}
