#!/usr/bin/env python3
"""The Python module's speed and memory on files made by ptx_gen.

usage: bench/bench_python.py BUILD_DIR

Writes on tmpfs ($BENCH_WORK, default /dev/shm/rangekit-bench-python,
removed at the end) the 1M point single-scan file (1 x 1000 x 1000) and
the 10M point file (2 x 2500 x 2000) of the other benchmarks, then in one
run, medians of BENCH_RUNS (default 5) timings after one warm-up each, the
compared calls taking turns:

| what | bar |
| --- | --- |
| read_ptx, 1M points, threads=1, against numpy.loadtxt(skiprows=10) | >= 5x faster |
| read_ptx, 1M points, default threads, against numpy.loadtxt | >= 20x faster (8 or more processors) |
| read_ptx, 10M points, default threads, against rangeconv -binary (default threads) | <= 1.5x |
| peak memory iterating the 10M point file, the scan dropped each time | <= largest scan's arrays + 64 MiB |

"Reading" is list(read_ptx(path)): every scan with all its arrays. Memory
is the growth of the peak resident size of an interpreter of its own over
what it had after import, with the loop's scan deleted in each turn (a
plain for loop also holds the previous scan while the next is read; its
figure is shown without a bar). Prints a Markdown table on standard output,
progress on standard error; exits 1 if a bar is missed, 2 if it cannot run.
Run it with Debian's interpreter, the one the module is built for, on an
otherwise idle machine.
"""

import json
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import time

MIB = 1 << 20


def die(text):
    print(f"bench_python: {text}", file=sys.stderr)
    sys.exit(2)


def median_times(calls, runs):
    """The median time of each call, the calls taking turns in each round, so
    that what the machine does meanwhile (this one's memory management
    works in bursts of a fraction of a second after large frees) falls on
    the calls of a ratio alike rather than on one of them."""
    for call in calls:
        call()  # warm-up: page cache, allocator, threads
    times = [[] for _ in calls]
    for _ in range(runs):
        for call, taken in zip(calls, times):
            start = time.perf_counter()
            call()
            taken.append(time.perf_counter() - start)
    return [statistics.median(taken) for taken in times]


MEMORY_CHILD = """
import json, sys
import rangekit
def peak():
    # VmHWM: this process's own peak (getrusage's ru_maxrss starts from the
    # parent's after fork and exec).
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
list(rangekit.read_ptx(sys.argv[2]))  # the module's own start, on a small file
start = peak()
largest = 0
if sys.argv[3] == "del":
    for scan in rangekit.read_ptx(sys.argv[1]):
        largest = max(largest, sum(a.nbytes for a in (scan.xyz, scan.intensity, scan.valid)
                                   + ((scan.rgb,) if scan.rgb is not None else ())))
        del scan
else:
    for scan in rangekit.read_ptx(sys.argv[1]):
        pass
print(json.dumps({"growth": peak() - start, "largest": largest}))
"""


