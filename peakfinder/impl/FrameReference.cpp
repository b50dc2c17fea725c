#include "FrameReference.hpp"

#include "tev3d/Error.hpp"

namespace tev3d {
namespace vlmpeakfinder {

FrameReference::FrameReference(tev3d_frame handle) : _handle(handle) {
    // The holder validates the frame it is given, with its record, as every
    // frame holder of the kit does, then takes its own reference.
    tev3d_error record = fresh_record();
    tev3d_frame_check_validity(_handle, &record);
    check_record(record);
    record = fresh_record();
    tev3d_frame_share(_handle, &record);
    // Throwing from here skips the destructor: no reference is dropped that
    // was not taken.
    check_record(record);
}

FrameReference::~FrameReference() { tev3d_frame_release(_handle, nullptr); }

int FrameReference::width() const {
    tev3d_error record = fresh_record();
    const int result = tev3d_frame_get_width(_handle, &record);
    check_record(record);
    return result;
}

int FrameReference::height() const {
    tev3d_error record = fresh_record();
    const int result = tev3d_frame_get_height(_handle, &record);
    check_record(record);
    return result;
}

void FrameReference::vpa(int plane, char** data, tev3d_frame_vpa_entry** table) const {
    char* base = nullptr;
    tev3d_frame_vpa_entry* entries = nullptr;
    tev3d_error record = fresh_record();
    tev3d_frame_get_vpa(_handle, plane, &base, &entries, &record);
    check_record(record);
    if (base == nullptr || entries == nullptr) throw Error(-1, "No pixel data in plane %d", plane);
    *data = base;
    *table = entries;
}

}  // namespace vlmpeakfinder
}  // namespace tev3d
