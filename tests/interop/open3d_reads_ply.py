"""Reads rangeconv's PLY files back with Open3D, an independent PLY reader.

usage: open3d_reads_ply.py RANGECONV INPUT.ptx [-transf]

Converts INPUT.ptx in a temporary directory and checks, for every scan, that Open3D
reads the file written for it with the scan's point count, the coordinates (moved by the
scan's matrix with -transf) to single-precision rounding, and the colours.
Only for well-formed inputs whose point lines hold all seven values.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np
import open3d as o3d


def read_scans(path):
    """Yields (points, colours, matrix) per scan of a PTX file."""
    with open(path) as f:
        lines = [line for line in f.read().split("\n") if not line.startswith("#")]
    pos = 0
    while pos < len(lines) and lines[pos].strip():
        first, second = int(lines[pos]), int(lines[pos + 1])
        matrix = np.array([[float(v) for v in lines[pos + 6 + i].split()[:4]] for i in range(4)])
        pos += 10
        rows = [line.split() for line in lines[pos:pos + first * second]]
        pos += first * second
        values = np.array([[float(v) for v in row[:4]] for row in rows])
        colours = np.array([[int(v) % 256 for v in row[4:7]] for row in rows])
        yield values[:, :3], colours, matrix


def main():
    program, ptx = sys.argv[1], os.path.abspath(sys.argv[2])
    transform = "-transf" in sys.argv[3:]
    failures = 0
    with tempfile.TemporaryDirectory() as work:
        args = [program, "-in", ptx] + (["-transf"] if transform else [])
        run = subprocess.run(args, cwd=work, capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"rangeconv exited with {run.returncode}: {run.stderr}")
        stem = os.path.basename(ptx)[:-4]
        scans = list(read_scans(ptx))
        if not scans:
            sys.exit("no scan in the input")
        for k, (points, colours, matrix) in enumerate(scans):
            name = os.path.join(work, f"{stem}_{k}.ply")
            if transform:
                points = np.hstack([points, np.ones((len(points), 1))]) @ matrix[:, :3]
            expected = points.astype(np.float32).astype(np.float64)
            cloud = o3d.io.read_point_cloud(name, format="ply", remove_nan_points=False,
                                            remove_infinite_points=False)
            got = np.asarray(cloud.points)
            got_colours = np.rint(np.asarray(cloud.colors) * 255).astype(int)
            problems = []
            if got.shape != expected.shape:
                problems.append(f"{len(got)} points read, {len(expected)} expected")
            else:
                # "%g" keeps six significant digits.
                if not np.allclose(got, expected, rtol=1e-5, atol=1e-6):
                    worst = np.max(np.abs(got - expected))
                    problems.append(f"coordinates differ by up to {worst}")
                if got_colours.shape != colours.shape or (got_colours != colours).any():
                    problems.append("colours differ")
            for problem in problems:
                print(f"{os.path.basename(name)}: {problem}")
                failures += 1
            if not problems:
                print(f"{os.path.basename(name)}: {len(got)} points, coordinates and colours"
                      " as converted")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
