"""RX71, RX72 and RX73 3D cameras of the vm3d kit, with numpy arrays.

    import vm3dkit
    with vm3dkit.Camera("sim:CameraName=RX73 demo;Window.W=640;Window.H=210") as cam:
        scan = cam.scan(200)          # (frames, points) float32 arrays
        print(scan.profile.shape, scan.lost_frames)

Cameras are named as for the vm3d tool: ``sim:SETTINGS`` (the simulated
camera), ``file:PATH:WIDTHxHEIGHT`` (a PGM recording) or ``gige:PARAMETERS``.
Failures of the kit raise vm3dkit.Error (a RuntimeError) with the kit's
code; time-outs raise vm3dkit.Timeout (also a TimeoutError); bad arguments
raise TypeError or ValueError. Numbers may be Python's or numpy's.

Millimetres: vm3dkit.calibrate() fits a Calibration to profiles of a
sawtooth target at known heights, Calibration.load() reads one, and
Calibration.map() and Camera.profile_mm() map profiles to (X, Z) in mm.
"""

import collections.abc
import enum
import os
from typing import Any, Dict, Iterator, Optional, Tuple, Type, Union

import numpy as np

from ._errors import Error, Timeout
from . import _arguments
from . import _vm3dkit
from ._vm3dkit import Frame
from ._calibration import FEATURE_DTYPE, Calibration, CalibrationReport, Window, calibrate
from . import zerlin

# Shown as vm3dkit.Error in tracebacks, where users meet them.
Error.__module__ = Timeout.__module__ = __name__

__all__ = ["Calibration", "CalibrationReport", "Camera", "Error", "FEATURE_DTYPE", "Features", "Frame", "Model",
           "PeakFinder", "Scan", "Timeout", "Window", "calibrate", "zerlin"]
__version__ = "1.0.0"


class Model(enum.IntEnum):
    """Camera models, numbered as the kit numbers them."""

    RX71 = 0
    RX72 = 1
    RX73 = 2


def _model(value: Union["Model", int, str]) -> Model:
    if isinstance(value, str):
        try:
            return Model[value.upper()]
        except KeyError:
            raise ValueError(f"unknown camera model {value!r}: use RX71, RX72 or RX73") from None
    number = _arguments.integer(value, "model", what="a Model, an int or a name such as 'RX73'")
    try:
        return Model(number)
    except ValueError:
        raise ValueError(f"unknown camera model {number}: use 0 (RX71), 1 (RX72) or 2 (RX73)") from None


_FEATURE_TYPES: Dict[str, Type[Any]] = {"int": int, "float": float, "str": str}


class Features(collections.abc.Mapping):  # type: ignore[type-arg]
    """The features of a camera by name, as a mapping.

    ``cam.features["Window.W"]`` reads a feature with its own type (int,
    float or str); assignment writes one, with numpy scalars taken as the
    numbers they are and an int taken for a float feature. A value of
    another type than the feature's is refused with TypeError, never
    converted. Reading a feature the camera lacks raises vm3dkit.Error.

    ``name in features`` is True for any feature the camera reads.
    Iteration, ``len()``, ``keys()``, ``items()`` and ``types()`` cover the
    kit's known features (the ones ``vm3d info`` lists) that the camera
    reads; a recording has none. Each reads the camera again.
    """

    __slots__ = ("_camera",)

    def __init__(self, camera: "Camera") -> None:
        self._camera = camera

    def __getitem__(self, name: str) -> Union[int, float, str]:
        return self._camera._get_feature(_arguments.text(name, "feature name"))

    def __setitem__(self, name: str, value: Union[int, float, str]) -> None:
        name = _arguments.text(name, "feature name")
        self._camera._set_feature(name, _arguments.feature_value(name, value))

    def __contains__(self, name: object) -> bool:
        if not isinstance(name, str):
            return False
        try:
            self[name]
        except Error as error:
            if error.code == -1100:  # closed camera: not a missing feature
                raise
            return False
        except ValueError:
            return False
        return True

    def _known(self) -> "list[Tuple[str, str]]":
        return list(self._camera._feature_types())

    def __iter__(self) -> Iterator[str]:
        return iter([name for name, _ in self._known()])

    def __len__(self) -> int:
        return len(self._known())

    def types(self) -> Dict[str, Type[Any]]:
        """The type each known feature reads as (int, float or str), by name."""
        return {name: _FEATURE_TYPES[kind] for name, kind in self._known()}

    def get(self, name: str, default: Any = None) -> Any:
        """The feature's value, or ``default`` when the camera cannot read it."""
        if not isinstance(name, str):
            return default
        try:
            return self[name]
        except Error as error:
            if error.code == -1100:
                raise
            return default

    def __repr__(self) -> str:
        return f"<vm3dkit.Features of {self._camera!r}>"


