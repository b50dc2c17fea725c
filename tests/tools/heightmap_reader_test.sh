#!/usr/bin/env bash
# heightmap.tiff as a numpy user reads it: tifffile (Debian's python3)
# gets float32 millimetres, NaN where nothing was seen, in strips without
# compression, and the same values vm3d cloud wrote from the same scan.
#   heightmap_reader_test.sh VM3D
set -euo pipefail
vm3d=$1
/usr/bin/python3 -c 'import numpy, tifffile' 2>/dev/null || { echo "no numpy and tifffile for /usr/bin/python3"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
cd "$dir"
camera='sim:CameraName=RX73 reader;Window.H=10;PeakDetector.Mode=2;AcquisitionFrameRate=5000'
"$vm3d" calibrate "$camera;Sim.Scene=sawtooth" --target sawtooth:8,4 --heights 0,20,40,60 --out cal.json >/dev/null 2>&1
"$vm3d" scan "$camera;Sim.Scene=steps;Sim.StageHeight=12" --frames 3 --calibration cal.json --out steps >/dev/null
"$vm3d" cloud steps --calibration cal.json --out again >/dev/null
/usr/bin/python3 - <<'PY'
import numpy as np, tifffile
with tifffile.TiffFile("steps/heightmap.tiff") as tif:
    page = tif.pages[0]
    assert not page.is_tiled and page.compression == 1, (page.is_tiled, page.compression)
    assert page.dtype == np.float32 and page.samplesperpixel == 1, page.dtype
    z = page.asarray()
assert z.shape[0] == 3, z.shape
seen = z[~np.isnan(z)]
assert seen.size > 3 * 1800 and np.isnan(z).any(), seen.size
# The stage at 12 mm and four blocks of 5 mm on it.
levels = [12.0 + 5 * k for k in range(5)]
near = np.min(np.abs(seen[:, None] - np.array(levels)[None, :]), axis=1)
assert np.mean(near < 0.03) > 0.95, np.mean(near < 0.03)
again = tifffile.imread("again/heightmap.tiff")
assert np.array_equal(np.isnan(again), np.isnan(z)) and np.allclose(again[~np.isnan(z)], seen, atol=0.002)
print("heightmap.tiff reads as %dx%d float32 mm through tifffile" % z.shape[::-1])
PY
