// Frames, handle checks, error records and profiles of libacquire.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "acquire_testing.h"
#include "tev3d/RefCount.hpp"
#include "tev3d_acquire.h"

// The record and handles cross library boundaries on both word sizes.
static_assert(sizeof(tev3d_error) == 516, "error record layout");
// A table entry is a pair of byte offsets, one for a column and one for a line, and the tests fill
// it with two-value initializers, so its size and field order are part of the contract.
static_assert(sizeof(tev3d_frame_vpa_entry) == 8, "VPA entry layout");
static_assert(sizeof(tev3d_frame) == sizeof(void*), "frame handle size");
static_assert(sizeof(tev3d_frame_grabber) == sizeof(void*), "grabber handle size");
static_assert(sizeof(tev3d_profile) == sizeof(void*), "profile handle size");

namespace {

// The code starts at -1 so that a success which forgets to write the record is told apart from one
// that sets it to 0. Only the first message byte is set; the rest stays uninitialized.
tev3d_error preset() {
    tev3d_error e;
    e.code = -1;
    e.message[0] = '\0';
    return e;
}

// Uses EXPECT because ASSERT needs a function that returns void. If creation fails the handle
// normally comes back null, so a caller that goes on to dereference should check it. The caller
// owns the one reference.
tev3d_frame newFrame(int width, int height, int planes = 1, int type = TEV3D_DATA_TYPE_8BIT) {
    tev3d_frame frame = nullptr;
    tev3d_error e = preset();
    EXPECT_EQ(0, tev3d_frame_new_with_datatype(width, height, planes, type, &frame, &e)) << e.message;
    return frame;
}

uint16_t pixelAt(tev3d_frame frame, int plane, int x, int y) {
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    EXPECT_EQ(0, tev3d_frame_get_vpa(frame, plane, &base, &table, nullptr));
    // One table serves both axes: entry x gives the column offset and entry y the line offset,
    // both in bytes and both possibly negative, so their sum is added to the base.
    const char* p = base + table[x].x_offset + table[y].y_offset;
    // Only the exact 16-bit type is read as two bytes. Every other value, an error code included,
    // falls through to the one-byte read.
    if (tev3d_frame_get_data_type(frame, plane, nullptr) == TEV3D_DATA_TYPE_16BIT) {
        uint16_t v;
        // Copying the bytes avoids a misaligned or wrongly typed read through a char pointer.
        std::memcpy(&v, p, 2);
        return v;
    }
    // Without this cast a pixel above 127 would be sign-extended where char is signed, and 255
    // would come back as 65535.
    return static_cast<uint8_t>(*p);
}

// A frame whose lines lie bottom-up and whose columns are reversed, with
// pixel (x, y) = 10 * y + x, in memory of exactly the plane's size.
tev3d_frame flippedFrame(int width, int height) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width * height));
    // The table is indexed by x and by y, so it must be as long as the larger side. Entries past
    // the shorter side get a 0 offset for that axis.
    std::vector<tev3d_frame_vpa_entry> table(static_cast<size_t>(std::max(width, height)));
    for (int k = 0; k < std::max(width, height); ++k) {
        table[k].x_offset = k < width ? width - 1 - k : 0;
        table[k].y_offset = k < height ? -k * width : 0;
    }
    // Pixel (0, 0) of a 6 x 5 frame is stored at 4 * 6 + 5 = 29, the last byte. The values stay
    // distinct only up to a width of 10, and must not exceed 255.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            bytes[static_cast<size_t>((height - 1 - y) * width + (width - 1 - x))] =
                static_cast<uint8_t>(10 * y + x);
    acqtest_plane plane{TEV3D_DATA_TYPE_8BIT, bytes.data(), bytes.size(),
                        static_cast<size_t>((height - 1) * width), table.data()};
    tev3d_frame frame = nullptr;
    tev3d_error e = preset();
    // The frame takes a copy of the plane's bytes, so the local vector may go out of scope on
    // return.
    EXPECT_EQ(0, acqtest_frame_new(width, height, 1, &plane, &frame, &e)) << e.message;
    return frame;
}

