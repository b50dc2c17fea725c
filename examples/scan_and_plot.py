#!/usr/bin/python3
"""Scans the demo camera (a simulated RX73) into numpy arrays and plots the
range image with matplotlib when it is installed.

    PYTHONPATH=<prefix>/lib/python3.11/dist-packages /usr/bin/python3 examples/scan_and_plot.py [frames]

Cells (# %%) run one by one in editors that know them.
"""

# %% Open the camera and scan
import os
import sys

import numpy as np

import vm3dkit

DEMO = ("sim:CameraName=RX73 demo;Window.W=640;Window.H=210;PeakDetector.Mode=1;"
        "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=150")
frames = int(sys.argv[1]) if len(sys.argv) > 1 else 200

with vm3dkit.Camera(DEMO) as cam:
    print(f"{cam.model.name}, {cam.profile_length} points, exposure {cam.features['ExposureTime']} us")
    scan = cam.scan(frames)

valid = scan.valid
print(f"scanned {scan.frames} frames of {scan.points} points, lost {scan.lost_frames}")
print(f"valid points {valid.sum()} of {valid.size} ({100 * valid.mean():.1f}%)")
print(f"positions {scan.profile[valid].min():.2f} .. {scan.profile[valid].max():.2f} px")

# %% Plot the range image (smaller positions stand higher)
try:
    import matplotlib
except ImportError:
    print("matplotlib is not installed: no plot")
else:
    if not os.environ.get("DISPLAY"):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    heights = np.where(valid, -scan.profile, np.nan)
    fig, ax = plt.subplots(figsize=(8, 3))
    image = ax.imshow(heights, cmap="viridis", aspect="auto", interpolation="nearest")
    ax.set_xlabel("column")
    ax.set_ylabel("frame")
    fig.colorbar(image, ax=ax, label="-position (px)")
    fig.tight_layout()
    fig.savefig("range_plot.png", dpi=100)
    print("wrote range_plot.png")
    if os.environ.get("DISPLAY"):
        plt.show()

# %% The same files vm3d scan writes
scan.save("scan-output-py")
print("wrote scan-output-py/")
print("ok")
