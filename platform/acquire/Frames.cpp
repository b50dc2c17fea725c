// Frame functions of the C interface.
#include <algorithm>
#include <cstdlib>

#include "Object.hpp"

namespace acquire {

namespace {

// Runs before sizes are computed or memory is allocated, so later code can rely on both sides
// lying in 1..kMaxSide.
void checkSides(int width, int height) {
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide)
        raise(TEV3D_ERR_GENERAL, "Invalid frame size %d x %d", width, height);
}

// One table serves columns through x_offset and lines through y_offset, so it needs as many
// entries as the longer side: 640 for 640 x 480. The trailing parentheses zero the entries, which
// linearTable relies on for those it skips.
std::shared_ptr<tev3d_frame_vpa_entry[]> newTable(int width, int height) {
    return std::shared_ptr<tev3d_frame_vpa_entry[]>(
        new tev3d_frame_vpa_entry[static_cast<size_t>(std::max(width, height))]());
}

// The table of a view of columns x_first.. and lines y_first.. of a parent
// table. With both corners equal, entry k of the view is entry x_first + k
// of the parent in both fields, so the view shares the parent's entries
// instead of copying them (the grey image of a frame starts at 0, 0).
// Otherwise a copy, with entries past the view's columns or lines 0, which
// still addresses a pixel of the plane.
std::shared_ptr<tev3d_frame_vpa_entry[]> viewTable(
    const std::shared_ptr<tev3d_frame_vpa_entry[]>& parent, int x_first, int y_first, int width,
    int height) {
    // The aliasing constructor points into the parent's table while sharing its ownership, so the
    // whole table lives as long as the view. For a corner at (2, 2), entry 3 of the view is entry
    // 5 of the parent.
    if (x_first == y_first)
        return std::shared_ptr<tev3d_frame_vpa_entry[]>(parent, parent.get() + x_first);
    const int entries = std::max(width, height);
    std::shared_ptr<tev3d_frame_vpa_entry[]> table(
        new tev3d_frame_vpa_entry[static_cast<size_t>(entries)]);
    for (int k = 0; k < entries; ++k) {
        table[k].x_offset = k < width ? parent[x_first + k].x_offset : 0;
        table[k].y_offset = k < height ? parent[y_first + k].y_offset : 0;
    }
    return table;
}

// Pixel (x, y) at x * pixelBytes + y * pitch. Entries past the last column
// or line stay 0, which still addresses a pixel of the plane.
std::shared_ptr<tev3d_frame_vpa_entry[]> linearTable(int width, int height, int pixelBytes, uint64_t pitch) {
    std::shared_ptr<tev3d_frame_vpa_entry[]> table = newTable(width, height);
    // For 3 x 2 pixels of 2 bytes and a pitch of 6, the x offsets are 0, 2, 4 and the y offsets 0,
    // 6, 0.
    for (int k = 0; k < std::max(width, height); ++k) {
        if (k < width) table[k].x_offset = k * pixelBytes;
        // Multiplied in 64 bits and narrowed afterwards. Both callers compare the plane's extent
        // with kMaxPlaneBytes first, and a new caller must do the same.
        if (k < height) table[k].y_offset = static_cast<int32_t>(static_cast<uint64_t>(k) * pitch);
    }
    return table;
}

// The reference points into the frame's own plane list, so it must not outlive the frame.
const Plane& planeOf(const FrameObject& frame, int plane) {
    if (plane < 0 || static_cast<size_t>(plane) >= frame.planes.size())
        raise(TEV3D_ERR_GENERAL, "Plane %d out of range: the frame has %d plane(s)", plane,
              static_cast<int>(frame.planes.size()));
    return frame.planes[static_cast<size_t>(plane)];
}

}  // namespace

