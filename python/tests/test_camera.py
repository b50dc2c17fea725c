"""Cameras on the simulator: arrays against its scene truth, features,
errors, out= arrays, frames and scans."""

import filecmp
import os
import pathlib
import subprocess

import numpy as np
import pytest

import vm3dkit
from conftest import BINDIR, CAMERAS


def next_frame(cam):
    """Waits for a frame and makes it the camera's current one (freeze
    would drop it again)."""
    cam.grab()
    cam.wait(2000)
    cam.raw_frame()


def test_arrays_match_scene_truth(camera, model_name, truth):
    assert camera.model == vm3dkit.Model[model_name]
    n = camera.profile_length
    assert n == (48 if model_name == "RX71" else 64)
    next_frame(camera)
    profile = camera.profile()
    width = camera.width(current=True)
    quality = camera.quality(current=True)
    frame = camera.raw_frame(current=True)
    position, w, q, l = truth(frame, 0, n)
    assert profile.dtype == np.float32 and profile.shape == (n,)
    np.testing.assert_array_equal(profile, position)
    np.testing.assert_array_equal(width, w)
    np.testing.assert_array_equal(quality, q)
    assert (profile > 0).sum() > n // 2, "the scene shows the laser line"
    if model_name == "RX73":
        linescan = camera.linescan(current=True)
        assert linescan.dtype == np.uint16
        np.testing.assert_array_equal(linescan, l)
        # The second peak: a weak reflection on the ramp, zero elsewhere.
        position1, w1, q1, l1 = truth(frame, 1, n)
        np.testing.assert_array_equal(camera.profile(peak=1, current=True), position1)
        np.testing.assert_array_equal(camera.quality(peak=1, current=True), q1)
        np.testing.assert_array_equal(camera.linescan(peak=1, current=True), l1)


def test_frames_views_and_grey_image(camera, model_name):
    next_frame(camera)
    raw = camera.raw_frame(current=True)
    grey = camera.frame(current=True)
    view = raw.to_numpy()
    assert view.shape == (raw.height, raw.width) and view.dtype == np.uint8
    assert not view.flags.writeable
    with pytest.raises(ValueError):
        view[0, 0] = 1
    expected_grey = {"RX71": (48, 32), "RX72": (16, 64), "RX73": (16, 64)}[model_name]
    assert grey.to_numpy().shape == expected_grey
    # The grey image is the top (RX71: left) part of the raw frame.
    if model_name == "RX71":
        np.testing.assert_array_equal(grey.to_numpy(), view[:, :32])
    else:
        np.testing.assert_array_equal(grey.to_numpy(), view[:16])


def test_views_outlive_frame_and_camera():
    cam = vm3dkit.Camera(CAMERAS["RX72"])
    next_frame(cam)
    with cam.raw_frame(current=True) as frame:
        view = frame.to_numpy()
        copy = view.copy()
    assert frame.closed
    with pytest.raises(vm3dkit.Error):
        frame.to_numpy()
    cam.close()
    del cam, frame
    np.testing.assert_array_equal(view, copy)


def test_context_manager_and_every_call_on_a_closed_camera():
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        assert not cam.closed
    assert cam.closed
    cam.close()  # twice is harmless
    calls = [
        lambda: cam.grab(), lambda: cam.freeze(), lambda: cam.wait(10),
        lambda: cam.profile(), lambda: cam.width(), lambda: cam.quality(), lambda: cam.linescan(),
        lambda: cam.frame(), lambda: cam.raw_frame(), lambda: cam.model, lambda: cam.profile_length,
        lambda: cam.lost_frames, lambda: cam.features["Window.W"],
        lambda: cam.features.__setitem__("ExposureTime", 100.0), lambda: cam.save_config("x"),
        lambda: cam.scan(1), lambda: next(cam.frames(1)),
    ]
    for call in calls:
        with pytest.raises(vm3dkit.Error) as info:
            call()
        assert info.value.code == -1100 and "closed" in info.value.message