// Compares the live object count with the one at the start of the test rather than with 0, so
// objects that already existed don't disturb the result. Each test has to release what it creates,
// views included.
class Frames : public ::testing::Test {
protected:
    void SetUp() override { _live = acqtest_live_objects(); }
    // Every test leaves no frame, grabber or profile behind.
    void TearDown() override { EXPECT_EQ(_live, acqtest_live_objects()); }
    int _live = 0;
};

// One row of arguments for frame creation. The name labels the test or trace; the type may carry
// the invalid flag on top of the bit depth.
struct Geometry {
    const char* name;
    int width, height, planes, type;
};

// Not derived from Frames, so there is no leak check here; the test relies on its own release
// returning 0.
class NewFrame : public ::testing::TestWithParam<Geometry> {};

TEST_P(NewFrame, IsZeroedWithNaturalLayout) {
    const Geometry g = GetParam();
    tev3d_frame frame = newFrame(g.width, g.height, g.planes, g.type);
    ASSERT_NE(nullptr, frame);
    EXPECT_EQ(g.width, tev3d_frame_get_width(frame, nullptr));
    EXPECT_EQ(g.height, tev3d_frame_get_height(frame, nullptr));
    // The invalid flag added to 8 does not equal 16, so such a plane is still expected to have
    // one-byte pixels and zeroed memory.
    const int bpp = g.type == 16 ? 2 : 1;
    std::vector<char*> bases;
    for (int p = 0; p < g.planes; ++p) {
        EXPECT_EQ(g.type, tev3d_frame_get_data_type(frame, p, nullptr));
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        // Has to be an ASSERT, because the loops below dereference both pointers.
        ASSERT_EQ(0, tev3d_frame_get_vpa(frame, p, &base, &table, nullptr));
        for (int x = 0; x < g.width; ++x) ASSERT_EQ(x * bpp, table[x].x_offset);
        for (int y = 0; y < g.height; ++y) ASSERT_EQ(y * g.width * bpp, table[y].y_offset);
        for (int i = 0; i < g.width * g.height * bpp; ++i) ASSERT_EQ(0, base[i]);
        // Compares with the planes already visited, so each pair is checked once.
        for (char* other : bases) EXPECT_NE(other, base) << "planes share memory";
        bases.push_back(base);
    }
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
}

// One line and one column make the two axes differ in length, which exercises a table that must
// cover the longer one. The row names become part of the test names, so they must be unique and
// free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Geometries, NewFrame,
    ::testing::Values(Geometry{"Placeholder", 1, 1, 1, 8}, Geometry{"Odd8", 35, 39, 1, 8},
                      Geometry{"Odd16", 41, 35, 1, 16}, Geometry{"OneLine", 7, 1, 1, 8},
                      Geometry{"OneColumn", 1, 9, 1, 16}, Geometry{"ThreePlanes", 5, 3, 3, 16},
                      Geometry{"InvalidPlane", 4, 4, 1, 8 | TEV3D_DATA_TYPE_INVALID}),
    [](const auto& info) { return std::string(info.param.name); });

