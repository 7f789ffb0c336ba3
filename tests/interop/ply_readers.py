"""Reads rangeconv's PLY files back with independent PLY readers from Debian: Open3D
(python3-open3d; its legacy and its tensor reader), the Point Cloud Library's
pcl_ply2pcd (pcl-tools) and CloudCompare (cloudcompare, run headless).

usage: ply_readers.py open3d|pcl|cloudcompare RANGECONV INPUT.ptx [-transf] [-binary] [-nozero]

Converts INPUT.ptx with the flags in a temporary directory, and again with -transf
alone (if given) into the ASCII files the others are held against. For every scan:
- Our file: the header is the twelve lines of its format, the vertex count the number
  of vertices in it, with -nozero written with leading zeros up to the width of the
  grid's count. Its vertices are the ASCII file's vertex lines, without those of point lines
  whose x, y and z are all zero with -nozero; binary vertices written with "%g" give
  these lines byte for byte. The values are the input's (coordinates moved by the
  scan's matrix with -transf): in a binary file without -transf exactly its numbers in
  single precision, else to the six digits of "%g".
- Every reading: exactly as many vertices, the coordinates and, where the reader keeps
  them, alpha and the quality equal to the values in our file as the reader stores
  them (single or double precision: a binary file gives the same numbers in both), and
  the colours.
A reader's message fails the test. An input that ends among the point lines of its last
scan must make rangeconv report "ERROR: found incomplete scan in file " and its name; that scan then
holds the point lines there. Only for inputs whose point lines hold all seven values.
"""
import contextlib
import ctypes
import os
import re
import subprocess
import sys
import tempfile
from dataclasses import dataclass

import numpy as np

PROPERTIES = ("property float x\nproperty float y\nproperty float z\n"
              "property uchar red\nproperty uchar green\nproperty uchar blue\n"
              "property uchar alpha\nproperty float quality\nend_header\n")
# A binary vertex: 20 bytes, the properties in the header's order.
VERTEX = np.dtype([("x", "<f4"), ("y", "<f4"), ("z", "<f4"), ("red", "u1"), ("green", "u1"),
                   ("blue", "u1"), ("alpha", "u1"), ("quality", "<f4")])
INCOMPLETE = "ERROR: found incomplete scan in file "


@dataclass
class Reading:
    label: str
    precision: type        # what the reader stores coordinates and quality as
    points: np.ndarray     # n x 3, the stored values as float64
    colours: np.ndarray    # n x 3 int
    alpha: np.ndarray = None
    quality: np.ndarray = None


@dataclass
class Vertices:
    points: np.ndarray
    colours: np.ndarray
    alpha: np.ndarray
    quality: np.ndarray


@contextlib.contextmanager
def output_into(path):
    """Sends what this process writes to fds 1 and 2 (Open3D's C++ side, RPly) to PATH."""
    libc = ctypes.CDLL(None)
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(1), os.dup(2)
    with open(path, "w") as f:
        os.dup2(f.fileno(), 1)
        os.dup2(f.fileno(), 2)
    try:
        yield
    finally:
        libc.fflush(None)
        os.dup2(saved[0], 1)
        os.dup2(saved[1], 2)
        for fd in saved:
            os.close(fd)


def open3d_clouds(name, work):
    """Open3D's legacy and tensor readings of the file, and what Open3D said: its C++
    side writes to fds 1 and 2, taken here without the colour codes of its warnings."""
    import open3d as o3d

    log = os.path.join(work, "open3d.log")
    with output_into(log):
        legacy = o3d.io.read_point_cloud(name, format="ply", remove_nan_points=False,
                                         remove_infinite_points=False)
        tensor = o3d.t.io.read_point_cloud(name, format="ply")
    with open(log) as f:
        messages = [re.sub(r"\x1b\[[0-9;]*m", "", line.rstrip("\n")) for line in f
                    if line.strip()]
    return legacy, tensor, messages


