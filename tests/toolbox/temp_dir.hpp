// A fresh folder for each test, removed after it, and whole-file helpers.
#ifndef VM3D_TESTS_TOOLBOX_TEMP_DIR_HPP
#define VM3D_TESTS_TOOLBOX_TEMP_DIR_HPP

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X's in place, so this must be a writable array, not a pointer to a
        // literal.
        char pattern[] = "/tmp/vm3d_toolbox_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return dir_ + "/" + name; }
    // A file that cannot be opened gives an empty string, not an error.
    static std::string slurp(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void spit(const std::string& p, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before spit returns.
        std::ofstream(p, std::ios::binary) << bytes;
    }
    std::string dir_;
};

#endif
