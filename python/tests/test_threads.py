"""The same arrays at any number of threads, and other Python threads
running while a file is read: the interpreter's lock is let go."""

import subprocess
import sys
import threading
import time

import numpy as np
import pytest
import rangekit

from conftest import PTX_GEN, mixed_fields, scan_text, TURNED


@pytest.fixture(scope="module")
def large_files(tmp_path_factory):
    """Scans of several chunks each (a chunk is a few thousand lines), with
    lines that supply fewer values at chunk boundaries too."""
    folder = tmp_path_factory.mktemp("threads")
    subprocess.run([PTX_GEN, "--scans", "2", "--cols", "200", "--rows", "120", "--seed", "3",
                    "-o", str(folder / "gen.ptx")], check=True)
    (folder / "mixed.ptx").write_text(mixed_fields(150, 100) + scan_text(90, 70, TURNED, fields=4))
    return folder


@pytest.mark.parametrize("name", ["gen", "mixed"])
def test_same_arrays_at_any_thread_count(large_files, name):
    path = large_files / f"{name}.ptx"
    def arrays(threads):
        result = []
        for scan in rangekit.read_ptx(path, threads=threads):
            result.append([scan.xyz.tobytes(), scan.intensity.tobytes(), scan.valid.tobytes(),
                           None if scan.rgb is None else scan.rgb.tobytes(),
                           scan.points_read, scan.complete])
        return result
    one = arrays(1)
    assert len(one) == 2
    assert arrays(3) == one
    # From 4 threads on, a quarter of them read the file ahead in blocks of
    # 1 MiB, with lines across the blocks' edges.
    assert arrays(8) == one
    assert arrays(13) == one
    assert arrays(None) == one
    assert rangekit.info(path, threads=1) == rangekit.info(path, threads=3) == rangekit.info(path)


@pytest.fixture(scope="module")
def long_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "long.ptx"
    subprocess.run([PTX_GEN, "--cols", "800", "--rows", "500", "-o", str(path)], check=True)
    return path


@pytest.mark.parametrize("work", ["read_ptx", "normals", "info"])
def test_other_threads_run_during_a_read(long_file, work):
    """With a switch interval of minutes, the lock changes hands only when
    its holder lets it go: the other thread, which lets it go at every
    count (sleep(0)), counts on only while the module works without it. On
    a busy machine it may get a processor only now and then: the call is
    made again until it has counted, for 20 s at most; a module that kept
    the lock would leave it at 0 however often."""
    scan = next(iter(rangekit.read_ptx(long_file, threads=1))) if work == "normals" else None
    calls = {"read_ptx": lambda: next(iter(rangekit.read_ptx(long_file, threads=1))),
             "normals": lambda: scan.normals(),
             "info": lambda: rangekit.info(long_file, threads=1)}
    count = [0]
    stop = threading.Event()
    def counter():
        while not stop.is_set():
            count[0] += 1
            time.sleep(0)
    old_interval = sys.getswitchinterval()
    sys.setswitchinterval(300)
    thread = threading.Thread(target=counter)
    thread.start()
    try:
        during = 0
        give_up = time.monotonic() + 20
        while during <= 100 and time.monotonic() < give_up:
            before = count[0]
            calls[work]()
            during += count[0] - before
    finally:
        sys.setswitchinterval(old_interval)
        stop.set()
        thread.join()
    assert during > 100, f"the other thread counted {during} during {work}"
