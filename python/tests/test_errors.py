"""Every failure is a Python exception with the path and what is wrong,
never a crash and never a word on standard error: files that cannot be
opened or read, broken headers, bad arguments. Each case runs in an
interpreter of its own, whose standard error must stay empty."""

import errno
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest
import rangekit

from conftest import FAULT_PRELOAD, IDENTITY, POSE, scan_text

# The child prints what it caught as JSON: the exception's class, message,
# errno, filename and PTXError's attributes, or "no error" and the scans.
CHILD = textwrap.dedent("""
    import json, os, sys
    import rangekit
    def describe(error):
        return {"type": type(error).__name__, "message": str(error),
                "errno": getattr(error, "errno", None),
                "filename": getattr(error, "filename", None),
                "scan": getattr(error, "scan", None), "path": getattr(error, "path", None),
                "value_error": isinstance(error, ValueError)}
    def attempt(call):
        try:
            value = call()
        except BaseException as error:
            return describe(error)
        return {"type": None, "value": value}
    path = sys.argv[1]
    def scans(**threads):
        return [(s.index, s.complete, s.points_read) for s in rangekit.read_ptx(path, **threads)]
    calls = {"read_ptx": scans, "read_ptx_threads_1": lambda: scans(threads=1),
             "read_ptx_threads_8": lambda: scans(threads=8),
             "info": lambda: len(rangekit.info(path)["scans"])}
    print(json.dumps({name: attempt(calls[name]) for name in sys.argv[2:]}))
""")


def run_child(path, cwd, env=None, user=None, calls=("read_ptx", "info")):
    result = subprocess.run([sys.executable, "-c", CHILD, str(path), *calls], cwd=cwd,
                            capture_output=True, env={**os.environ, **(env or {})}, user=user)
    assert result.returncode == 0, result.stderr
    assert result.stderr == b"", result.stderr
    return json.loads(result.stdout)


def test_missing_file(tmp_path):
    outcome = run_child("absent.ptx", tmp_path)
    for call in ("read_ptx", "info"):
        assert outcome[call] == {
            "type": "FileNotFoundError", "message": "[Errno 2] No such file or directory: 'absent.ptx'",
            "errno": errno.ENOENT, "filename": "absent.ptx", "scan": None, "path": None,
            "value_error": False}, call


def test_directory(tmp_path):
    (tmp_path / "scans.ptx").mkdir()
    outcome = run_child("scans.ptx", tmp_path)
    for call in ("read_ptx", "info"):
        assert outcome[call]["type"] == "IsADirectoryError", call
        assert outcome[call]["errno"] == errno.EISDIR and outcome[call]["filename"] == "scans.ptx"
        assert outcome[call]["message"] == "[Errno 21] Is a directory: 'scans.ptx'"


def test_unreadable_file():
    """As nobody when the tests run as root, who could read it anyway."""
    folder = pathlib.Path(tempfile.mkdtemp())
    try:
        folder.chmod(0o755)
        module = folder / "module"
        module.mkdir()
        import rangekit as loaded
        shutil.copy(loaded.__file__, module)
        closed = folder / "closed.ptx"
        closed.write_text(scan_text(2, 2))
        closed.chmod(0)
        user = "nobody" if os.geteuid() == 0 else None
        outcome = run_child(closed, folder, {"PYTHONPATH": str(module)}, user=user)
        for call in ("read_ptx", "info"):
            assert outcome[call]["type"] == "PermissionError", call
            assert outcome[call]["errno"] == errno.EACCES
            assert outcome[call]["filename"] == str(closed)
    finally:
        shutil.rmtree(folder)


# A broken header: the PTXError's message, for the first scan; after a scan
# the iteration ends there, as rangeconv and rangeinfo end.
BROKEN = {
    "empty": ("", "holds no scan: could not find cols count (the first count)"),
    "blank_lines": ("\n \n", "holds no scan: could not find cols count (the first count)"),
    "no_second_count": ("4\n\n", "could not find rows count (the second count)"),
    "short_pose": ("1\n1\n0 0\n", "could not find the scanner's pose (four lines of three numbers)"),
    "short_matrix": ("1\n1\n" + POSE + "1 0 0 0\n0 1 0\n",
                     "could not find the matrix (four lines of four numbers)"),
}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_header(tmp_path, name):
    text, problem = BROKEN[name]
    (tmp_path / "broken.ptx").write_text(text)
    outcome = run_child("broken.ptx", tmp_path)
    assert outcome["read_ptx"] == {
        "type": "PTXError", "message": f"broken.ptx: scan 0: {problem}", "errno": None,
        "filename": None, "scan": 0, "path": "broken.ptx", "value_error": True}
    # rangeinfo's entry tells the problem; it is no exception there.
    assert outcome["info"] == {"type": None, "value": 0}


@pytest.mark.parametrize("name", sorted(BROKEN))
def test_broken_header_after_a_scan_ends_the_scans(tmp_path, name):
    (tmp_path / "after.ptx").write_text(scan_text(2, 3) + BROKEN[name][0])
    outcome = run_child("after.ptx", tmp_path)
    assert outcome["read_ptx"] == {"type": None, "value": [[0, True, 6]]}


def test_cut_scan_is_no_error(tmp_path):
    (tmp_path / "cut.ptx").write_text(scan_text(2, 3) + scan_text(4, 4, lines=9))
    outcome = run_child("cut.ptx", tmp_path)
    assert outcome["read_ptx"] == {"type": None, "value": [[0, True, 6], [1, False, 9]]}


@pytest.mark.skipif(not FAULT_PRELOAD, reason="needs the fault preload library")
@pytest.mark.parametrize("reads", [0, 1, 3])
def test_read_error(tmp_path, reads):
    """read() failing with EIO after the file's first `reads` reads: at the
    first block the file does not open; later, in a header or among the
    point lines, the scans end with an OSError naming the file. With
    several threads the blocks after the first are read ahead (pread, as
    many as 7 of 1 MiB at once): the file is larger than those, so that the
    failing read is one the scans need."""
    text = scan_text(500, 400) + scan_text(500, 400)  # 18 MB
    (tmp_path / "big.ptx").write_text(text)
    env = {"LD_PRELOAD": ":".join(filter(None, [os.environ.get("RANGEKIT_PRELOAD"), FAULT_PRELOAD])),
           "RANGEKIT_FAULTS": f"named_reads_only=1,fail_read_after={reads}"}
    for call in ("read_ptx", "read_ptx_threads_1", "read_ptx_threads_8", "info"):
        outcome = run_child("big.ptx", tmp_path, env, calls=[call])
        assert outcome[call]["type"] == "OSError", (call, outcome[call])
        assert outcome[call]["errno"] == errno.EIO and outcome[call]["filename"] == "big.ptx"


def test_bad_arguments(tmp_path):
    path = tmp_path / "scan.ptx"
    path.write_text(scan_text(2, 2))
    for call in (rangekit.read_ptx, rangekit.info):
        for threads in (0, -1, 257, 2**70):
            with pytest.raises(ValueError, match="^threads must be between 1 and 256, or None"):
                call(path, threads=threads)
        assert call(path, threads=256) is not None
        with pytest.raises(TypeError):
            call(path, threads="2")
        with pytest.raises(TypeError):
            call(17)


def test_closed_iterator_ends(tmp_path):
    path = tmp_path / "scan.ptx"
    path.write_text(scan_text(2, 2) + scan_text(1, 1))
    with rangekit.read_ptx(path) as scans:
        first = next(scans)
    assert first.index == 0
    assert list(scans) == []
    scans.close()
