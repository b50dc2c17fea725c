// Test support: frames of any layout from caller memory, reference counts,
// the live-object count and failure injection. Exported by the test build of
// the library alone, never by the shipped one.
#include <algorithm>
#include <cstring>

#include "Object.hpp"
#include "acquire_testing.h"

namespace acquire {

namespace {

// The pixels that a valid plane's table addresses must lie inside its bytes,
// so that a sanitizer report always means the reader left the plane.
void checkPlaneLayout(int index, const acqtest_plane& plane, int width, int height) {
    // A plane with the invalid bit need not have pixels at all, so its offsets go unchecked.
    if (plane.data_type & TEV3D_DATA_TYPE_INVALID) return;
    // Each bound starts at the opposite extreme, so the first entry replaces it; the caller has
    // already refused a width or height below 1.
    int64_t minX = INT64_MAX, maxX = INT64_MIN, minY = INT64_MAX, maxY = INT64_MIN;
    for (int k = 0; k < width; ++k) {
        minX = std::min<int64_t>(minX, plane.table[k].x_offset);
        maxX = std::max<int64_t>(maxX, plane.table[k].x_offset);
    }
    for (int k = 0; k < height; ++k) {
        minY = std::min<int64_t>(minY, plane.table[k].y_offset);
        maxY = std::max<int64_t>(maxY, plane.table[k].y_offset);
    }
    const int64_t base = static_cast<int64_t>(plane.base_offset);
    const int64_t lowest = base + minX + minY;
    const int64_t end = base + maxX + maxY + bytesPerPixel(plane.data_type);
    // Once lowest is not negative, end is positive, so its cast to unsigned keeps the value.
    if (lowest < 0 || static_cast<uint64_t>(end) > static_cast<uint64_t>(plane.size))
        raise(TEV3D_ERR_GENERAL,
              "Plane %d: its table addresses bytes %lld to %lld outside its %llu bytes", index,
              static_cast<long long>(lowest), static_cast<long long>(end - 1),
              static_cast<unsigned long long>(plane.size));
}

}  // namespace

}  // namespace acquire

using namespace acquire;

extern "C" {

// All planes are checked before anything is allocated, and the frame then gets copies, so the
// caller may free its bytes and tables after the call.
ACQUIRE_API int acqtest_frame_new(int width, int height, int plane_count,
                                  const acqtest_plane* planes, tev3d_frame* out,
                                  tev3d_error* err) {
    return guardedInt(err, [&] {
        if (out) *out = nullptr;
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
            raise(TEV3D_ERR_GENERAL, "Invalid frame size %d x %d", width, height);
        if (plane_count < 1 || plane_count > kMaxPlanes)
            raise(TEV3D_ERR_GENERAL, "Invalid number of planes %d", plane_count);
        if (!planes) raise(TEV3D_ERR_GENERAL, "Null argument: planes");
        for (int i = 0; i < plane_count; ++i) {
            const acqtest_plane& p = planes[i];
            if (!p.table) raise(TEV3D_ERR_GENERAL, "Plane %d: null table", i);
            if (!p.bytes && p.size > 0) raise(TEV3D_ERR_GENERAL, "Plane %d: null bytes", i);
            // An offset equal to the size passes, which an invalid plane without bytes needs (0 of
            // 0).
            if (p.base_offset > p.size)
                raise(TEV3D_ERR_GENERAL, "Plane %d: base offset %llu beyond its %llu bytes", i,
                      static_cast<unsigned long long>(p.base_offset),
                      static_cast<unsigned long long>(p.size));
            checkPlaneLayout(i, p, width, height);
        }
        // One table serves columns and lines alike, so it needs as many entries as the longer
        // side: 5 for a frame of 2 x 5.
        const size_t entries = static_cast<size_t>(std::max(width, height));
        // Owned here until the handle is given out, so a failed allocation in the loop frees the
        // planes already made.
        auto frame = std::make_unique<FrameObject>(width, height);
        frame->planes.resize(static_cast<size_t>(plane_count));
        for (int i = 0; i < plane_count; ++i) {
            const acqtest_plane& from = planes[i];
            Plane& to = frame->planes[static_cast<size_t>(i)];
            to.dataType = from.data_type;
            // Exactly size bytes, so that any read past them is reported.
            to.memory.reset(new char[from.size], std::default_delete<char[]>());
            // With size 0 the source may be null, which memcpy does not allow.
            if (from.size > 0) std::memcpy(to.memory.get(), from.bytes, from.size);
            // The base may lie in the middle of the memory, because table offsets can be negative.
            to.base = to.memory.get() + from.base_offset;
            to.table.reset(new tev3d_frame_vpa_entry[entries]);
            std::memcpy(to.table.get(), from.table, entries * sizeof(tev3d_frame_vpa_entry));
        }
        *out = handleOf(frame.release());
        return 0;
    });
}

ACQUIRE_API int acqtest_refcount(const void* handle) {
    auto* base = static_cast<tev3d::RefCount*>(const_cast<void*>(handle));
    // Only these exact types are counted; the number may be out of date at once if other threads
    // hold references.
    if (tev3d::is_exactly<FrameObject>(base) || tev3d::is_exactly<GrabberObject>(base) ||
        tev3d::is_exactly<ProfileObject>(base))
        return static_cast<int>(base->count());
    return -1;
}

ACQUIRE_API int acqtest_live_objects(void) { return liveObjects(); }

// The request is met by the injected() call that opens public functions such as
// tev3d_profile_release. The acqtest functions here make no such call, so they cannot be made to
// fail this way.
ACQUIRE_API void acqtest_fail_next(const char* function, int code, const char* message,
                                   int message_len, int skip) {
    injectNext(function, code, message, message_len, skip);
}

ACQUIRE_API void acqtest_reset(void) { resetInjections(); }

}  // extern "C"
