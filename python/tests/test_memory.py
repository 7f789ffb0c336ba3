"""Iterating over a file of many scans holds one scan's arrays (two while
the loop variable still holds the last one), not the file's."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import PTX_GEN

COLUMNS, ROWS, SCANS = 300, 200, 30
# xyz and intensity (8 bytes a value), rgb and valid (one).
SCAN_BYTES = COLUMNS * ROWS * (3 * 8 + 8 + 3 + 1)
MIB = 1 << 20

CHILD = textwrap.dedent("""
    import json, sys
    import rangekit
    def peak():
        # VmHWM: this process's own peak (getrusage's ru_maxrss starts from
        # the parent's after fork and exec).
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
    scans = rangekit.read_ptx(sys.argv[1], threads=int(sys.argv[3]))
    first = next(scans)
    del first
    start = peak()
    count = 1
    if sys.argv[2] == "del":
        for scan in scans:
            count += 1
            del scan
    else:
        for scan in scans:
            count += 1
    print(json.dumps({"scans": count, "growth": peak() - start}))
""")


@pytest.fixture(scope="module")
def many_scans(tmp_path_factory):
    path = tmp_path_factory.mktemp("memory") / "many.ptx"
    subprocess.run([PTX_GEN, "--scans", str(SCANS), "--cols", str(COLUMNS), "--rows", str(ROWS),
                    "-o", str(path)], check=True)
    return path


# The address sanitizer keeps freed memory aside for a while.
@pytest.mark.skipif(bool(os.environ.get("RANGEKIT_PRELOAD")), reason="not under the sanitizers")
@pytest.mark.parametrize("loop, held, threads", [("del", 1, 1), ("del", 1, 3), ("keep", 2, 1)])
def test_memory_while_iterating(many_scans, loop, held, threads):
    result = subprocess.run([sys.executable, "-c", CHILD, str(many_scans), loop, str(threads)],
                            capture_output=True, check=True)
    outcome = json.loads(result.stdout)
    assert outcome["scans"] == SCANS
    # The scan read after the first is as large as the first: growth beyond
    # what the first left is at most the scans held at once, and a small
    # constant; all the scans would be 30 times one.
    assert outcome["growth"] <= held * SCAN_BYTES + 16 * MIB, outcome
