"""Calibrations: fitted to the simulated camera's sawtooth, saved and
loaded, mapping arrays and a camera's profiles to millimetres, windows, bad
input, and threads."""

import json
import math
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import vm3dkit

# The simulated RX73 with its optics (0.03 px of noise per point), the
# sawtooth of pitch 8 mm and depth 4 mm on its stage.
SIM = ("sim:CameraName=RX73 calibration;Window.W=2048;Window.H=10;PeakDetector.Mode=2;PeakDetector.NrOfPeaks=1;"
       "AcquisitionFrameRate=10000;Sim.Scene=sawtooth")
HEIGHTS = (0, 12, 24, 36, 48, 60)
# How well a plane measures over the calibrated width: 0.05% of the 64 mm.
PLANE = 0.032


def camera(settings=""):
    return vm3dkit.Camera(SIM + (";" + settings if settings else ""))


def new_profile(cam, **kwargs):
    cam.grab()
    try:
        cam.wait(5000)
        return cam.profile(**kwargs)
    finally:
        cam.freeze()


def new_profile_mm(cam, calibration):
    return frame_mm(cam, calibration)[:2]


def frame_mm(cam, calibration):
    """x, z and the positions of one new frame."""
    cam.grab()
    try:
        cam.wait(5000)
        x, z = cam.profile_mm(calibration)
        return x, z, cam.profile(current=True)
    finally:
        cam.freeze()


@pytest.fixture(scope="module")
def poses():
    with camera() as cam:
        result = []
        for height in HEIGHTS:
            cam.features["Sim.StageHeight"] = float(height)
            result.append((height, new_profile(cam)))
        return result


@pytest.fixture(scope="module")
def calibration(poses):
    with camera() as cam:
        return vm3dkit.calibrate(target=(8, 4), poses=poses, window=cam.window)


@pytest.fixture(scope="module")
def plane():
    """A camera of the calibrated window on the bare stage at 25 mm."""
    with camera("Sim.Scene=plane;Sim.StageHeight=25") as cam:
        yield cam


def assert_plane(x, z, height, at_least):
    seen = np.isfinite(z)
    assert seen.sum() >= at_least
    assert np.array_equal(seen, np.isfinite(x))
    assert np.abs(z[seen] - height).max() <= PLANE


def test_the_fit_reports_what_it_found(calibration, poses):
    r = calibration.report
    assert isinstance(r, vm3dkit.CalibrationReport)
    assert r.window == vm3dkit.Window(0, 0, 2048, 2048, "RX73") == calibration.window
    assert r.poses == 6 and r.z_range == (0.0, 64.0) and (r.pitch, r.depth) == (8.0, 4.0)
    assert r.model == "plane-projective-radial2" and r.time.endswith("Z")
    assert 0 < r.rms_px < 0.05 and r.rms_mm <= r.max_mm < 0.01
    assert r.x_range[0] < -40 and r.x_range[1] > 40
    f = calibration.features
    assert f.dtype == vm3dkit.FEATURE_DTYPE and f.size == r.features
    assert set(f["pose"]) == set(range(6)) and set(f["kind"]) == {0, 1}
    # Valleys at the pose's height, tips a depth above; the fit explains both.
    heights = np.array(HEIGHTS, float)[f["pose"]]
    np.testing.assert_array_equal(f["z"], heights + 4.0 * f["kind"])
    assert np.abs(f["mapped_z"] - f["z"]).max() < 0.01
    assert np.abs(f["mapped_x"] - f["x"]).max() < 0.01
    # A feature found at a point maps where the calibration maps that point.
    x, z = calibration.map(f["point"], f["position"])
    np.testing.assert_allclose(x, f["mapped_x"], atol=1e-3)
    np.testing.assert_allclose(z, f["mapped_z"], atol=1e-3)


def test_save_and_load_keep_the_mapping(calibration, tmp_path):
    path = tmp_path / "rx73.cal.json"
    calibration.save(path)
    assert json.loads(path.read_text())["version"] == 1
    loaded = vm3dkit.Calibration.load(str(path))
    assert loaded.report == calibration.report
    assert loaded.features.size == 0, "a file keeps the residuals, not the features"
    columns = np.arange(2048)
    positions = np.linspace(100, 900, 2048, dtype=np.float32)
    for a, b in zip(loaded.map(columns, positions), calibration.map(columns, positions)):
        np.testing.assert_array_equal(a, b)
    assert "RX73" in repr(loaded) and "64" in repr(loaded)