class Scan:
    """The arrays of a scan: one row per frame, one column per profile point.

    ``profile``, ``width`` and ``quality`` are float32, ``linescan`` uint16
    (RX73 only, else None), ``grey`` the grey image of the last frame (mode
    1 only, else None), ``lost_frames`` the camera's count (None where the
    interface counts none).
    """

    def __init__(self, profile: np.ndarray, width: np.ndarray, quality: np.ndarray,
                 linescan: Optional[np.ndarray], grey: Optional[np.ndarray],
                 lost_frames: Optional[int], model: Model, peak: int) -> None:
        self.profile = profile
        self.width = width
        self.quality = quality
        self.linescan = linescan
        self.grey = grey
        self.lost_frames = lost_frames
        self.model = model
        self.peak = peak

    @property
    def frames(self) -> int:
        """Rows: the frames scanned."""
        return int(self.profile.shape[0])

    @property
    def points(self) -> int:
        """Columns: the profile length."""
        return int(self.profile.shape[1])

    @property
    def valid(self) -> np.ndarray:
        """Boolean mask of the points that carry a peak: a finite position and
        a quality above 0."""
        with np.errstate(invalid="ignore"):
            return (self.profile > 0) & np.isfinite(self.profile) & (self.quality > 0)

    def range_image(self) -> np.ndarray:
        """The 16-bit range image vm3d writes: round(position x 64), 0 where not valid."""
        values = np.where(self.valid, np.round(self.profile.astype(np.float64) * 64.0), 0.0)
        return np.clip(values, 0, 65535).astype(np.uint16)

    def save(self, folder: Union[str, "os.PathLike[str]"], *, scale_x: float = 1.0,
             scale_y: float = 1.0, scale_z: float = 1.0) -> None:
        """Writes the files of ``vm3d scan`` into ``folder`` (created if needed).

        range.png, preview.png, cloud.ply (the valid points scaled by
        scale_x, scale_y and scale_z), scan.csv and, with a grey image,
        grey.png. Raises OSError when a file cannot be written; every file
        is checked before the first is written (each must be a regular file
        or none: never a folder, link, FIFO or device), so a scan refused
        there leaves the folder as it was.
        """
        path = _arguments.path(folder, "folder")
        extents = {"scale_x": self.points - 1, "scale_y": self.frames - 1, "scale_z": 1024}
        scales = []
        for name, value in (("scale_x", scale_x), ("scale_y", scale_y), ("scale_z", scale_z)):
            scale = _arguments.finite(value, name)
            # The point cloud holds 32-bit floats.
            if abs(scale) * extents[name] > np.finfo(np.float32).max:
                raise ValueError(f"{name} {scale} makes coordinates too large for the point cloud")
            scales.append(scale)
        _vm3dkit._save_scan(path, self.profile, self.width, self.quality, self.linescan, self.grey, *scales)

    def __repr__(self) -> str:
        return f"<vm3dkit.Scan {self.frames} frames x {self.points} points, {self.model.name}, peak {self.peak}>"


