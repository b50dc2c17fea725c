/*
 * Test support of the simulated GigE camera behind "gige.fgd". Not part of
 * the kit's interface: tests use it to know what the simulator encoded into
 * a frame.
 *
 * Opening. tev3d_frame_grabber_new_from_file("gige.fgd", parameters, ...)
 * with parameters
 *     "sim:" SETTING { ";" SETTING }      e.g. "sim:CameraName=RX73 demo;Window.W=640"
 *     "config=PATH" { ";" SETTING }       a file written by "saveConfigFile"
 * where SETTING is Feature=Value, Sim.Name=Value or config=PATH. Settings
 * apply in order (a later one overrides an earlier one and the lines of a
 * configuration file apply where config= stands); empty settings are
 * ignored. The whole window and mode are checked once all settings are in.
 * A parameter string that starts with an IPv4 address opens a GigE Vision
 * camera instead (see the README); any other is refused.
 * A bad setting (unknown or read-only feature, a value that is not a number
 * of the feature's type, out of range, a window the model cannot deliver, a
 * missing or malformed configuration file) fails the open with a message
 * naming it.
 *
 * Model. "CameraName" picks the model: the first of "RX71", "RX72", "RX73"
 * that it contains. A name without any of them is simulated as an RX73, so
 * that the camera library, not the simulator, refuses the name.
 *
 * Features (types are strict: an int feature is read and written only as an
 * int, and so on):
 *   name                        type    access   default                    range
 *   "CameraName"                string  open     "RX73 simulated"           up to 127 characters
 *   "SensorWidth"               int     read     RX71 1024, RX72 1024, RX73 2048
 *   "SensorHeight"              int     read     RX71 512, RX72 1024, RX73 1024
 *   "Window.X"                  int     frozen   0                          0 .. SensorWidth - Window.W
 *   "Window.Y"                  int     frozen   0                          0 .. SensorHeight - Window.H
 *   "Window.W"                  int     frozen   SensorWidth                1 .. SensorWidth - Window.X
 *   "Window.H"                  int     frozen   RX71 512, RX72 260, RX73 261   1 .. SensorHeight - Window.Y
 *   "Window.Max"                int     read     SensorWidth - Window.X: the widest window at Window.X
 *   "DataResolution"            int     frozen   RX71 2, RX72/RX73 0 (8 bits)   0 .. 2
 *   "EnStatusLine"              int     frozen   0                          0 .. 1
 *   "PeakDetector.Mode"         int     frozen   1                          0 grey image, 1 grey image
 *                                                                           and peak data, 2 peak data
 *   "PeakDetector.NrOfPeaks"    int     frozen   1, RX73 only               1 .. 2
 *   "PeakDetector.DataFormat3D" int     frozen   0, RX73 only               0 .. 1
 *   "ExposureTime"              float   any      1000 (microseconds)        10 .. 100000
 *   "AcquisitionFrameRate"      float   any      100 (frames per second)    0.1 .. 10000
 * Access: "read" features are read-only; "open" ones are set only by the
 * parameter string (the model cannot change under an open camera);
 * "frozen" ones shape the frames and are refused while acquiring (freeze
 * first), so every frame of an acquisition has the same geometry; "any" may
 * be written at any time. Window X and Y are kept and checked as on a real
 * camera; the built-in scene always fills the window. "EnStatusLine" is
 * kept and reported; the frames carry no status line.
 *
 * Window and mode checks: RX72 mode 1 needs Window.H > 4 (4 peak-data
 * lines follow the grey image); RX73 mode 1 needs Window.H > 5 x
 * NrOfPeaks.
 *
 * Simulator settings (parameter string only, not features):
 *   "Sim.DropEvery=N"                 every Nth frame (frame numbers N-1, 2N-1, ...)
 *                                     is lost and counted; 0 (default) loses none
 *   "Sim.DataFormat3DUnreadable=1"    reading "PeakDetector.DataFormat3D" fails
 *                                     (the frames still use its value)
 *   "Sim.SceneLength=N"               frames per pass over the scene, default 200
 *
 * Optics and scenes in millimetres (off unless "Sim.Scene" names one; any
 * other of these settings without one is refused):
 *   "Sim.Scene=NAME"                  builtin (default), sawtooth, plane, cylinder, steps
 *   "Sim.FocalLength=MM"              25        "Sim.PixelSize=UM"         5.5
 *   "Sim.PrincipalOffset=DX,DY"       23.5,-17.25: pixels from the sensor's middle, along the
 *                                     profile and along the positions
 *   "Sim.K1=K", "Sim.K2=K"            -0.15, 0.3: radial distortion, sensor to ideal,
 *                                     ideal = centre + d (1 + K1 r^2 + K2 r^4), r = |d| / focal length
 *   "Sim.Angle=DEG"                   30: between the laser and the line of sight
 *   "Sim.StandOff=MM"                 220: lens to the laser plane along the line of sight, which
 *                                     meets the plane 32 mm above the stage's base
 *   "Sim.Mirror=N"                    0; 1 profile points reversed, 2 positions, 3 both
 *   "Sim.Noise=PX"                    0.03: standard deviation of each position, per frame
 *   "Sim.StageHeight=MM"              0: also a float feature, writable while acquiring
 *   "Sim.Pitch=MM", "Sim.Depth=MM"    8, 4: sawtooth of symmetric teeth, "Sim.TargetX=MM" (0)
 *                                     a valley's X
 *   "Sim.Radius=MM", "Sim.ObjectX=MM" 20, 0: cylinder lying along the scan, its axis at X
 *   "Sim.StepHeight=MM", "Sim.StepWidth=MM"  5, 16: four gauge blocks, 1 to 4 steps high,
 *                                     side by side from ObjectX - 2 widths
 * The laser plane's X runs along the profile points, Z up from the base; a
 * profile point sees sensor column Window.X + i (RX71: line Window.Y + i)
 * and its position counts from Window.Y (RX71: Window.X). The scene stands
 * still, so the frame number only changes the noise; there is one peak,
 * the laser's shadows are not simulated, and where a line of sight meets
 * the surface more than once the highest point is seen.
 *
 * Frames. Bits per sample from "DataResolution" v: RX72/RX73 v 0, 1, 2 ->
 * 8, 10, 12; RX71 v 0, 1, 2 -> 12, 10, 8. 8-bit frames have data type 8,
 * 10- and 12-bit frames data type 16. On 16-bit planes every peak-data byte
 * sits in the top bits of its pixel (pixel = byte << (bits - 8)); grey-image
 * and line-scan pixels carry the full bits-wide value. Frame size, with W =
 * "Window.W", H = "Window.H", P = "PeakDetector.NrOfPeaks":
 *   RX71: mode 0 W x H, mode 1 (W + 5) x H, mode 2 5 x H (peak columns last)
 *   RX72: mode 0 and 1 W x H (mode 1: the last 4 lines peak data), mode 2 W x 4
 *   RX73: mode 0 and 1 W x H (mode 1: the last 5 P lines peak data), mode 2 W x 5 P
 * Unused bits of the peak-data bytes carry a pattern, so a decoder that
 * forgets a mask shows.
 *
 * Scene. An object moves under the camera, one scan line per frame: the
 * frame number modulo "Sim.SceneLength" is the scan position. On a slightly
 * tilted base plane with a printed checker stand a box with a round bore
 * (no laser return: position, width, quality and line-scan value 0), a
 * staircase of three steps, a ramp rising along the scan, a dome and a
 * lying cylinder, scaled to the window (round in a 640-column, 200-frame
 * scan).
 * RX73 second peak: a weaker reflection below the line on the ramp, zero
 * elsewhere. The grey image shows the laser line as a bright band around the
 * peak position, scaled into its height (RX71: width).
 *
 * Timing. After grab, frame k (k = 1, 2, ...) is due k periods of
 * "AcquisitionFrameRate" later; a wait returns an already due frame at
 * once, else blocks until it is due, else times out (-16) after the given
 * milliseconds; a wait while frozen times out after the given time. Frames
 * are numbered on across grab and freeze. Only "Sim.DropEvery" loses
 * frames: a frame that is due but not yet waited for is delivered by a
 * later wait, so the lost-frame counter is deterministic. A consumer that
 * falls more than 16 frames behind is not owed the backlog: the schedule
 * restarts from the present time. The present frame stays after freeze.
 */