def test_profile_mm_maps_the_profile_it_takes(calibration, plane):
    x, z, positions = frame_mm(plane, calibration)
    assert x.dtype == z.dtype == np.float32 and x.shape == z.shape == (2048,)
    assert_plane(x, z, 25.0, 2000)
    # The same frame's profile through map(): the same millimetres.
    mx, mz = calibration.map(np.arange(2048), positions)
    np.testing.assert_array_equal(mx, x)
    np.testing.assert_array_equal(mz, z)
    assert np.all(np.diff(x[np.isfinite(x)]) > 0), "X grows with the column"


def test_map_broadcasts_and_keeps_the_shape(calibration, plane):
    plane.grab()
    rows = np.stack([(plane.wait(5000), plane.profile())[1] for _ in range(3)])
    plane.freeze()
    x, z = calibration.map(np.arange(2048), rows)
    assert x.shape == z.shape == (3, 2048)
    for i in range(3):
        row_x, row_z = calibration.map(np.arange(2048.0), rows[i].astype(np.float64))
        np.testing.assert_array_equal(x[i], row_x)
        np.testing.assert_array_equal(z[i], row_z)
    one_x, one_z = calibration.map(1024, rows[0, 1024])
    assert one_x.shape == () and one_z == z[0, 1024]
    # No peak, outside the covered points, beyond the covered heights: NaN.
    nx, nz = calibration.map([1024, 1024, -5, 1024], [0.0, np.nan, 500.0, 5000.0])
    assert np.isnan(nx).all() and np.isnan(nz).all()
    with pytest.raises(ValueError, match="do not broadcast"):
        calibration.map(np.arange(3), np.zeros(4))


def test_another_window_of_the_camera(calibration):
    with camera("Sim.Scene=plane;Sim.StageHeight=25;Window.X=400;Window.W=1200") as cam:
        window = cam.window
        assert window == vm3dkit.Window(400, 0, 1200, 2048, "RX73")
        x, z, positions = frame_mm(cam, calibration)
        assert_plane(x, z, 25.0, 1150)
    wx, wz = calibration.map(np.arange(1200), positions, window=window)
    np.testing.assert_array_equal(wx, x)
    np.testing.assert_array_equal(wz, z)
    # Taken as points of the calibrated window they lie 400 columns off.
    ox, _ = calibration.map(np.arange(1200), positions)
    seen = np.isfinite(ox) & np.isfinite(wx)
    assert np.all(ox[seen] < wx[seen] - 10)


def test_fork_while_another_thread_maps(calibration, tmp_path):
    """fork() while another thread mapped left the calibration's lock held
    in the child, whose map with another window then waited for ever."""
    path = tmp_path / "cal.json"
    calibration.save(str(path))
    script = f"""
        import os, sys, threading, time, numpy as np, vm3dkit
        cal = vm3dkit.Calibration.load({str(path)!r})
        columns = np.tile(np.arange(2048, dtype=np.float32), 2048)
        positions = np.full(columns.shape, 500.0, dtype=np.float32)

        def mapper():
            while True:
                cal.map(columns, positions)  # without the GIL, under the shared lock

        threading.Thread(target=mapper, daemon=True).start()
        other = vm3dkit.Window(400, 0, 1200, 2048, "RX73")
        for _ in range(5):
            time.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                cal.map(np.arange(10, dtype=np.float32), np.full(10, 500.0, dtype=np.float32), window=other)
                os._exit(0)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.02)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                sys.exit("the child hangs")
            if status != 0:
                sys.exit(f"the child failed: {{status}}")
    """
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                            timeout=150)
    assert result.returncode == 0, result.stdout + result.stderr


def test_window_writes_apply_the_calibration_again(calibration, plane):
    plane.features["Window.Y"] = 4
    try:
        with pytest.raises(vm3dkit.Error, match="Window.Y") as refused:
            new_profile_mm(plane, calibration)
        assert refused.value.code == -9
        with pytest.raises(vm3dkit.Error, match="Window.Y"):
            calibration.map([0], [500.0], window=plane.window)
    finally:
        plane.features["Window.Y"] = 0
    assert_plane(*new_profile_mm(plane, calibration), 25.0, 2000)


def test_a_calibration_without_a_window_maps_but_fits_no_camera(poses, plane):
    anonymous = vm3dkit.calibrate((8, 4), poses)
    assert anonymous.window == vm3dkit.Window(0, 0, 2048, 2048, "")
    x, z = anonymous.map(np.arange(2048), new_profile(plane))
    assert_plane(x, z, 25.0, 2000)
    with pytest.raises(vm3dkit.Error, match="names no camera") as refused:
        new_profile_mm(plane, anonymous)
    assert refused.value.code == -9


