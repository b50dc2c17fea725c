// A hold on a camera of the kit: one owned handle, every failure turned
// into a KitError with the kit's code and message.
#ifndef VM3D_CAMERA_CAMERA_HPP
#define VM3D_CAMERA_CAMERA_HPP

#include <string>

#include "camera/names.hpp"
#include "image/image.hpp"
#include "tev3d_acquire.h"
#include "vm3dcam.h"

namespace vm3d {

// One frame reference, dropped on destruction.
class FrameRef {
public:
    explicit FrameRef(tev3d_frame frame = nullptr) : frame_(frame) {}
    ~FrameRef();
    FrameRef(FrameRef&& other) noexcept : frame_(other.frame_) { other.frame_ = nullptr; }
    FrameRef& operator=(FrameRef&& other) noexcept;
    FrameRef(const FrameRef&) = delete;
    FrameRef& operator=(const FrameRef&) = delete;
    tev3d_frame get() const { return frame_; }
    // Drops the reference now.
    void reset() noexcept;

private:
    tev3d_frame frame_;
};

// Plane 0 of a frame as the library lays it out: pixel (x, y) at
// base + table[x].x_offset + table[y].y_offset, valid while the frame is
// referenced.
struct FramePlane {
    int width = 0, height = 0;
    bool wide = false;  // 16-bit pixels in native order, else 8-bit
    const char* base = nullptr;
    const tev3d_frame_vpa_entry* table = nullptr;
};
// Throws KitError for a frame without valid pixels.
FramePlane framePlane(tev3d_frame frame);

// Plane 0 of a frame through its VPA table: 16-bit when the plane is, else 8-bit.
Image frameImage(tev3d_frame frame);

class Camera {
public:
    explicit Camera(const CameraSpec& spec);
    ~Camera();
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const CameraSpec& spec() const { return spec_; }
    bool isFile() const { return spec_.kind == CameraSpec::Kind::File; }
    // The simulated GigE camera, whose feature table the kit knows.
    bool isSimulated() const {
        return spec_.kind == CameraSpec::Kind::Gige && spec_.parameters.rfind("sim:", 0) == 0;
    }

    // The library's handle, for calls the hold does not wrap.
    vm3dcam_camera handle() const { return handle_; }

    int model();
    int iface();
    int profileLength();
    int lostFrames();  // -1 when the interface counts none

    void grab();
    void freeze();
    // false on a time-out; other failures throw.
    bool wait(int timeoutMs);

    void profile(float* buffer, int length, bool current, int peak);
    void width(float* buffer, int length, bool current, int peak);
    void quality(float* buffer, int length, bool current, int peak);
    void linescan(short* buffer, int length, bool current, int peak);
    FrameRef rawFrame(bool current);
    FrameRef greyFrame(bool current);

    int getInt(const std::string& name);
    float getFloat(const std::string& name);
    // capacity: the longest value read, with its NUL.
    std::string getString(const std::string& name, size_t capacity = 4096);
    void setInt(const std::string& name, int value);
    void setFloat(const std::string& name, float value);
    void setString(const std::string& name, const std::string& value);

private:
    CameraSpec spec_;
    vm3dcam_camera handle_ = nullptr;
};

// Waits for the next frame; a time-out throws KitError as any other failure.
void waitForFrame(Camera& camera, int timeoutMs);

const char* modelName(int model);
const char* ifaceName(int iface);
const char* modeName(int mode);

}  // namespace vm3d

#endif
