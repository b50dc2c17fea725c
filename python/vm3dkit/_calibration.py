"""Calibrations of vm3dkit: profile points to millimetres (see vm3dkit.Calibration)."""

import collections.abc
import os
import typing
from typing import Any, List, Optional, Tuple, Union

import numpy as np

from . import _arguments
from . import _vm3dkit  # type: ignore[attr-defined]  # the extension: typed by the package's stubs

_PathArg = Union[str, bytes, "os.PathLike[str]", "os.PathLike[bytes]"]


class Window(typing.NamedTuple):
    """The window of a camera that profiles come from, as a calibration
    records it: its features "Window.X", "Window.Y", "Window.W" and
    "SensorWidth" and the camera model's name ("RX73"; "" for none known).
    ``Camera.window`` gives a camera's present one."""

    x: int
    y: int
    width: int
    sensor_width: int
    model: str


class CalibrationReport(typing.NamedTuple):
    """What a calibration says of itself.

    ``rms_mm`` and ``max_mm``: the residuals of the target's features in the
    laser plane, RMS and largest; ``rms_px`` and ``max_px`` the same on the
    sensor. ``z_range`` and ``x_range``: the heights (the lowest pose to the
    highest plus the depth) and X of the features covered, in mm;
    ``points``: the first and last profile point covered. ``poses`` and
    ``features`` fitted, the target's ``pitch`` and ``depth``, the
    ``window`` it was made for, the calibration ``model``'s name and the UTC
    ``time`` of the fit.
    """

    rms_mm: float
    max_mm: float
    rms_px: float
    max_px: float
    z_range: Tuple[float, float]
    x_range: Tuple[float, float]
    points: Tuple[int, int]
    poses: int
    features: int
    pitch: float
    depth: float
    window: Window
    model: str
    time: str


#: One feature of the target as the fit found and explains it (see
#: Calibration.features); kind 0 is a valley, 1 a tip.
FEATURE_DTYPE = np.dtype([
    ("point", "<f8"), ("position", "<f8"), ("x", "<f8"), ("z", "<f8"),
    ("mapped_x", "<f8"), ("mapped_z", "<f8"), ("expected_point", "<f8"), ("expected_position", "<f8"),
    ("pose", "<i4"), ("kind", "<i4"),
])


def _window(value: Any, name: str = "window") -> Optional[Tuple[int, int, int, int, str]]:
    if value is None:
        return None
    if not isinstance(value, Window):
        raise TypeError(f"{name} must be a vm3dkit.Window (e.g. camera.window) or None, not {type(value).__name__}")
    model = _arguments.text(value.model, f"{name}.model")
    if len(model) > 31 or not model.isascii():
        raise ValueError(f"{name}.model must be at most 31 ASCII characters, not {model!r}")
    return (_arguments.integer(value.x, f"{name}.x"), _arguments.integer(value.y, f"{name}.y"),
            _arguments.integer(value.width, f"{name}.width"),
            _arguments.integer(value.sensor_width, f"{name}.sensor_width"), model)


def _numbers(value: Any, name: str) -> np.ndarray:
    if isinstance(value, (str, bytes)):
        raise TypeError(f"{name} must be numbers (an array), not {type(value).__name__}")
    try:
        array = np.asarray(value, dtype=np.float32)
    except (TypeError, ValueError):
        raise TypeError(f"{name} must be numbers (an array), not {type(value).__name__}") from None
    return array


def _positive(value: Any, name: str) -> float:
    number = _arguments.finite(value, name)
    if number <= 0:
        raise ValueError(f"{name} must be above 0 mm, not {number}")
    return number