def test_columns_outside_the_calibrated_ones_are_refused():
    with camera("Window.X=400;Window.W=1200") as cam:
        poses = []
        for height in HEIGHTS:
            cam.features["Sim.StageHeight"] = float(height)
            poses.append((height, new_profile(cam)))
        narrow = vm3dkit.calibrate((8, 4), poses, window=cam.window)
    with camera("Sim.Scene=plane;Sim.StageHeight=25") as wide:
        with pytest.raises(vm3dkit.Error, match="not inside the calibrated columns 400 .. 1599") as refused:
            new_profile_mm(wide, narrow)
        assert refused.value.code == -9
        wide.features["Window.W"] = 1000
        wide.features["Window.X"] = 500
        assert_plane(*new_profile_mm(wide, narrow), 25.0, 950)


def test_another_model_is_refused(calibration):
    with vm3dkit.Camera("sim:CameraName=RX72 test;Window.W=64;Window.H=20;Sim.Scene=plane") as cam:
        with pytest.raises(vm3dkit.Error, match='not "RX72"') as refused:
            new_profile_mm(cam, calibration)
    assert refused.value.code == -9


@pytest.mark.parametrize("target, given, error, says", [
    ((0, 4), "poses", ValueError, "target pitch must be above 0"),
    ((8, -4), "poses", ValueError, "target depth must be above 0"),
    ((8, math.nan), "poses", ValueError, "target depth must be finite"),
    ((math.inf, 4), "poses", ValueError, "target pitch must be finite"),
    ("8,4", "poses", TypeError, "target must be a pair"),
    ((8,), "poses", TypeError, "target must be a pair"),
    ((8, "4"), "poses", TypeError, "target depth must be a number"),
    ((8, 4), "one", ValueError, "at least two poses"),
    ((8, 4), "negative height", ValueError, "pose 1: height must be 0 mm or more"),
    ((8, 4), "nan height", ValueError, "pose 0: height must be finite"),
    ((8, 4), "2-D positions", ValueError, "pose 0: positions must be one profile"),
    ((8, 4), "other length", ValueError, "pose 1 has 2000 positions, pose 0 has 2048"),
    ((8, 4), "text", TypeError, "pose 1: positions must be numbers"),
    ((8, 4), "no pairs", TypeError, "pose 0 must be a pair"),
])
def test_bad_arguments_to_calibrate(poses, target, given, error, says):
    first, second = poses[0], poses[1]
    cases = {
        "poses": poses,
        "one": [first],
        "negative height": [first, (-1.0, second[1])],
        "nan height": [(math.nan, first[1]), second],
        "2-D positions": [(0, np.stack([first[1], first[1]])), second],
        "other length": [first, (12, second[1][:2000])],
        "text": [first, (12, "positions")],
        "no pairs": [first[1], second[1]],
    }
    with pytest.raises(error, match=says):
        vm3dkit.calibrate(target, cases[given])


@pytest.mark.parametrize("case, code, says", [
    ("one height twice", -8, "height"),
    ("no target", -7, "Pose 0"),
    ("depth 5% off", -8, ""),
])
def test_fits_the_data_refuse(poses, case, code, says):
    with camera("Sim.Scene=plane") as cam:
        flat = []
        for height in (0, 12):
            cam.features["Sim.StageHeight"] = float(height)
            flat.append((height, new_profile(cam)))
    target, given = {
        "one height twice": ((8, 4), [poses[0], (0, poses[1][1])]),
        "no target": ((8, 4), flat),
        "depth 5% off": ((8, 4.2), poses),
    }[case]
    with pytest.raises(vm3dkit.Error, match=says) as refused:
        vm3dkit.calibrate(target, given)
    assert refused.value.code == code


def test_files_that_are_no_calibration(tmp_path, calibration):
    other = tmp_path / "other.json"
    other.write_text('{"format": "something else", "version": 1}')
    newer = tmp_path / "newer.json"
    calibration.save(newer)
    text = json.loads(newer.read_text())
    text["version"] = 99
    newer.write_text(json.dumps(text))
    for path, code, says in [(other, -6, "not a calibration file"), (newer, -6, "version"),
                             (tmp_path / "missing.json", -5, "missing.json"), (tmp_path, -5, "folder")]:
        with pytest.raises(vm3dkit.Error, match=says) as refused:
            vm3dkit.Calibration.load(path)
        assert refused.value.code == code, path
    with pytest.raises(TypeError, match="path"):
        vm3dkit.Calibration.load(42)
    # A failed save leaves what was there.
    folder = tmp_path / "a folder"
    folder.mkdir()
    with pytest.raises(vm3dkit.Error) as refused:
        calibration.save(folder)
    assert refused.value.code == -5 and folder.is_dir()