// The 16-bit case needs 46341 * 46341 * 2 = 4294976562 bytes, just over 2^32, so a 32-bit size
// would wrap to 9266. The 64 planes of 2^24 two-byte pixels take only 32 MiB each but 2^31 bytes
// together, so the limit has to cover the sum and not just a single plane.
TEST_F(Frames, NewFrameRejectsBadAndAbsurdArguments) {
    // 65536 x 65536 wraps a 32-bit size to 0; INT_MAX sides overflow 64 bits of
    // int arithmetic too.
    const Geometry bad[] = {
        {"ZeroWidth", 0, 5, 1, 8},         {"NegativeHeight", 5, -1, 1, 8},
        {"NoPlanes", 5, 5, 0, 8},          {"TooManyPlanes", 5, 5, 1000, 8},
        {"UnknownType", 5, 5, 1, 12},      {"Wraps32Bit", 65536, 65536, 1, 8},
        {"Huge16Bit", 46341, 46341, 1, 16}, {"IntMax", INT_MAX, INT_MAX, 1, 8},
        {"LongLine", INT_MAX, 1, 1, 8},    {"ManyLargePlanes", 1 << 24, 1, 64, 16},
    };
    for (const Geometry& g : bad) {
        SCOPED_TRACE(g.name);
        // Starts as a non-null junk value, so the null check at the end proves that a failed call
        // clears the output handle. The value must never be used as a frame.
        tev3d_frame frame = reinterpret_cast<tev3d_frame>(&frame);
        tev3d_error e = preset();
        EXPECT_LT(tev3d_frame_new_with_datatype(g.width, g.height, g.planes, g.type, &frame, &e), 0);
        EXPECT_LT(e.code, 0);
        EXPECT_NE('\0', e.message[0]);
        EXPECT_EQ(nullptr, frame);
    }
    tev3d_error e = preset();
    // With nowhere to put the handle the call has to fail, even though the geometry itself is
    // valid.
    EXPECT_LT(tev3d_frame_new_with_datatype(1, 1, 1, 8, nullptr, &e), 0);
    EXPECT_LT(e.code, 0);
}

TEST_F(Frames, ShareAndReleaseReturnTheNewCount) {
    tev3d_frame frame = newFrame(2, 2);
    EXPECT_EQ(1, acqtest_refcount(frame));
    EXPECT_EQ(2, tev3d_frame_share(frame, nullptr));
    EXPECT_EQ(3, tev3d_frame_share(frame, nullptr));
    EXPECT_EQ(3, acqtest_refcount(frame));
    EXPECT_EQ(2, tev3d_frame_release(frame, nullptr));
    EXPECT_EQ(1, tev3d_frame_release(frame, nullptr));
    // Taken just before the last release, so the drop by one ties the returned 0 to the object
    // really being destroyed.
    const int before = acqtest_live_objects();
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
    EXPECT_EQ(before - 1, acqtest_live_objects());
}

// The flipped parent has negative line offsets and a non-zero offset for column 0, so a view that
// assumes the natural layout, or copies table entries without rebasing them, reads the wrong
// pixels.
TEST_F(Frames, SubframeIsAViewOfTheParentsPixels) {
    tev3d_frame parent = flippedFrame(6, 5);
    struct Corners {
        int x0, y0, x1, y1;
    };
    // Both corners are inclusive. The corners 2,1 and 4,3 give a 3 x 3 view whose pixel (0, 0) is
    // the parent's (2, 1), value 12; 5,4 twice gives the single pixel 45.
    for (Corners c : {Corners{0, 0, 5, 4}, Corners{2, 1, 4, 3}, Corners{5, 4, 5, 4},
                      Corners{0, 3, 5, 3}, Corners{1, 0, 1, 4}}) {
        SCOPED_TRACE(::testing::Message() << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1);
        tev3d_frame view = nullptr;
        tev3d_error e = preset();
        ASSERT_EQ(0, tev3d_frame_new_subframe(parent, c.x0, c.y0, c.x1, c.y1, &view, &e))
            << e.message;
        EXPECT_EQ(0, e.code);
        ASSERT_EQ(c.x1 - c.x0 + 1, tev3d_frame_get_width(view, nullptr));
        ASSERT_EQ(c.y1 - c.y0 + 1, tev3d_frame_get_height(view, nullptr));
        EXPECT_EQ(TEV3D_DATA_TYPE_8BIT, tev3d_frame_get_data_type(view, 0, nullptr));
        for (int y = c.y0; y <= c.y1; ++y)
            for (int x = c.x0; x <= c.x1; ++x)
                ASSERT_EQ(10 * y + x, pixelAt(view, 0, x - c.x0, y - c.y0));
        EXPECT_EQ(0, tev3d_frame_release(view, nullptr));
    }
    EXPECT_EQ(0, tev3d_frame_release(parent, nullptr));
}

