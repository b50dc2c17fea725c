// vm3d's option parsing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors.hpp"
#include "vm3d/args.hpp"

using namespace vm3d;

TEST(ArgsTest, OptionsFlagsAndPositionals) {
    // The bare "--" ends the options, so "--x" after it is a positional although no such option is
    // declared.
    const ParsedArgs p = parseArgs({"cam", "--frames", "5", "--out=dir", "--color", "--", "--x"},
                                   {{"frames", true}, {"out", true}, {"color", false}});
    EXPECT_EQ(p.options.at("frames"), "5");
    EXPECT_EQ(p.options.at("out"), "dir");
    EXPECT_TRUE(p.has("color"));
    EXPECT_EQ(p.positionals, (std::vector<std::string>{"cam", "--x"}));
    // Three separate refusals: an undeclared name, a missing value, and a value given to a flag.
    EXPECT_THROW(parseArgs({"--bogus"}, {}), UsageError);
    EXPECT_THROW(parseArgs({"--frames"}, {{"frames", true}}), UsageError);
    EXPECT_THROW(parseArgs({"--color=1"}, {{"color", false}}), UsageError);
}

TEST(ArgsTest, RepeatedOptionsKeepEveryValueInOrder) {
    // "--pose=12=b" must split at its first equals sign only, leaving "12=b" as the value.
    const ParsedArgs p = parseArgs({"--pose", "0=a", "--out", "f", "--pose=12=b", "--pose", "24=c"},
                                   {{"pose", true}, {"out", true}});
    EXPECT_EQ(p.values("pose"), (std::vector<std::string>{"0=a", "12=b", "24=c"}));
    EXPECT_EQ(p.values("out"), (std::vector<std::string>{"f"}));
    EXPECT_TRUE(p.values("frames").empty());
    // The options map holds the last value given, while values() returns them all.
    EXPECT_EQ(p.options.at("pose"), "24=c");
}