def test_bad_arguments_to_map_and_profile_mm(calibration, plane):
    with pytest.raises(TypeError, match="a Calibration is made by"):
        vm3dkit.Calibration()
    with pytest.raises(TypeError, match="columns must be numbers"):
        calibration.map("abc", [1.0])
    with pytest.raises(TypeError, match="positions must be numbers"):
        calibration.map([1], [object()])
    with pytest.raises(TypeError, match="window must be a vm3dkit.Window"):
        calibration.map([1], [1.0], window=(0, 0, 2048, 2048, "RX73"))
    with pytest.raises(ValueError, match="window.model must be at most 31 ASCII"):
        calibration.map([1], [1.0], window=vm3dkit.Window(0, 0, 2048, 2048, "R" * 40))
    with pytest.raises(TypeError, match="window.x must be an int"):
        calibration.map([1], [1.0], window=vm3dkit.Window(0.5, 0, 2048, 2048, "RX73"))
    with pytest.raises(TypeError, match="calibration must be a vm3dkit.Calibration"):
        plane.profile_mm("rx73.cal.json")
    with pytest.raises(ValueError, match="peak must be 0 or 1"):
        plane.profile_mm(calibration, peak=2)


def test_a_recording_of_the_calibrated_window(tmp_path):
    """A recording plays as RX71 data: with an RX71's calibration it maps as
    the camera did."""
    rx71 = "sim:CameraName=RX71 test;PeakDetector.Mode=1;AcquisitionFrameRate=2000;Sim.Pitch=4;Sim.Depth=2"
    with vm3dkit.Camera(rx71 + ";Sim.Scene=sawtooth") as cam:
        poses = []
        for height in HEIGHTS:
            cam.features["Sim.StageHeight"] = float(height)
            poses.append((height, new_profile(cam)))
        rx71_calibration = vm3dkit.calibrate((4, 2), poses, window=cam.window)
    with vm3dkit.Camera(rx71 + ";Sim.Scene=plane;Sim.StageHeight=25") as cam:
        raws = [cam.raw_frame().to_numpy().copy() for _ in cam.frames(2)]
    path = tmp_path / "plane.pgm"
    path.write_bytes(b"".join(b"P5\n%d %d\n255\n" % (r.shape[1], r.shape[0]) + r.tobytes() for r in raws))
    with vm3dkit.Camera(f"file:{path}:1024x512") as player:
        assert player.window is None
        assert_plane(*new_profile_mm(player, rx71_calibration), 25.0, 500)
    with vm3dkit.Camera(f"file:{path}:1000x512") as narrower:
        with pytest.raises(vm3dkit.Error, match="1000 grey-image columns"):
            new_profile_mm(narrower, rx71_calibration)


def test_threads_share_a_calibration_across_windows(calibration):
    """Threads mapping points of different windows through one calibration
    each get their own window's millimetres."""
    positions = np.linspace(200, 800, 1200, dtype=np.float32)
    windows = [None, vm3dkit.Window(400, 0, 1200, 2048, "RX73"), vm3dkit.Window(848, 0, 1200, 2048, "RX73")]
    expected = [calibration.map(np.arange(1200), positions, window=w) for w in windows]
    errors = []

    def run(i):
        try:
            for k in range(300):
                which = (i + k) % 3
                x, z = calibration.map(np.arange(1200), positions, window=windows[which])
                np.testing.assert_array_equal(x, expected[which][0])
                np.testing.assert_array_equal(z, expected[which][1])
        except BaseException as error:  # reported below
            errors.append(error)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors, errors


def test_large_maps_release_the_gil(calibration):
    """Another thread runs while a large array is mapped. With a switch
    interval far beyond the test, a thread hands the GIL over only where it
    releases it: the main thread, woken by the mapping thread's start, can
    run before that thread has finished only if a mapping released it."""
    columns = np.tile(np.arange(2048, dtype=np.float32), 4096)
    positions = np.full(columns.shape, 500.0, np.float32)
    started = threading.Event()
    finished = [False]

    def mapper():
        started.set()
        for _ in range(20):
            calibration.map(columns, positions)
        finished[0] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        thread = threading.Thread(target=mapper)
        thread.start()
        started.wait()
        ran_meanwhile = not finished[0]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert ran_meanwhile, "the main thread never ran while the mappings ran"
