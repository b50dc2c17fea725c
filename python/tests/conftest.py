"""Fixtures of the vm3dkit tests. They run against an installed tree
(scripts/python-test): VM3DKIT_TEST_LIBDIR names its library folder, and
VM3DKIT_TEST_BINDIR its programs, and _vm3dkit_testing (build tree) hands
out raw frame handles. The simulator's truth comes from the test build of
libacquire (VM3DKIT_TEST_HOOKS), loaded before the package so that the
package's libraries use it in place of the installed one."""

import ctypes
import os
import pathlib
import socket

import numpy as np
import pytest

HOOKS = pathlib.Path(os.environ.get("VM3DKIT_TEST_HOOKS", ""))
# Named but missing is a broken test set-up, not a reason to skip the truth.
if os.environ.get("VM3DKIT_TEST_HOOKS") and not HOOKS.is_file():
    raise RuntimeError(f"VM3DKIT_TEST_HOOKS names {HOOKS}, which does not exist")
_hooks = ctypes.CDLL(str(HOOKS), mode=ctypes.RTLD_GLOBAL) if HOOKS.is_file() else None

import vm3dkit  # noqa: E402  (after the test build of libacquire)
import _vm3dkit_testing  # noqa: E402

LIBDIR = pathlib.Path(os.environ.get("VM3DKIT_TEST_LIBDIR", ""))
BINDIR = pathlib.Path(os.environ.get("VM3DKIT_TEST_BINDIR", ""))

# Small windows and fast frame rates keep every test short.
CAMERAS = {
    "RX71": "sim:CameraName=RX71 test;Window.W=32;Window.H=48;PeakDetector.Mode=1;AcquisitionFrameRate=2000",
    "RX72": "sim:CameraName=RX72 test;Window.W=64;Window.H=20;PeakDetector.Mode=1;AcquisitionFrameRate=2000",
    "RX73": "sim:CameraName=RX73 test;Window.W=64;Window.H=26;PeakDetector.Mode=1;"
            "PeakDetector.NrOfPeaks=2;AcquisitionFrameRate=2000",
}


def library(name: str) -> ctypes.CDLL:
    # The same file the extension loaded, so the same simulator state.
    path = LIBDIR / f"lib{name}.so"
    if not path.exists():
        pytest.skip(f"{path} not found: run through scripts/python-test")
    return ctypes.CDLL(str(path))


class Truth:
    """What the simulator encoded into one of its frames."""

    def __init__(self) -> None:
        if _hooks is None:
            pytest.skip("no test build of libacquire (VM3DKIT_TEST_HOOKS): run through scripts/python-test")
        self.lib = _hooks
        self.lib.acqtest_sim_truth.restype = ctypes.c_int
        self.lib.acqtest_sim_truth.argtypes = [ctypes.c_void_p, ctypes.c_int] + [ctypes.c_void_p] * 4 + [ctypes.c_int]
        self.lib.acqtest_sim_frame_number.restype = ctypes.c_int
        self.lib.acqtest_sim_frame_number.argtypes = [ctypes.c_void_p]

    def __call__(self, frame: vm3dkit.Frame, peak: int, length: int):
        arrays = [np.zeros(length, np.float32) for _ in range(3)] + [np.zeros(length, np.int16)]
        n = self.lib.acqtest_sim_truth(_vm3dkit_testing.frame_handle(frame), peak,
                                       *[a.ctypes.data for a in arrays], length)
        assert n >= 0, "the simulator does not know the frame"
        position, width, quality, linescan = arrays
        return position, width, quality, linescan.view(np.uint16)

    def frame_number(self, frame: vm3dkit.Frame) -> int:
        return self.lib.acqtest_sim_frame_number(_vm3dkit_testing.frame_handle(frame))


def private_network() -> bool:
    """True inside a network namespace of our own: loopback only."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


@pytest.fixture
def recording(tmp_path) -> str:
    """The name of a file camera playing three raw RX71 frames of the simulator."""
    with vm3dkit.Camera(CAMERAS["RX71"]) as cam:
        raws = [cam.raw_frame().to_numpy().copy() for _ in cam.frames(3)]
    path = tmp_path / "recording.pgm"
    with open(path, "wb") as out:
        for raw in raws:
            out.write(b"P5\n%d %d\n255\n" % (raw.shape[1], raw.shape[0]) + raw.tobytes())
    return f"file:{path}:32x48"


@pytest.fixture(scope="session")
def truth() -> Truth:
    return Truth()


@pytest.fixture(params=sorted(CAMERAS))
def model_name(request) -> str:
    return request.param


@pytest.fixture
def camera(model_name):
    with vm3dkit.Camera(CAMERAS[model_name]) as cam:
        yield cam