def pcl_records(name, work):
    """pcl_ply2pcd's reading, which it writes as a binary PCD file: (its point records,
    or None, its header fields by keyword, its messages)."""
    pcd = os.path.join(work, "read.pcd")
    run = subprocess.run(["pcl_ply2pcd", "-format", "1", name, pcd], capture_output=True,
                         text=True, timeout=120)
    messages = [line for line in run.stderr.splitlines() if line.strip()]
    if run.returncode != 0 or not os.path.exists(pcd):
        messages.append(f"pcl_ply2pcd exited with {run.returncode}: {run.stdout}")
        return None, {}, messages
    with open(pcd, "rb") as f:
        data = f.read()
    os.remove(pcd)
    start = data.index(b"DATA binary\n") + len(b"DATA binary\n")
    header = {line.split()[0]: line.split()[1:]
              for line in data[:start].decode("ascii").splitlines() if not line.startswith("#")}
    kinds = {"F": "f", "U": "u", "I": "i"}
    record = np.dtype([(field, f"<{kinds[kind]}{size}") for field, kind, size
                       in zip(header["FIELDS"], header["TYPE"], header["SIZE"])])
    # The file is longer than its points (it is allocated in whole blocks).
    return np.frombuffer(data, record, int(header["POINTS"][0]), start), header, messages


def read_with_open3d(name, work):
    legacy, tensor, messages = open3d_clouds(name, work)
    readings = [Reading("open3d", np.float64, np.asarray(legacy.points),
                        np.rint(np.asarray(legacy.colors) * 255).astype(int))]
    attributes = set(tensor.point)
    if attributes != {"positions", "colors", "alpha", "quality"}:
        messages.append(f"the tensor reader gives the attributes {sorted(attributes)}")
    else:
        readings.append(Reading(
            "open3d tensor", np.float32,
            tensor.point["positions"].numpy().astype(np.float64),
            tensor.point["colors"].numpy().astype(int),
            tensor.point["alpha"].numpy()[:, 0].astype(int),
            tensor.point["quality"].numpy()[:, 0].astype(np.float64)))
    return readings, messages


def read_with_pcl(name, work):
    """Through pcl_ply2pcd."""
    values, header, messages = pcl_records(name, work)
    if values is None:
        return [], messages
    layout = [header.get(key) for key in ("FIELDS", "SIZE", "TYPE", "COUNT")]
    if layout != [["x", "y", "z", "rgba", "quality"], ["4"] * 5, list("FFFUF"), ["1"] * 5]:
        messages.append(f"pcl_ply2pcd wrote the fields {layout}")
        return [], messages
    rgba = values["rgba"].astype(np.int64)
    colours = np.stack([(rgba >> 16) & 255, (rgba >> 8) & 255, rgba & 255], axis=1)
    points = np.stack([values["x"], values["y"], values["z"]], axis=1).astype(np.float64)
    return [Reading("pcl", np.float32, points, colours, rgba >> 24,
                    values["quality"].astype(np.float64))], messages


def binary_ply_vertices(data):
    """The vertex records of a binary little-endian PLY file holding only vertices."""
    start = data.index(b"end_header\n") + len(b"end_header\n")
    lines = data[:start].decode("ascii").splitlines()
    types = {"float": "<f4", "double": "<f8", "uchar": "u1", "int": "<i4"}
    count, fields = None, []
    for line in lines:
        words = line.split()
        if words[:1] == ["format"] and words[1] != "binary_little_endian":
            raise ValueError(line)
        if words[:2] == ["element", "vertex"]:
            count = int(words[2])
        elif words[:1] == ["element"]:
            raise ValueError(line)
        elif words[:1] == ["property"]:
            fields.append((words[2], types[words[1]]))
    record = np.dtype(fields)
    if len(data) - start != count * record.itemsize:
        raise ValueError(f"{len(data) - start} bytes for {count} vertices")
    return np.frombuffer(data, record, count, start)


def cloudcompare_vertices(name, work):
    """CloudCompare loads the file and saves the cloud it holds as a binary PLY file of
    its own, which gives its values bit for bit: (its vertex records or None, the
    problems it reported, its whole log). Its exit status is 0 even when loading failed,
    so its log is what is read."""
    out = os.path.join(work, "cloudcompare.ply")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=work)
    run = subprocess.run(["CloudCompare", "-SILENT", "-NO_TIMESTAMP", "-O", name,
                          "-C_EXPORT_FMT", "PLY", "-PLY_EXPORT_FMT", "BINARY_LE",
                          "-SAVE_CLOUDS", "FILE", out],
                         cwd=work, env=env, capture_output=True, text=True, timeout=300)
    log = (run.stdout + run.stderr).splitlines()
    messages = [line for line in log if re.search("error|warning", line, re.I)]
    if f"[I/O] File '{name}' loaded successfully" not in log or not os.path.exists(out):
        messages.append("CloudCompare did not load the file:\n" + "\n".join(log))
        return None, messages, log
    with open(out, "rb") as f:
        data = f.read()
    os.remove(out)
    return binary_ply_vertices(data), messages, log


