"""Cameras on the simulator: arrays against its scene truth, features,
errors, out= arrays, frames and scans."""

import collections.abc
import filecmp
import os
import pathlib
import subprocess
import time

import numpy as np
import pytest

import vm3dkit
import _vm3dkit_testing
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
        for name, value in [("Window.W", "64"), ("Window.W", 64.0), ("Window.W", np.float32(64)),
                            ("CameraName", 7), ("Window.W", True), ("Window.W", np.True_), ("Window.W", None)]:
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
    slow = CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1")
    with vm3dkit.Camera(slow) as cam:
        cam.grab()
        with pytest.raises(vm3dkit.Timeout) as info:
            cam.wait(30)
        assert info.value.code == -16
        assert isinstance(info.value, TimeoutError) and isinstance(info.value, RuntimeError)
        cam.freeze()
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
        assert not cam.grabbing
        with pytest.raises(vm3dkit.Error, match="not grabbing"):
            cam.wait(30)  # frozen
        for i in cam.frames(timeout_ms=2000):
            if i == 2:
                break
        assert not cam.grabbing
        with pytest.raises(vm3dkit.Error, match="not grabbing"):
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


ONE_PEAK = CAMERAS["RX73"].replace("PeakDetector.NrOfPeaks=2", "PeakDetector.NrOfPeaks=1")
ONE_PEAK_HINT = "peak 1 asks for the second peak, but the camera sends one peak (PeakDetector.NrOfPeaks is 1)"


@pytest.mark.parametrize("mode", [1, 2])
def test_second_peak_of_a_one_peak_camera_is_explained(mode):
    """The camera library passes the peak finder's word on; the package adds
    why. Once the library replaced it by a -1101 of its own."""
    name = ONE_PEAK.replace("PeakDetector.Mode=1", f"PeakDetector.Mode={mode}")
    with vm3dkit.Camera(name) as cam:
        next_frame(cam)
        out = np.full(cam.profile_length, -1, np.float32)
        for call in (lambda: cam.profile(peak=1, current=True, out=out), lambda: cam.linescan(1, True)):
            with pytest.raises(vm3dkit.Error) as info:
                call()
            assert info.value.code == -1
            assert info.value.message == "Frame too small; " + ONE_PEAK_HINT
        assert (out == -1).all()
        assert cam.profile(peak=0, current=True).any()
        with pytest.raises(ValueError, match="NrOfPeaks=2"):
            cam.scan(2, peak=1)
    with vm3dkit.Camera(CAMERAS["RX73"]) as two:
        next_frame(two)
        two.profile(peak=1, current=True)


def test_features_as_a_mapping(recording):
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        features = cam.features
        assert isinstance(features, collections.abc.Mapping)
        assert "Window.W" in features and "No.Such.Feature" not in features and 5 not in features
        assert features.get(5, "none") == "none" and features.get("No.Such.Feature") is None
        names = list(features)
        assert names == list(features.keys()) and len(features) == len(names)
        assert {"CameraName", "Window.W", "ExposureTime", "PeakDetector.NrOfPeaks"} <= set(names)
        types = features.types()
        assert list(types) == names
        assert (types["Window.W"], types["ExposureTime"], types["CameraName"]) == (int, float, str)
        values = dict(features.items())
        assert values["Window.W"] == 64 and values["CameraName"] == "RX73 test"
        assert all(type(values[name]) is types[name] for name in names)
    with vm3dkit.Camera(recording) as rec:
        assert len(rec.features) == 0 and list(rec.features) == [] and "Window.W" not in rec.features
    with pytest.raises(vm3dkit.Error) as info:
        "Window.W" in cam.features
    assert info.value.code == -1100


