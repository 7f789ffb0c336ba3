"""Every array of every scan against an independent reading of the same
file: generated files (several scans, CR LF, colourless and intensity-only
lines, lines that break off, no-return points, cut scans, '#' lines) and
the hostile inputs of the fuzz corpus."""

import os
import pathlib

import numpy as np
import pytest
import rangekit

from conftest import corpus_files, generated_files, ptx_oracle

# Grids larger than this are only looked at where points were read: their
# arrays are mostly pages never touched.
LARGE_GRID = 10_000_000


def same_bits(actual, expected):
    """Equal bit for bit: -0 is not 0, and NaN is NaN."""
    a = np.ascontiguousarray(actual)
    e = np.ascontiguousarray(np.asarray(expected, dtype=a.dtype))
    return a.shape == e.shape and a.tobytes() == e.tobytes()


def check_file(path):
    data = pathlib.Path(path).read_bytes()
    expected, ending = ptx_oracle.read_file(data)
    try:
        scans = list(rangekit.read_ptx(path, threads=1))
    except rangekit.PTXError as error:
        assert not expected and ending != "end", f"{path}: {error}"
        assert error.scan == 0 and error.path == path
        return
    except MemoryError:
        assert expected and expected[-1].columns * expected[-1].rows > LARGE_GRID, path
        return
    assert ending == "end", f"{path}: read, but its first header is broken ({ending})"
    assert len(scans) == len(expected), path
    for scan, want in zip(scans, expected):
        where = f"{path}, scan {want.index}"
        assert (scan.index, scan.columns, scan.rows) == (want.index, want.columns, want.rows), where
        assert scan.path == path
        assert scan.points_read == want.read, where
        assert scan.complete == (want.read == want.columns * want.rows), where
        assert same_bits(scan.scanner_position, want.position), where
        assert same_bits(scan.scanner_axes, want.axes), where
        assert same_bits(scan.matrix, want.matrix), where
        grid = (want.columns, want.rows)
        assert scan.xyz.shape == grid + (3,) and scan.xyz.dtype == np.float64, where
        assert scan.intensity.shape == grid and scan.intensity.dtype == np.float64, where
        assert scan.valid.shape == grid and scan.valid.dtype == np.bool_, where
        xyz, intensity, rgb, valid, has_colour = ptx_oracle.expected_arrays(want)
        n = len(want.points)
        flat = {"xyz": scan.xyz.reshape(-1, 3), "intensity": scan.intensity.reshape(-1),
                "valid": scan.valid.reshape(-1)}
        assert same_bits(flat["xyz"][:n], xyz), where
        assert same_bits(flat["intensity"][:n], intensity), where
        assert same_bits(flat["valid"][:n], valid), where
        if has_colour:
            assert scan.rgb.shape == grid + (3,) and scan.rgb.dtype == np.uint8, where
            assert same_bits(scan.rgb.reshape(-1, 3)[:n], rgb), where
        else:
            assert scan.rgb is None, where
        # The points a cut scan lacks hold zeros (a window of them for a
        # grid too large to look at whole).
        total = want.columns * want.rows
        stop = total if total <= LARGE_GRID else min(total, want.read + 100_000)
        arrays = [flat["xyz"], flat["intensity"], flat["valid"]]
        if has_colour:
            arrays.append(scan.rgb.reshape(-1, 3))
        for array in arrays:
            assert not np.any(array[want.read:stop]), where


@pytest.mark.parametrize("name", [
    "several_scans", "several_scans_crlf", "colourless", "colour_then_intensity_only",
    "mixed_fields", "no_returns", "cut_scan", "cut_mid_grid_line_no_line_feed",
    "comments_and_text", "gen_three_scans", "gen_intensity_only", "gen_crlf"])
def test_generated_file(generated_dir, name):
    check_file(str(generated_dir / f"{name}.ptx"))


def test_generated_files_are_all_tested(generated_dir):
    assert len(generated_files(generated_dir)) == 12


@pytest.mark.parametrize("path", corpus_files(), ids=lambda p: p.name)
def test_hostile_input(path):
    check_file(str(path))


def test_crlf_reads_as_lf(generated_dir, tmp_path):
    crlf = generated_dir / "several_scans_crlf.ptx"
    lf = tmp_path / "lf.ptx"
    lf.write_bytes(crlf.read_bytes().replace(b"\r\n", b"\n"))
    for a, b in zip(rangekit.read_ptx(crlf), rangekit.read_ptx(lf), strict=True):
        for name in ("xyz", "intensity", "rgb", "valid"):
            assert same_bits(getattr(a, name), getattr(b, name)), name


def test_path_forms(generated_dir):
    """str, bytes and os.PathLike name the same file; Scan.path is the
    path as given (os.fspath of it)."""
    path = generated_dir / "several_scans.ptx"
    for given in (str(path), os.fsencode(path), path):
        scans = list(rangekit.read_ptx(given))
        assert len(scans) == 3
        assert scans[0].path == os.fspath(given)


def test_arrays_are_read_only_and_outlive_their_scan(generated_dir):
    scan = next(iter(rangekit.read_ptx(generated_dir / "several_scans.ptx")))
    xyz, rgb = scan.xyz, scan.rgb
    expected = xyz.copy()
    with pytest.raises(ValueError):
        xyz[0, 0, 0] = 1.0
    assert scan.xyz is xyz, "the same array every time, not a copy"
    assert xyz.base is not None and xyz.flags.c_contiguous
    del scan
    filler = [np.ones(xyz.shape) for _ in range(20)]  # reuse of freed memory would show
    assert same_bits(xyz, expected) and rgb.shape == xyz.shape
    del filler


def test_registration_is_the_matrix_on_row_vectors(generated_dir):
    """registered = [x, y, z, 1] @ matrix, to within rounding (the bits are
    held to rangeconv in test_programs)."""
    for scan in rangekit.read_ptx(generated_dir / "several_scans.ptx"):
        xyz1 = np.concatenate([scan.xyz, np.ones(scan.xyz.shape[:2] + (1,))], axis=2)
        moved = (xyz1 @ scan.matrix)[..., :3]
        read = np.arange(scan.columns * scan.rows).reshape(scan.columns, scan.rows) < scan.points_read
        np.testing.assert_allclose(scan.registered_xyz()[read], moved[read], rtol=1e-12, atol=1e-12)


def test_scan_repr_and_help():
    scan_doc = rangekit.Scan.__doc__
    assert "columns x rows" in scan_doc
    for name in ("read_ptx", "info"):
        doc = getattr(rangekit, name).__doc__
        for part in ("Parameters\n", "Returns\n", "Raises\n"):
            assert part in doc, (name, part)
    for name in ("registered_xyz", "normals"):
        doc = getattr(rangekit.Scan, name).__doc__
        for part in ("Returns\n", "Raises\n"):
            assert part in doc, (name, part)
    # Every public name has a docstring of its own.
    for owner in (rangekit, rangekit.Scan, rangekit.ScanIterator):
        for name in dir(owner):
            if not name.startswith("_"):
                assert getattr(owner, name).__doc__, f"{owner.__name__}.{name}"
    assert issubclass(rangekit.PTXError, ValueError) and rangekit.PTXError.__doc__
