"""Reads rangeconv's -double and -nocolor files back with the PLY readers of Debian's
Open3D (its legacy and its tensor reader), PCL (pcl_ply2pcd) and CloudCompare, and
says what each keeps of coordinates in a map grid.

usage: precision_readers.py open3d|pcl|cloudcompare RANGECONV [-double] [-nocolor]
                            [-binary] [-transf]

Writes a scan of points in a UTM-like grid (eastings near 637 km, northings near
5412 km, millimetre decimals) whose matrix turns it a little and moves it, converts it
with the flags, and once more into the ASCII -double file that gives the exact doubles
(Python's float() reads them correctly rounded). For every reading:
- exactly as many vertices;
- where the reader stores doubles, every coordinate within 1e-9 relative of ours;
  where it stores single precision, exactly our coordinates narrowed to it; a reader
  that moves the origin fails;
- with -nocolor, no colour at all; else the colours;
- a line per reader saying what it kept, for docs/precision.md's table.
A reader's message fails the test, but for CloudCompare's note about big coordinates,
which is what it says about such files and is printed.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ply_readers import (binary_ply_vertices, cloudcompare_vertices, open3d_clouds,  # noqa: E402
                         pcl_records)

COLUMNS, ROWS = 30, 20


def write_scan(path):
    """The points in file order, each value as the text written."""
    rng = np.random.default_rng(20)
    angle = np.radians(1.5)
    matrix = [[np.cos(angle), np.sin(angle), 0, 0], [-np.sin(angle), np.cos(angle), 0, 0],
              [0, 0, 1, 0], [105.25, -37.5, 0.125, 1]]
    lines = [str(COLUMNS), str(ROWS), "637000 5412000 300", "1 0 0", "0 1 0", "0 0 1"]
    lines += [" ".join(repr(float(v)) for v in row) for row in matrix]
    for k in range(COLUMNS * ROWS):
        x = 637012.24 + rng.uniform(-40, 40)
        y = 5412345.67 + rng.uniform(-40, 40)
        z = 312.5 + rng.uniform(-3, 3)
        lines.append(f"{x:.3f} {y:.3f} {z:.3f} {rng.uniform(0, 1):.4f} {k % 256} 128 {255 - k % 256}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def convert(program, ptx, flags, work):
    os.mkdir(work)
    run = subprocess.run([program, "-in", ptx] + flags, cwd=work, capture_output=True,
                         text=True, timeout=120)
    # Without -double, the one report is that coordinates lost digits.
    reports = [line for line in run.stderr.split("\n")
               if line.startswith(("ERROR", "WARNING")) and "registration" not in line
               and ("-double" in flags or "lose digits (use -double)" not in line)]
    if run.returncode != 0 or reports:
        sys.exit(f"rangeconv {' '.join(flags)} exited with {run.returncode}: {run.stderr}")
    return os.path.join(work, "grid_0.ply")


def exact_doubles(path):
    """x, y, z and the colours (if any) of our ASCII -double file."""
    with open(path) as f:
        header, body = f.read().split("end_header\n", 1)
    names = [line.split()[2] for line in header.splitlines() if line.startswith("property")]
    rows = [line.split() for line in body.splitlines()]
    points = np.array([[float(v) for v in row[:3]] for row in rows])
    colours = None
    if "red" in names:
        at = names.index("red")
        colours = np.array([[int(v) for v in row[at:at + 3]] for row in rows])
    return points, colours


def written_coordinates(path):
    """x, y, z as our file holds them, ASCII or binary."""
    with open(path, "rb") as f:
        data = f.read()
    if b"format binary_little_endian" in data[:64]:
        values = binary_ply_vertices(data)
        return np.stack([values["x"], values["y"], values["z"]], axis=1).astype(np.float64)
    body = data.split(b"end_header\n", 1)[1].decode("ascii")
    return np.array([[float(v) for v in line.split()[:3]] for line in body.splitlines()])


def read_open3d(path, work):
    legacy, tensor, messages = open3d_clouds(path, work)
    readings = [("open3d", np.asarray(legacy.points).dtype, np.asarray(legacy.points),
                 np.rint(np.asarray(legacy.colors) * 255).astype(int) if legacy.has_colors()
                 else None)]
    positions = tensor.point["positions"].numpy()
    colours = tensor.point["colors"].numpy().astype(int) if "colors" in tensor.point else None
    readings.append(("open3d tensor", positions.dtype, positions.astype(np.float64), colours))
    return readings, messages


def read_pcl(path, work):
    values, _, messages = pcl_records(path, work)
    if values is None:
        return [], messages
    points = np.stack([values["x"], values["y"], values["z"]], axis=1)
    colours = None
    colour_field = next((name for name in ("rgba", "rgb") if name in values.dtype.names), None)
    if colour_field is not None:
        packed = values[colour_field].view("<u4").astype(np.int64)
        colours = np.stack([(packed >> 16) & 255, (packed >> 8) & 255, packed & 255], axis=1)
    return [("pcl", points.dtype, points.astype(np.float64), colours)], messages


def read_cloudcompare(path, work):
    values, messages, log = cloudcompare_vertices(path, work)
    for line in log:
        if "very big coordinates" in line:
            print(f"cloudcompare says: {line}")
    if values is None:
        return [], messages
    points = np.stack([values["x"], values["y"], values["z"]], axis=1)
    colours = None
    if "red" in values.dtype.names:
        colours = np.stack([values["red"], values["green"], values["blue"]], axis=1).astype(int)
    return [("cloudcompare", points.dtype, points.astype(np.float64), colours)], messages


READERS = {"open3d": read_open3d, "pcl": read_pcl, "cloudcompare": read_cloudcompare}


def main():
    if len(sys.argv) < 3 or sys.argv[1] not in READERS:
        sys.exit(__doc__)
    reader, program, flags = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3:]
    form = " ".join(flags)
    problems = []
    with tempfile.TemporaryDirectory() as work:
        ptx = os.path.join(work, "grid.ptx")
        write_scan(ptx)
        ours = convert(program, ptx, flags, os.path.join(work, "out"))
        reference = [f for f in flags if f in ("-transf", "-nocolor")] + ["-double"]
        points, colours = exact_doubles(convert(program, ptx, reference,
                                                os.path.join(work, "reference")))
        readings, messages = READERS[reader](ours, work)
        problems += [f"{reader} says: {message}" for message in messages]
        if not readings:
            problems.append(f"{reader} read nothing")
        for label, stored, got, got_colours in readings:
            if got.shape != points.shape:
                problems.append(f"{label}: {len(got)} vertices read, {len(points)} written")
                continue
            if "-double" not in flags:
                # A reader that stores doubles keeps the text's value.
                wanted = written_coordinates(ours)
                if stored != np.float64:
                    wanted = wanted.astype(np.float32).astype(np.float64)
                kept = "written, six digits or single precision"
            elif stored == np.float64:
                wanted = points
                kept = "doubles"
            else:
                wanted = points.astype(np.float32).astype(np.float64)
                kept = "single precision: narrows the doubles"
            if stored == np.float64:
                worst = np.max(np.abs(got - wanted) / np.abs(wanted))
                if worst > 1e-9:
                    problems.append(f"{label}: coordinates off by up to {worst:.3g} relative")
            elif (got != wanted).any():
                problems.append(f"{label}: coordinates differ from ours in single precision by"
                                f" up to {np.max(np.abs(got - wanted)):.6g}")
            if "-nocolor" in flags:
                if got_colours is not None:
                    problems.append(f"{label}: colours read from a file without colours")
                colour_text = "no colours"
            else:
                if got_colours is None or (got_colours != colours).any():
                    problems.append(f"{label}: colours differ")
                colour_text = "colours as written"
            error = np.max(np.abs(got - points))
            print(f"{label} reads {form}: {len(got)} vertices, coordinates as {kept}"
                  f" (largest difference from the doubles {error:.3g} m), {colour_text}")
    for problem in problems:
        print(f"{form}: {problem}")
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
