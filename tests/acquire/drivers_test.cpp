// The grabber functions over a scripted driver: whatever a driver throws
// becomes a code and a message, and nothing leaves a C function.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "acquire_testing.h"
#include "driver.h"
#include "tev3d_acquire.h"

namespace {

// The ways a driver call can end. PositiveFailure is the odd one: an exception carrying a code
// that would read as success if it were passed on unchanged.
enum class Throw { Nothing, Failure, PositiveFailure, Std, BadAlloc, Other };

// These globals are the script: a test sets them and the driver reads them on its next call. They
// outlive each test, so SetUp resets mode and makes a new present frame.
Throw mode = Throw::Nothing;
tev3d_frame present = nullptr;
int driverData = 0;

void maybeThrow() {
    switch (mode) {
        case Throw::Nothing: return;
        case Throw::Failure: throw acquire::Failure{-21, "scripted failure"};
        case Throw::PositiveFailure: throw acquire::Failure{5, "scripted success code"};
        case Throw::Std: throw std::runtime_error("boom");
        case Throw::BadAlloc: throw std::bad_alloc();
        // An int is not derived from std::exception, so only a catch-all handler can stop it.
        case Throw::Other: throw 7;
    }
}

// Never needs to be called; the tests compare its address.
void someFunction() {}

// Every method runs maybeThrow() before anything else, so a scripted failure happens before the
// method has any effect. Otherwise it returns a fixed value the tests can recognise.
class ScriptedDriver final : public acquire::Driver {
public:
    void grab() override { maybeThrow(); }
    void freeze() override { maybeThrow(); }
    bool wait(int) override {
        maybeThrow();
        return true;
    }
    tev3d_frame presentFrame() override {
        maybeThrow();
        // The caller receives a reference of its own and must release it. Since maybeThrow() runs
        // first, a failing call leaves the count unchanged.
        tev3d_frame_share(present, nullptr);
        return present;
    }
    int lostFrames() override {
        maybeThrow();
        return 3;
    }
    void reconfig(const std::string&) override { maybeThrow(); }
    void* driverData() override {
        maybeThrow();
        // The leading colons are needed because inside the class the plain name means this method,
        // not the global variable.
        return &::driverData;
    }
    tev3d_function_pointer function(const std::string& name) override {
        maybeThrow();
        return name == "missing" ? nullptr : someFunction;
    }
};

// The parameter string picks the outcome: "null" yields no driver, "throw" follows mode, and other
// text opens normally whatever mode says.
std::unique_ptr<acquire::Driver> openScripted(const std::string& parameters) {
    if (parameters == "null") return nullptr;
    if (parameters == "throw") maybeThrow();
    return std::make_unique<ScriptedDriver>();
}

// Runs during static initialisation, before the tests start. SetUp asserts the result, so a failed
// registration shows up as such and not as a puzzling open error.
const bool registered = acquire::registerDriver("scripted.fgd", openScripted);

// Starts from a failure code and an empty message, so a test that finds 0 or a text afterwards
// knows the call wrote it.
tev3d_error preset() {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

struct Expected {
    const char* name;
    Throw mode;
    int code;
    const char* inMessage;
};

// Only a failure with a negative code keeps that code; the others are mapped, including the
// positive 5, which must not pass as success. The last text lacks its first letter so that it
// matches with either a capital or a small one.
const Expected outcomes[] = {
    {"Failure", Throw::Failure, -21, "scripted failure"},
    {"FailureWithSuccessCode", Throw::PositiveFailure, TEV3D_ERR_GENERAL, "scripted success code"},
    {"StdException", Throw::Std, TEV3D_ERR_GENERAL, "boom"},
    {"OutOfMemory", Throw::BadAlloc, TEV3D_ERR_NO_MEMORY, "memory"},
    {"Other", Throw::Other, TEV3D_ERR_GENERAL, "nknown error"},
};

// Each test starts with one frame and one open grabber, and has to leave the number of live
// library objects as it found it.
class Drivers : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        mode = Throw::Nothing;
        // Counted before the frame and the grabber exist, so during a test the expected number is
        // _live + 2.
        _live = acqtest_live_objects();
        ASSERT_EQ(0, tev3d_frame_new_with_datatype(2, 2, 1, 8, &present, nullptr));
        ASSERT_EQ(0, tev3d_frame_grabber_new_from_file("scripted.fgd", "", &_grabber, nullptr));
    }
    void TearDown() override {
        mode = Throw::Nothing;
        EXPECT_EQ(0, tev3d_frame_grabber_release(_grabber));
        // A result of 0 means this was the last reference, so a reference leaked by a test is
        // noticed here.
        EXPECT_EQ(0, tev3d_frame_release(present, nullptr));
        EXPECT_EQ(_live, acqtest_live_objects());
    }
    tev3d_frame_grabber _grabber = nullptr;
    int _live = 0;
};

TEST_F(Drivers, CallsReachTheDriver) {
    tev3d_error e = preset();
    EXPECT_EQ(0, tev3d_frame_grabber_grab(_grabber, &e));
    EXPECT_EQ(0, tev3d_frame_grabber_wait(_grabber, 5, &e));
    tev3d_frame frame = nullptr;
    EXPECT_EQ(0, tev3d_frame_grabber_get_frame(_grabber, &frame, &e));
    EXPECT_EQ(present, frame);
    // Release returns the references that remain: the driver's share made two, and after this one
    // the fixture's is left.
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    EXPECT_EQ(3, tev3d_frame_grabber_get_lost_frames_counter(_grabber, &e));
    EXPECT_EQ(&driverData, tev3d_frame_grabber_get_driver_data(_grabber, &e));
    EXPECT_EQ(someFunction, tev3d_frame_grabber_get_function_pointer(_grabber, "any", &e));
    // The record began at -1 and was not preset again, so 0 shows that success clears an earlier
    // code.
    EXPECT_EQ(0, e.code);

    // A lookup that yields nothing is a failure naming the function.
    e = preset();
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_function_pointer(_grabber, "missing", &e));
    EXPECT_LT(e.code, 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "\"missing\"")) << e.message;
}