#ifndef ACQSIM_TESTING_H
#define ACQSIM_TESTING_H

#include "tev3d_acquire.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The values behind a frame that this process's simulator produced, for
 * peak 0 or (RX73 with 2 peaks) 1, exactly as a correct decoder reads them
 * from the frame: position v/64, width (RX71 in steps of 0.25, else the
 * integer field value), quality and line-scan value (RX73; 0 for the other
 * models). Writes entries 0 .. min(length, points) - 1 of every non-null
 * array and returns the number of profile points of the frame (0 in mode 0,
 * which carries no peak data). Returns -1 for a frame the simulator does
 * not know (not one of its last 64 frames, released, or changed since) or
 * a peak the frame does not carry.
 *
 * RX71 on 16-bit planes: a decoder reads RX71 width and quality as the
 * pixel's low byte without the shift by bits - 8, so there only its profile
 * matches these values; width and quality are the data bytes before the
 * shift (width code / 4, quality high byte * 256 + low byte). */
ACQUIRE_API int acqtest_sim_truth(tev3d_frame frame, int peak, float* position, float* width,
                                  float* quality, short* linescan, int length);

/* The camera's number of a simulated frame (0 for the first frame after
 * opening; the scan position is this modulo "Sim.SceneLength"), or -1 for a
 * frame the simulator does not know. */
ACQUIRE_API int acqtest_sim_frame_number(tev3d_frame frame);

#ifdef __cplusplus
}
#endif

#endif
