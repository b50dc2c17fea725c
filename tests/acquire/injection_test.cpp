// Failure injection of the test support, for every public function.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "acquire_testing.h"
#include "recording.hpp"
#include "tev3d_acquire.h"

namespace {

// The -1 differs from the codes most tests inject, so a record that was never written stands out;
// the untouched-record test relies on finding it unchanged.
tev3d_error preset() {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

// A frame, a grabber with a present frame and a profile, so that every
// public function has something to work on.
class Injection : public ::testing::Test {
protected:
    // The live count is read before anything is created, so TearDown can compare after releasing
    // all three objects. Grabbing must come before the wait, which makes sure a frame is present
    // for the tests.
    void SetUp() override {
        _live = acqtest_live_objects();
        ASSERT_EQ(0, tev3d_frame_new_with_datatype(4, 3, 1, 8, &_frame, nullptr));
        _path = _dir.write("rec.pgm", acqtests::pgm(2, 2, 255, {1, 2, 3, 4}));
        ASSERT_EQ(0, tev3d_frame_grabber_new_from_file("file.fgd", _path.c_str(), &_grabber, nullptr));
        ASSERT_EQ(0, tev3d_frame_grabber_grab(_grabber, nullptr));
        ASSERT_EQ(0, tev3d_frame_grabber_wait(_grabber, 100, nullptr));
        ASSERT_EQ(0, tev3d_profile_new_from_memory(_data, 2, &_profile, nullptr));
    }
    void TearDown() override {
        // Comes first because a failure still pending for one of the release functions would
        // otherwise hit the cleanup and leak the object.
        acqtest_reset();
        EXPECT_EQ(0, tev3d_frame_release(_frame, nullptr));
        EXPECT_EQ(0, tev3d_frame_grabber_release(_grabber));
        EXPECT_EQ(0, tev3d_profile_release(_profile, nullptr));
        EXPECT_EQ(_live, acqtest_live_objects());
    }

    // Ties the exact name used for injection to a wrapper with a uniform signature, so one loop
    // can drive functions with different arguments.
    struct Call {
        const char* function;
        // Calls the function; returns its result (pointers: 0 for null, 1 otherwise).
        std::function<int(tev3d_error*)> call;
    };

    // Each wrapper runs twice, first with the failure injected and then for real, and has to leave
    // counts and live objects as it found them both times. The wrappers use the fixture through a
    // captured this, so the list must not outlive it.
    std::vector<Call> calls() {
        // Shared ownership keeps the output slot alive after this function returns, and lets
        // lambdas that capture by value still write to it.
        auto out = std::make_shared<tev3d_frame>(nullptr);
        // The API call is evaluated as the argument, so the slot is already filled when this body
        // runs. A failed call leaves it null and there is nothing to release.
        auto keep = [this, out](int result) {
            // Frames made by a call that really ran are dropped again.
            if (*out && *out != _frame) tev3d_frame_release(*out, nullptr);
            *out = nullptr;
            return result;
        };
        return {
            {"tev3d_frame_check_validity", [=](tev3d_error* e) { return tev3d_frame_check_validity(_frame, e); }},
            {"tev3d_frame_get_width", [=](tev3d_error* e) { return tev3d_frame_get_width(_frame, e); }},
            {"tev3d_frame_get_height", [=](tev3d_error* e) { return tev3d_frame_get_height(_frame, e); }},
            {"tev3d_frame_get_vpa", [=](tev3d_error* e) { return tev3d_frame_get_vpa(_frame, 0, &_base, &_table, e); }},
            {"tev3d_frame_get_data_type", [=](tev3d_error* e) { return tev3d_frame_get_data_type(_frame, 0, e); }},
            {"tev3d_frame_new_subframe", [=](tev3d_error* e) { return keep(tev3d_frame_new_subframe(_frame, 0, 0, 1, 1, out.get(), e)); }},
            {"tev3d_frame_new_with_datatype", [=](tev3d_error* e) { return keep(tev3d_frame_new_with_datatype(1, 1, 1, 8, out.get(), e)); }},
            {"tev3d_frame_share", [=](tev3d_error* e) {
                 int r = tev3d_frame_share(_frame, e);
                 // A real share raises the count from 1 to 2 and is undone here. An injected
                 // failure returns -7 and took no reference, so releasing then would destroy the
                 // fixture's frame.
                 if (r == 2) tev3d_frame_release(_frame, nullptr);
                 return r; }},
            {"tev3d_frame_release", [=](tev3d_error* e) {
                 // The extra reference lets a real release return 1 and leave the frame alive.
                 // After an injected failure that reference is still held, and the release below
                 // gives it back.
                 tev3d_frame_share(_frame, nullptr);
                 int r = tev3d_frame_release(_frame, e);
                 if (r != 1) tev3d_frame_release(_frame, nullptr);
                 return r; }},
            {"tev3d_frame_grabber_new_from_file", [=](tev3d_error* e) {
                 tev3d_frame_grabber g = nullptr;
                 int r = tev3d_frame_grabber_new_from_file("file.fgd", _path.c_str(), &g, e);
                 // The handle stays null when creation failed, so only a grabber that was really
                 // made is released.
                 if (g) tev3d_frame_grabber_release(g);
                 return r; }},
            {"tev3d_frame_grabber_grab", [=](tev3d_error* e) { return tev3d_frame_grabber_grab(_grabber, e); }},
            {"tev3d_frame_grabber_freeze", [=](tev3d_error* e) {
                 int r = tev3d_frame_grabber_freeze(_grabber, e);
                 // Starts grabbing again so that the wait and get_frame wrappers that follow find
                 // the grabber running.
                 tev3d_frame_grabber_grab(_grabber, nullptr);
                 return r; }},
            {"tev3d_frame_grabber_wait", [=](tev3d_error* e) { return tev3d_frame_grabber_wait(_grabber, 100, e); }},
            {"tev3d_frame_grabber_get_frame", [=](tev3d_error* e) { return keep(tev3d_frame_grabber_get_frame(_grabber, out.get(), e)); }},
            {"tev3d_frame_grabber_get_lost_frames_counter", [=](tev3d_error* e) { return tev3d_frame_grabber_get_lost_frames_counter(_grabber, e); }},
            {"tev3d_frame_grabber_reconfig", [=](tev3d_error* e) { return tev3d_frame_grabber_reconfig(_grabber, "", e); }},
            {"tev3d_frame_grabber_get_driver_data", [=](tev3d_error* e) { return tev3d_frame_grabber_get_driver_data(_grabber, e) ? 1 : 0; }},
            {"tev3d_frame_grabber_get_function_pointer", [=](tev3d_error* e) { return tev3d_frame_grabber_get_function_pointer(_grabber, "f", e) ? 1 : 0; }},
            {"tev3d_frame_grabber_release", [=](tev3d_error* e) {
                 // No record and no share for grabbers: a grabber of its own,
                 // whose second release proves the injected one did nothing.
                 tev3d_frame_grabber g = nullptr;
                 // Only the release is set to fail, so this creation works in both runs.
                 tev3d_frame_grabber_new_from_file("file.fgd", _path.c_str(), &g, nullptr);
                 int r = tev3d_frame_grabber_release(g);
                 if (r != 0) {
                     EXPECT_EQ(0, tev3d_frame_grabber_release(g));
                 }
                 // Copies the result into the caller's record, because this function has none of
                 // its own and the common loop checks the code there.
                 if (e) e->code = r;
                 return r; }},
            {"tev3d_profile_new_from_memory", [=](tev3d_error* e) {
                 tev3d_profile p = nullptr;
                 int r = tev3d_profile_new_from_memory(_data, 2, &p, e);
                 if (p) tev3d_profile_release(p, nullptr);
                 return r; }},
            {"tev3d_profile_release", [=](tev3d_error* e) {
                 tev3d_profile p = nullptr;
                 tev3d_profile_new_from_memory(_data, 2, &p, nullptr);
                 int r = tev3d_profile_release(p, e);
                 // A non-zero result means the profile survived the injected failure and still has
                 // to be freed, or the live count would be off by one.
                 if (r != 0) tev3d_profile_release(p, nullptr);
                 return r; }},
        };
    }

    acqtests::TempDir _dir;
    std::string _path;
    // Outputs for the get_vpa wrapper; the tests never read them.
    char* _base = nullptr;
    tev3d_frame_vpa_entry* _table = nullptr;
    tev3d_frame _frame = nullptr;
    tev3d_frame_grabber _grabber = nullptr;
    tev3d_profile _profile = nullptr;
    float _data[2] = {1, 2};
    int _live = 0;
};

// A fault here is a public function that skips the injection point, so some
// caller's error path cannot be reached in tests.
TEST_F(Injection, EveryPublicFunctionFailsOnRequestAndThenWorksAgain) {
    const int live = acqtest_live_objects();
    for (const Call& c : calls()) {
        SCOPED_TRACE(c.function);
        // The arguments are the function, the code, the message with its length, and the number of
        // calls to let through first. With 0 the very next call fails.
        acqtest_fail_next(c.function, -7, "injected", 8, 0);
        tev3d_error e = preset();
        const int result = c.call(&e);
        // The wrappers of these two turn a null pointer into 0, so the injected -7 can be seen
        // only in the record.
        const bool pointer = std::strstr(c.function, "get_driver_data") ||
                             std::strstr(c.function, "get_function_pointer");
        EXPECT_EQ(pointer ? 0 : -7, result);
        EXPECT_EQ(-7, e.code);
        if (std::string(c.function) != "tev3d_frame_grabber_release") {
            EXPECT_STREQ("injected", e.message);
        }
        // The failed call did no work.
        EXPECT_EQ(live, acqtest_live_objects());
        EXPECT_EQ(1, acqtest_refcount(_frame));
        // A failed share or release that still changed a count would show up here.
        EXPECT_EQ(1, acqtest_refcount(_grabber));

        e = preset();
        c.call(&e);
        // The real result is not checked, only that it is not the injected failure again: a
        // request is used up by the call it hits.
        EXPECT_FALSE(e.code == -7 && std::strcmp(e.message, "injected") == 0) << "failed twice";
    }
}

TEST_F(Injection, FullMessageWithoutTerminatorIsCopiedAsItIs) {
    char message[512];
    for (size_t i = 0; i < sizeof message; ++i) message[i] = static_cast<char>('A' + i % 26);
    // The message fills all 512 bytes of the record's text and leaves no room for a terminator, so
    // the check below compares memory; a string comparison would run past the end.
    acqtest_fail_next("tev3d_frame_get_width", -3, message, 512, 0);
    tev3d_error e = preset();
    EXPECT_EQ(-3, tev3d_frame_get_width(_frame, &e));
    EXPECT_EQ(-3, e.code);
    EXPECT_EQ(0, std::memcmp(message, e.message, 512));

    // A shorter message is terminated after its bytes.
    acqtest_fail_next("tev3d_frame_get_width", -1, "abcdef", 3, 0);
    EXPECT_EQ(-1, tev3d_frame_get_width(_frame, &e));
    EXPECT_STREQ("abc", e.message);
    // Lengths beyond the record are cut to it.
    acqtest_fail_next("tev3d_frame_get_width", -1, message, 100000, 0);
    EXPECT_EQ(-1, tev3d_frame_get_width(_frame, &e));
    EXPECT_EQ(0, std::memcmp(message, e.message, 512));
}

TEST_F(Injection, SuccessCodesAndUntouchedRecords) {
    // A code of 0 or more is not an error: the call returns it, the record gets it, and the
    // message is dropped.
    acqtest_fail_next("tev3d_frame_grabber_get_lost_frames_counter", 7, "ignored", 7, 0);
    tev3d_error e = preset();
    EXPECT_EQ(7, tev3d_frame_grabber_get_lost_frames_counter(_grabber, &e));
    EXPECT_EQ(7, e.code);
    EXPECT_STREQ("", e.message);

    // Lets a test see a positive wait result at will, without having to arrange the timing that
    // would cause it.
    acqtest_fail_next("tev3d_frame_grabber_wait", 1, nullptr, 0, 0);
    e = preset();
    EXPECT_EQ(1, tev3d_frame_grabber_wait(_grabber, 0, &e));
    EXPECT_EQ(1, e.code);

    // Validity keeps its contract: 0 for a success, whatever code the record gets.
    acqtest_fail_next("tev3d_frame_check_validity", 3, nullptr, 0, 0);
    e = preset();
    EXPECT_EQ(0, tev3d_frame_check_validity(_frame, &e));
    EXPECT_EQ(3, e.code);

    // The call returns 0 but leaves the record alone, so both the preset -1 and the text must
    // survive.
    acqtest_fail_next("tev3d_frame_get_height", ACQTEST_UNTOUCHED, nullptr, 0, 0);
    e = preset();
    std::strcpy(e.message, "as preset");
    EXPECT_EQ(0, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(-1, e.code);
    EXPECT_STREQ("as preset", e.message);

    // A lookup that succeeds without a function, as callers must survive.
    acqtest_fail_next("tev3d_frame_grabber_get_function_pointer", 0, nullptr, 0, 0);
    e = preset();
    // A null function comes with code 0 here, so checking the code alone does not tell a caller
    // that the pointer can be used.
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_function_pointer(_grabber, "f", &e));
    EXPECT_EQ(0, e.code);
}

TEST_F(Injection, SkipReplaceAndReset) {
    // With a skip count of 2, the first two height calls return the real 3, the third fails with
    // -9 and the fourth works again. The width call in between must not use up the count.
    acqtest_fail_next("tev3d_frame_get_height", -9, "late", 4, 2);
    tev3d_error e = preset();
    EXPECT_EQ(3, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(3, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(4, tev3d_frame_get_width(_frame, &e)) << "another function is not affected";
    EXPECT_EQ(-9, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(3, tev3d_frame_get_height(_frame, &e));

    acqtest_fail_next("tev3d_frame_get_height", -9, "first", 5, 0);
    // A second request for the same function replaces the first instead of queuing behind it, so
    // one call fails with -8 and the next one succeeds.
    acqtest_fail_next("tev3d_frame_get_height", -8, "second", 6, 0);
    EXPECT_EQ(-8, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(3, tev3d_frame_get_height(_frame, &e));

    acqtest_fail_next("tev3d_frame_get_height", -9, "dropped", 7, 0);
    acqtest_reset();
    EXPECT_EQ(3, tev3d_frame_get_height(_frame, &e));
    EXPECT_EQ(0, e.code);

    // Requests the library cannot use are ignored.
    acqtest_fail_next(nullptr, -1, "x", 1, 0);
    // A null message is treated as empty even with a length of 50, and the code is still
    // delivered.
    acqtest_fail_next("tev3d_frame_get_height", -4, nullptr, 50, 0);
    EXPECT_EQ(-4, tev3d_frame_get_height(_frame, &e));
    EXPECT_STREQ("", e.message);
}

// Exactly one of all the calls from several threads fails: the skip count is
// shared and the pending failure is taken once.
TEST_F(Injection, IsThreadSafe) {
    constexpr int threads = 4, callsPerThread = 500;
    // The skip count is 4 * 500 / 2 = 1000, so the 1001st of 2000 calls fails, in the midst of the
    // run. Which thread gets it is left open.
    acqtest_fail_next("tev3d_frame_get_width", -7, "once", 4, threads * callsPerThread / 2);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&] {
            for (int i = 0; i < callsPerThread; ++i) {
                // Each call has a record of its own, so the threads share only the frame, the
                // failure counter and the library's injection state.
                tev3d_error e = preset();
                if (tev3d_frame_get_width(_frame, &e) < 0) ++failures;
            }
        });
    for (auto& w : workers) w.join();
    // A count of 0 would mean that the skip count lost or miscounted calls, and 2 or more that
    // several threads took the same failure.
    EXPECT_EQ(1, failures.load());
}

}  // namespace