// Runs each of the five outcomes through each of the eight functions, 40 combinations in all, and
// expects the same code both as the return value and in the error record.
TEST_F(Drivers, WhatADriverThrowsBecomesCodeAndMessage) {
    tev3d_frame frame = nullptr;
    const struct {
        const char* function;
        std::function<int(tev3d_error*)> call;
    } calls[] = {
        {"grab", [&](tev3d_error* e) { return tev3d_frame_grabber_grab(_grabber, e); }},
        {"freeze", [&](tev3d_error* e) { return tev3d_frame_grabber_freeze(_grabber, e); }},
        {"wait", [&](tev3d_error* e) { return tev3d_frame_grabber_wait(_grabber, 5, e); }},
        {"get_frame", [&](tev3d_error* e) { return tev3d_frame_grabber_get_frame(_grabber, &frame, e); }},
        {"lost_frames", [&](tev3d_error* e) { return tev3d_frame_grabber_get_lost_frames_counter(_grabber, e); }},
        {"reconfig", [&](tev3d_error* e) { return tev3d_frame_grabber_reconfig(_grabber, "x", e); }},
        {"driver_data", [&](tev3d_error* e) {
             // This function returns a pointer, so the wrapper turns null into the recorded code
             // to fit the table. A pointer that does come back gives 0.
             return tev3d_frame_grabber_get_driver_data(_grabber, e) ? 0 : e->code; }},
        {"function_pointer", [&](tev3d_error* e) {
             return tev3d_frame_grabber_get_function_pointer(_grabber, "f", e) ? 0 : e->code; }},
    };
    for (const Expected& x : outcomes)
        for (const auto& c : calls) {
            SCOPED_TRACE(::testing::Message() << x.name << " from " << c.function);
            mode = x.mode;
            // Preset for every combination, or the message of the previous call could satisfy the
            // check.
            tev3d_error e = preset();
            EXPECT_EQ(x.code, c.call(&e));
            EXPECT_EQ(x.code, e.code);
            EXPECT_NE(nullptr, std::strstr(e.message, x.inMessage)) << e.message;
        }
    // Queries by name say what was asked even when the driver's exception does not.
    mode = Throw::Std;
    tev3d_error e = preset();
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_function_pointer(_grabber, "get_genicam_s", &e));
    EXPECT_NE(nullptr, std::strstr(e.message, "\"get_genicam_s\"")) << e.message;
    // The record still holds the text of the lookup above, so finding "Driver data" proves that it
    // was overwritten.
    EXPECT_EQ(nullptr, tev3d_frame_grabber_get_driver_data(_grabber, &e));
    EXPECT_NE(nullptr, std::strstr(e.message, "Driver data")) << e.message;
    mode = Throw::Nothing;
    // None of the failed get_frame calls may have taken a reference, which leaves only the
    // fixture's.
    EXPECT_EQ(1, acqtest_refcount(present));
}

TEST_F(Drivers, AFailedOpenLeavesNothingBehind) {
    for (const Expected& x : outcomes) {
        SCOPED_TRACE(x.name);
        mode = x.mode;
        // Its own address serves as a non-null start value, so the null check below proves that a
        // failed open clears the output.
        tev3d_frame_grabber grabber = reinterpret_cast<tev3d_frame_grabber>(&grabber);
        tev3d_error e = preset();
        EXPECT_EQ(x.code, tev3d_frame_grabber_new_from_file("scripted.fgd", "throw", &grabber, &e));
        EXPECT_NE(nullptr, std::strstr(e.message, x.inMessage)) << e.message;
        EXPECT_EQ(nullptr, grabber);
    }
    mode = Throw::Nothing;
    tev3d_frame_grabber grabber = nullptr;
    tev3d_error e = preset();
    // No exception is involved here: the open function returns an empty pointer, which must still
    // become a negative code and a message naming the file.
    EXPECT_LT(tev3d_frame_grabber_new_from_file("scripted.fgd", "null", &grabber, &e), 0);
    EXPECT_NE(nullptr, std::strstr(e.message, "scripted.fgd")) << e.message;
    // The two extra objects are the fixture's frame and grabber; a half-built grabber from a
    // failed open would raise the count.
    EXPECT_EQ(_live + 2, acqtest_live_objects());
}

// A driver that hands out something other than a frame is caught at the
// boundary instead of in the caller.
TEST_F(Drivers, APresentFrameMustBeAFrame) {
    float data[1] = {};
    tev3d_profile profile = nullptr;
    ASSERT_EQ(0, tev3d_profile_new_from_memory(data, 1, &profile, nullptr));
    tev3d_frame real = present;
    // A profile is a genuine library object of the wrong kind, so the refusal has to come from a
    // check of the object's type, not from a null test.
    present = reinterpret_cast<tev3d_frame>(profile);
    tev3d_frame frame = nullptr;
    tev3d_error e = preset();
    EXPECT_EQ(TEV3D_ERR_NOT_A_FRAME, tev3d_frame_grabber_get_frame(_grabber, &frame, &e));
    EXPECT_EQ(nullptr, frame);
    // Put back before TearDown, which releases present as a frame. The checks in between are
    // EXPECTs, which carry on after a failure, so this line is still reached.
    present = real;
    // The driver also tried to share the profile as a frame; a result of 0 shows that no extra
    // reference stayed on it.
    EXPECT_EQ(0, tev3d_profile_release(profile, nullptr));
}

}  // namespace