def read_with_cloudcompare(name, work):
    """CloudCompare keeps no alpha and no quality."""
    values, messages, _ = cloudcompare_vertices(name, work)
    if values is None:
        return [], messages
    points = np.stack([values["x"], values["y"], values["z"]], axis=1)
    if points.dtype != np.float32:
        messages.append(f"CloudCompare saved the coordinates as {points.dtype}")
    colours = np.stack([values["red"], values["green"], values["blue"]], axis=1).astype(int)
    return [Reading("cloudcompare", np.float32, points.astype(np.float64), colours)], messages


READERS = {"open3d": read_with_open3d, "pcl": read_with_pcl,
           "cloudcompare": read_with_cloudcompare}



def read_scans(path):
    """Yields (grid count, points, colours, intensity, matrix) per scan of a PTX file;
    a last scan cut short holds the point lines there."""
    with open(path) as f:
        lines = [line for line in f.read().split("\n") if not line.startswith("#")]
    if lines and not lines[-1]:
        lines.pop()
    pos = 0
    while pos < len(lines) and lines[pos].strip():
        first, second = int(lines[pos]), int(lines[pos + 1])
        matrix = np.array([[float(v) for v in lines[pos + 6 + i].split()[:4]] for i in range(4)])
        pos += 10
        rows = [line.split() for line in lines[pos:pos + first * second]]
        pos += first * second
        values = np.array([[float(v) for v in row[:4]] for row in rows]).reshape(-1, 4)
        colours = np.array([[int(v) % 256 for v in row[4:7]] for row in rows]).reshape(-1, 3)
        yield first * second, values[:, :3], colours, values[:, 3], matrix


def convert(program, ptx, flags, work, incomplete):
    """Runs rangeconv in WORK; its only report beyond the announcement of -transf is the
    one of a scan cut short, if the input ends so."""
    os.mkdir(work)
    run = subprocess.run([program, "-in", ptx] + flags, cwd=work, capture_output=True,
                         text=True)
    reports = [line for line in run.stderr.split("\n")
               if line.startswith(("ERROR", "WARNING")) and "registration" not in line]
    # An incomplete scan is an error: the status tells a script so.
    if run.returncode != (2 if incomplete else 0) or reports != ([INCOMPLETE + ptx] if incomplete else []):
        sys.exit(f"rangeconv {' '.join(flags)} exited with {run.returncode}: {run.stderr}")


def our_vertices(data, binary, nozero, grid, expected_lines):
    """Checks our file against the ASCII vertex lines it must hold; returns its values
    and the problems found."""
    count = str(len(expected_lines))
    count_line = f"element vertex {count.zfill(len(str(grid))) if nozero else count}"
    form = "binary_little_endian" if binary else "ascii"
    header = f"ply\nformat {form} 1.0\n{count_line}\n{PROPERTIES}".encode("ascii")
    if not data.startswith(header):
        return None, [f"the header is not {header!r}"]
    body = data[len(header):]
    if binary:
        if len(body) != len(expected_lines) * VERTEX.itemsize:
            return None, [f"{len(body)} bytes of vertices, {len(expected_lines)} vertices"
                          " written"]
        values = np.frombuffer(body, VERTEX)
        text = ["".join(f"{float(v[k]):g} " for k in ("x", "y", "z")) +
                "".join(f"{v[k]} " for k in ("red", "green", "blue", "alpha")) +
                f"{float(v['quality']):g} " for v in values]
        rows = [[float(v[k]) for k in VERTEX.names] for v in values]
    else:
        text = body.decode("ascii").split("\n")
        if text.pop() != "":
            return None, ["the last vertex line has no line feed"]
        rows = [[float(v) for v in line.split()] for line in text]
    if text != expected_lines:
        wrong = next(i for i, (a, b) in enumerate(zip(text + [""], expected_lines + [""]))
                     if a != b)
        return None, [f"vertex {wrong} is {text[wrong:wrong + 1]},"
                      f" {expected_lines[wrong:wrong + 1]} expected"]
    rows = np.array(rows).reshape(-1, 8)
    return Vertices(rows[:, :3], rows[:, 3:6].astype(int), rows[:, 6].astype(int),
                    rows[:, 7]), []