// A fault here is a view that borrows the parent's pixels: the sanitizers
// report the read after the parent's last release.
TEST_F(Frames, SubframeKeepsPixelsAliveAfterTheParentIsGone) {
    tev3d_frame parent = newFrame(8, 6, 2, TEV3D_DATA_TYPE_16BIT);
    char* base = nullptr;
    tev3d_frame_vpa_entry* table = nullptr;
    // Works on plane 1 and leaves plane 0 at zero, so the end of the test can tell whether a view
    // of a view mixes up its planes.
    ASSERT_EQ(0, tev3d_frame_get_vpa(parent, 1, &base, &table, nullptr));
    const uint16_t value = 0xBEEF;
    // Pixel (7, 5) is the last one of the 8 x 6 plane, at byte 7 * 2 + 5 * 16 = 94 of 96.
    std::memcpy(base + table[7].x_offset + table[5].y_offset, &value, 2);

    tev3d_frame view = nullptr, inner = nullptr;
    ASSERT_EQ(0, tev3d_frame_new_subframe(parent, 3, 2, 7, 5, &view, nullptr));
    // Corners are relative to the frame they are applied to. The view starts at parent (3, 2) and
    // the inner one at view (1, 1), so inner (3, 2) is parent (7, 5), the pixel written above.
    ASSERT_EQ(0, tev3d_frame_new_subframe(view, 1, 1, 4, 3, &inner, nullptr));
    // The result is 0 although a view still exists: views keep the pixel memory alive but do not
    // count as references to the parent's handle.
    EXPECT_EQ(0, tev3d_frame_release(parent, nullptr));
    EXPECT_EQ(0, tev3d_frame_release(view, nullptr));
    EXPECT_EQ(TEV3D_DATA_TYPE_16BIT, tev3d_frame_get_data_type(inner, 1, nullptr));
    EXPECT_EQ(0xBEEF, pixelAt(inner, 1, 3, 2));
    EXPECT_EQ(0, pixelAt(inner, 0, 3, 2));
    EXPECT_EQ(0, tev3d_frame_release(inner, nullptr));
}

TEST_F(Frames, SubframeRefusesCornersOutsideOrReversed) {
    tev3d_frame frame = newFrame(4, 3);
    struct Corners {
        int x0, y0, x1, y1;
    };
    // Valid corners run from 0 to 3 and from 0 to 2. The INT_MAX pair has a width of 1, so
    // checking the size alone would accept it, and from INT_MIN to 0 the width itself overflows an
    // int; the corners must be compared before any subtraction.
    for (Corners c : {Corners{0, 0, 4, 2}, Corners{0, 0, 3, 3}, Corners{-1, 0, 3, 2},
                      Corners{0, -1, 3, 2}, Corners{2, 0, 1, 2}, Corners{0, 2, 3, 1},
                      Corners{INT_MAX, 0, INT_MAX, 0}, Corners{INT_MIN, 0, 0, 0}}) {
        SCOPED_TRACE(::testing::Message() << c.x0 << "," << c.y0 << "-" << c.x1 << "," << c.y1);
        // Preset to a real handle so that the null check below shows the output was cleared.
        tev3d_frame view = frame;
        tev3d_error e = preset();
        EXPECT_LT(tev3d_frame_new_subframe(frame, c.x0, c.y0, c.x1, c.y1, &view, &e), 0);
        EXPECT_LT(e.code, 0);
        EXPECT_NE('\0', e.message[0]);
        EXPECT_EQ(nullptr, view);
    }
    // A refused view must not leave an extra reference on its parent.
    EXPECT_EQ(1, acqtest_refcount(frame));
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
}

TEST_F(Frames, PlaneIndexOutOfRangeIsAnError) {
    tev3d_frame frame = newFrame(3, 3, 2);
    // For two planes, 2 is the first index past the end.
    for (int plane : {-1, 2, INT_MAX}) {
        SCOPED_TRACE(plane);
        tev3d_error e = preset();
        char* base = nullptr;
        tev3d_frame_vpa_entry* table = nullptr;
        EXPECT_LT(tev3d_frame_get_vpa(frame, plane, &base, &table, &e), 0);
        // Leaves out the first letter so that both spellings, with a capital or a small p, match.
        EXPECT_NE(nullptr, std::strstr(e.message, "lane")) << e.message;
        e = preset();
        // The type is the return value itself, so a failure has to be negative to be told apart
        // from a real type.
        EXPECT_LT(tev3d_frame_get_data_type(frame, plane, &e), 0);
        EXPECT_LT(e.code, 0);
    }
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
}

