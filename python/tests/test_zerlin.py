"""vm3dkit.zerlin.decode against the C decoder and the encoder's truth."""

import ctypes

import numpy as np
import pytest

import vm3dkit
import _vm3dkit_testing
from conftest import library


def c_decode(coded, width, color):
    lib = library("vmZerlin")
    out = np.zeros((coded.shape[0], width), np.uint8)
    coded = np.ascontiguousarray(coded)
    fn = lib.vmZerlin_DeModulateImageColor if color else lib.vmZerlin_DeModulateImage
    rc = fn(ctypes.c_void_p(out.ctypes.data), ctypes.c_void_p(coded.ctypes.data), width, coded.shape[0],
            coded.shape[1])
    assert rc == 0
    return out


def sample(height, width, seed):
    rng = np.random.default_rng(seed)
    ramp = np.linspace(0, 255, width)[None, :] + np.arange(height)[:, None] * 3
    image = (ramp + rng.normal(0, 8, (height, width))).clip(0, 255).astype(np.uint8)
    image[:, width // 3: width // 2] = 255  # hard edges
    return image


@pytest.mark.parametrize("color", [False, True], ids=["mono", "color"])
@pytest.mark.parametrize("height, width", [(1, 32), (7, 96), (33, 640)])
@pytest.mark.parametrize("threads", [None, 0, 1, 3, 4])
def test_decode_matches_c_decoder(color, height, width, threads):
    image = sample(height, width, seed=height * width)
    coded, expected = _vm3dkit_testing.zerlin_encode(image, color)
    decoded = vm3dkit.zerlin.decode(coded, color=color, threads=threads)
    assert decoded.dtype == np.uint8 and decoded.shape == (height, width)
    np.testing.assert_array_equal(decoded, expected)
    np.testing.assert_array_equal(decoded, c_decode(coded, width, color))


def test_decode_reads_lines_with_a_pitch():
    coded, expected = _vm3dkit_testing.zerlin_encode(sample(9, 64, 3), False)
    wide = np.zeros((9, coded.shape[1] + 13), np.uint8)
    wide[:, :coded.shape[1]] = coded
    np.testing.assert_array_equal(vm3dkit.zerlin.decode(wide), expected)          # longer lines
    np.testing.assert_array_equal(vm3dkit.zerlin.decode(wide[:, :coded.shape[1]]), expected)  # pitch
    tall = np.repeat(coded, 2, axis=0)[::2]                                         # every other row
    np.testing.assert_array_equal(vm3dkit.zerlin.decode(tall, threads=2), expected)
    assert vm3dkit.zerlin.decode(np.zeros((0, 20), np.uint8)).shape == (0, 0)


def test_decode_refuses_bad_input():
    coded, _ = _vm3dkit_testing.zerlin_encode(sample(4, 64, 1), False)
    with pytest.raises(TypeError):
        vm3dkit.zerlin.decode(coded.astype(np.int16))
    with pytest.raises(TypeError):
        vm3dkit.zerlin.decode(coded.tolist())
    with pytest.raises(ValueError):
        vm3dkit.zerlin.decode(coded[0])                      # 1-D
    with pytest.raises(ValueError, match="need"):
        vm3dkit.zerlin.decode(coded[:, :20])                 # lines shorter than their width needs
    mixed = coded.copy()
    mixed[2, 0] = 1
    with pytest.raises(ValueError, match="line 2"):
        vm3dkit.zerlin.decode(mixed)
    for threads in (-1, 5):
        with pytest.raises(ValueError):
            vm3dkit.zerlin.decode(coded, threads=threads)
    with pytest.raises(TypeError):
        vm3dkit.zerlin.decode(coded, threads=2.0)
    assert vm3dkit.zerlin.version() == 236
