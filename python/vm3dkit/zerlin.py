"""Decoding of Zerlin-coded images (the cameras' compact 8-bit line coding)."""

from typing import Optional

import numpy as np

from . import _arguments
from . import _vm3dkit

__all__ = ["decode", "version"]


def decode(coded: np.ndarray, color: bool = False, threads: Optional[int] = None) -> np.ndarray:
    """Decodes a Zerlin-coded image.

    ``coded`` is a (lines, coded width) uint8 array, one coded line per row;
    every line must code the same width (32 x its first byte). Returns a new
    (lines, width) uint8 array. ``color`` selects the colour variant (even
    and odd pixels as two chains, kept interleaved in the result).

    ``threads`` is the number of worker threads for this call, 0 (the
    calling thread) to 4; None uses the library's process-wide setting
    (initially 4). The GIL is released while decoding.

    Raises TypeError for a wrong dtype, ValueError for lines that are too
    short or code different widths, and vm3dkit.Error when the decoder
    refuses a line.
    """
    workers = None if threads is None else _arguments.integer(threads, "threads", 0, 4, "None or an int")
    return _vm3dkit._zerlin_decode(coded, bool(color), workers)


def version() -> int:
    """The Zerlin library's version number."""
    return _vm3dkit._zerlin_version()
