"""Real use: threads, Ctrl-C during a wait, and a long loop."""

import os
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import conftest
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


def run_script(script, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], capture_output=True, text=True,
                          timeout=timeout)


def test_exit_while_daemon_threads_are_inside_calls():
    """At exit Python ends a daemon thread that takes the GIL back by
    unwinding its stack; through a noexcept destructor that aborted the
    interpreter ("terminate called without an active exception", 134)."""
    script = f"""
        import threading, time, numpy as np, vm3dkit
        slow = {CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1")!r}
        fast = {CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=10000")!r}
        waiting = vm3dkit.Camera(slow)
        waiting.grab()
        scanning = vm3dkit.Camera(fast)
        coded = np.zeros((2000, 2 + 16 + 512), np.uint8)
        coded[:, 0] = 32
        finder = vm3dkit.PeakFinder("RX73", mode=2, roi_width=2048, roi_height=10)
        frame = np.zeros((10, 2048), np.uint8)

        def forever(call):
            def loop():
                while True:
                    try:
                        call()
                    except vm3dkit.Error:
                        pass
            threading.Thread(target=loop, daemon=True).start()

        forever(lambda: waiting.wait(100000))
        forever(lambda: scanning.scan(50))
        forever(lambda: vm3dkit.Camera(fast).close())
        forever(lambda: vm3dkit.zerlin.decode(coded, threads=2))
        forever(lambda: finder.profile(frame))
        time.sleep(0.3)
        print("exiting", flush=True)
    """
    for _ in range(5):
        result = run_script(script)
        assert result.returncode == 0 and result.stdout == "exiting\n", result.stderr
        assert "terminate" not in result.stderr, result.stderr


@pytest.mark.parametrize("call", [
    "cam.profile(current=True)",        # the package's own argument parsing
    "cam.raw_frame(current=True)",      # through pybind11's dispatch
    "cam.features['No.Such.Feature']",
    "finder.profile(np.zeros((3, 64), np.uint8))",
])
def test_ctrl_c_during_a_kit_error_stays_a_keyboard_interrupt(call):
    """Building vm3dkit.Error runs the pending signal handler; what it
    raised became RuntimeError("Caught an unknown exception!") or a
    RuntimeError holding the KeyboardInterrupt."""
    script = f"""
        import os, signal, threading, numpy as np, vm3dkit
        cam = vm3dkit.Camera({CAMERAS["RX73"]!r})
        finder = vm3dkit.PeakFinder("RX72", roi_width=64, roi_height=16)
        outcomes = {{}}
        for _ in range(30):
            timer = threading.Timer(0.002, os.kill, (os.getpid(), signal.SIGINT))
            try:
                timer.start()  # inside the try: the signal may come before start returns
                while True:
                    try:
                        {call}
                    except vm3dkit.Error:
                        pass
            except BaseException as error:
                outcomes[type(error).__name__ + ": " + str(error)[:80]] = 1
        print(sorted(outcomes))
    """
    result = run_script(script)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "['KeyboardInterrupt: ']"


def test_ctrl_c_ends_a_gige_open_at_once():
    """A GigE Vision camera that does not answer keeps an open going for
    seconds; Ctrl-C ended it only when the open gave up."""
    if not conftest.private_network():
        pytest.skip("needs a network namespace of its own (scripts/python-test makes one)")
    silent = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    silent.bind(("127.0.0.1", 3956))  # the GigE Vision control port; never answers
    script = """
        import sys, time, vm3dkit
        print("opening", flush=True)
        try:
            vm3dkit.Camera("gige:127.0.0.1")
        except KeyboardInterrupt:
            print("interrupted", flush=True)
            sys.exit(0)
        except vm3dkit.Error as error:
            print("failed:", error, flush=True)
        sys.exit(1)
    """
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "opening"
        time.sleep(0.3)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        # Within a slice of the wait on an idle machine; the open itself
        # gives up after some 2.5 s.
        assert time.monotonic() - sent < 1.2
        assert child.wait(30) == 0
    finally:
        child.kill()
        child.wait()
        silent.close()