// Something that is not a libacquire object but shares the reference-counted
// base, as another library's handle object does.
class ForeignObject : public tev3d::RefCount {};

// Passes null, live objects of the other kinds and a foreign object to each call. Since the
// foreign object shares the base class, recognizing that base is not enough; the concrete kind has
// to be checked before anything is read or counted.
TEST_F(Frames, EveryFunctionRefusesHandlesOfAnotherKind) {
    tev3d_frame frame = newFrame(2, 2);
    float data[3] = {};
    tev3d_profile profile = nullptr;
    ASSERT_EQ(0, tev3d_profile_new_from_memory(data, 3, &profile, nullptr));
    ForeignObject foreign;
    // The handles are held as void pointers so that one loop can hand any of them to any function;
    // the casts below bring them back to the type each function expects.
    void* const wrongForFrames[] = {nullptr, profile, &foreign};
    void* const wrongForGrabbers[] = {nullptr, frame, profile, &foreign};
    void* const wrongForProfiles[] = {nullptr, frame, &foreign};

    using Call = std::function<int(void*, tev3d_error*)>;
    struct Case {
        const char* name;
        Call call;
    };
    auto asFrame = [](void* h) { return static_cast<tev3d_frame>(h); };
    auto asGrabber = [](void* h) { return static_cast<tev3d_frame_grabber>(h); };
    // Left uninitialized on purpose of the test: the handle is refused before any output matters,
    // and nothing reads these afterwards.
    char* base;
    tev3d_frame_vpa_entry* table;
    tev3d_frame out;
    const Case frameCases[] = {
        {"check_validity", [&](void* h, tev3d_error* e) { return tev3d_frame_check_validity(asFrame(h), e); }},
        {"get_width", [&](void* h, tev3d_error* e) { return tev3d_frame_get_width(asFrame(h), e); }},
        {"get_height", [&](void* h, tev3d_error* e) { return tev3d_frame_get_height(asFrame(h), e); }},
        {"get_vpa", [&](void* h, tev3d_error* e) { return tev3d_frame_get_vpa(asFrame(h), 0, &base, &table, e); }},
        {"get_data_type", [&](void* h, tev3d_error* e) { return tev3d_frame_get_data_type(asFrame(h), 0, e); }},
        {"new_subframe", [&](void* h, tev3d_error* e) { return tev3d_frame_new_subframe(asFrame(h), 0, 0, 0, 0, &out, e); }},
        {"share", [&](void* h, tev3d_error* e) { return tev3d_frame_share(asFrame(h), e); }},
        {"release", [&](void* h, tev3d_error* e) { return tev3d_frame_release(asFrame(h), e); }},
    };
    for (const Case& c : frameCases)
        for (void* h : wrongForFrames) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << h);
            tev3d_error e = preset();
            EXPECT_EQ(TEV3D_ERR_NOT_A_FRAME, c.call(h, &e));
            EXPECT_EQ(TEV3D_ERR_NOT_A_FRAME, e.code);
            EXPECT_STREQ("Not a Frame", e.message);
            // A null error record is allowed; the failure then shows only in the return value.
            EXPECT_NE(0, c.call(h, nullptr));
        }

    tev3d_frame grabbed;
    const Case grabberCases[] = {
        {"grab", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_grab(asGrabber(h), e); }},
        {"freeze", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_freeze(asGrabber(h), e); }},
        {"wait", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_wait(asGrabber(h), 0, e); }},
        {"get_frame", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_get_frame(asGrabber(h), &grabbed, e); }},
        {"lost_frames", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_get_lost_frames_counter(asGrabber(h), e); }},
        {"reconfig", [&](void* h, tev3d_error* e) { return tev3d_frame_grabber_reconfig(asGrabber(h), "", e); }},
        {"driver_data", [&](void* h, tev3d_error* e) {
             // A pointer result carries no error code, so a null one is replaced by the code in
             // the record, which lets the common loop compare it like the others.
             return tev3d_frame_grabber_get_driver_data(asGrabber(h), e) ? 0 : e ? e->code : -1; }},
        {"function_pointer", [&](void* h, tev3d_error* e) {
             return tev3d_frame_grabber_get_function_pointer(asGrabber(h), "x", e) ? 0 : e ? e->code : -1; }},
    };
    for (const Case& c : grabberCases)
        for (void* h : wrongForGrabbers) {
            SCOPED_TRACE(::testing::Message() << c.name << " " << h);
            tev3d_error e = preset();
            EXPECT_EQ(TEV3D_ERR_NOT_A_GRABBER, c.call(h, &e));
            EXPECT_EQ(TEV3D_ERR_NOT_A_GRABBER, e.code);
            EXPECT_STREQ("Not a Frame Grabber", e.message);
        }
    // Release of a grabber takes no error record, so it can't join the table above and only its
    // return value is checked.
    for (void* h : wrongForGrabbers)
        EXPECT_EQ(TEV3D_ERR_NOT_A_GRABBER, tev3d_frame_grabber_release(asGrabber(h)));

    for (void* h : wrongForProfiles) {
        tev3d_error e = preset();
        EXPECT_EQ(TEV3D_ERR_NOT_A_PROFILE, tev3d_profile_release(static_cast<tev3d_profile>(h), &e));
        EXPECT_STREQ("Not a Profile", e.message);
    }

    // The count helper answers -1 for something it does not recognize, which can't be mistaken for
    // a real count.
    for (void* h : {static_cast<void*>(nullptr), static_cast<void*>(&foreign)})
        EXPECT_EQ(-1, acqtest_refcount(h));
    // The refused share and release calls must not have touched any count, including that of the
    // foreign object, which lives on the stack.
    EXPECT_EQ(1, foreign.count());
    EXPECT_EQ(1, acqtest_refcount(frame));
    EXPECT_EQ(1, acqtest_refcount(profile));
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
    EXPECT_EQ(0, tev3d_profile_release(profile, nullptr));
}