def test_numpy_numbers_are_numbers(tmp_path):
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        features = cam.features
        features["Window.W"] = np.int32(48)
        assert features["Window.W"] == 48 and cam.profile_length == 48
        for value, expected in [(np.float32(250.5), 250.5), (300, 300.0), (np.int64(400), 400.0),
                                (np.float64(512.25), 512.25)]:
            features["ExposureTime"] = value  # an int is a float feature's value too
            assert features["ExposureTime"] == expected
        cam.grab()
        cam.wait(np.int64(2000))
        assert cam.profile(np.int8(1), np.bool_(False)).shape == (48,)
        assert [i for i in cam.frames(np.uint8(2), timeout_ms=np.int32(2000))] == [0, 1]
        raw = cam.raw_frame(current=True)
        second = cam.profile(peak=np.uint64(1), current=True)
        cam.freeze()
        scan = cam.scan(np.int64(2), peak=np.int16(1), timeout_ms=np.uint16(2000))
        assert scan.profile.shape == (2, 48) and scan.peak == 1 and type(scan.peak) is int
        scan.save(tmp_path, scale_x=np.float32(0.5), scale_z=np.int64(2))
    finder = vm3dkit.PeakFinder(np.int64(2), mode=np.int8(1), roi_width=np.int32(48), roi_height=np.uint16(16))
    np.testing.assert_array_equal(finder.profile(raw, np.int64(1)), second)
    coded, decoded = _vm3dkit_testing.zerlin_encode(np.zeros((4, 64), np.uint8), False)
    np.testing.assert_array_equal(vm3dkit.zerlin.decode(coded, threads=np.int64(2)), decoded)


class Objects:
    """One of each object whose calls take arguments."""

    def __init__(self, cam, tmp_path):
        self.cam = cam
        next_frame(cam)
        self.frame = cam.raw_frame(current=True)
        self.finder = vm3dkit.PeakFinder("RX73", roi_width=64, roi_height=16)
        self.scan = cam.scan(1)
        self.folder = tmp_path / "scan"


def assign(mapping, key, value):
    mapping[key] = value


ARGUMENT_ERRORS = [
    ("wait(1.5)", lambda o: o.cam.wait(1.5), TypeError, "timeout_ms must be an int number of milliseconds, not float"),
    ("wait(-1)", lambda o: o.cam.wait(-1), ValueError, "timeout_ms must lie between 0 and 2147483647, not -1"),
    ("wait(2**31)", lambda o: o.cam.wait(2**31), ValueError, "timeout_ms must lie between 0 and 2147483647"),
    ("wait(timeout=)", lambda o: o.cam.wait(timeout=5), TypeError, "unexpected keyword argument 'timeout'"),
    ("grab(1)", lambda o: o.cam.grab(1), TypeError, "takes 1 positional argument but 2 were given"),
    ("scan(2**31)", lambda o: o.cam.scan(2**31), ValueError, "frames must lie between 1 and 2147483647, not 2147483648"),
    ("scan(2.0)", lambda o: o.cam.scan(2.0), TypeError, "frames must be an int, not float"),
    ("scan(peak=2)", lambda o: o.cam.scan(1, peak=2), ValueError, "peak must be 0 or 1, not 2"),
    ("scan(timeout_ms=str)", lambda o: o.cam.scan(1, timeout_ms="9"), TypeError, "timeout_ms must be an int"),
    ("frames(2.5)", lambda o: o.cam.frames(2.5), TypeError, "n must be an int or None, not float"),
    ("frames(-1)", lambda o: o.cam.frames(-1), ValueError, "n must be at least 0, not -1"),
    ("frames(timeout_ms=None)", lambda o: o.cam.frames(1, None), TypeError, "timeout_ms must be an int"),
    ("profile(peak=1.0)", lambda o: o.cam.profile(1.0), TypeError, "peak must be an int, not float"),
    ("profile(peak=np 2)", lambda o: o.cam.profile(np.int64(2)), ValueError, "peak must be 0 or 1, not 2"),
    ("profile(peak=2**70)", lambda o: o.cam.profile(2**70), ValueError, "peak must be 0 or 1"),
    ("Camera(5)", lambda o: vm3dkit.Camera(5), TypeError, "name must be a str, not int"),
    ("Camera(NUL)", lambda o: vm3dkit.Camera("sim:\0"), ValueError, "name contains a NUL character"),
    ("features[5]", lambda o: o.cam.features[5], TypeError, "feature name must be a str, not int"),
    ("features[] = list", lambda o: assign(o.cam.features, "Window.W", [1]), TypeError,
     "feature Window.W: the value must be int, float or str, not list"),
    ("features[] = 2**40", lambda o: assign(o.cam.features, "Window.W", 2**40), ValueError,
     "feature Window.W: 1099511627776 does not fit 32 bits"),
    ("features[] = 10**400", lambda o: assign(o.cam.features, "ExposureTime", 10**400), ValueError,
     "feature ExposureTime: 1" + "0" * 400 + " does not fit a float"),
    ("features[] = 1e39", lambda o: assign(o.cam.features, "ExposureTime", 1e39), ValueError,
     "does not fit a 32-bit float"),
    ("save_config(5)", lambda o: o.cam.save_config(5), TypeError, "path must be a path"),
    ("Frame.from_numpy()", lambda o: vm3dkit.Frame.from_numpy(), TypeError, "takes exactly one argument"),
    ("to_numpy(1)", lambda o: o.frame.to_numpy(1), TypeError, "takes no arguments"),
    ("PeakFinder(mode=1.0)", lambda o: vm3dkit.PeakFinder("RX73", 1.0, roi_width=8, roi_height=8), TypeError,
     "mode must be an int, not float"),
    ("PeakFinder(roi_width=2**40)", lambda o: vm3dkit.PeakFinder("RX73", roi_width=2**40, roi_height=8),
     ValueError, "roi_width must lie between"),
    ("PeakFinder(model=1.0)", lambda o: vm3dkit.PeakFinder(1.0, roi_width=8, roi_height=8), TypeError,
     "model must be a Model, an int or a name"),
    ("finder.profile(peak=1.5)", lambda o: o.finder.profile(o.frame, 1.5), TypeError, "peak must be an int"),
    ("finder.width()", lambda o: o.finder.width(), TypeError, "missing 1 required positional argument: 'frame'"),
    ("zerlin threads=2.0", lambda o: vm3dkit.zerlin.decode(np.zeros((1, 8), np.uint8), threads=2.0), TypeError,
     "threads must be None or an int, not float"),
    ("zerlin threads=5", lambda o: vm3dkit.zerlin.decode(np.zeros((1, 8), np.uint8), threads=5), ValueError,
     "threads must lie between 0 and 4, not 5"),
    ("save(scale_x=str)", lambda o: o.scan.save(o.folder, scale_x="1"), TypeError, "scale_x must be a number"),
    ("save(scale_y=nan)", lambda o: o.scan.save(o.folder, scale_y=float("nan")), ValueError,
     "scale_y must be finite"),
    ("save(scale_z=1e38)", lambda o: o.scan.save(o.folder, scale_z=1e38), ValueError,
     "scale_z 1e+38 makes coordinates too large for the point cloud"),
    ("save(5)", lambda o: o.scan.save(5), TypeError, "folder must be a path"),
]


