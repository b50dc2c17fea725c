// The translation of every exception kind into the C interface's record,
// including the rows no code path of the library throws today.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <ostream>
#include <string>

#include "Errors.hpp"
#include "Translate.hpp"
#include "tev3d/Error.hpp"
#include "unit_support.hpp"

namespace {

int translateThrown(const std::function<void()>& thrower, vm3dcam_error* err, bool isWait) {
    try {
        thrower();
    } catch (...) {
        return vm3dcam::translateCurrentException(err, isWait);
    }
    ADD_FAILURE() << "nothing thrown";
    return 99;
}

vm3dcam_error recordOf(int failed, int port, int code, const char* message) {
    vm3dcam_error r{};
    r.failed = failed;
    r.port_code = port;
    r.error.code = code;
    std::snprintf(r.error.message, sizeof r.error.message, "%s", message);
    return r;
}

struct Row {
    const char* name;
    std::function<void()> thrower;
    bool isWait;
    int result;
    int failed;
    int portCode;  // 88 is what dirtyRecord leaves
    int code;
    std::string message;
};

// GoogleTest would otherwise print the row's bytes, padding included.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class Translation : public ::testing::TestWithParam<Row> {};

TEST_P(Translation, WritesTheRowAndReturnsItsResult) {
    const Row& row = GetParam();
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(translateThrown(row.thrower, &err, row.isWait), row.result);
    EXPECT_EQ(err.failed, row.failed);
    EXPECT_EQ(err.port_code, row.portCode);
    EXPECT_EQ(err.error.code, row.code);
    EXPECT_EQ(std::string(err.error.message), row.message);
    // The result does not depend on the record.
    EXPECT_EQ(translateThrown(row.thrower, nullptr, row.isWait), row.result);
}

// Records reach the caller whole: behind a message the library writes there
// are only zeros, never the stack or heap bytes that sat there before. The
// unknown-error row writes its text alone and leaves the caller's bytes.
TEST_P(Translation, LeavesNothingBehindTheMessage) {
    const Row& row = GetParam();
    if (row.message == "Unknown error") GTEST_SKIP() << "the caller's own bytes stay";
    vm3dcam_error err;
    std::memset(&err, 0xAA, sizeof err);
    translateThrown(row.thrower, &err, row.isWait);
    const size_t length = std::strlen(err.error.message);
    for (size_t i = length; i < sizeof err.error.message; ++i) {
        ASSERT_EQ(err.error.message[i], '\0') << "byte " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Translation,
    ::testing::Values(
        Row{"TimeoutOfWait", [] { throw tev3d::Timeout("timeout"); }, true, -1, 1, 0, -16, ""},
        // Only wait knows time-outs; elsewhere one is an unknown failure.
        Row{"TimeoutElsewhere", [] { throw tev3d::Timeout("timeout"); }, false, -1, 1, 88, -1,
            "Unknown error"},
        Row{"CameraErrorFailed",
            [] { throw vm3dcam::Error(recordOf(1, 3, -1234, "whole record")); }, false, -1, 1, 3,
            -1234, "whole record"},
        Row{"CameraErrorNotFailed",
            [] { throw vm3dcam::Error(recordOf(0, 4, 17, "no failure")); }, false, 0, 0, 4, 17,
            "no failure"},
        Row{"PortLibraryError", [] { throw vm3dcam::VMLibError(42, "port says no"); }, false, -1,
            1, 42, vm3dcam::kPortLibraryErrorCode, "port says no"},
        Row{"AcquisitionError", [] { throw tev3d::Error(-7, "grabber %d", 3); }, true, -1, 1, 0,
            -7, "grabber 3"},
        // The interface's callers rely on its table: memory exhausted in the
        // camera library itself is an unknown failure.
        Row{"OutOfMemory", [] { throw std::bad_alloc(); }, false, -1, 1, 88, -1,
            "Unknown error"},
        Row{"StandardException", [] { throw std::invalid_argument("null"); }, false, -1, 1, 88,
            -1, "Unknown error"},
        Row{"NotAnException", [] { throw 5; }, false, -1, 1, 88, -1, "Unknown error"}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A tev3d::Error reaches the caller as its text, zero-filled behind it (a
// callee's leftovers after an early NUL are not passed on), and always
// terminated in the last byte. The unknown-error row writes only its text and
// leaves the rest of the buffer.
TEST(TranslationBytes, ErrorRecordIsCopiedZeroFilledAndTerminated) {
    tev3d_error record;
    record.code = -9;
    std::memset(record.message, 'm', sizeof record.message);
    record.message[3] = '\0';
    vm3dcam_error err = camtest::dirtyRecord();
    translateThrown([&] { throw tev3d::Error(record); }, &err, false);
    char expected[512] = {'m', 'm', 'm'};
    EXPECT_EQ(0, std::memcmp(err.error.message, expected, sizeof expected));

    std::memset(record.message, 'u', sizeof record.message);
    translateThrown([&] { throw tev3d::Error(record); }, &err, false);
    EXPECT_EQ(std::string(err.error.message), std::string(511, 'u'));

    err = camtest::dirtyRecord();
    translateThrown([] { throw 1; }, &err, false);
    EXPECT_EQ(err.error.message[sizeof "Unknown error"], 'x');
}

// A port library message without NUL within 512 bytes is cut to 511.
TEST(TranslationBytes, PortLibraryMessageIsCutAt511) {
    std::string longText(700, 'p');
    vm3dcam_error err = camtest::dirtyRecord();
    translateThrown([&] { throw vm3dcam::VMLibError(1, longText.c_str()); }, &err, false);
    EXPECT_EQ(std::string(err.error.message), std::string(511, 'p'));
}

TEST(TranslationBytes, SetUnknownErrorWithoutRecordReturnsMinusOne) {
    EXPECT_EQ(vm3dcam::Error::set_unknown_error(nullptr), -1);
}

TEST(TranslationBytes, NotACameraRecord) {
    vm3dcam_error err = camtest::dirtyRecord();
    EXPECT_EQ(vm3dcam::notACamera(&err), -1);
    EXPECT_EQ(err.failed, 1);
    EXPECT_EQ(err.port_code, 0);
    EXPECT_EQ(err.error.code, -1100);
    EXPECT_STREQ(err.error.message, "Not a Camera");
    EXPECT_EQ(vm3dcam::notACamera(nullptr), -1);
}

}  // namespace
