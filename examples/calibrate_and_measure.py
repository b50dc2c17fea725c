#!/usr/bin/python3
"""Calibrates a simulated RX73 from its sawtooth target at six stage
heights, saves and loads the calibration, then measures gauge blocks in
millimetres, and plots the profile with matplotlib when it is installed.

    PYTHONPATH=<prefix>/lib/python3.11/dist-packages /usr/bin/python3 examples/calibrate_and_measure.py [file]

The calibration goes to rx73.cal.json (or the file named), which
``vm3d view --calibration`` reads too. Cells (# %%) run one by one in
editors that know them.
"""

# %% Profiles of the target at known heights
import os
import sys

import numpy as np

import vm3dkit

# The simulator's optics in millimetres: 2048 columns, peak data only.
CAMERA = ("sim:CameraName=RX73 demo;Window.W=2048;Window.H=10;PeakDetector.Mode=2;PeakDetector.NrOfPeaks=1;"
          "AcquisitionFrameRate=1000")
PITCH, DEPTH = 8.0, 4.0                  # the sawtooth's pitch and depth, mm
HEIGHTS = (0.0, 12.0, 24.0, 36.0, 48.0, 60.0)  # where the stage puts it, mm
path = sys.argv[1] if len(sys.argv) > 1 else "rx73.cal.json"

with vm3dkit.Camera(CAMERA + ";Sim.Scene=sawtooth") as cam:
    poses = []
    for height in HEIGHTS:
        cam.features["Sim.StageHeight"] = height  # a real stage is moved by hand or by its controller
        # The mean of a few frames per column halves the noise; 0 is no peak.
        scan = cam.scan(4)
        seen = scan.valid.sum(axis=0)
        poses.append((height, np.where(scan.valid, scan.profile, 0).sum(axis=0) / np.maximum(seen, 1)))
    window = cam.window

# %% The fit, its report and the file
calibration = vm3dkit.calibrate(target=(PITCH, DEPTH), poses=poses, window=window)
report = calibration.report
print(f"fitted {report.poses} poses, {report.features} features: residuals "
      f"{1000 * report.rms_mm:.1f} um RMS ({report.rms_px:.3f} px), largest {1000 * report.max_mm:.1f} um")
print(f"covers Z {report.z_range[0]:g} to {report.z_range[1]:g} mm, X {report.x_range[0]:.1f} to "
      f"{report.x_range[1]:.1f} mm")
calibration.save(path)
calibration = vm3dkit.Calibration.load(path)
print(f"wrote and read {path}")

# %% Gauge blocks of four 5 mm steps on the stage at 12 mm
with vm3dkit.Camera(CAMERA + ";Sim.Scene=steps;Sim.StageHeight=12") as cam:
    cam.grab()
    cam.wait(5000)
    x, z = cam.profile_mm(calibration)
    cam.freeze()

edges = np.arange(-48.0, 49.0, 16.0)  # the stage, four blocks 16 mm wide about X = 0, the stage again
print("mean height between X edges:")
for left, right in zip(edges[:-1], edges[1:]):
    inside = np.isfinite(z) & (x > left + 2) & (x < right - 2)
    print(f"  X {left:6.1f} to {right:6.1f} mm: Z {z[inside].mean():8.4f} mm over {inside.sum()} points")

# %% Plot the profile in millimetres
try:
    import matplotlib
except ImportError:
    print("matplotlib is not installed: no plot")
else:
    if not os.environ.get("DISPLAY"):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(8, 3))
    ax.plot(x, z, ".", markersize=1)
    ax.set_xlabel("X (mm)")
    ax.set_ylabel("Z (mm)")
    ax.set_aspect("equal")
    fig.tight_layout()
    fig.savefig("blocks_mm.png", dpi=100)
    print("wrote blocks_mm.png")
    if os.environ.get("DISPLAY"):
        plt.show()
print("ok")