@pytest.mark.parametrize("call, error, message", [row[1:] for row in ARGUMENT_ERRORS],
                         ids=[row[0] for row in ARGUMENT_ERRORS])
def test_argument_errors_name_the_parameter(tmp_path, call, error, message):
    """Never pybind11's list of signatures with the private functions behind
    the public ones, and nothing is written or decoded."""
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        objects = Objects(cam, tmp_path)
        with pytest.raises(error) as info:
            call(objects)
    text = str(info.value)
    assert message in text
    assert "incompatible" not in text and "_vm3dkit" not in text and "Invoked with" not in text
    assert not objects.folder.exists()


def test_frames_as_numpy_arrays(camera):
    next_frame(camera)
    raw = camera.raw_frame(current=True)
    view = np.asarray(raw)
    np.testing.assert_array_equal(view, raw.to_numpy())
    assert not view.flags.writeable
    as_float = np.asarray(raw, dtype=np.float32)
    assert as_float.dtype == np.float32
    np.testing.assert_array_equal(as_float, view)
    copy = np.array(raw)
    assert copy.flags.writeable and np.shares_memory(copy, view) is False
    raw.close()
    with pytest.raises(vm3dkit.Error):
        np.asarray(raw)


def test_wait_without_grab_fails_at_once():
    slow = CAMERAS["RX72"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1")
    with vm3dkit.Camera(slow) as cam:
        assert not cam.grabbing
        started = time.monotonic()
        with pytest.raises(vm3dkit.Error) as info:
            cam.wait(60000)
        assert info.value.code == -1101 and "grab()" in info.value.message
        cam.grab()
        assert cam.grabbing
        cam.freeze()
        with pytest.raises(vm3dkit.Error, match="not grabbing"):
            cam.wait(60000)
        assert time.monotonic() - started < 10, "a wait that cannot end waited"


def test_frames_and_scan_leave_a_grabbing_camera_grabbing(truth):
    with vm3dkit.Camera(CAMERAS["RX72"]) as cam:
        cam.grab()
        seen = [truth.frame_number(cam.raw_frame()) for _ in cam.frames(2, timeout_ms=2000)]
        assert cam.grabbing
        cam.scan(2, timeout_ms=2000)
        assert cam.grabbing
        cam.wait(2000)  # frames still come
        assert truth.frame_number(cam.raw_frame()) > seen[-1]
        cam.freeze()
        cam.scan(1, timeout_ms=2000)
        assert not cam.grabbing
        for _ in cam.frames(1, timeout_ms=2000):
            assert cam.grabbing
        assert not cam.grabbing


def read_files(folder, names=("range.png", "preview.png", "cloud.ply", "scan.csv", "grey.png")):
    return {name: (folder / name).read_bytes() for name in names if (folder / name).is_file()}


def test_save_takes_non_finite_positions_as_invalid(tmp_path):
    with vm3dkit.Camera(CAMERAS["RX72"]) as cam:
        scan = cam.scan(3, timeout_ms=2000)
    columns = np.flatnonzero(scan.valid[0])[:4]
    assert columns.size == 4, "the scene shows the laser line"
    holes = scan.profile.copy()
    holes[0, columns] = 0
    scan.profile[0, columns] = [np.inf, np.nan, -np.inf, np.float32(np.inf)]
    assert not scan.valid[0, columns].any() and scan.valid.sum() == (holes > 0).sum()
    assert not scan.range_image()[0, columns].any()
    scan.save(tmp_path / "non-finite")
    with_holes = vm3dkit.Scan(holes, scan.width, scan.quality, scan.linescan, scan.grey, scan.lost_frames,
                              scan.model, scan.peak)
    with_holes.save(tmp_path / "holes")
    names = ("range.png", "preview.png", "cloud.ply")
    assert read_files(tmp_path / "non-finite", names) == read_files(tmp_path / "holes", names)


def make_link(path):
    target = path.parent.parent / "target"
    target.write_bytes(b"kept")
    path.symlink_to(target)


@pytest.mark.parametrize("name, make", [
    ("grey.png", lambda p: p.mkdir()),
    ("scan.csv", lambda p: p.mkdir()),
    ("grey.png", make_link),
    ("range.png", make_link),
    ("grey.png", os.mkfifo),
], ids=["grey-folder", "csv-folder", "grey-link", "range-link", "grey-fifo"])
def test_save_checks_every_file_before_writing_any(tmp_path, name, make):
    """grey.png was written last, after the other files were replaced: one
    that could not be written left a mixed folder, a link had its target
    overwritten and a FIFO blocked."""
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        first = cam.scan(2, timeout_ms=2000)
        second = cam.scan(3, timeout_ms=2000)
    folder = tmp_path / "out"
    first.save(folder)
    (folder / name).unlink()
    make(folder / name)
    before = read_files(folder)
    with pytest.raises(OSError, match=name):
        second.save(folder)
    assert read_files(folder) == before
    if (tmp_path / "target").exists():
        assert (tmp_path / "target").read_bytes() == b"kept"


def test_simulator_messages_do_not_speak_of_gige():
    with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
        for call in (lambda: cam.raw_frame(), lambda: cam.frame(), lambda: cam.profile()):
            with pytest.raises(vm3dkit.Error) as info:
                call()
            assert "GigE" not in info.value.message and "No frame yet" in info.value.message


def test_objects_whose_construction_failed_stay_whole():
    """The object of a failed Camera() or PeakFinder() lives on in the
    traceback's frames, where pytest shows its repr; pybind11 ran its
    methods on uninitialised memory, and the repr crashed the interpreter."""
    made = []

    class Keep(vm3dkit.Camera):
        def __init__(self, name):
            made.append(self)
            super().__init__(name)

    class KeepFinder(vm3dkit.PeakFinder):
        def __init__(self, **arguments):
            made.append(self)
            super().__init__(**arguments)

    with pytest.raises(vm3dkit.Error):
        Keep("sim:Window.W=999999")
    with pytest.raises(TypeError):
        Keep(5)
    with pytest.raises(ValueError):
        KeepFinder(model="RX73", mode=3, roi_width=8, roi_height=8)
    failed, unnamed, finder = made
    assert repr(failed) == "<vm3dkit.Camera 'sim:Window.W=999999' closed>" and failed.closed
    assert repr(unnamed) == "<vm3dkit.Camera '' closed>" and not unnamed.grabbing
    for call in (failed.grab, failed.close, lambda: failed.features["Window.W"], lambda: failed.profile()):
        try:
            call()
        except vm3dkit.Error as error:
            assert error.code == -1100
    assert repr(finder) == "<vm3dkit.PeakFinder not made>"
    for call in (lambda: finder.profile_length, lambda: finder.profile(np.zeros((20, 8), np.uint8))):
        with pytest.raises(vm3dkit.Error, match="not made"):
            call()