def matches_input(ours, points, colours, intensity, exact):
    """A binary file holds the input's numbers in single precision (with -transf moved
    by the matrix, which rounds on its own); "%g" keeps six significant digits."""
    def same(got, wanted):
        wanted = wanted.astype(np.float32)
        return (got == wanted).all() if exact else np.allclose(got, wanted, rtol=1e-5,
                                                                 atol=1e-6)

    return (same(ours.points, points) and same(ours.quality, intensity)
            and (ours.colours == colours).all() and (ours.alpha == 255).all())


def compare(reading, ours):
    """What differs between a reader's values and our file's."""
    def stored(values):
        return values.astype(reading.precision).astype(np.float64)

    if reading.points.shape != ours.points.shape:
        return [f"{len(reading.points)} vertices read, {len(ours.points)} in the file"]
    problems = []
    if (reading.points != stored(ours.points)).any():
        worst = np.max(np.abs(reading.points - stored(ours.points)))
        problems.append(f"coordinates differ by up to {worst}")
    if (reading.colours != ours.colours).any():
        problems.append("colours differ")
    if reading.alpha is not None and (reading.alpha != ours.alpha).any():
        problems.append("alpha differs")
    if reading.quality is not None and (reading.quality != stored(ours.quality)).any():
        problems.append("quality differs")
    return problems


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in READERS:
        sys.exit(__doc__)
    reader = sys.argv[1]
    program, ptx = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    flags = sys.argv[4:]
    transform, binary, nozero = ("-transf" in flags, "-binary" in flags, "-nozero" in flags)
    scans = list(read_scans(ptx))
    if not scans:
        sys.exit("no scan in the input")
    incomplete = len(scans[-1][1]) < scans[-1][0]
    stem = os.path.basename(ptx)[:-4]
    form = " ".join(["binary" if binary else "ascii"] + [f for f in flags if f != "-binary"])
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        out, full = os.path.join(work, "out"), os.path.join(work, "full")
        convert(program, ptx, flags, out, incomplete)
        convert(program, ptx, ["-transf"] if transform else [], full, incomplete)
        names = [f"{stem}_{k}.ply" for k in range(len(scans))]
        if sorted(os.listdir(out)) != sorted(names):
            sys.exit(f"rangeconv wrote {sorted(os.listdir(out))}, {names} expected")
        for name, (grid, points, colours, intensity, matrix) in zip(names, scans):
            with open(os.path.join(full, name)) as f:
                expected_lines = f.read().split("end_header\n", 1)[1].split("\n")[:-1]
            if len(expected_lines) != len(points):
                sys.exit(f"{name}: {len(expected_lines)} vertices for {len(points)} point lines")
            zero = (points == 0).all(axis=1)
            if transform:
                points = np.hstack([points, np.ones((len(points), 1))]) @ matrix[:, :3]
            if nozero:
                kept = ~zero
                expected_lines = [line for line, keep in zip(expected_lines, kept) if keep]
                points, colours, intensity = points[kept], colours[kept], intensity[kept]
            path = os.path.join(out, name)
            with open(path, "rb") as f:
                ours, problems = our_vertices(f.read(), binary, nozero, grid, expected_lines)
            if ours is not None:
                if not matches_input(ours, points, colours, intensity, binary and not transform):
                    problems.append("the vertices are not the input's points")
                readings, messages = READERS[reader](path, work)
                for message in messages:
                    print(f"{name} ({form}): {reader} says: {message}")
                    problems.append("the reader reported a problem")
                if not readings:
                    problems.append(f"{reader} read nothing")
                for reading in readings:
                    differences = compare(reading, ours)
                    problems += [f"{reading.label}: {d}" for d in differences]
                    if not differences:
                        values = ", ".join(["coordinates", "colours"] +
                                           ["alpha"] * (reading.alpha is not None) +
                                           ["quality"] * (reading.quality is not None))
                        print(f"{name} ({form}): {reading.label} read {len(ours.points)}"
                              f" vertices; {values} as written")
            for problem in problems:
                print(f"{name} ({form}): {problem}")
                failures += 1
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
