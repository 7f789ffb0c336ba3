#!/usr/bin/python3
"""Renders the shipped sample scan before and after thinning, from the PLY
files rangeconv writes, into one PNG for the README.

usage: render_sample.py RANGETHIN RANGECONV SAMPLE.ptx OUT.png

Both scans are converted with -transf, so they stand in one frame; points at
0 0 0 (no return) are kept in the files but not drawn.
"""
import os
import subprocess
import sys
import tempfile

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def read_ascii_ply(path):
    """The vertices of an ASCII PLY file as (x, y, z, r, g, b) tuples."""
    with open(path, encoding="ascii") as f:
        names = []
        count = 0
        for line in f:
            words = line.split()
            if words[:2] == ["element", "vertex"]:
                count = int(words[2])
            elif words[:1] == ["property"]:
                names.append(words[-1])
            elif words == ["end_header"]:
                break
        at = {name: i for i, name in enumerate(names)}
        points = []
        for _ in range(count):
            v = f.readline().split()
            points.append(tuple(float(v[at[k]]) for k in ("x", "y", "z", "red", "green", "blue")))
        return points


def convert(rangeconv, ptx, workdir, flags):
    stem = os.path.basename(ptx)[:-4]
    for name in os.listdir(workdir):
        if name.startswith(stem + "_") and name.endswith(".ply"):
            os.remove(os.path.join(workdir, name))
    subprocess.run([rangeconv, "-in", ptx] + flags, cwd=workdir, check=True,
                   stderr=subprocess.DEVNULL)
    points = []
    n = 0
    while os.path.exists(os.path.join(workdir, f"{stem}_{n}.ply")):
        points += read_ascii_ply(os.path.join(workdir, f"{stem}_{n}.ply"))
        n += 1
    return points


def registered_points(rangeconv, ptx, workdir):
    """Registered points, and for each whether the scanner had a return there
    (the registration moves the 0 0 0 of a no-return point elsewhere)."""
    plain = convert(rangeconv, ptx, workdir, [])
    registered = convert(rangeconv, ptx, workdir, ["-transf"])
    return [(p, q[:3] != (0.0, 0.0, 0.0)) for p, q in zip(registered, plain)]


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    rangethin, rangeconv, sample, out = map(os.path.abspath, sys.argv[1:])
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([rangethin, "-in", sample, "-rf", "0.5", "-cf", "0.5"], cwd=work,
                       check=True, stderr=subprocess.DEVNULL)
        stem = os.path.basename(sample)[:-4]
        panels = [
            ("sample.ptx", registered_points(rangeconv, sample, work)),
            ("after rangethin -rf 0.5 -cf 0.5",
             registered_points(rangeconv, os.path.join(work, f"{stem}_0.5X0.5.ptx"), work)),
        ]

    fig = plt.figure(figsize=(10, 4.6), dpi=100)
    for i, (title, points) in enumerate(panels):
        shown = [p for p, returned in points if returned]
        ax = fig.add_subplot(1, 2, i + 1, projection="3d")
        ax.scatter([p[0] for p in shown], [p[1] for p in shown], [p[2] for p in shown],
                   c=[(p[3] / 255, p[4] / 255, p[5] / 255) for p in shown], s=6, depthshade=False)
        ax.set_title(f"{title}\n{len(points)} points, {len(points) - len(shown)} without return",
                     fontsize=10)
        ax.view_init(elev=28, azim=-60)
        ax.set_xlabel("x")
        ax.set_ylabel("y")
        ax.set_zlabel("z")
    fig.tight_layout()
    # No timestamps or software names in the file: the same inputs give the same bytes.
    fig.savefig(out, metadata={"Software": None})


if __name__ == "__main__":
    main()