TEST_F(Frames, SuccessClearsAPresetRecord) {
    tev3d_frame frame = newFrame(3, 2);
    tev3d_error e = preset();
    // Stale text makes the empty message below meaningful: success has to clear the text as well
    // as the code.
    std::strcpy(e.message, "stale");
    EXPECT_EQ(0, tev3d_frame_check_validity(frame, &e));
    EXPECT_EQ(0, e.code);
    EXPECT_STREQ("", e.message);
    e = preset();
    // The width travels in the return value while the record's code stays 0, so the two must not
    // be expected to match.
    EXPECT_EQ(3, tev3d_frame_get_width(frame, &e));
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(0, tev3d_frame_release(frame, &e));
    EXPECT_EQ(0, e.code);
}

TEST_F(Frames, TestFramesCopyTheirMemoryAndCheckTheirLayout) {
    std::vector<uint8_t> bytes = {1, 2, 3, 4, 5, 6};
    // Columns are at 0, 1, 2 and lines at 0 and 3. The third entry exists only for the third
    // column; its line offset is unused at height 2.
    const tev3d_frame_vpa_entry table[3] = {{0, 0}, {1, 3}, {2, 0}};
    acqtest_plane plane{TEV3D_DATA_TYPE_8BIT, bytes.data(), bytes.size(), 0, table};
    tev3d_frame frame = nullptr;
    ASSERT_EQ(0, acqtest_frame_new(3, 2, 1, &plane, &frame, nullptr));
    // Pixel (1, 1) lies at 1 + 3 = 4. Reading 5 rather than 99 afterwards shows that the frame has
    // its own copy.
    bytes[4] = 99;
    EXPECT_EQ(5, pixelAt(frame, 0, 1, 1));
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));

    struct Bad {
        const char* name;
        acqtest_plane plane;
        int width, height, count;
    };
    const tev3d_frame_vpa_entry beyond[3] = {{0, 0}, {1, 4}, {2, 0}};
    const Bad bad[] = {
        {"NullTable", {8, bytes.data(), 6, 0, nullptr}, 3, 2, 1},
        {"NullBytes", {8, nullptr, 6, 0, table}, 3, 2, 1},
        {"BaseBeyondSize", {8, bytes.data(), 6, 7, table}, 3, 2, 1},
        {"PixelsBeyondSize", {8, bytes.data(), 6, 0, beyond}, 3, 2, 1},
        {"SixteenBitNeedsTwiceTheBytes", {16, bytes.data(), 6, 0, table}, 3, 2, 1},
        {"PixelsBeforeBase", {8, bytes.data(), 6, 0, table}, 3, 2, 1},
        {"ZeroWidth", {8, bytes.data(), 6, 0, table}, 0, 2, 1},
        {"NoPlanes", {8, bytes.data(), 6, 0, table}, 3, 2, 0},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.name);
        acqtest_plane p = b.plane;
        // Column 0 at offset -1 from base 0 lies before the memory. This table is swapped in by
        // name, so renaming that row would silently turn it into a valid layout.
        const tev3d_frame_vpa_entry before[3] = {{-1, 0}, {1, 3}, {2, 0}};
        if (std::string(b.name) == "PixelsBeforeBase") p.table = before;
        tev3d_error e = preset();
        EXPECT_LT(acqtest_frame_new(b.width, b.height, b.count, &p, &frame, &e), 0);
        EXPECT_LT(e.code, 0);
        EXPECT_NE('\0', e.message[0]);
    }
    tev3d_error e = preset();
    EXPECT_LT(acqtest_frame_new(3, 2, 1, nullptr, &frame, &e), 0);
    // An invalid plane holds no data, so it may come without memory.
    acqtest_plane empty{8 | TEV3D_DATA_TYPE_INVALID, nullptr, 0, 0, table};
    ASSERT_EQ(0, acqtest_frame_new(3, 2, 1, &empty, &frame, nullptr));
    EXPECT_EQ(8 | TEV3D_DATA_TYPE_INVALID, tev3d_frame_get_data_type(frame, 0, nullptr));
    EXPECT_EQ(0, tev3d_frame_release(frame, nullptr));
}