@pytest.mark.parametrize("make_out, error", [
    (lambda n: np.zeros(n, np.float64), TypeError),          # wrong dtype
    (lambda n: np.zeros(n, ">f4"), TypeError),               # foreign byte order
    (lambda n: [0.0] * n, TypeError),                        # not an array
    (lambda n: np.zeros(2 * n, np.float32)[::2], ValueError),  # not contiguous
    (lambda n: np.zeros((1, n), np.float32), ValueError),    # not 1-D
    (lambda n: np.zeros(n + 1, np.float32), ValueError),     # wrong length
], ids=["float64", "big-endian", "list", "strided", "2-D", "length"])
def test_out_refusals(make_out, error):
    """A refused out= array is left untouched, never copied into a temporary."""
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        next_frame(cam)
        out = make_out(cam.profile_length)
        before = np.array(out, copy=True)
        with pytest.raises(error):
            cam.profile(current=True, out=out)
        np.testing.assert_array_equal(np.asarray(out), before)


def test_out_is_filled_in_place_and_read_only_refused():
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        next_frame(cam)
        n = cam.profile_length
        out = np.zeros(n, np.float32)
        assert cam.profile(current=True, out=out) is out
        np.testing.assert_array_equal(out, cam.profile(current=True))
        rows = np.zeros((3, n), np.float32)
        cam.width(current=True, out=rows[1])  # a row of a 2-D array is contiguous
        assert rows[1].any() and not rows[0].any()
        line = np.zeros(n, np.uint16)
        assert cam.linescan(current=True, out=line) is line
        with pytest.raises(TypeError):
            cam.linescan(current=True, out=np.zeros(n, np.int16))
        frozen = np.zeros(n, np.float32)
        frozen.flags.writeable = False
        with pytest.raises(ValueError, match="read-only"):
            cam.quality(current=True, out=frozen)
        for call, error in [(lambda: cam.profile(peak=2), ValueError),
                            (lambda: cam.profile(peak=True), TypeError),
                            (lambda: cam.width("0"), TypeError),
                            (lambda: cam.quality(0, True, out, 1), TypeError),
                            (lambda: cam.linescan(colour=1), TypeError),
                            (lambda: cam.profile(0, peak=0), TypeError)]:
            with pytest.raises(error):
                call()
        assert cam.profile(1, True, out) is out  # positional arguments


def test_features(tmp_path):
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        features = cam.features
        assert features["Window.W"] == 64 and type(features["Window.W"]) is int
        assert type(features["ExposureTime"]) is float
        assert features["CameraName"] == "RX73 test"
        features["ExposureTime"] = 500.0
        assert features["ExposureTime"] == 500.0
        features["Window.W"] = 48
        assert features["Window.W"] == 48 and cam.profile_length == 48
        for name, value in [("Window.W", "64"), ("Window.W", 64.0), ("ExposureTime", 500),
                            ("CameraName", 7), ("Window.W", True), ("Window.W", None)]:
            with pytest.raises(TypeError):
                features[name] = value
        assert features["Window.W"] == 48 and features["ExposureTime"] == 500.0
        with pytest.raises(vm3dkit.Error) as info:
            features["No.Such.Feature"]
        assert info.value.code < 0 and info.value.message
        assert features.get("No.Such.Feature", "none") == "none"
        with pytest.raises(vm3dkit.Error):
            features["SensorWidth"] = 10  # read-only
        config = tmp_path / "camera.cfg"
        cam.save_config(config)
    with vm3dkit.Camera(f"sim:config={config}") as again:
        assert again.features["Window.W"] == 48 and again.features["ExposureTime"] == 500.0


@pytest.mark.parametrize("name, error, code", [
    ("bogus", ValueError, None),
    ("file:/no/such.pgm:8", ValueError, None),
    ("sim:CameraName=Z99 unknown", vm3dkit.Error, -1101),
    ("sim:Window.W=999999", vm3dkit.Error, None),
    ("file:/no/such/recording.pgm:32x48", vm3dkit.Error, None),
], ids=["no-scheme", "file-without-size", "unknown-model", "bad-setting", "missing-recording"])
def test_open_errors(name, error, code):
    with pytest.raises(error) as info:
        vm3dkit.Camera(name)
    if error is vm3dkit.Error:
        assert info.value.code < 0 and info.value.port_code == 0 and info.value.message
        assert str(info.value).startswith(f"error {info.value.code}")
        if code is not None:
            assert info.value.code == code


