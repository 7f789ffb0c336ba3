"""Reads rangeconv's PLY files back with independent PLY readers from Debian:
Open3D (python3-open3d) and the Point Cloud Library's pcl_ply2pcd (pcl-tools).

usage: ply_readers.py open3d|pcl RANGECONV INPUT.ptx [-transf]

Converts INPUT.ptx in a temporary directory and checks, for every scan, that the
reader reads the file written for it with the scan's point count, the coordinates
(moved by the scan's matrix with -transf) to single-precision rounding, and the
colours; PCL also gives alpha and the intensity, kept as "quality".
Only for well-formed inputs whose point lines hold all seven values.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np


def read_with_open3d(name, work):
    """(points, rgb, alpha or None, quality or None) as Open3D reads the file."""
    import open3d as o3d

    cloud = o3d.io.read_point_cloud(name, format="ply", remove_nan_points=False,
                                    remove_infinite_points=False)
    colours = np.rint(np.asarray(cloud.colors) * 255).astype(int)
    return np.asarray(cloud.points), colours, None, None


def read_with_pcl(name, work):
    """The same through pcl_ply2pcd, which writes an ASCII PCD file of what it read."""
    pcd = os.path.join(work, "read.pcd")
    run = subprocess.run(["pcl_ply2pcd", "-format", "0", name, pcd], capture_output=True,
                         text=True)
    if run.returncode != 0 or not os.path.exists(pcd):
        sys.exit(f"pcl_ply2pcd failed on {name}: {run.stdout}{run.stderr}")
    with open(pcd) as f:
        header = {}
        for line in f:
            words = line.split()
            if words and not words[0].startswith("#"):
                header[words[0]] = words[1:]
            if words[:1] == ["DATA"]:
                break
        rows = [line.split() for line in f]
    os.remove(pcd)
    if header.get("FIELDS") != ["x", "y", "z", "rgba", "quality"]:
        sys.exit(f"pcl_ply2pcd gave the fields {header.get('FIELDS')}")
    values = np.array([[float(v) for v in row] for row in rows]).reshape(-1, 5)
    rgba = np.array([int(row[3]) for row in rows], dtype=np.uint64)
    colours = np.stack([(rgba >> 16) & 255, (rgba >> 8) & 255, rgba & 255], axis=1).astype(int)
    return values[:, :3], colours, (rgba >> 24).astype(int), values[:, 4]


READERS = {"open3d": read_with_open3d, "pcl": read_with_pcl}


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
        yield values[:, :3], colours, values[:, 3], matrix


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in READERS:
        sys.exit(__doc__)
    read = READERS[sys.argv[1]]
    program, ptx = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    transform = "-transf" in sys.argv[4:]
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
        for k, (points, colours, intensity, matrix) in enumerate(scans):
            name = os.path.join(work, f"{stem}_{k}.ply")
            if transform:
                points = np.hstack([points, np.ones((len(points), 1))]) @ matrix[:, :3]
            expected = points.astype(np.float32).astype(np.float64)
            got, got_colours, got_alpha, got_quality = read(name, work)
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
                if got_alpha is not None and (got_alpha != 255).any():
                    problems.append("alpha is not 255 everywhere")
                if got_quality is not None and not np.allclose(got_quality, intensity, rtol=1e-5,
                                                               atol=1e-6):
                    problems.append("quality differs from the intensity")
            for problem in problems:
                print(f"{os.path.basename(name)}: {problem}")
                failures += 1
            if not problems:
                print(f"{os.path.basename(name)}: {sys.argv[1]} read {len(got)} points,"
                      " coordinates and colours as converted")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