class Calibration(_vm3dkit._Calibration):
    """A camera's calibration: maps profile points (column, position) to
    (X, Z) in millimetres in the laser plane.

    Made by ``Calibration.load(path)`` or ``vm3dkit.calibrate(...)``;
    ``save(path)`` writes the calibration file that ``vm3d`` reads too.
    ``map()`` maps arrays of points, ``Camera.profile_mm()`` a camera's
    profile. Threads may share a calibration, also for cameras of different
    windows: each call maps with the window it names. Failures of the
    calibration library raise vm3dkit.Error with its code (-5 a file that
    cannot be read or written, -6 not a calibration file, -7 a pose without
    the target, -8 a fit refused, -9 a window the calibration does not fit).
    """

    def __init__(self) -> None:
        """Refused: a Calibration is made by load() or vm3dkit.calibrate()."""
        raise TypeError("a Calibration is made by vm3dkit.Calibration.load(path) or vm3dkit.calibrate(...)")

    @classmethod
    def _made(cls) -> "Calibration":
        made = cls.__new__(cls)
        _vm3dkit._Calibration.__init__(made)
        return made

    @classmethod
    def load(cls, path: _PathArg) -> "Calibration":
        """Reads a calibration file (as ``vm3d`` and ``save()`` write them).

        Raises vm3dkit.Error: code -5 when the file cannot be read (or is
        not a regular file), -6 when it is not a calibration file, is of a
        newer version or of another model."""
        made = cls._made()
        made._load(_arguments.path(path, "path"))
        return made

    def save(self, path: _PathArg) -> None:
        """Writes the calibration file: beside ``path`` first, then renamed
        into place, so that a failure leaves what was there. Only a regular
        file is replaced. Raises vm3dkit.Error (code -5) when it cannot."""
        self._save(_arguments.path(path, "path"))

    @property
    def report(self) -> CalibrationReport:
        """The fit's residuals, the range covered and the window it was made
        for (see CalibrationReport)."""
        r = self._report()
        return CalibrationReport(r["rms_mm"], r["max_mm"], r["rms_px"], r["max_px"], r["z_range"], r["x_range"],
                                 r["points"], r["poses"], r["features"], r["pitch"], r["depth"],
                                 Window(*r["window"]), r["model"], r["time"])

    @property
    def window(self) -> Window:
        """The window the calibration was made for."""
        return self.report.window

    @property
    def features(self) -> np.ndarray:
        """The target's features that the fit found, in pose order and along
        each profile, as a structured array of FEATURE_DTYPE: where it was
        found (``point``, ``position``), where it is on the target (``x``,
        ``z``, mm), where the calibration maps it (``mapped_x``,
        ``mapped_z``) and where it expects it (``expected_point``,
        ``expected_position``), its ``pose`` and ``kind`` (0 valley, 1 tip).
        Empty for a loaded calibration: the file keeps only the residuals."""
        return np.frombuffer(self._features(), dtype=FEATURE_DTYPE).copy()

    def map(self, columns: Any, positions: Any, window: Optional[Window] = None) -> Tuple[np.ndarray, np.ndarray]:
        """Maps points to millimetres: ``(x, z)``, float32 arrays.

        ``columns`` are profile points (their index in the profile, an
        RX71's lines; fractions allowed) and ``positions`` their positions in
        pixels, as the camera gives them; the two broadcast together (e.g.
        ``np.arange(n)`` against a scan's profiles of shape (frames, n)),
        and the results have their shape. X and Z are NaN where the position
        is 0 (no peak), negative or not finite, where the point lies outside
        the profile points covered, and where Z lies beyond the heights
        covered by more than 1% of their span.
        ``window`` (e.g. ``camera.window``) maps points of another window of
        the camera the calibration was made for; by default, of that window.
        Raises vm3dkit.Error (code -9) for a window the calibration does not
        fit. Large arrays are mapped without the GIL.
        """
        applied = _window(window)
        c = _numbers(columns, "columns")
        p = _numbers(positions, "positions")
        try:
            c, p = np.broadcast_arrays(c, p)
        except ValueError:
            raise ValueError(f"columns of shape {c.shape} and positions of shape {p.shape} do not broadcast "
                             "together") from None
        shape = c.shape
        x, z = self._map(np.ascontiguousarray(c).reshape(-1), np.ascontiguousarray(p).reshape(-1), applied)
        return x.reshape(shape), z.reshape(shape)

    def __repr__(self) -> str:
        try:
            r = self.report
        except Exception:  # never made: its making raised, shown in that traceback
            return "<vm3dkit.Calibration not made>"
        w = r.window
        return (f"<vm3dkit.Calibration {w.model or 'unknown camera'} Window.X {w.x} Window.W {w.width}, "
                f"Z {r.z_range[0]:g} to {r.z_range[1]:g} mm, {1000 * r.rms_mm:.1f} um RMS>")


