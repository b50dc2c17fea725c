"""Checks of the arguments of vm3dkit's calls. Numbers come as Python or
numpy gives them; anything else is refused with TypeError or ValueError
naming the parameter and what it takes, before the extension sees it."""

import numbers
import operator
import os
from typing import Any, Optional, Union

import numpy as np

INT_MAX = 2**31 - 1
INT_MIN = -(2**31)


def _is_bool(value: Any) -> bool:
    return isinstance(value, (bool, np.bool_))


def integer(value: Any, name: str, low: int = INT_MIN, high: Optional[int] = INT_MAX, what: str = "an int") -> int:
    """An int or numpy integer within [low, high] (high None: no bound)."""
    if _is_bool(value):
        raise TypeError(f"{name} must be {what}, not bool")
    try:
        number = operator.index(value)
    except TypeError:
        raise TypeError(f"{name} must be {what}, not {type(value).__name__}") from None
    if number < low or (high is not None and number > high):
        if (low, high) == (0, 1):
            raise ValueError(f"{name} must be 0 or 1, not {number}")
        if high is None:
            raise ValueError(f"{name} must be at least {low}, not {number}")
        raise ValueError(f"{name} must lie between {low} and {high}, not {number}")
    return number


def milliseconds(value: Any, name: str = "timeout_ms") -> int:
    return integer(value, name, 0, INT_MAX, "an int number of milliseconds")


def finite(value: Any, name: str) -> float:
    """A finite int, float or numpy number, as a float."""
    if _is_bool(value) or not isinstance(value, numbers.Real):
        raise TypeError(f"{name} must be a number (int or float), not {type(value).__name__}")
    try:
        number = float(value)
    except OverflowError:
        raise ValueError(f"{name} {value} is too large for a float") from None
    if not np.isfinite(number):
        raise ValueError(f"{name} must be finite, not {number}")
    return number


def text(value: Any, name: str) -> str:
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if "\0" in value:
        raise ValueError(f"{name} contains a NUL character")
    return value


def path(value: Any, name: str) -> str:
    """A str, bytes or os.PathLike path, as a str."""
    try:
        fspath = os.fspath(value)
    except TypeError:
        raise TypeError(f"{name} must be a path (str or os.PathLike), not {type(value).__name__}") from None
    return text(os.fsdecode(fspath), name)


def feature_value(name: str, value: Any) -> Union[int, float, str]:
    """The value of a feature write as int, float or str; numpy scalars become these."""
    if _is_bool(value):
        raise TypeError(f"feature {name}: a bool is not a feature value; use int")
    if isinstance(value, str):
        return str(value)
    if isinstance(value, numbers.Integral):
        return operator.index(value)
    if isinstance(value, numbers.Real):
        return float(value)
    raise TypeError(f"feature {name}: the value must be int, float or str, not {type(value).__name__}")
