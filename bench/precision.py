#!/usr/bin/env python3
"""The largest coordinate error of rangeconv's outputs, measured with the program: the
default ASCII output, -binary and -double, at magnitudes of 100 m, 10 km, 1000 km and
10000 km. Prints a Markdown table (docs/precision.md's).

usage: bench/precision.py RANGECONV

For each magnitude a scan of 20000 points whose x, y and z lie between the magnitude and
twice it, either sign, written with three decimals (millimetres) as a scanner
program exports a registered scan; every output is read back and each coordinate held
against the decimal it was read from (exactly, with Python's fractions). The error of a
mode is the largest over all points and axes.
"""
import os
import random
import subprocess
import sys
import tempfile
from fractions import Fraction

import numpy as np

MAGNITUDES = [("100 to 200 m", 100.0), ("10 to 20 km", 1e4), ("1 000 to 2 000 km", 1e6),
              ("10 000 to 20 000 km", 1e7)]
MODES = [("default ASCII", []), ("-binary", ["-binary"]), ("-double", ["-double"]),
         ("-double -binary", ["-double", "-binary"])]
POINTS = 20000


def write_scan(path, magnitude, rng):
    texts = []
    with open(path, "w") as f:
        f.write(f"{POINTS}\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n")
        f.write("1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n")
        for _ in range(POINTS):
            values = [f"{rng.choice((-1, 1)) * rng.uniform(magnitude, 2 * magnitude):.3f}"
                      for _ in range(3)]
            texts.append(values)
            f.write(" ".join(values) + " 0.5 1 2 3\n")
    return texts


def read_coordinates(path):
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:start].decode("ascii")
    if "binary_little_endian" in header:
        kind = "<f8" if "property double x" in header else "<f4"
        fields = [(line.split()[2], {"float": "<f4", "double": "<f8", "uchar": "u1"}[line.split()[1]])
                  for line in header.splitlines() if line.startswith("property")]
        values = np.frombuffer(data, np.dtype(fields), POINTS, start)
        assert values["x"].dtype == np.dtype(kind)
        return [[Fraction(float(v[axis])) for axis in "xyz"] for v in values]
    return [[Fraction(word) for word in line.split()[:3]]
            for line in data[start:].decode("ascii").splitlines()]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    program = os.path.abspath(sys.argv[1])
    rng = random.Random(5)
    rows = []
    with tempfile.TemporaryDirectory() as work:
        ptx = os.path.join(work, "scan.ptx")
        for label, magnitude in MAGNITUDES:
            texts = write_scan(ptx, magnitude, rng)
            exact = [[Fraction(t) for t in point] for point in texts]
            errors = []
            for _, flags in MODES:
                subprocess.run([program, "-in", ptx, "-threads", "1"] + flags, cwd=work,
                               check=True, capture_output=True)
                got = read_coordinates(os.path.join(work, "scan_0.ply"))
                errors.append(max(abs(g - e) for gp, ep in zip(got, exact)
                                  for g, e in zip(gp, ep)))
            rows.append((label, errors))
    print("| coordinates | " + " | ".join(name for name, _ in MODES) + " |")
    print("|---|" + "---|" * len(MODES))
    for label, errors in rows:
        cells = []
        for error in errors:
            metres = float(error)
            cells.append("exact" if error == 0 else
                         f"{metres * 1000:.3g} mm" if metres < 1 else f"{metres:.3g} m")
        print(f"| {label} | " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
