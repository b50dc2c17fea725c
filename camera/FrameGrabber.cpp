/*
 * Forwards calls to the acquisition library on one handle, obtained in the constructor and
 * released in the destructor; a negative code left in the error record surfaces as an exception.
 */
#include "FrameGrabber.hpp"

#include "RecordCall.hpp"

namespace tev3d {

FrameGrabber::FrameGrabber(const std::string& descriptionFile, const std::string& parameters)
    : _handle(nullptr) {
    recordCall(tev3d_frame_grabber_new_from_file, descriptionFile.c_str(), parameters.c_str(),
               &_handle);
}

FrameGrabber::~FrameGrabber() { tev3d_frame_grabber_release(_handle); }

Frame FrameGrabber::frame() {
    tev3d_frame out = nullptr;
    recordCall(tev3d_frame_grabber_get_frame, _handle, &out);
    return Frame(out);
}

void FrameGrabber::freeze() { recordCall(tev3d_frame_grabber_freeze, _handle); }

void FrameGrabber::grab() { recordCall(tev3d_frame_grabber_grab, _handle); }

int FrameGrabber::lostCount() { return recordCall(tev3d_frame_grabber_get_lost_frames_counter, _handle); }

void FrameGrabber::reconfig(const std::string& configuration) {
    recordCall(tev3d_frame_grabber_reconfig, _handle, configuration.c_str());
}

void FrameGrabber::wait(int timeout) {
    // Bypasses recordCall, which would throw Error for any negative code, because a timeout has to
    // be told apart first.
    tev3d_error record = fresh_record();
    tev3d_frame_grabber_wait(_handle, timeout, &record);
    if (record.code >= 0) return;
    if (record.code == TEV3D_ERR_TIMEOUT) throw Timeout("timeout");
    throw Error(record);
}

}  // namespace tev3d
