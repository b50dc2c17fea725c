"""RX71, RX72 and RX73 3D cameras of the vm3d kit, with numpy arrays.

    import vm3dkit
    with vm3dkit.Camera("sim:CameraName=RX73 demo;Window.W=640;Window.H=210") as cam:
        scan = cam.scan(200)          # (frames, points) float32 arrays
        print(scan.profile.shape, scan.lost_frames)

Cameras are named as for the vm3d tool: ``sim:SETTINGS`` (the simulated
camera), ``file:PATH:WIDTHxHEIGHT`` (a PGM recording) or ``gige:PARAMETERS``.
Failures of the kit raise vm3dkit.Error (a RuntimeError) with the kit's
code; time-outs raise vm3dkit.Timeout (also a TimeoutError); bad arguments
raise TypeError or ValueError.
"""

import enum
import os
from typing import Any, Iterator, Optional, Union

import numpy as np

from ._errors import Error, Timeout
from . import _vm3dkit
from ._vm3dkit import Frame
from . import zerlin

__all__ = ["Camera", "Error", "Features", "Frame", "Model", "PeakFinder", "Scan", "Timeout", "zerlin"]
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
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"model must be a Model, an int or a name, not {type(value).__name__}")
    try:
        return Model(value)
    except ValueError:
        raise ValueError(f"unknown camera model {value}: use 0 (RX71), 1 (RX72) or 2 (RX73)") from None


class Features:
    """The features of a camera by name.

    ``cam.features["Window.W"]`` reads a feature with its own type (int,
    float or str); assignment writes one. A value of another type than the
    feature's is refused with TypeError, never converted.
    """

    __slots__ = ("_camera",)

    def __init__(self, camera: "Camera") -> None:
        self._camera = camera

    def __getitem__(self, name: str) -> Union[int, float, str]:
        return self._camera._get_feature(name)

    def __setitem__(self, name: str, value: Union[int, float, str]) -> None:
        self._camera._set_feature(name, value)

    def get(self, name: str, default: Any = None) -> Any:
        """The feature's value, or ``default`` when the camera cannot read it."""
        try:
            return self[name]
        except Error as error:
            if error.code == -1100:  # closed camera: not a missing feature
                raise
            return default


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
        """Boolean mask of the points that carry a peak (position and quality above 0)."""
        return (self.profile > 0) & (self.quality > 0)

    def range_image(self) -> np.ndarray:
        """The 16-bit range image vm3d writes: round(position x 64), 0 where not valid."""
        values = np.where(self.valid, np.round(self.profile.astype(np.float64) * 64.0), 0.0)
        return np.clip(values, 0, 65535).astype(np.uint16)

    def save(self, folder: Union[str, "os.PathLike[str]"], *, scale_x: float = 1.0,
             scale_y: float = 1.0, scale_z: float = 1.0) -> None:
        """Writes the files of ``vm3d scan`` into ``folder`` (created if needed).

        range.png, preview.png, cloud.ply (points scaled by scale_x, scale_y
        and scale_z), scan.csv and, with a grey image, grey.png. Raises
        OSError when a file cannot be written.
        """
        _vm3dkit._save_scan(os.fspath(folder), self.profile, self.width, self.quality, self.linescan,
                            self.grey, float(scale_x), float(scale_y), float(scale_z))

    def __repr__(self) -> str:
        return f"<vm3dkit.Scan {self.frames} frames x {self.points} points, {self.model.name}, peak {self.peak}>"


class Camera(_vm3dkit._Camera):
    """A camera of the kit, opened by name as for ``vm3d``.

    Use it as a context manager or call close(); every call on a closed
    camera raises vm3dkit.Error (code -1100). Calls from several threads are
    serialised by the camera's own lock, and waits release the GIL.
    """

    def __init__(self, name: str) -> None:
        super().__init__(name)

    @property
    def model(self) -> Model:
        """The camera model: Model.RX71, RX72 or RX73."""
        return Model(self._model)

    @property
    def features(self) -> Features:
        """The camera's features by name (see Features)."""
        return Features(self)

    def save_config(self, path: Union[str, "os.PathLike[str]"]) -> None:
        """Writes the camera's configuration to a file; ``sim:config=PATH``
        opens a simulated camera with it again."""
        self._save_config(os.fspath(path))

    def frames(self, n: Optional[int] = None, timeout_ms: int = 5000) -> Iterator[int]:
        """Grabs, then yields 0, 1, ... once per new frame (n frames, or
        endlessly for None), and freezes when the loop ends, also on break
        or an exception. Raises vm3dkit.Timeout when a frame is late."""
        if n is not None and n < 0:
            raise ValueError("n must not be negative")
        self.grab()
        try:
            i = 0
            while n is None or i < n:
                self.wait(timeout_ms)
                yield i
                i += 1
        finally:
            if not self.closed:
                self.freeze()

    def scan(self, frames: int = 200, peak: int = 0, timeout_ms: int = 5000) -> Scan:
        """Scans ``frames`` frames as ``vm3d scan`` does and returns a Scan.

        Grabs, decodes profile, width, quality and (RX73) line scan of every
        new frame, keeps the grey image of the last one (mode 1) and the
        lost-frame count, and freezes. ``peak`` 1 needs an RX73 with
        PeakDetector.NrOfPeaks=2. Ctrl-C ends it (KeyboardInterrupt).
        """
        profile, width, quality, linescan, grey, lost, model = self._scan(frames, peak, timeout_ms)
        return Scan(profile, width, quality, linescan, grey, lost, Model(model), peak)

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
    """

    def __init__(self, model: Union[Model, int, str], mode: int = 1, resolution: int = 0, *,
                 roi_width: int, roi_height: int, data_format_3d: int = 0, status_line: int = 0) -> None:
        super().__init__(int(_model(model)), mode, resolution, roi_width, roi_height, data_format_3d,
                         status_line)

    @property
    def model(self) -> Model:
        """The configured model."""
        return Model(self.config["model"])

    def __repr__(self) -> str:
        c = self.config
        return (f"<vm3dkit.PeakFinder {self.model.name} mode {c['mode']} "
                f"{c['roi_width']}x{c['roi_height']}>")
