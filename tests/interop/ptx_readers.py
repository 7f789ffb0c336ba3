"""Reads rangethin's PTX files back with CloudCompare (Debian's cloudcompare, run
headless) and with our own rangeconv.

usage: ptx_readers.py RANGETHIN RANGECONV INPUT.ptx THINNING_FLAGS...

Thins INPUT.ptx in a temporary directory, then checks:
- CloudCompare loads the output without an error and finds, per scan, as many points
  as the thinned scan has points other than 0 0 0 (it drops no-return points when it
  loads). Its exit status is 0 even for a malformed file, so its log is what is read.
- rangeconv converts the output into one PLY file per scan whose vertices are exactly
  the vertex lines of the original scan's PLY file at the kept grid positions.
Only for well-formed inputs without comment lines.
"""
import os
import re
import struct
import subprocess
import sys
import tempfile


def scans_of(path):
    """Yields (first count, second count, point lines) per scan of a PTX file."""
    with open(path) as f:
        lines = f.read().split("\n")
    pos = 0
    while pos < len(lines) and lines[pos].strip():
        first, second = int(lines[pos]), int(lines[pos + 1])
        pos += 10
        yield first, second, lines[pos:pos + first * second]
        pos += first * second


def vertex_lines(work, stem, count):
    """The vertex lines of STEM_0.ply .. STEM_{count-1}.ply."""
    result = []
    for k in range(count):
        with open(os.path.join(work, f"{stem}_{k}.ply")) as f:
            text = f.read()
        result.append(text.split("end_header\n", 1)[1].splitlines())
    return result


def cloudcompare_counts(work, name):
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen", XDG_RUNTIME_DIR=work)
    run = subprocess.run(["CloudCompare", "-SILENT", "-O", name], cwd=work, env=env,
                         capture_output=True, text=True, timeout=300)
    log = run.stdout + run.stderr
    if "error" in log.lower() or f"File '{name}' loaded successfully" not in log:
        sys.exit(f"CloudCompare did not load {name}:\n{log}")
    return [int(n) for n in re.findall(r"Found one cloud with (\d+) points", log)]


def step(value, skips):
    # As the program derives it: a skip is the step; a factor is read in single
    # precision and the reciprocal of that value truncated (0.2 gives 4).
    return int(value) if skips else int(1.0 / struct.unpack("f", struct.pack("f", value))[0])


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    rangethin, rangeconv, ptx = map(os.path.abspath, sys.argv[1:4])
    flags = sys.argv[4:]
    values = dict(zip(flags[::2], flags[1::2]))
    skips = "-rs" in values
    row_step = step(float(values["-rs" if skips else "-rf"]), skips)
    col_step = step(float(values["-cs" if skips else "-cf"]), skips)
    stem = os.path.basename(ptx)[:-4]
    failures = []
    with tempfile.TemporaryDirectory() as work:
        subprocess.run([rangethin, "-in", ptx] + flags, cwd=work, check=True,
                       capture_output=True)
        (thinned_name,) = [n for n in os.listdir(work) if n.endswith(".ptx")]
        thinned_stem = thinned_name[:-4]
        original = list(scans_of(ptx))
        thinned = list(scans_of(os.path.join(work, thinned_name)))
        if len(thinned) != len(original):
            sys.exit(f"{len(thinned)} scans thinned, {len(original)} in the input")

        counts = cloudcompare_counts(work, thinned_name)
        returned = [sum(1 for line in points if line.split()[:3] != ["0", "0", "0"])
                    for _, _, points in thinned]
        if counts != returned:
            failures.append(f"CloudCompare found {counts} points, expected {returned}")
        else:
            print(f"{thinned_name}: CloudCompare loaded {counts} points (0 0 0 dropped)")

        for args, name in ((["-in", ptx], stem), (["-in", thinned_name], thinned_stem)):
            subprocess.run([rangeconv] + args, cwd=work, check=True, capture_output=True)
        full = vertex_lines(work, stem, len(original))
        small = vertex_lines(work, thinned_stem, len(thinned))
        for k, (first, second, _) in enumerate(original):
            kept = [full[k][o * second + i] for o in range(0, first, col_step)
                    for i in range(0, second, row_step)]
            if small[k] != kept:
                failures.append(f"scan {k}: rangeconv reads {len(small[k])} vertices,"
                                f" {len(kept)} kept positions expected, or they differ")
            else:
                print(f"{thinned_stem}_{k}.ply: rangeconv read the {len(kept)} kept points")
    for failure in failures:
        print(failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