def test_runtime_errors_and_codes():
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        with pytest.raises(vm3dkit.Timeout) as info:
            cam.wait(30)  # not grabbing
        assert info.value.code == -16
        assert isinstance(info.value, TimeoutError) and isinstance(info.value, RuntimeError)
        with pytest.raises(vm3dkit.Error) as info:
            cam.profile(current=True)  # no frame taken yet
        assert info.value.code == -1101 and "no frame" in info.value.message
        with pytest.raises(ValueError):
            cam.wait(-1)
    with vm3dkit.Camera(CAMERAS["RX73"].replace("PeakDetector.Mode=1", "PeakDetector.Mode=0")) as grey_only:
        next_frame(grey_only)
        with pytest.raises(vm3dkit.Error) as info:
            grey_only.profile(current=True)
        assert info.value.code == -39
        with pytest.raises(vm3dkit.Error) as info:
            grey_only.scan(2)
        assert info.value.code == -39


def test_frames_loop_freezes_after_the_loop(truth):
    with vm3dkit.Camera(CAMERAS["RX72"]) as cam:
        numbers = []
        for i in cam.frames(5, timeout_ms=2000):
            numbers.append(truth.frame_number(cam.raw_frame()))
        assert numbers == [0, 1, 2, 3, 4]
        with pytest.raises(vm3dkit.Timeout):
            cam.wait(30)  # frozen
        for i in cam.frames(timeout_ms=2000):
            if i == 2:
                break
        with pytest.raises(vm3dkit.Timeout):
            cam.wait(30)


def test_scan_matches_the_tool(tmp_path, model_name):
    name = CAMERAS[model_name] + ";Sim.DropEvery=4"
    with vm3dkit.Camera(name) as cam:
        scan = cam.scan(12)
    n = 48 if model_name == "RX71" else 64
    assert (scan.frames, scan.points) == (12, n)
    assert scan.profile.dtype == np.float32 and scan.width.shape == (12, n)
    assert (scan.linescan is not None) == (model_name == "RX73")
    assert scan.lost_frames == 3
    assert scan.grey is not None and scan.valid.any()
    assert scan.range_image().dtype == np.uint16
    scan.save(tmp_path / "py")
    vm3d = BINDIR / "vm3d"
    subprocess.run([str(vm3d), "scan", name, "--frames", "12", "--out", str(tmp_path / "tool")],
                   check=True, capture_output=True)
    for file in ["range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png"]:
        assert filecmp.cmp(tmp_path / "py" / file, tmp_path / "tool" / file, shallow=False), file


def test_recording_and_peak_finder(tmp_path, truth):
    """A recording of raw RX71 frames plays back through a file camera, and
    the peak finder decodes the same frames from numpy."""
    with vm3dkit.Camera(CAMERAS["RX71"]) as cam:
        raws, profiles = [], []
        for _ in cam.frames(3):
            frame = cam.raw_frame()
            raws.append(frame.to_numpy().copy())
            profiles.append(truth(frame, 0, cam.profile_length)[0])
    path = tmp_path / "rec.pgm"
    with open(path, "wb") as out:
        for raw in raws:
            out.write(b"P5\n%d %d\n255\n" % (raw.shape[1], raw.shape[0]) + raw.tobytes())
    finder = vm3dkit.PeakFinder("RX71", mode=1, roi_width=32, roi_height=48)
    assert finder.profile_length == 48 and finder.model == vm3dkit.Model.RX71
    with vm3dkit.Camera(f"file:{path}:32x48") as rec:
        assert rec.lost_frames is None and rec.model == vm3dkit.Model.RX71
        for raw, expected in zip(raws, profiles):
            rec.grab()
            rec.wait(1000)
            np.testing.assert_array_equal(rec.profile(), expected)
            np.testing.assert_array_equal(finder.profile(raw), expected)
            np.testing.assert_array_equal(finder.profile(rec.raw_frame(current=True)), expected)
            np.testing.assert_array_equal(finder.grey(raw).to_numpy(), raw[:, :32])
            rec.freeze()


