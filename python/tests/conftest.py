"""What the module's tests share: the programs of the build (from the
environment CTest gives them), the files they read, and ways to run the
programs and read their outputs back."""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import ptx_oracle  # noqa: E402

RANGECONV = os.environ.get("RANGEKIT_RANGECONV", "rangeconv")
RANGEINFO = os.environ.get("RANGEKIT_RANGEINFO", "rangeinfo")
PTX_GEN = os.environ.get("RANGEKIT_PTX_GEN", "ptx_gen")
FAULT_PRELOAD = os.environ.get("RANGEKIT_FAULT_PRELOAD", "")
FUZZ_CORPUS = pathlib.Path(os.environ.get("RANGEKIT_FUZZ_CORPUS", "fuzz/corpus"))

POSE = "0.5 -1.25 2\n1 0 0\n0 1 0\n0 0 1\n"
IDENTITY = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n"
# A turn of about 35 degrees about z and a move.
TURNED = "0.819648 0.572867 0 0\n-0.572867 0.819648 0 0\n0 0 1 0\n2.5 -1 0.25 1\n"


def point_line(i, j, fields=7):
    """A point of a small curved wall, some of them no-return points."""
    if (i * 7 + j * 3) % 11 == 0:
        values = ["0", "0", "0", "0.5", "0", "0", "0"]
    else:
        x = 0.3 * i - 1.7 + 0.01 * (j % 3)
        y = 2.0 + 0.05 * i * i / 10 + 0.001 * j
        z = 0.25 * j - 1.0
        values = [f"{x:.6f}", f"{y:.6f}", f"{z:.6f}", f"0.{(i * 31 + j) % 1000:03d}",
                  str((i * 13) % 256), str((j * 29) % 300), str(-(i + j) % 256)]
    return " ".join(values[:fields]) + "\n"


def scan_text(columns, rows, matrix=IDENTITY, fields=7, lines=None, first=0):
    points = [point_line(first + i, j, fields) for i in range(columns) for j in range(rows)]
    if lines is not None:
        points = points[:lines]
    return f"{columns}\n{rows}\n" + POSE + matrix + "".join(points)


def mixed_fields(columns, rows):
    """Lines of seven, four and three values, and lines that break off."""
    text = f"{columns}\n{rows}\n" + POSE + TURNED
    for k in range(columns * rows):
        i, j = divmod(k, rows)
        fields = (7, 4, 3, 7, 4, 5, 1, 0)[k % 8]
        text += point_line(i, j, fields) if fields else "\n"
    return text


# The generated files: name -> text.
GENERATED = {
    "several_scans": scan_text(12, 9) + scan_text(7, 5, TURNED, first=3) + scan_text(1, 1),
    "several_scans_crlf": (scan_text(12, 9) + scan_text(7, 5, TURNED)).replace("\n", "\r\n"),
    "colourless": scan_text(10, 8, TURNED, fields=4) + scan_text(5, 5, fields=3),
    "colour_then_intensity_only": scan_text(4, 6) + scan_text(6, 4, TURNED, fields=4),
    "mixed_fields": mixed_fields(9, 7),
    "no_returns": scan_text(6, 6, TURNED).replace(point_line(1, 1), "0 0 0 0.5 9 9 9\n")
    + "3\n2\n" + POSE + IDENTITY + "-0 0 0 0.25 1 2 3\n" * 3 + "0 -0 0.0 0.5\n" * 3,
    "cut_scan": scan_text(8, 7) + scan_text(10, 10, TURNED, lines=37),
    "cut_mid_grid_line_no_line_feed": scan_text(5, 4, TURNED, lines=11).rstrip("\n"),
    "comments_and_text": "# site 4\n" + scan_text(4, 3).replace("\n0.", "\n# note\n0.", 2)
    .replace("0.5 -1.25 2\n", "0.5 -1.25 2 scanner one\n"),
}


@pytest.fixture(scope="session")
def generated_dir(tmp_path_factory):
    folder = tmp_path_factory.mktemp("generated")
    for name, text in GENERATED.items():
        (folder / f"{name}.ptx").write_bytes(text.encode())
    for name, flags in {"gen_three_scans": ["--scans", "3", "--cols", "60", "--rows", "40"],
                        "gen_intensity_only": ["--scans", "2", "--cols", "30", "--rows", "20",
                                               "--intensity-only", "--no-return", "20"],
                        "gen_crlf": ["--cols", "40", "--rows", "30", "--crlf", "--seed", "5"]}.items():
        subprocess.run([PTX_GEN, *flags, "-o", str(folder / f"{name}.ptx")], check=True)
    return folder


def generated_files(folder):
    return sorted(folder.glob("*.ptx"))


def corpus_files():
    return sorted(p for p in (FUZZ_CORPUS / "fuzz_rangeinfo").iterdir() if p.is_file())


def read_scans(path, threads=None):
    import rangekit
    return list(rangekit.read_ptx(path, threads=threads))


def run(command, cwd=None, check=True):
    result = subprocess.run(command, cwd=cwd, capture_output=True)
    if check and result.returncode != 0:
        raise AssertionError(f"{command}: status {result.returncode}: {result.stderr!r}")
    return result


def read_binary_ply(path):
    """The vertices of a binary little-endian PLY file as a structured array."""
    types = {"float": "<f4", "double": "<f8", "uchar": "u1", "char": "i1", "short": "<i2",
             "ushort": "<u2", "int": "<i4", "uint": "<u4"}
    data = pathlib.Path(path).read_bytes()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    fields, count = [], 0
    for line in data[:end].decode().splitlines():
        words = line.split()
        if words[:2] == ["element", "vertex"]:
            count = int(words[2])
        elif words[:1] == ["property"]:
            fields.append((words[2], types[words[1]]))
    assert b"format binary_little_endian 1.0" in data[:end]
    return np.frombuffer(data, dtype=np.dtype(fields), count=count, offset=end)


def rangeconv_vertices(path, flags, workdir, threads=1):
    """The vertices rangeconv writes for each scan of the file."""
    workdir.mkdir(parents=True, exist_ok=True)
    for old in workdir.glob("*.ply"):
        old.unlink()
    run([RANGECONV, "-binary", "-threads", str(threads), *flags, "-in", str(path)],
        cwd=workdir, check=False)
    base = pathlib.Path(path).name[:-4]
    vertices = []
    while (workdir / f"{base}_{len(vertices)}.ply").exists():
        vertices.append(read_binary_ply(workdir / f"{base}_{len(vertices)}.ply"))
    return vertices


def rangeinfo_entry(path, threads=1):
    result = run([RANGEINFO, "-json", "-threads", str(threads), "-in", str(path)], check=False)
    return json.loads(result.stdout)["files"][0]


__all__ = ["ptx_oracle"]
