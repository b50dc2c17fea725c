// Register map of the test camera. The fake camera's own registers carry
// what its stream needs (frame size, pixel format, rate, start and stop);
// the features live in a block of their own.
#ifndef GVCAM_REGISTERS_HPP
#define GVCAM_REGISTERS_HPP

#include <cstdint>

namespace gvcam::reg {

constexpr uint32_t kFakeWidth = 0x100;
constexpr uint32_t kFakeHeight = 0x104;
constexpr uint32_t kFakeAcquisition = 0x124;
constexpr uint32_t kFakePixelFormat = 0x128;
constexpr uint32_t kFakeAcquisitionMode = 0x12c;
constexpr uint32_t kFakeFramePeriod = 0x138;
constexpr uint32_t kFakeTriggerMode = 0x300;

constexpr uint32_t kCameraName = 0x2000;
constexpr uint32_t kCameraNameLength = 128;
constexpr uint32_t kSensorWidth = 0x2080;
constexpr uint32_t kSensorHeight = 0x2084;
// The registers that shape the frames, kShapeFirst .. kShapeEnd - 1.
constexpr uint32_t kShapeFirst = 0x2090;
constexpr uint32_t kWindowX = 0x2090;
constexpr uint32_t kWindowY = 0x2094;
constexpr uint32_t kWindowW = 0x2098;
constexpr uint32_t kWindowH = 0x209c;
constexpr uint32_t kResolution = 0x20a0;
constexpr uint32_t kStatusLine = 0x20a4;
constexpr uint32_t kMode = 0x20a8;
constexpr uint32_t kPeaks = 0x20ac;
constexpr uint32_t kFormat = 0x20b0;
constexpr uint32_t kExposure = 0x20b4;
constexpr uint32_t kShapeEnd = 0x20b8;
constexpr uint32_t kPayload = 0x20b8;
// A 64-bit counter, in no category: a value that does not fit 32 bits.
constexpr uint32_t kWide = 0x20c0;

}  // namespace gvcam::reg

#endif