@pytest.mark.parametrize("model, window, mode, extra", [
    ("RX72", (64, 20), 1, {}),
    ("RX73", (64, 26), 1, {}),
    ("RX73", (64, 10), 2, {}),
])
def test_peak_finder_matches_camera(model, window, mode, extra):
    name = CAMERAS[model].replace("PeakDetector.Mode=1", f"PeakDetector.Mode={mode}")
    name = name.replace("Window.H=26", f"Window.H={window[1]}")
    with vm3dkit.Camera(name) as cam:
        next_frame(cam)
        raw = cam.raw_frame(current=True)
        peaks = 2 if model == "RX73" else 1
        lines = window[1] - (5 * peaks if model == "RX73" else 4) if mode == 1 else window[1]
        finder = vm3dkit.PeakFinder(model=model, mode=mode, roi_width=window[0], roi_height=lines)
        for peak in range(peaks):
            np.testing.assert_array_equal(finder.profile(raw, peak), cam.profile(peak, current=True))
            np.testing.assert_array_equal(finder.width(raw, peak), cam.width(peak, current=True))
            np.testing.assert_array_equal(finder.quality(raw.to_numpy(), peak), cam.quality(peak, current=True))
        if model == "RX73":
            out = np.zeros(window[0], np.uint16)
            assert finder.linescan(raw, out=out) is out
            np.testing.assert_array_equal(out, cam.linescan(current=True))
        else:
            with pytest.raises(vm3dkit.Error) as info:
                finder.linescan(raw)
            assert info.value.code == -1


def test_peak_finder_argument_errors():
    finder = vm3dkit.PeakFinder(vm3dkit.Model.RX72, mode=1, roi_width=64, roi_height=16)
    with pytest.raises(TypeError):
        finder.profile(np.zeros((20, 64), np.float32))
    with pytest.raises(ValueError):
        finder.profile(np.zeros(64, np.uint8))
    with pytest.raises(TypeError):
        finder.profile(np.zeros((20, 64), np.uint8), out=np.zeros(64, np.float64))
    with pytest.raises(vm3dkit.Error):
        finder.profile(np.zeros((3, 64), np.uint8))  # too few lines for the peak data
    for bad in [dict(model="RX99"), dict(model=5), dict(model="RX72", mode=3)]:
        with pytest.raises(ValueError):
            vm3dkit.PeakFinder(**{"roi_width": 8, "roi_height": 8, **bad})
    mode0 = vm3dkit.PeakFinder("RX73", mode=0, roi_width=64, roi_height=16)
    with pytest.raises(vm3dkit.Error) as info:
        mode0.profile(np.zeros((16, 64), np.uint8))
    assert info.value.code == -39


@pytest.mark.parametrize("model, resolution", [("RX72", 1), ("RX73", 2)])
def test_sixteen_bit_frames(model, resolution, truth):
    """10- and 12-bit frames arrive as 16-bit pixels: the views are uint16,
    and the peak finder reads them back from numpy."""
    with vm3dkit.Camera(CAMERAS[model] + f";DataResolution={resolution}") as cam:
        next_frame(cam)
        raw = cam.raw_frame(current=True)
        pixels = raw.to_numpy()
        assert raw.bits == 16 and pixels.dtype == np.uint16
        assert cam.frame(current=True).to_numpy().dtype == np.uint16
        position, width, quality, _ = truth(raw, 0, cam.profile_length)
        np.testing.assert_array_equal(cam.profile(current=True), position)
        np.testing.assert_array_equal(cam.quality(current=True), quality)
        lines = 16
        finder = vm3dkit.PeakFinder(model, mode=1, resolution=resolution, roi_width=64, roi_height=lines)
        np.testing.assert_array_equal(finder.profile(pixels.copy()), position)
        np.testing.assert_array_equal(finder.width(np.asfortranarray(pixels)), width)
        with vm3dkit.Frame.from_numpy(pixels) as copy:
            np.testing.assert_array_equal(copy.to_numpy(), pixels)