def main():
    if len(sys.argv) != 2 or sys.argv[1] in ("-h", "--help"):
        print(__doc__.split("\n\n")[1], file=sys.stderr)
        sys.exit(2)
    build = pathlib.Path(sys.argv[1]).resolve()
    ptx_gen = build / "bench" / "ptx_gen"
    rangeconv = build / "convert" / "rangeconv"
    module_dir = build / "python"
    for needed in (ptx_gen, rangeconv):
        if not needed.is_file():
            die(f"no {needed}: build first (cmake --build {sys.argv[1]})")
    if not list(module_dir.glob("rangekit*.so")):
        die(f"no Python module in {module_dir}: pybind11-dev, python3-dev and python3-numpy "
            "(scripts/setup) and a build")
    sys.path.insert(0, str(module_dir))
    import numpy as np
    import rangekit

    runs = int(os.environ.get("BENCH_RUNS", "5"))
    work = pathlib.Path(os.environ.get("BENCH_WORK", "/dev/shm/rangekit-bench-python"))
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    processors = len(os.sched_getaffinity(0))
    try:
        small, big, tiny = work / "small.ptx", work / "big.ptx", work / "tiny.ptx"
        for path, scans, cols, rows in ((small, 1, 1000, 1000), (big, 2, 2500, 2000),
                                        (tiny, 1, 10, 10)):
            print(f"generating {path.name}", file=sys.stderr)
            subprocess.run([ptx_gen, "--scans", str(scans), "--cols", str(cols), "--rows", str(rows),
                            "-o", path], check=True)
        out = work / "out"
        out.mkdir()

        def rangeconv_binary():
            subprocess.run([rangeconv, "-binary", "-in", big], cwd=out, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            for ply in out.glob("*.ply"):
                ply.unlink()

        print("timing", file=sys.stderr)
        t_loadtxt, t_small_1, t_small = median_times(
            [lambda: np.loadtxt(small, skiprows=10),
             lambda: list(rangekit.read_ptx(small, threads=1)),
             lambda: list(rangekit.read_ptx(small))], runs)
        t_big, t_big_1, t_conv = median_times(
            [lambda: list(rangekit.read_ptx(big)),
             lambda: list(rangekit.read_ptx(big, threads=1)),
             rangeconv_binary], runs)

        print("memory", file=sys.stderr)
        env = {**os.environ, "PYTHONPATH": str(module_dir)}
        memory = {}
        for loop in ("del", "keep"):
            result = subprocess.run([sys.executable, "-c", MEMORY_CHILD, big, tiny, loop],
                                    capture_output=True, check=True, env=env)
            memory[loop] = json.loads(result.stdout)
        largest = memory["del"]["largest"]
    finally:
        shutil.rmtree(work, ignore_errors=True)

    rows = []
    missed = False

    def row(what, measured, bar, ok):
        nonlocal missed
        missed = missed or ok is False
        rows.append(f"| {what} | {measured} | {bar} | {'-' if ok is None else 'yes' if ok else 'NO'} |")

    row("numpy.loadtxt(skiprows=10), 1M points", f"{t_loadtxt:.3f} s", "-", None)
    row("read_ptx, 1M points, threads=1", f"{t_small_1:.4f} s: {t_loadtxt / t_small_1:.1f}x faster",
        ">= 5x", t_loadtxt / t_small_1 >= 5)
    many = processors >= 8
    row(f"read_ptx, 1M points, default threads ({min(processors, 16)})",
        f"{t_small:.4f} s: {t_loadtxt / t_small:.1f}x faster",
        ">= 20x" if many else f"none on {processors} processors",
        t_loadtxt / t_small >= 20 if many else None)
    row("rangeconv -binary, 10M points, default threads", f"{t_conv:.3f} s", "-", None)
    row("read_ptx, 10M points, threads=1", f"{t_big_1:.3f} s", "-", None)
    row("read_ptx, 10M points, default threads", f"{t_big:.3f} s: {t_big / t_conv:.2f}x rangeconv",
        "<= 1.5x", t_big / t_conv <= 1.5)
    row("peak memory iterating 10M points, scan dropped each turn",
        f"{memory['del']['growth'] / MIB:.0f} MiB (largest scan's arrays {largest / MIB:.0f} MiB)",
        f"<= {(largest + 64 * MIB) / MIB:.0f} MiB", memory["del"]["growth"] <= largest + 64 * MIB)
    row("peak memory iterating 10M points, plain for loop",
        f"{memory['keep']['growth'] / MIB:.0f} MiB", "-", None)
    print(f"Python module, {processors} processors, NumPy {np.__version__}, medians of {runs} runs\n")
    print("| what | measured | bar | met |")
    print("| --- | --- | --- | --- |")
    print("\n".join(rows))
    sys.exit(1 if missed else 0)


if __name__ == "__main__":
    main()
