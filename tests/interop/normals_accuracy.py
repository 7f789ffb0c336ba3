"""The accuracy of rangeconv -normals against Open3D's nearest-neighbour normals on the
same points, and beside them CloudCompare's grid normals of the PTX import.

usage: normals_accuracy.py RANGECONV SCENE_GEN [COLS ROWS NOISE]

Generates a scan of a room with a round pillar and holes (scene_gen, by default
720 x 400 with 2 mm of range noise) with its true normals, converts it with
-normals -binary, and estimates normals for the returned points with Open3D's
estimate_normals (10 nearest neighbours) oriented toward the scanner. Prints the median
and the 95th percentile of the angle to the true normal for both (a point without a
normal counts as 90 degrees) and fails when ours has the larger median, or when a normal
of ours faces away from the scanner. CloudCompare (-COMPUTE_NORMALS on the PTX file),
when it is installed, is shown without a bar.
"""
import os
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ply_readers import binary_ply_vertices  # noqa: E402


def angles(normals, truth):
    cosine = np.clip(np.abs(np.sum(normals * truth, axis=1)), 0.0, 1.0)
    found = np.linalg.norm(normals, axis=1) > 0
    # Orientation is checked on its own: here only the direction counts.
    return np.where(found, np.degrees(np.arccos(cosine)), 90.0)


def cloudcompare_normals(ptx, work):
    """The points and normals of CloudCompare's PTX import, which leaves out the no-return
    points; None when it is not installed or fails."""
    import shutil

    if shutil.which("CloudCompare") is None:
        return None
    out = os.path.join(work, "cloudcompare.ply")
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=work)
    subprocess.run(["CloudCompare", "-SILENT", "-NO_TIMESTAMP", "-COMPUTE_NORMALS", "-O", ptx,
                    "-C_EXPORT_FMT", "PLY", "-PLY_EXPORT_FMT", "BINARY_LE", "-SAVE_CLOUDS",
                    "FILE", out], cwd=work, env=env, capture_output=True, timeout=600)
    if not os.path.exists(out):
        return None
    with open(out, "rb") as f:
        values = binary_ply_vertices(f.read())
    if "nx" not in values.dtype.names:
        return None
    return (np.stack([values[k] for k in "xyz"], axis=1).astype(np.float64),
            np.stack([values[k] for k in ("nx", "ny", "nz")], axis=1).astype(np.float64))


def main():
    if len(sys.argv) not in (3, 6):
        sys.exit(__doc__)
    program, scene_gen = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    cols, rows, noise = sys.argv[3:6] if len(sys.argv) == 6 else ("720", "400", "0.002")
    import open3d as o3d

    with tempfile.TemporaryDirectory() as work:
        ptx, truth_file = os.path.join(work, "room.ptx"), os.path.join(work, "truth.txt")
        subprocess.run([scene_gen, "--cols", cols, "--rows", rows, "--noise", noise, "-o", ptx,
                        "--truth", truth_file], check=True)
        subprocess.run([program, "-in", ptx, "-normals", "-binary", "-noprogress"], cwd=work,
                       check=True, capture_output=True)
        with open(os.path.join(work, "room_0.ply"), "rb") as f:
            values = binary_ply_vertices(f.read())
        truth = np.loadtxt(truth_file)
        cloudcompare = cloudcompare_normals(ptx, work)
    returned = truth[:, 0] > 0
    true_normals = truth[returned, 1:4]
    points = np.stack([values[k] for k in "xyz"], axis=1).astype(np.float64)[returned]
    ours = np.stack([values[k] for k in ("nx", "ny", "nz")], axis=1).astype(np.float64)
    facing_away = int((np.sum(ours[returned] * -points, axis=1) < 0).sum())
    ours = ours[returned]

    cloud = o3d.geometry.PointCloud(o3d.utility.Vector3dVector(points))
    cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(knn=10))
    cloud.orient_normals_towards_camera_location(np.zeros(3))
    theirs = np.asarray(cloud.normals)

    ours_error, theirs_error = angles(ours, true_normals), angles(theirs, true_normals)
    print(f"{cols} x {rows} room, {float(noise) * 1000:g} mm noise, {len(points)} returns")
    rows_shown = [("rangeconv -normals", ours_error, facing_away),
                  ("Open3D, 10 neighbours", theirs_error, 0)]
    if cloudcompare is not None and len(cloudcompare[1]) == len(points):
        cc_points, cc_normals = cloudcompare
        rows_shown.append(("CloudCompare -COMPUTE_NORMALS", angles(cc_normals, true_normals),
                           int((np.sum(cc_normals * -cc_points, axis=1) < 0).sum())))
    for label, error, away in rows_shown:
        print(f"  {label}: median {np.median(error):.2f} deg,"
              f" 95th percentile {np.percentile(error, 95):.2f} deg, {away} facing away")
    print(f"  rangeconv: {int((np.linalg.norm(ours, axis=1) == 0).sum())} returns without a"
          f" normal, {facing_away} facing away from the scanner")
    if facing_away or np.median(ours_error) > np.median(theirs_error):
        sys.exit(1)


if __name__ == "__main__":
    main()