class Camera(_vm3dkit._Camera):
    """A camera of the kit, opened by name as for ``vm3d``.

    Use it as a context manager or call close(); every call on a closed
    camera raises vm3dkit.Error (code -1100). Calls from several threads are
    serialised by the camera's own lock, and waits release the GIL. Ctrl-C
    ends an open or a wait at once (KeyboardInterrupt). A process made by
    fork() can only close the cameras it inherited.
    """

    def __init__(self, name: str) -> None:
        super().__init__()
        self._open(_arguments.text(name, "name"))

    @property
    def model(self) -> Model:
        """The camera model: Model.RX71, RX72 or RX73."""
        return Model(self._model)

    @property
    def features(self) -> Features:
        """The camera's features by name (see Features)."""
        return Features(self)

    def close(self) -> None:
        """Releases the camera; waits for a call in another thread to end first.
        Closing a closed camera does nothing."""
        self._close()

    def grab(self) -> None:
        """Starts acquisition."""
        self._grab()

    def freeze(self) -> None:
        """Stops acquisition; the camera then has no current frame."""
        self._freeze()

    def wait(self, timeout_ms: int = 5000) -> None:
        """Waits for the next frame.

        Raises vm3dkit.Timeout (code -16) when none comes within timeout_ms,
        and vm3dkit.Error at once when the camera is not grabbing. The GIL
        is released meanwhile and Ctrl-C ends the wait (KeyboardInterrupt).
        """
        self._wait(_arguments.milliseconds(timeout_ms))

    @property
    def window(self) -> Optional[Window]:
        """The window the camera's profiles come from now, as a calibration
        records it (read from its features); None for a recording."""
        window = self._window
        return None if window is None else Window(*window)

    def profile_mm(self, calibration: Calibration, peak: int = 0,
                   current: bool = False) -> Tuple[np.ndarray, np.ndarray]:
        """The profile in millimetres through ``calibration``: ``(x, z)``,
        float32 arrays of the profile length, NaN where there is no peak or
        the point lies outside what the calibration covers.

        ``peak`` and ``current`` as for profile(). The calibration is
        applied to the camera's present window (read once, and again after
        a feature is written through this camera); a window it does not fit
        raises vm3dkit.Error (code -9) naming the difference. A recording
        is taken as frames of the window the calibration was made for,
        which must be an RX71's as wide as the recording's grey image.
        """
        if not isinstance(calibration, Calibration):
            raise TypeError(f"calibration must be a vm3dkit.Calibration, not {type(calibration).__name__}")
        return self._profile_mm(calibration, _arguments.integer(peak, "peak", 0, 1), bool(current))

    def frame(self, current: bool = False) -> Frame:
        """The grey image of the newest frame (current True: of the frame
        taken last) as a vm3dkit.Frame."""
        return self._frame(bool(current), False)

    def raw_frame(self, current: bool = False) -> Frame:
        """The newest raw frame (current True: the frame taken last) as a
        vm3dkit.Frame."""
        return self._frame(bool(current), True)

    def save_config(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the camera's configuration to a file; ``sim:config=PATH``
        opens a simulated camera with it again."""
        self._save_config(_arguments.path(path, "path"))

    def frames(self, n: Optional[int] = None, timeout_ms: int = 5000) -> Iterator[int]:
        """Yields 0, 1, ... once per new frame (n frames, or endlessly for
        None). Grabs first and freezes when the loop ends, also on break or
        an exception, unless the camera was grabbing already: then it stays
        so. Raises vm3dkit.Timeout when a frame is late."""
        count = None if n is None else _arguments.integer(n, "n", 0, None, "an int or None")
        return self._frames(count, _arguments.milliseconds(timeout_ms))

    def _frames(self, count: Optional[int], timeout_ms: int) -> Iterator[int]:
        started = not self.grabbing
        if started:
            self.grab()
        try:
            i = 0
            while count is None or i < count:
                self._wait(timeout_ms)
                yield i
                i += 1
        finally:
            if started and not self.closed:
                self.freeze()

    def scan(self, frames: int = 200, peak: int = 0, timeout_ms: int = 5000) -> Scan:
        """Scans ``frames`` frames as ``vm3d scan`` does and returns a Scan.

        Grabs, decodes profile, width, quality and (RX73) line scan of every
        new frame, keeps the grey image of the last one (mode 1) and the
        lost-frame count, and freezes; a camera that was grabbing already
        stays so. ``peak`` 1 needs an RX73 with PeakDetector.NrOfPeaks=2.
        Ctrl-C ends it (KeyboardInterrupt).
        """
        count = _arguments.integer(frames, "frames", 1, _arguments.INT_MAX)
        which = _arguments.integer(peak, "peak", 0, 1)
        profile, width, quality, linescan, grey, lost, model = self._scan(
            count, which, _arguments.milliseconds(timeout_ms))
        return Scan(profile, width, quality, linescan, grey, lost, Model(model), which)

    def __enter__(self) -> "Camera":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else "open"
        return f"<vm3dkit.Camera {self.name!r} {state}>"


class PeakFinder(_vm3dkit._PeakFinder):
    """The peak-data decoder without a camera.

    Configured as a camera would configure it: ``model`` (Model, 0-2 or
    "RX73"), ``mode`` (0 grey image only, 1 grey image and peak data, 2
    peak data only), ``resolution`` (0 8 bits, 1 10 bits, 2 12 bits),
    ``roi_width`` and ``roi_height`` (for RX72/RX73 in mode 1 the grey-image
    lines only), ``data_format_3d`` (RX73 packing). Frames are
    vm3dkit.Frame objects or 2-D uint8/uint16 arrays of raw frames.

    profile(), width(), quality() and linescan() decode one array of a frame
    for peak 0 or 1 (RX73): a new zeroed array of the profile length, or out
    filled and returned (1-D, C-contiguous, writable, of the exact dtype;
    anything else is refused).
    """

    def __init__(self, model: Union[Model, int, str], mode: int = 1, resolution: int = 0, *,
                 roi_width: int, roi_height: int, data_format_3d: int = 0, status_line: int = 0) -> None:
        super().__init__()
        self._configure(int(_model(model)), _arguments.integer(mode, "mode"),
                         _arguments.integer(resolution, "resolution"),
                         _arguments.integer(roi_width, "roi_width"), _arguments.integer(roi_height, "roi_height"),
                         _arguments.integer(data_format_3d, "data_format_3d"),
                         _arguments.integer(status_line, "status_line"))

    @property
    def model(self) -> Model:
        """The configured model."""
        return Model(self.config["model"])

    def profile(self, frame: Any, peak: int = 0, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Peak positions in pixels as float32 (see the class)."""
        return self._profile(frame, _arguments.integer(peak, "peak", 0, 1), out)

    def width(self, frame: Any, peak: int = 0, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Peak widths as float32 (see the class)."""
        return self._width(frame, _arguments.integer(peak, "peak", 0, 1), out)

    def quality(self, frame: Any, peak: int = 0, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Peak qualities as float32 (see the class)."""
        return self._quality(frame, _arguments.integer(peak, "peak", 0, 1), out)

    def linescan(self, frame: Any, peak: int = 0, out: Optional[np.ndarray] = None) -> np.ndarray:
        """Line-scan values as uint16, RX73 only (see the class)."""
        return self._linescan(frame, _arguments.integer(peak, "peak", 0, 1), out)

    def grey(self, frame: Any) -> Frame:
        """The grey image of a mode 1 frame, as a vm3dkit.Frame."""
        return self._grey(frame)

    def __repr__(self) -> str:
        try:
            c = self.config
        except Error:  # its configuration was refused: shown in that traceback
            return "<vm3dkit.PeakFinder not made>"
        return (f"<vm3dkit.PeakFinder {self.model.name} mode {c['mode']} "
                f"{c['roi_width']}x{c['roi_height']}>")
