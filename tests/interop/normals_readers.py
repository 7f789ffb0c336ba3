"""Reads the normals of rangeconv -normals back with Open3D (its legacy and its tensor
reader), PCL's pcl_ply2pcd and CloudCompare (headless), and checks that each gives the
nx, ny, nz of our file beside the coordinates: bit for bit as single precision, CloudCompare,
which keeps normals compressed, to 0.002.

usage: normals_readers.py open3d|pcl|cloudcompare RANGECONV SCENE_GEN [FLAG...]

Generates a small scan of a room (scene_gen, 2 mm of noise, holes of no-return
points), converts it with -normals and the flags in a temporary directory, and reads
our file: its header ends in "property float nx/ny/nz", every normal is of unit length
or 0 0 0 (no-return points among the latter). A reader's message fails the test.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ply_readers import (binary_ply_vertices, cloudcompare_vertices, open3d_clouds,  # noqa: E402
                         pcl_records)


def our_values(path):
    """Coordinates and normals of our file, ascii or binary, as float64 of the floats."""
    with open(path, "rb") as f:
        data = f.read()
    start = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:start].decode("ascii").splitlines()
    names = [line.split()[2] for line in header if line.startswith("property ")]
    if header[-4:] != ["property float nx", "property float ny", "property float nz",
                       "end_header"]:
        sys.exit(f"the header does not end in the normals: {header}")
    if b"format binary_little_endian" in data[:start]:
        values = binary_ply_vertices(data)
        table = np.stack([values[n].astype(np.float64) for n in names], axis=1)
    else:
        rows = data[start:].decode("ascii").split("\n")[:-1]
        table = np.array([[float(v) for v in row.split()] for row in rows])
    column = {n: i for i, n in enumerate(names)}
    points = table[:, [column["x"], column["y"], column["z"]]].astype(np.float32)
    normals = table[:, [column["nx"], column["ny"], column["nz"]]].astype(np.float32)
    return points.astype(np.float64), normals.astype(np.float64)


def read_open3d(path, work):
    legacy, tensor, messages = open3d_clouds(path, work)
    readings = [("open3d", np.asarray(legacy.points).astype(np.float32),
                 np.asarray(legacy.normals).astype(np.float32))]
    if "normals" not in set(tensor.point):
        messages.append(f"the tensor reader gives no normals: {sorted(set(tensor.point))}")
    else:
        readings.append(("open3d tensor", tensor.point["positions"].numpy(),
                         tensor.point["normals"].numpy()))
    return readings, messages


def read_pcl(path, work):
    values, header, messages = pcl_records(path, work)
    if values is None:
        return [], messages
    fields = header["FIELDS"]
    if fields[:3] != ["x", "y", "z"] or fields[-3:] != ["normal_x", "normal_y", "normal_z"]:
        return [], messages + [f"pcl_ply2pcd wrote the fields {fields}"]
    points = np.stack([values["x"], values["y"], values["z"]], axis=1)
    normals = np.stack([values["normal_x"], values["normal_y"], values["normal_z"]], axis=1)
    return [("pcl", points, normals)], messages


def read_cloudcompare(path, work):
    """CloudCompare saves the cloud it loaded as a binary PLY file of its own."""
    values, messages, _ = cloudcompare_vertices(path, work)
    if values is None:
        return [], messages
    if "nx" not in values.dtype.names:
        return [], messages + [f"CloudCompare saved no normals: {values.dtype.names}"]
    points = np.stack([values["x"], values["y"], values["z"]], axis=1)
    normals = np.stack([values["nx"], values["ny"], values["nz"]], axis=1)
    return [("cloudcompare", points, normals)], messages


READERS = {"open3d": read_open3d, "pcl": read_pcl, "cloudcompare": read_cloudcompare}


def main():
    if len(sys.argv) < 4 or sys.argv[1] not in READERS:
        sys.exit(__doc__)
    reader = sys.argv[1]
    program, scene_gen = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
    flags = sys.argv[4:]
    form = " ".join(["-normals"] + flags)
    failures = []
    with tempfile.TemporaryDirectory() as work:
        ptx = os.path.join(work, "room.ptx")
        subprocess.run([scene_gen, "--cols", "90", "--rows", "60", "--noise", "0.002",
                        "--station", "1", "-0.5", "0.2", "--yaw", "20", "-o", ptx], check=True)
        run = subprocess.run([program, "-in", ptx, "-normals"] + flags, cwd=work,
                             capture_output=True, text=True)
        if run.returncode != 0:
            sys.exit(f"rangeconv {form} exited with {run.returncode}: {run.stderr}")
        points, normals = our_values(os.path.join(work, "room_0.ply"))
        length = np.linalg.norm(normals, axis=1)
        zero = length == 0
        if not (np.abs(length[~zero] - 1) < 1e-6).all():
            failures.append("a normal is neither of unit length nor 0 0 0")
        # The holes are no-return points, which -nozero leaves out.
        if zero.sum() > len(normals) // 5 or zero.any() == ("-nozero" in flags):
            failures.append(f"{zero.sum()} of {len(normals)} normals are 0 0 0")
        readings, messages = READERS[reader](os.path.join(work, "room_0.ply"), work)
        failures += [f"{reader} says: {m}" for m in messages]
        if not readings:
            failures.append(f"{reader} read nothing")
        # CloudCompare keeps normals compressed, to about a thousandth.
        tolerance = 0.002 if reader == "cloudcompare" else 0.0
        for label, got_points, got_normals in readings:
            got_points = np.asarray(got_points, dtype=np.float32).astype(np.float64)
            got_normals = np.asarray(got_normals, dtype=np.float32).astype(np.float64)
            if got_points.shape != points.shape or (got_points != points).any():
                failures.append(f"{label}: the coordinates differ")
            elif (np.abs(got_normals - normals) > tolerance).any():
                worst = np.max(np.abs(got_normals - normals))
                failures.append(f"{label}: the normals differ by up to {worst}")
            else:
                print(f"room_0.ply ({form}): {label} read {len(points)} normals as written"
                      + (f" (within {tolerance})" if tolerance else ""))
    for failure in failures:
        print(f"room_0.ply ({form}): {failure}")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
