// The C interface: handle checks, argument checks, error records, exception
// translation and reference counting.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TestFrames.hpp"
#include "impl/VlmPeakFinder.hpp"

using namespace pftest;

// One-shot failure of the global allocator, to reach the out-of-memory path
// of creation. The library's allocations resolve to these as well.
namespace {
// A test sets this right before the call under test. Any allocation in between would use up the
// failure, so error records, frames and finders are built first. It is a plain bool, so arming and
// allocating must happen on one thread.
bool failNextAllocation = false;
}

// The replacements pair malloc with free on purpose; GCC cannot see that both
// sides are replaced.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(std::size_t size) {
    if (failNextAllocation) {
        // Cleared before the throw, so the code that handles the failure, and the test's own
        // strings afterwards, can allocate again.
        failNextAllocation = false;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // has to return a distinct non-null pointer even for size 0. Hence at least one byte is
    // requested.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
// The compiler may choose the sized form when it knows the object's size, so both forms have to
// give the malloc block back to free.
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Model 2 in mode 2, resolution 0, with a roi 4 columns wide and 0 lines high. The width of 4 is
// why the requests below use buffers of four points.
const tev3d_vlm_camera_config kRx73 = config(2, 2, 0, 4, 0);

// Turns any address into a handle without a check, so that wrong objects can be presented to the C
// interface. For a real finder the caller must first cast to the RefCount base: going through
// void* drops the type, so no base offset is applied here.
tev3d_vlm_peak_finder asFinder(const void* p) {
    return reinterpret_cast<tev3d_vlm_peak_finder>(const_cast<void*>(p));
}

// Creation hands out a count of 1. Share returns the count after adding, 2 and then 3, and release
// returns what is left, 2, 1 and 0, so each reference taken here is given back exactly once. The
// handle must not be used after the 0.
TEST(PeakFinderApi, ShareAndReleaseCountReferences) {
    tev3d_vlm_peak_finder f = nullptr;
    tev3d_error err = freshError();
    ASSERT_EQ(tev3d_vlm_peak_finder_new_with_parameters(&kRx73, &f, &err), 0);
    EXPECT_EQ(err.code, 0);
    EXPECT_STREQ(err.message, "");
    err = freshError();
    EXPECT_EQ(tev3d_vlm_peak_finder_share(f, &err), 2);
    EXPECT_EQ(err.code, 0);
    EXPECT_EQ(tev3d_vlm_peak_finder_share(f, nullptr), 3);
    EXPECT_EQ(tev3d_vlm_peak_finder_release(f), 2);
    EXPECT_EQ(tev3d_vlm_peak_finder_release(f), 1);
    // The last release destroys it; the sanitizers would report a leak otherwise.
    EXPECT_EQ(tev3d_vlm_peak_finder_release(f), 0);
}

// A derived class would pass a dynamic_cast; the exact check must refuse it,
// while an object of exactly the type built outside the library passes.
class DerivedFinder : public tev3d::vlmpeakfinder::VlmPeakFinder {
public:
    using VlmPeakFinder::VlmPeakFinder;
};

// Each entry point has to give -6 for each wrong handle without changing anything behind it. That
// matters most for the derived object, which has automatic storage: a release that was let through
// would take its count from 1 to 0 and destroy an object the heap does not own.
TEST(PeakFinderApi, HandlesOfOtherTypesAreRefused) {
    FrameRef frame = makeFrame(Image(4, 4));
    DerivedFinder derived(kRx73);
    const struct {
        const char* name;
        tev3d_vlm_peak_finder handle;
    } handles[] = {
        {"null", nullptr},
        {"frame", asFinder(frame.get())},
        {"derived", asFinder(static_cast<tev3d::RefCount*>(&derived))},
    };
    for (const auto& h : handles) {
        SCOPED_TRACE(h.name);
        EXPECT_EQ(tev3d_vlm_peak_finder_release(h.handle), -6);
        tev3d_error err = freshError();
        EXPECT_EQ(tev3d_vlm_peak_finder_check_validity(h.handle, &err), -6);
        EXPECT_EQ(err.code, -6);
        EXPECT_STREQ(err.message, "Not a Peak Finder");
        err = freshError();
        EXPECT_EQ(tev3d_vlm_peak_finder_share(h.handle, &err), -6);
        EXPECT_STREQ(err.message, "Not a Peak Finder");
        tev3d_vlm_camera_config c{};
        EXPECT_EQ(tev3d_vlm_peak_finder_get_config(h.handle, &c, nullptr), -6);
        // 77 marks an output that was not written; a successful call on this configuration would
        // store the roi width, 4.
        int length = 77;
        EXPECT_EQ(tev3d_vlm_peak_finder_get_profile_length(h.handle, &length, nullptr), -6);
        EXPECT_EQ(length, 77);
        // Refused before the frame is looked at: an invalid frame still gives -6.
        for (Op op : {Op::Profile, Op::Width, Op::Quality, Op::Linescan}) {
            // Four floats are also large enough for the four shorts of a line scan, so one buffer
            // serves all four operations.
            float buffer[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
            Outcome o = run(op, h.handle, nullptr, 0, buffer, 4, 0);
            EXPECT_EQ(o.code, -6) << opName(op);
            EXPECT_STREQ(o.err.message, "Not a Peak Finder");
            EXPECT_EQ(buffer[0], kSentinel);
        }
        EXPECT_EQ(subframe(h.handle, frame.get(), nullptr).code, -6);
    }
    // Both counts still stand at 1 after the whole loop, so no refused call took or dropped a
    // reference.
    EXPECT_EQ(derived.count(), 1);
    EXPECT_EQ(frame.refcount(), 1);

    // This finder is also on the stack, so it is only passed to the validity check, which leaves
    // the count alone. It must not go through release, where the count would reach 0.
    tev3d::vlmpeakfinder::VlmPeakFinder exact(kRx73);
    EXPECT_EQ(tev3d_vlm_peak_finder_check_validity(
                  asFinder(static_cast<tev3d::RefCount*>(&exact)), nullptr),
              0);
}

// Here the finder is valid and only the frame is null, which gives -3. With both invalid the
// result is -6, as the previous test shows, so the two tests together fix the order: finder first,
// then frame.
TEST(PeakFinderApi, InvalidFrameIsNotAFrame) {
    Finder finder(kRx73);
    for (Op op : {Op::Profile, Op::Width, Op::Quality, Op::Linescan}) {
        float buffer[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
        Outcome o = run(op, finder.get(), nullptr, 0, buffer, 4, 0);
        EXPECT_EQ(o.code, -3) << opName(op);
        EXPECT_EQ(o.err.code, -3);
        EXPECT_STREQ(o.err.message, "Not a Frame");
        EXPECT_EQ(buffer[0], kSentinel);
    }
    Outcome s = subframe(finder.get(), nullptr, nullptr);
    EXPECT_EQ(s.code, -3);
    EXPECT_STREQ(s.err.message, "Not a Frame");
}

// Null output pointers are refused first: even with a null peak finder the
// pointer's own message comes back.
TEST(PeakFinderApi, NullOutputPointersAreRefusedFirst) {
    Finder finder(kRx73);
    FrameRef frame = makeFrame(Image(4, 10));
    // Each entry wraps one call with a null output and otherwise usable arguments. The finder and
    // the record are left as parameters so that the loop can vary them. The lambdas capture the
    // frame by reference, so it has to outlive the table.
    const struct {
        const char* message;
        std::function<int(tev3d_vlm_peak_finder, tev3d_error*)> call;
    } cases[] = {
        {"Tried to create a peak finder in a NULL pointer.",
         [](tev3d_vlm_peak_finder, tev3d_error* e) {
             return tev3d_vlm_peak_finder_new_with_parameters(&kRx73, nullptr, e);
         }},
        {"Tried to create a profile in a NULL pointer.",
         [&](tev3d_vlm_peak_finder f, tev3d_error* e) {
             return tev3d_vlm_peak_finder_get_profile(f, frame.get(), 0, nullptr, 4, 0, e);
         }},
        {"The pointer to width is NULL.",
         [&](tev3d_vlm_peak_finder f, tev3d_error* e) {
             return tev3d_vlm_peak_finder_get_width(f, frame.get(), 0, nullptr, 4, 0, e);
         }},
        {"The pointer to quality is NULL.",
         [&](tev3d_vlm_peak_finder f, tev3d_error* e) {
             return tev3d_vlm_peak_finder_get_quality(f, frame.get(), 0, nullptr, 4, 0, e);
         }},
        {"The pointer to gray is NULL.",
         [&](tev3d_vlm_peak_finder f, tev3d_error* e) {
             return tev3d_vlm_peak_finder_get_linescan(f, frame.get(), 0, nullptr, 4, 0, e);
         }},
        {"Tried to create a frame in a NULL pointer.",
         [&](tev3d_vlm_peak_finder f, tev3d_error* e) {
             return tev3d_vlm_peak_finder_get_subframe(f, frame.get(), 0, nullptr, e);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // The null handle is the telling case: if the handle were checked first, the result would
        // be -6 instead of -1. The explicit cast is needed because a braced list in a range-for
        // must have elements of one type.
        for (tev3d_vlm_peak_finder f : {finder.get(), tev3d_vlm_peak_finder(nullptr)}) {
            tev3d_error err = freshError();
            EXPECT_EQ(c.call(f, &err), -1);
            EXPECT_EQ(err.code, -1);
            EXPECT_STREQ(err.message, c.message);
            EXPECT_EQ(c.call(f, nullptr), -1);
        }
    }
    tev3d_vlm_peak_finder out = nullptr;
    tev3d_error err = freshError();
    // The reverse case: the output pointer is good but the configuration is null. The code is
    // again -1 and the output keeps its null value; the wording of the message is left open.
    EXPECT_EQ(tev3d_vlm_peak_finder_new_with_parameters(nullptr, &out, &err), -1);
    EXPECT_STRNE(err.message, "");
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(frame.refcount(), 1);
}

TEST(PeakFinderApi, PortFunctionsAreNotAvailable) {
    // The variable holds its own address, a non-null value that is easy to recognise, so the check
    // further down would notice even a null written to it. Only the address is used in the
    // initialiser, not the value.
    tev3d_vlm_peak_finder out = asFinder(&out);
    tev3d_vlm_camera_config c = kRx73;
    tev3d_error err = freshError();
    EXPECT_EQ(tev3d_vlm_peak_finder_new_with_port(1, &out, &err), -39);
    EXPECT_EQ(err.code, -39);
    EXPECT_STREQ(err.message, "Function not supported out of WIN32");
    EXPECT_EQ(out, asFinder(&out));
    err = freshError();
    EXPECT_EQ(tev3d_vlm_peak_finder_set_up_from_port(1, &c, &err), -39);
    EXPECT_STREQ(err.message, "Function not supported out of WIN32");
    // Null arguments give -39 too, not -1, so the refusal comes before any look at the arguments.
    EXPECT_EQ(tev3d_vlm_peak_finder_new_with_port(0, nullptr, nullptr), -39);
    EXPECT_EQ(tev3d_vlm_peak_finder_set_up_from_port(0, nullptr, nullptr), -39);
}

TEST(PeakFinderApi, ConfigIsCopiedInAndOut) {
    tev3d_vlm_camera_config in{2, 1, 2, 1, 640, 480, 1};
    Finder finder(in);
    in.roi_width = 1;  // the peak finder keeps its own copy
    tev3d_vlm_camera_config out{};
    tev3d_error err = freshError();
    EXPECT_EQ(tev3d_vlm_peak_finder_get_config(finder.get(), &out, &err), 0);
    EXPECT_EQ(err.code, 0);
    const tev3d_vlm_camera_config expected{2, 1, 2, 1, 640, 480, 1};
    // Comparing bytes covers all fields at once, but relies on the struct having no padding. A new
    // member that introduces padding would bring unspecified bytes into the comparison.
    EXPECT_EQ(std::memcmp(&out, &expected, sizeof out), 0);
    EXPECT_EQ(tev3d_vlm_peak_finder_get_config(finder.get(), nullptr, &err), -1);
}

// Model 0 has one point per roi line, so 640 by 480 gives 480; models 1 and 2 have one per roi
// column, giving 640. Other models can be created but fail here with -1 and leave the output at
// 77. The space at the end of the message is part of the expected text.
TEST(PeakFinderApi, ProfileLengthByModel) {
    const struct {
        int model;
        int code;
        int length;
        const char* message;
    } cases[] = {
        {0, 0, 480, ""},
        {1, 0, 640, ""},
        {2, 0, 640, ""},
        {3, -1, 77, "Unknown camera model in config: 3 "},
        {-1, -1, 77, "Unknown camera model in config: -1 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        Finder finder(config(c.model, 1, 0, 640, 480));
        int length = 77;
        tev3d_error err = freshError();
        EXPECT_EQ(tev3d_vlm_peak_finder_get_profile_length(finder.get(), &length, &err), c.code);
        EXPECT_EQ(err.code, c.code);
        EXPECT_STREQ(err.message, c.message);
        EXPECT_EQ(length, c.length);
        // Set back to the marker, otherwise the length stored by the first call would satisfy the
        // check even if the call without a record wrote nothing.
        length = 77;
        EXPECT_EQ(tev3d_vlm_peak_finder_get_profile_length(finder.get(), &length, nullptr), c.code);
        EXPECT_EQ(length, c.length);
    }
}

TEST(PeakFinderApi, OutOfMemoryAtCreation) {
    tev3d_vlm_peak_finder out = nullptr;
    tev3d_error err = freshError();
    failNextAllocation = true;
    EXPECT_EQ(tev3d_vlm_peak_finder_new_with_parameters(&kRx73, &out, &err), -2);
    EXPECT_EQ(err.code, -2);
    // The text of bad_alloc differs between standard libraries, so the expected message is built
    // from what() instead of being spelled out. Building it allocates, which works because
    // creation has already used up the armed failure.
    EXPECT_EQ(std::string(err.message), std::string("Cannot allocate enough memory: ") +
                                            std::bad_alloc().what());
    EXPECT_EQ(out, nullptr);
    // The failure works once only, so it is armed again for the call without a record.
    failNextAllocation = true;
    EXPECT_EQ(tev3d_vlm_peak_finder_new_with_parameters(&kRx73, &out, nullptr), -2);
}

// Errors of the acquisition library reach the caller with their own code and
// text, also a message of 512 bytes without NUL (cut to 511 plus NUL); the
// frame's reference count is back where it was.
TEST(PeakFinderApi, AcquisitionErrorsPassThrough) {
    const std::string full(512, 'm');
    const struct {
        const char* function;
        // The number of calls to the function that are let through before one fails.
        int skip;
        int code;
        std::string message;
        // For the short texts the length includes the terminating NUL: "width went away" has 15
        // characters and is passed as 16. For the full text it is 512 exactly, which leaves the
        // string's own NUL out and makes the message unterminated.
        int messageLength;
    } cases[] = {
        {"tev3d_frame_get_width", 0, -1234, "width went away", 16},
        {"tev3d_frame_get_height", 0, -7, full, 512},
        {"tev3d_frame_get_vpa", 0, -3, "no such plane", 14},
        // The first validation is the C interface's own; the second is the frame holder's.
        {"tev3d_frame_check_validity", 1, -99, full, 512},
        // A failed share: before, the decoder released the reference it had
        // not taken, and the caller's frame was freed under it.
        {"tev3d_frame_share", 0, -99, full, 512},
        {"tev3d_frame_share", 0, -2, "no count", 9},
    };
    FrameRef frame = makeFrame(Image(4, 10, 0x10));
    Finder finder(kRx73);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.function);
        for (bool withRecord : {true, false}) {
            acqtest_fail_next(c.function, c.code, c.message.data(), c.messageLength, c.skip);
            float out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
            tev3d_error err = freshError();
            const int rc = tev3d_vlm_peak_finder_get_width(finder.get(), frame.get(), 0, out, 4, 0,
                                                           withRecord ? &err : nullptr);
            // Reset before the checks, so that an injected failure that was not used up cannot hit
            // a later call, such as the next pass of the loop.
            acqtest_reset();
            EXPECT_EQ(rc, c.code);
            if (withRecord) {
                EXPECT_EQ(err.code, c.code);
                // Short texts come through whole, since substr stops at their end; the text of 512
                // characters is expected as its first 511.
                EXPECT_EQ(std::string(err.message), c.message.substr(0, 511));
            }
            EXPECT_EQ(out[0], kSentinel);
            EXPECT_EQ(frame.refcount(), 1);
        }
    }
}

// A frame query that reports success without its output must not be
// followed; before, the decoder read pixels through a null table.
TEST(PeakFinderApi, PlaneQueryWithoutOutputFails) {
    FrameRef frame = makeFrame(Image(4, 10, 0x10));
    Finder finder(kRx73);
    // With code 0 the injected result counts as success, yet the plane output stays unfilled. The
    // return code alone therefore cannot reveal the problem, and the decoder has to test the
    // pointer as well.
    acqtest_fail_next("tev3d_frame_get_vpa", 0, "", 0, 0);
    float out[4] = {kSentinel, kSentinel, kSentinel, kSentinel};
    tev3d_error err = freshError();
    EXPECT_EQ(tev3d_vlm_peak_finder_get_profile(finder.get(), frame.get(), 0, out, 4, 0, &err), -1);
    acqtest_reset();
    EXPECT_STREQ(err.message, "No pixel data in plane 0");
    EXPECT_EQ(out[0], kSentinel);
    EXPECT_EQ(frame.refcount(), 1);
}

// A sub-frame the acquisition library cannot make, memory exhausted included,
// is the decoders' "Error creating subframe", and nothing is handed out.
TEST(PeakFinderApi, OutOfMemoryForTheSubframe) {
    FrameRef frame = makeFrame(Image(4, 10, 0x10));
    // Mode 1 with a roi of 3 lines, not the shared configuration, because that one is in mode 2,
    // where a sub-frame request is among the refused ones below.
    Finder finder(config(2, 1, 0, 4, 3));
    tev3d_frame sub = nullptr;
    tev3d_error err = freshError();
    failNextAllocation = true;
    EXPECT_EQ(tev3d_vlm_peak_finder_get_subframe(finder.get(), frame.get(), 0, &sub, &err), -1);
    // Cleared by hand in case the call returned without allocating; a flag still armed would make
    // the next unrelated allocation throw.
    failNextAllocation = false;
    EXPECT_EQ(err.code, -1);
    EXPECT_STREQ(err.message, "Error creating subframe");
    EXPECT_EQ(sub, nullptr);
    EXPECT_EQ(frame.refcount(), 1);
}

// With a null record every function returns the same code.
TEST(PeakFinderApi, NullRecordGivesTheSameCodes) {
    FrameRef frame = makeFrame(Image(4, 10, 0x10));
    Finder rx73(kRx73);
    Finder rx72(config(1, 0, 0, 4, 0));
    Finder unknown(config(7, 1, 0, 4, 0));
    // The table mixes successes with refusals of different kinds: model, mode, plane and frame.
    // Only return codes and records are compared, so the local buffers need no initial values.
    const struct {
        const char* name;
        std::function<int(tev3d_error*)> call;
    } calls[] = {
        {"profile ok",
         [&](tev3d_error* e) {
             float p[4];
             return tev3d_vlm_peak_finder_get_profile(rx73.get(), frame.get(), 0, p, 4, 0, e);
         }},
        {"linescan on RX72",
         [&](tev3d_error* e) {
             short g[4];
             return tev3d_vlm_peak_finder_get_linescan(rx72.get(), frame.get(), 0, g, 4, 0, e);
         }},
        {"RX72 mode 0",
         [&](tev3d_error* e) {
             float p[4];
             return tev3d_vlm_peak_finder_get_width(rx72.get(), frame.get(), 0, p, 4, 0, e);
         }},
        {"unknown model",
         [&](tev3d_error* e) {
             float p[4];
             return tev3d_vlm_peak_finder_get_quality(unknown.get(), frame.get(), 0, p, 4, 0, e);
         }},
        {"not a frame",
         [&](tev3d_error* e) {
             tev3d_frame s;
             return tev3d_vlm_peak_finder_get_subframe(rx73.get(), nullptr, 0, &s, e);
         }},
        {"subframe in mode 2",
         [&](tev3d_error* e) {
             tev3d_frame s;
             return tev3d_vlm_peak_finder_get_subframe(rx73.get(), frame.get(), 0, &s, e);
         }},
        {"bad plane",
         [&](tev3d_error* e) {
             float p[4];
             return tev3d_vlm_peak_finder_get_profile(rx73.get(), frame.get(), 3, p, 4, 0, e);
         }},
        {"check validity", [&](tev3d_error* e) { return tev3d_vlm_peak_finder_check_validity(rx73.get(), e); }},
        {"share", [&](tev3d_error* e) {
             const int n = tev3d_vlm_peak_finder_share(rx73.get(), e);
             // Gives the new reference back at once. Without this the second run would return 3
             // instead of 2, and the comparison of the two runs would fail.
             tev3d_vlm_peak_finder_release(rx73.get());
             return n;
         }},
    };
    for (const auto& c : calls) {
        tev3d_error err = freshError();
        const int withRecord = c.call(&err);
        EXPECT_EQ(c.call(nullptr), withRecord) << c.name;
        // Share returns a positive count on success, so only negative results are expected in the
        // record; for all others its code must be 0.
        EXPECT_EQ(err.code, withRecord < 0 ? withRecord : 0) << c.name;
        if (withRecord < 0) {
            EXPECT_STRNE(err.message, "") << c.name;
        }
        EXPECT_EQ(frame.refcount(), 1) << c.name;
    }
}

}  // namespace
