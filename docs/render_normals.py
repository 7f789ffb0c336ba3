#!/usr/bin/python3
"""Draws the normals rangeconv -normals gives a generated scan, as colours over the scan's
grid, into one PNG for docs/normals.md.

usage: render_normals.py RANGECONV SCENE_GEN OUT.png

The scan is a room with a round pillar in front of a wall, two windows of no-return
points and 2 mm of range noise (scene_gen, 720 x 400). Each grid point is drawn in the
colour of its normal, (n + 1) / 2 as red, green and blue in the scanner's frame; black
where there is no normal (no return). Beside it, the angle to the true normal.
"""
import io
import os
import subprocess
import sys
import tempfile

import numpy as np
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

COLS, ROWS = 720, 400


def read_binary_ply(path):
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"end_header\n") + len(b"end_header\n")
    types = {"float": "<f4", "double": "<f8", "uchar": "u1"}
    fields = [(line.split()[2], types[line.split()[1]])
              for line in data[:start].decode("ascii").splitlines()
              if line.startswith("property ")]
    return np.frombuffer(data, np.dtype(fields), offset=start)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    rangeconv, scene_gen, out = map(os.path.abspath, sys.argv[1:])
    with tempfile.TemporaryDirectory() as work:
        ptx, truth_file = os.path.join(work, "room.ptx"), os.path.join(work, "truth.txt")
        subprocess.run([scene_gen, "--cols", str(COLS), "--rows", str(ROWS), "--noise", "0.002",
                        "-o", ptx, "--truth", truth_file], check=True)
        subprocess.run([rangeconv, "-in", ptx, "-normals", "-binary", "-noprogress"], cwd=work,
                       check=True, stderr=subprocess.DEVNULL)
        values = read_binary_ply(os.path.join(work, "room_0.ply"))
        truth = np.loadtxt(truth_file)
    normals = np.stack([values[k] for k in ("nx", "ny", "nz")], axis=1).astype(np.float64)
    found = np.linalg.norm(normals, axis=1) > 0
    colours = np.where(found[:, None], (normals + 1) / 2, 0.0)
    error = np.degrees(np.arccos(np.clip(np.sum(normals * truth[:, 1:4], axis=1), -1, 1)))
    error = np.where(found & (truth[:, 0] > 0), error, np.nan)
    # Point k lies at position k // ROWS along the first count (azimuth, drawn left to
    # right) and k % ROWS along the second (elevation, drawn bottom to top).
    image = colours.reshape(COLS, ROWS, 3).transpose(1, 0, 2)[::-1]
    error_image = error.reshape(COLS, ROWS).T[::-1]

    fig, axes = plt.subplots(2, 1, figsize=(7.2, 8.4), dpi=80)
    axes[0].imshow(image, interpolation="nearest", aspect="auto")
    axes[0].set_title("rangeconv -normals: the normal as colour, (n + 1) / 2 as RGB", fontsize=10)
    shown = axes[1].imshow(error_image, interpolation="nearest", aspect="auto", cmap="magma",
                           vmin=0, vmax=10)
    valid = error[~np.isnan(error)]
    axes[1].set_title(f"angle to the true normal: median {np.median(valid):.2f}°,"
                      f" 95th percentile {np.percentile(valid, 95):.1f}°", fontsize=10)
    fig.colorbar(shown, ax=axes[1], orientation="horizontal", fraction=0.05, pad=0.08,
                 label="degrees")
    for ax in axes:
        ax.set_xticks([])
        ax.set_yticks([])
        ax.set_xlabel("position along the first count (azimuth)", fontsize=9)
        ax.set_ylabel("along the second (elevation)", fontsize=9)
    fig.tight_layout()
    # A palette of 256 colours keeps the file small; no timestamps or software names in
    # it: the same inputs give the same bytes.
    buffer = io.BytesIO()
    fig.savefig(buffer, format="png", metadata={"Software": None})
    from PIL import Image

    picture = Image.open(buffer).convert("RGB").quantize(colors=256, method=Image.MEDIANCUT)
    picture.save(out, optimize=True)


if __name__ == "__main__":
    main()