TEST_F(Frames, ProfilesWrapCallerMemory) {
    float data[4] = {1, 2, 3, 4};
    tev3d_profile profile = nullptr;
    tev3d_error e = preset();
    ASSERT_EQ(0, tev3d_profile_new_from_memory(data, 4, &profile, &e));
    EXPECT_EQ(0, e.code);
    EXPECT_EQ(1, acqtest_refcount(profile));
    EXPECT_EQ(0, tev3d_profile_release(profile, &e));
    // Null memory is accepted only together with length 0; the same pointer with length 3 is
    // refused below.
    ASSERT_EQ(0, tev3d_profile_new_from_memory(nullptr, 0, &profile, nullptr));
    EXPECT_EQ(0, tev3d_profile_release(profile, nullptr));

    struct Bad {
        const char* name;
        float* data;
        int length;
    };
    for (Bad b : {Bad{"NullWithLength", nullptr, 3}, Bad{"NegativeLength", data, -1}}) {
        SCOPED_TRACE(b.name);
        e = preset();
        EXPECT_LT(tev3d_profile_new_from_memory(b.data, b.length, &profile, &e), 0);
        EXPECT_LT(e.code, 0);
        // The variable still held the handle released above, so null here means the failed call
        // cleared it.
        EXPECT_EQ(nullptr, profile);
    }
    // Output and record are both null, leaving the return value as the sole report.
    EXPECT_LT(tev3d_profile_new_from_memory(data, 4, nullptr, nullptr), 0);
}

}  // namespace