def calibrate(target: Any, poses: Any, window: Optional[Window] = None) -> Calibration:
    """Fits a calibration to profiles of a sawtooth target at known heights.

    ``target`` is ``(pitch, depth)``: the valley-to-valley pitch P and the
    depth D of its symmetric teeth in mm. ``poses`` are ``(height,
    positions)`` pairs, at least two at distinct heights (0 mm or more, 1 um
    apart or more): the height of the target's valleys in mm and one
    profile of it there (1-D, as ``Camera.profile()`` gives; 0 or NaN where
    there is no peak), all of one length. In each pose the valleys lie at Z
    = height and the tips at height + D; X = 0 at the valley nearest the
    first pose's middle point, growing with the point. Each pose must show
    three whole teeth or more.

    ``window`` (``camera.window``) records the camera and window the
    profiles come from; without one the calibration names no camera, maps
    with ``map()`` and cannot be matched to a camera's window.

    Returns the Calibration; its ``report`` tells the residuals and the
    range covered. Raises ValueError or TypeError for bad arguments, and
    vm3dkit.Error for a pose without the target or with too few teeth
    (code -7) and a fit the data refuse (-8: e.g. residuals far above the
    noise, when a height or the depth is wrong).
    """
    if isinstance(target, (str, bytes)) or not isinstance(target, collections.abc.Sequence) or len(target) != 2:
        raise TypeError(f"target must be a pair (pitch, depth) in mm, not {target!r}")
    pitch = _positive(target[0], "target pitch")
    depth = _positive(target[1], "target depth")
    if isinstance(poses, (str, bytes)) or not isinstance(poses, collections.abc.Sequence):
        raise TypeError(f"poses must be a list of (height, positions) pairs, not {type(poses).__name__}")
    if len(poses) < 2:
        raise ValueError(f"calibrate needs at least two poses at distinct heights, not {len(poses)}")
    heights: List[float] = []
    profiles: List[np.ndarray] = []
    for i, pose in enumerate(poses):
        if isinstance(pose, (str, bytes)) or not isinstance(pose, collections.abc.Sequence) or len(pose) != 2:
            raise TypeError(f"pose {i} must be a pair (height, positions), not {type(pose).__name__}")
        height = _arguments.finite(pose[0], f"pose {i}: height")
        if height < 0:
            raise ValueError(f"pose {i}: height must be 0 mm or more, not {height}")
        positions = _numbers(pose[1], f"pose {i}: positions")
        if positions.ndim != 1 or positions.size == 0:
            raise ValueError(f"pose {i}: positions must be one profile (1-D, not empty), not shape "
                             f"{positions.shape}; combine the frames of a pose first, e.g. with np.median")
        if profiles and positions.size != profiles[0].size:
            raise ValueError(f"pose {i} has {positions.size} positions, pose 0 has {profiles[0].size}")
        heights.append(height)
        profiles.append(np.ascontiguousarray(positions))
    made = Calibration._made()
    made._fit(pitch, depth, heights, profiles, _window(window))
    return made


for _public in (Window, CalibrationReport, Calibration, calibrate):
    _public.__module__ = "vm3dkit"