std::unique_ptr<FrameObject> newZeroedFrame(int width, int height, int planes, int dataType) {
    checkSides(width, height);
    if (planes < 1 || planes > kMaxPlanes)
        raise(TEV3D_ERR_GENERAL, "Invalid number of planes %d", planes);
    // The flag is masked out only for the type test and the pixel size. The planes below store
    // dataType as given, flag included.
    int type = dataType & ~TEV3D_DATA_TYPE_INVALID;
    if (type != TEV3D_DATA_TYPE_8BIT && type != TEV3D_DATA_TYPE_16BIT)
        raise(TEV3D_ERR_GENERAL, "Unsupported data type %d", dataType);
    const int pixelBytes = bytesPerPixel(type);
    // Lines are packed without padding, and the 64-bit operands keep the products from overflowing
    // int.
    const uint64_t pitch = static_cast<uint64_t>(width) * static_cast<uint64_t>(pixelBytes);
    const uint64_t bytes = pitch * static_cast<uint64_t>(height);
    // y offsets are 32-bit, so no plane may be larger than that reaches.
    // Pixels and table of all planes together stay within what one plane may
    // have, which no real frame comes near.
    const uint64_t tableBytes =
        static_cast<uint64_t>(std::max(width, height)) * sizeof(tev3d_frame_vpa_entry);
    if (bytes > kMaxPlaneBytes || (bytes + tableBytes) * static_cast<uint64_t>(planes) > kMaxPlaneBytes)
        raise(TEV3D_ERR_GENERAL, "Frame of %d x %d pixels, %d plane(s) of data type %d is too large",
              width, height, planes, dataType);

    auto frame = std::make_unique<FrameObject>(width, height);
    frame->planes.resize(static_cast<size_t>(planes));
    for (Plane& plane : frame->planes) {
        plane.dataType = dataType;
        // Each plane gets its own zeroed block. If a later plane fails, destroying the frame frees
        // the blocks already attached.
        char* memory = static_cast<char*>(std::calloc(static_cast<size_t>(bytes), 1));
        if (!memory) throw std::bad_alloc();
        plane.memory.reset(memory, std::free);
        plane.base = memory;
        plane.table = linearTable(width, height, pixelBytes, pitch);
    }
    return frame;
}

// Wraps existing pixels without copying them. Lines may be padded: 10 lines of 100 one-byte pixels
// at a stride of 128 reach over 128 * 9 + 100 = 1252 bytes, since the last line needs no padding.
tev3d_frame newFrameOver(int width, int height, int dataType, char* base, size_t stride,
                         std::shared_ptr<void> owner) {
    checkSides(width, height);
    // Compared without masking, so unlike newZeroedFrame this rejects a type carrying
    // TEV3D_DATA_TYPE_INVALID.
    if (dataType != TEV3D_DATA_TYPE_8BIT && dataType != TEV3D_DATA_TYPE_16BIT)
        raise(TEV3D_ERR_GENERAL, "Unsupported data type %d", dataType);
    const int pixelBytes = bytesPerPixel(dataType);
    const uint64_t rowBytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(pixelBytes);
    if (!base || !owner || stride < rowBytes)
        raise(TEV3D_ERR_GENERAL, "No pixels, or lines of %llu bytes for %d pixels of data type %d",
              static_cast<unsigned long long>(stride), width, dataType);
    // The last line's offset must fit the table's 32 bits.
    if (static_cast<uint64_t>(stride) * static_cast<uint64_t>(height - 1) + rowBytes > kMaxPlaneBytes)
        raise(TEV3D_ERR_GENERAL, "Frame of %d x %d pixels in lines of %llu bytes is too large", width, height,
              static_cast<unsigned long long>(stride));
    auto frame = std::make_unique<FrameObject>(width, height);
    frame->planes.resize(1);
    Plane& plane = frame->planes.front();
    plane.dataType = dataType;
    // Points at base but shares the count of owner, so the pixels stay alive until the last frame
    // or view using them is gone, even if base lies inside a larger block.
    plane.memory = std::shared_ptr<char>(std::move(owner), base);
    plane.base = base;
    plane.table = linearTable(width, height, pixelBytes, stride);
    return handleOf(frame.release());
}

}  // namespace acquire

using namespace acquire;

