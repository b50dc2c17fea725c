// Owner of one frame grabber of the acquisition library.
#ifndef VM3DCAM_FRAMEGRABBER_HPP
#define VM3DCAM_FRAMEGRABBER_HPP

#include <string>

#include "tev3d/Frame.hpp"
#include "tev3d_acquire.h"

namespace tev3d {

class FrameGrabber {
public:
    // Loads the grabber from a description file with a parameter string, both
    // passed on unchanged.
    FrameGrabber(const std::string& descriptionFile, const std::string& parameters);
    virtual ~FrameGrabber();
    FrameGrabber(const FrameGrabber&) = delete;
    FrameGrabber& operator=(const FrameGrabber&) = delete;

    // The grabber's present frame, adopting the reference it hands out.
    virtual Frame frame();
    virtual void freeze();
    virtual void grab();
    virtual int lostCount();
    virtual void reconfig(const std::string& configuration);
    // Returns once a frame is ready; code -16 throws tev3d::Timeout, any other
    // negative code tev3d::Error.
    virtual void wait(int timeout);

    tev3d_frame_grabber handle() const noexcept { return _handle; }

protected:
    tev3d_frame_grabber _handle;
};

}  // namespace tev3d

#endif
