"""Real use: threads, Ctrl-C during a wait, and a long loop."""

import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import vm3dkit
from conftest import CAMERAS


def run_threads(target, count=4):
    errors = []

    def guarded(i):
        try:
            target(i)
        except BaseException as error:  # reported to the test below
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
        assert not t.is_alive(), "a thread hangs"
    assert not errors, errors


def test_four_threads_on_four_cameras(truth):
    def scan_own_camera(i):
        with vm3dkit.Camera(CAMERAS["RX73"]) as cam:
            out = np.zeros(cam.profile_length, np.float32)
            for _ in cam.frames(20):
                cam.profile(out=out)
                position = truth(cam.raw_frame(current=True), 0, out.size)[0]
                np.testing.assert_array_equal(out, position)

    run_threads(scan_own_camera)


def test_four_threads_on_one_shared_camera(truth):
    cam = vm3dkit.Camera(CAMERAS["RX72"])
    cam.grab()
    cam.wait(2000)
    cam.raw_frame()
    stop = threading.Event()

    def share(i):
        if i == 0:  # one thread drives the camera, three read it meanwhile
            try:
                for _ in range(40):
                    cam.wait(2000)
                    cam.profile()  # takes the new frame
            finally:
                stop.set()
            return
        while not stop.is_set():
            with cam.raw_frame(current=True) as frame:
                # A frame carries its own reference: its truth holds however
                # far the camera has moved on.
                position = truth(frame, 0, 64)[0]
            assert cam.profile(current=True).shape == (64,) and position.shape == (64,)
            assert cam.features["Window.W"] == 64

    run_threads(share)
    cam.freeze()
    cam.close()


def test_first_numpy_calls_from_four_threads_at_once():
    """pybind11 2.10 can deadlock on simultaneous first numpy calls; the
    module makes them at import."""
    script = textwrap.dedent(f"""
        import threading, numpy as np, vm3dkit
        barrier = threading.Barrier(4)
        def work():
            barrier.wait()
            with vm3dkit.Camera({CAMERAS["RX73"]!r}) as cam:
                cam.grab(); cam.wait(2000)
                cam.profile(); cam.linescan(current=True); cam.raw_frame(current=True).to_numpy()
            vm3dkit.zerlin.decode(np.zeros((2, 20), np.uint8))
        threads = [threading.Thread(target=work) for _ in range(4)]
        [t.start() for t in threads]; [t.join() for t in threads]
        print("ok")
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr


def test_ctrl_c_interrupts_a_wait():
    # One frame every 10 s: the wait would block that long.
    name = CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1")
    script = textwrap.dedent(f"""
        import sys, time, vm3dkit
        cam = vm3dkit.Camera({name!r})
        cam.grab()
        print("waiting", flush=True)
        try:
            cam.wait(60000)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            cam.freeze()
            sys.exit(0)
        sys.exit(1)
    """)
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        # Within a fraction of a second on an idle machine; the bound leaves
        # room for a loaded CI runner, far below the 60 s wait.
        assert child.wait(10) == 0
        assert time.monotonic() - sent < 5
        assert child.stdout.readline().strip() == "interrupted"
    finally:
        child.kill()
        child.wait()


def rss_kib():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def test_nothing_leaks_over_a_long_loop():
    """100 000 rounds of the calls that create objects: arrays, frames,
    views and exceptions. RSS must stay flat."""
    with vm3dkit.Camera(CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=10000")) as cam:
        out = np.zeros(cam.profile_length, np.float32)
        cam.grab()

        def rounds(count):
            for i in range(count):
                if i % 20 == 0:
                    cam.wait(2000)
                cam.profile(current=i % 20 != 0, out=out)
                cam.width(current=True)
                with cam.raw_frame(current=True) as frame:
                    frame.to_numpy()
                cam.frame(current=True).to_numpy()
                if i % 100 == 0:
                    try:
                        cam.profile(out=np.zeros(3, np.float32))
                    except ValueError:
                        pass

        rounds(10_000)
        before = rss_kib()
        rounds(100_000)
        grown = rss_kib() - before
        cam.freeze()
    assert grown < 2048, f"RSS grew by {grown} KiB"


def test_close_while_another_thread_waits():
    """close() takes its turn between two wait slices; the waiting thread
    then learns the camera is closed instead of waiting on."""
    cam = vm3dkit.Camera(CAMERAS["RX72"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1"))
    cam.grab()
    outcome = []

    def waiter():
        try:
            cam.wait(30000)
        except vm3dkit.Error as error:
            outcome.append(error.code)

    thread = threading.Thread(target=waiter)
    thread.start()
    time.sleep(0.1)
    cam.close()
    thread.join(10)
    assert not thread.is_alive() and outcome == [-1100]