extern "C" {

ACQUIRE_API int tev3d_frame_check_validity(tev3d_frame frame, tev3d_error* err) {
    int result;
    // This call reports only pass or fail, so a positive injected result becomes 0: 3 gives 0,
    // while -2 stays -2.
    if (injected("tev3d_frame_check_validity", err, result)) return result < 0 ? result : 0;
    return guardedInt(err, [&] {
        // The lookup is the whole test; its result is not used.
        frameOf(frame);
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_get_width(tev3d_frame frame, tev3d_error* err) {
    // An injected result replaces the call entirely, so the handle is not looked at. The other
    // functions here begin the same way.
    int result;
    if (injected("tev3d_frame_get_width", err, result)) return result;
    return guardedInt(err, [&] { return frameOf(frame).width; });
}

ACQUIRE_API int tev3d_frame_get_height(tev3d_frame frame, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_get_height", err, result)) return result;
    return guardedInt(err, [&] { return frameOf(frame).height; });
}

ACQUIRE_API int tev3d_frame_get_vpa(tev3d_frame frame, int plane, char** base,
                                    tev3d_frame_vpa_entry** table, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_get_vpa", err, result)) return result;
    return guardedInt(err, [&] {
        // Pixel (x, y) is at base + table[x].x_offset + table[y].y_offset. In a sub-frame base is
        // still that of the parent, so it need not be the view's first pixel. Both pointers are
        // borrowed: no reference is added, and the caller must keep the frame while using them.
        const Plane& p = planeOf(frameOf(frame), plane);
        if (!base || !table) raise(TEV3D_ERR_GENERAL, "Null argument: base or table pointer");
        *base = p.base;
        *table = p.table.get();
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_get_data_type(tev3d_frame frame, int plane, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_get_data_type", err, result)) return result;
    // The stored type is returned unmasked, so it can include TEV3D_DATA_TYPE_INVALID.
    return guardedInt(err, [&] { return planeOf(frameOf(frame), plane).dataType; });
}

ACQUIRE_API int tev3d_frame_new_subframe(tev3d_frame frame, int x_first, int y_first, int x_last,
                                         int y_last, tev3d_frame* out, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_new_subframe", err, result)) return result;
    return guardedInt(err, [&] {
        // Cleared before anything can raise, so a failure past this point leaves a null handle and
        // not a stale one.
        if (out) *out = nullptr;
        const FrameObject& parent = frameOf(frame);
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        // Ordered corners with the first at least 0 and the last inside the parent put the whole
        // rectangle inside, and make both sides below at least 1.
        if (x_first < 0 || y_first < 0 || x_first > x_last || y_first > y_last ||
            x_last >= parent.width || y_last >= parent.height)
            raise(TEV3D_ERR_GENERAL,
                  "Sub-frame (%d, %d)-(%d, %d) is reversed or outside the %d x %d frame",
                  x_first, y_first, x_last, y_last, parent.width, parent.height);
        // Both corners are included: columns 10 to 19 give a width of 10.
        const int width = x_last - x_first + 1;
        const int height = y_last - y_first + 1;
        auto view = std::make_unique<FrameObject>(width, height);
        view->planes.resize(parent.planes.size());
        for (size_t i = 0; i < parent.planes.size(); ++i) {
            const Plane& from = parent.planes[i];
            Plane& to = view->planes[i];
            to.dataType = from.dataType;
            // The view shares the pixels, so it may outlive the parent's handle, and a write
            // through one shows in the other. Only the table carries the shift, so a view of a
            // view works as well, its offsets coming from a table already shifted.
            to.memory = from.memory;
            to.base = from.base;
            to.table = viewTable(from.table, x_first, y_first, width, height);
        }
        *out = handleOf(view.release());
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_new_with_datatype(int width, int height, int planes, int data_type,
                                              tev3d_frame* out, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_new_with_datatype", err, result)) return result;
    return guardedInt(err, [&] {
        if (out) *out = nullptr;
        // Tested before the frame is built, so nothing is allocated that could not be handed over.
        if (!out) raise(TEV3D_ERR_GENERAL, "Null argument: out");
        *out = handleOf(newZeroedFrame(width, height, planes, data_type).release());
        return 0;
    });
}

ACQUIRE_API int tev3d_frame_share(tev3d_frame frame, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_share", err, result)) return result;
    return guardedInt(err, [&] { return static_cast<int>(frameOf(frame).share()); });
}

ACQUIRE_API int tev3d_frame_release(tev3d_frame frame, tev3d_error* err) {
    int result;
    if (injected("tev3d_frame_release", err, result)) return result;
    // Only this handle's reference is dropped. Views taken from the frame hold the pixels and
    // tables through their own shared pointers and stay usable.
    return guardedInt(err, [&] { return dropReference(frameOf(frame)); });
}

}  // extern "C"
