"""The module against the programs on the same files: xyz against
rangeconv -double, registered_xyz against -double -transf, normals against
-normals and -normals -transf (binary PLY files read back), info() against
rangeinfo -json."""

import subprocess

import numpy as np
import pytest
import rangekit

from conftest import GENERATED, RANGECONV, corpus_files, rangeconv_vertices, rangeinfo_entry

PROGRAM_FILES = sorted(GENERATED) + ["gen_three_scans", "gen_intensity_only", "gen_crlf"]


def readable_scans(path):
    try:
        return list(rangekit.read_ptx(path, threads=1))
    except (rangekit.PTXError, MemoryError):
        return []


def columns_of(vertices, *names):
    return np.stack([vertices[name] for name in names], axis=-1)


def compare_with_rangeconv(path, workdir):
    scans = readable_scans(path)
    plain = rangeconv_vertices(path, ["-double"], workdir / "plain")
    moved = rangeconv_vertices(path, ["-double", "-transf"], workdir / "transf")
    normals = rangeconv_vertices(path, ["-normals"], workdir / "normals")
    moved_normals = rangeconv_vertices(path, ["-normals", "-transf"], workdir / "normals_transf")
    # rangeconv leaves out grids of more than 2147483647 points, and what
    # follows them.
    compared = 0
    for scan, a, b, c, d in zip(scans, plain, moved, normals, moved_normals):
        n = scan.points_read
        where = f"{path}, scan {scan.index}"
        assert len(a) == n, where
        # rangeconv -double writes 0 for a coordinate read as -0.
        assert (scan.xyz.reshape(-1, 3)[:n] + 0.0).tobytes() == \
            np.ascontiguousarray(columns_of(a, "x", "y", "z")).tobytes(), where
        assert scan.registered_xyz().reshape(-1, 3)[:n].tobytes() == \
            np.ascontiguousarray(columns_of(b, "x", "y", "z")).tobytes(), where
        assert scan.normals().reshape(-1, 3)[:n].tobytes() == \
            np.ascontiguousarray(columns_of(c, "nx", "ny", "nz")).tobytes(), where
        assert scan.normals(registered=True).reshape(-1, 3)[:n].tobytes() == \
            np.ascontiguousarray(columns_of(d, "nx", "ny", "nz")).tobytes(), where
        if scan.rgb is not None:
            assert scan.rgb.reshape(-1, 3)[:n].tobytes() == \
                np.ascontiguousarray(columns_of(a, "red", "green", "blue")).tobytes(), where
        with np.errstate(over="ignore"):
            quality = scan.intensity.reshape(-1)[:n].astype(np.float32)
        assert quality.tobytes() == a["quality"].tobytes(), where
        compared += 1
    return scans, compared


@pytest.mark.parametrize("name", PROGRAM_FILES)
def test_generated_file_against_rangeconv(generated_dir, tmp_path, name):
    scans, compared = compare_with_rangeconv(str(generated_dir / f"{name}.ptx"), tmp_path)
    assert compared == len(scans) > 0


def test_normals_are_there(generated_dir):
    """Not all zero: a wall scanned in a grid has normals almost everywhere."""
    scan = next(iter(rangekit.read_ptx(generated_dir / "gen_three_scans.ptx")))
    normals = scan.normals()
    length = np.linalg.norm(normals, axis=2)
    has = length > 0
    assert has.sum() > 0.8 * scan.valid.sum()
    np.testing.assert_allclose(length[has], 1.0, rtol=1e-5)
    assert not np.any(has & ~scan.valid)


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_hostile_input_against_rangeconv(tmp_path, path):
    compare_with_rangeconv(str(path), tmp_path)


@pytest.mark.parametrize("name", PROGRAM_FILES)
def test_info_is_rangeinfo_json(generated_dir, name):
    path = str(generated_dir / f"{name}.ptx")
    expected = rangeinfo_entry(path)
    assert rangekit.info(path) == expected
    assert rangekit.info(path, threads=3) == expected


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_info_of_hostile_input_is_rangeinfo_json(path):
    assert rangekit.info(str(path), threads=1) == rangeinfo_entry(str(path))


def test_info_keeps_the_problems_rangeinfo_prints(generated_dir):
    entry = rangekit.info(str(generated_dir / "cut_scan.ptx"))
    assert entry["problems"] == [
        f"ERROR: found incomplete scan in file {generated_dir / 'cut_scan.ptx'}"]
    assert [scan["complete"] for scan in entry["scans"]] == [True, False]


def test_version_is_the_programs():
    printed = subprocess.run([RANGECONV, "--version"], capture_output=True, text=True,
                             timeout=60, check=True).stdout
    assert printed == f"rangeconv (rangekit) {rangekit.__version__}\n"
