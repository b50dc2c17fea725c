/*
 * Owns one reference to a frame: a constructor adopts, creates or shares it, assignment swaps it
 * for another, and the destructor gives it back. A constructor that throws releases nothing,
 * because the destructor then does not run.
 */
#include "tev3d/Frame.hpp"

#include "tev3d/Error.hpp"

namespace tev3d {

Frame::Frame(tev3d_frame handle) : _handle(handle) {
    tev3d_error record = fresh_record();
    tev3d_frame_check_validity(_handle, &record);
    check_record(record);
}

Frame::Frame(int width, int height, int planes, int dataType) : _handle(nullptr) {
    tev3d_error record = fresh_record();
    tev3d_frame_new_with_datatype(width, height, planes, dataType, &_handle, &record);
    check_record(record);
}

Frame::Frame(const Frame& other) : _handle(other._handle) {
    tev3d_error record = fresh_record();
    tev3d_frame_share(_handle, &record);
    check_record(record);
}

Frame& Frame::operator=(const Frame& other) {
    tev3d_error record = fresh_record();
    tev3d_frame_share(other._handle, &record);
    check_record(record);
    // Self-assignment at count 1 goes 1, 2, 1; released first, the count would reach 0 before the
    // share.
    tev3d_frame_release(_handle, nullptr);
    _handle = other._handle;
    return *this;
}

// The null record drops a release error, since a destructor must not throw.
Frame::~Frame() { tev3d_frame_release(_handle, nullptr); }

int Frame::width() const {
    tev3d_error record = fresh_record();
    int result = tev3d_frame_get_width(_handle, &record);
    check_record(record);
    return result;
}

int Frame::height() const {
    tev3d_error record = fresh_record();
    int result = tev3d_frame_get_height(_handle, &record);
    check_record(record);
    return result;
}

// Pixel (x, y) starts at *data plus table[x].x_offset plus table[y].y_offset, in bytes.
void Frame::vpa(int plane, char** data, tev3d_frame_vpa_entry** table) const {
    tev3d_error record = fresh_record();
    tev3d_frame_get_vpa(_handle, plane, data, table, &record);
    check_record(record);
}

}  // namespace tev3d