def test_a_silent_gige_camera_says_so_when_a_feature_is_read():
    """A read of a feature whose type was not yet learnt tried each type in
    turn, and from a camera gone silent said only that the feature was an
    int, not a string."""
    if not conftest.private_network():
        pytest.skip("needs a network namespace of its own (scripts/python-test makes one)")
    fake = os.environ.get("VM3DKIT_TEST_FAKEGV", "")
    if not fake:
        pytest.skip("no GigE Vision test camera (VM3DKIT_TEST_FAKEGV): run through scripts/python-test")
    server = subprocess.Popen([fake, "--address", "127.0.0.1"], stderr=subprocess.PIPE, text=True)
    try:
        assert "serving" in server.stderr.readline()
        with vm3dkit.Camera("gige:127.0.0.1") as cam:
            server.send_signal(signal.SIGSTOP)
            while open(f"/proc/{server.pid}/stat").read().split(")")[-1].split()[0] != "T":
                time.sleep(0.01)
            try:
                with pytest.raises(vm3dkit.Error, match="does not answer"):
                    cam.features["Window.H"]
            finally:
                server.send_signal(signal.SIGCONT)
    finally:
        server.kill()
        server.wait()


def test_scans_and_profiles_match_their_shape_under_concurrent_window_writes(truth):
    """A thread flipping Window.W between the read of the profile length and
    the decoding made arrays of one length with data of the other."""
    cam = vm3dkit.Camera(CAMERAS["RX73"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=10000"))
    cam.grab()
    cam.wait(2000)
    cam.freeze()
    raw = cam.raw_frame()  # the grabber keeps presenting this frame after freeze
    expected = truth(raw, 0, 64)[0]
    assert raw.width == 64 and expected[32:].any()
    stop = threading.Event()

    def flip():
        width = 32
        while not stop.is_set():
            try:
                cam.features["Window.W"] = width
                width = 96 - width
            except vm3dkit.Error:
                pass  # refused while a scan grabs

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        for _ in range(2000):
            profile = cam.profile()
            np.testing.assert_array_equal(profile, expected[:profile.size])
        for _ in range(500):
            scan = cam.scan(1, timeout_ms=2000)
            assert scan.grey.shape[1] == scan.points
    finally:
        stop.set()
        flipper.join()
        cam.close()


def test_fork_while_another_thread_is_inside_a_call():
    """The lock of a camera that another thread held at fork() stayed
    locked in the child for ever."""
    script = f"""
        import os, sys, threading, time, traceback, vm3dkit
        slow = {CAMERAS["RX72"].replace("AcquisitionFrameRate=2000", "AcquisitionFrameRate=0.1")!r}
        cam = vm3dkit.Camera(slow)
        cam.grab()

        def waiter():
            try:
                cam.wait(60000)
            except vm3dkit.Error:
                pass

        threading.Thread(target=waiter, daemon=True).start()
        for _ in range(3):
            time.sleep(0.1)  # the waiter holds the lock for most of each slice
            pid = os.fork()
            if pid == 0:
                try:
                    try:
                        cam.profile()
                        sys.exit("the child used the parent's camera")
                    except vm3dkit.Error as error:
                        assert error.code == -1100 and "fork()" in error.message, error.message
                    cam.close()
                    assert cam.closed
                    with vm3dkit.Camera({CAMERAS["RX72"]!r}) as own:
                        own.scan(2)
                    os._exit(0)
                except BaseException:
                    traceback.print_exc()
                    os._exit(1)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                time.sleep(0.05)
            else:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                sys.exit("the child hangs")
            if status != 0:
                sys.exit(f"the child failed: {{status}}")
        assert cam.features["Window.W"] == 64  # the parent's camera is untouched
        print("ok")
    """
    result = run_script(script)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stdout + result.stderr
