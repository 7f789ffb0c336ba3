#!/usr/bin/env bash
# rangeconv against `cat` and against each other on generated PTX files: run time on 10M
# points, ASCII and binary output, with and without the registration transformation and
# with and without leaving out no-return points; peak memory on 1M and 10M points. Prints
# a Markdown table; exits non-zero if a bar is missed.
# usage: bench/bench_conv.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

bench_init "$1" conv
conv_path=$(bench_need_tool convert/rangeconv)
conv=$(q "$conv_path")
plain_conv=$(q "$(bench_need_tool bench/plain_conv)")
raw_copy=$(q "$(bench_need_tool bench/raw_copy)")
# The three inputs (about 950 MB) and the output of one run (at most 500 MB) sit in memory
# at once.
bench_require_space 2560

# 2 scans, so that closing one PLY file and opening the next is part of the work; the
# generator's matrices are rotations with a translation, so -transf does real work.
bench_gen big.ptx 2 2500 2000
bench_gen small.ptx 1 1000 1000
# For -nozero: the same grid with a fifth of the points no-return. big.ptx keeps ptx_gen's
# default share, so the rows against cat mean what they meant before.
bench_gen zeros.ptx 2 2500 2000 20
big_points=$((2 * 2500 * 2000))
big=$(q "$BENCH_IN/big.ptx")
small=$(q "$BENCH_IN/small.ptx")
zeros=$(q "$BENCH_IN/zeros.ptx")
# Every row measures the work of one thread: a rangeconv that can spread a scan over
# threads is held to one.
conv_help=$("$conv_path" -h 2>&1 || true)
if [[ $conv_help == *-threads* ]]; then
    conv="$conv -threads 1"
    _NOTES+=("\`rangeconv\` runs with \`-threads 1\` in every row")
fi

# binary_output BASE: after a -binary run, "BYTES VERTICES" summed over $BENCH_OUT/BASE_*.ply.
# Fails unless every file is a binary PLY header followed by 20 bytes a vertex.
binary_output() {
    python3 - "$BENCH_OUT" "$1" <<'PY'
import glob, os, re, sys
files = sorted(glob.glob(os.path.join(sys.argv[1], sys.argv[2] + "_*.ply")))
total_bytes = total_vertices = 0
for name in files:
    with open(name, "rb") as f:
        head = f.read(4096)
    end = head.find(b"end_header\n")
    count = re.search(rb"\nelement vertex +(\d+) *\n", head[:end])
    if not head.startswith(b"ply\nformat binary_little_endian 1.0\n") or end < 0 or not count:
        sys.exit(f"{name}: no binary PLY header")
    vertices = int(count.group(1))
    size = os.path.getsize(name)
    if size != end + len(b"end_header\n") + 20 * vertices:
        sys.exit(f"{name}: {size} bytes for {vertices} vertices")
    total_bytes += size
    total_vertices += vertices
if not files:
    sys.exit("no output")
print(total_bytes, total_vertices)
PY
}

# The floor writes as many bytes as -binary does; take them from a real conversion.
rm -f -- "$BENCH_OUT"/*
(cd "$BENCH_OUT" && eval "$conv -in $big -binary") || bench_die "rangeconv -binary failed"
read -r binary_bytes binary_vertices < <(binary_output big) || bench_die "bad -binary output"
((binary_vertices == big_points)) ||
    bench_die "-binary wrote $binary_vertices vertices, not $big_points"

# -nozero has to leave out exactly the no-return lines, or its bar means nothing.
rm -f -- "$BENCH_OUT"/*
(cd "$BENCH_OUT" && eval "$conv -in $zeros -binary -nozero") ||
    bench_die "rangeconv -binary -nozero failed"
read -r _ kept < <(binary_output zeros) || bench_die "bad -binary -nozero output"
no_return=$(grep -c -x '0 0 0 0.500000 0 0 0' "$BENCH_IN/zeros.ptx")
((kept == big_points - no_return)) ||
    bench_die "-nozero kept $kept vertices of $big_points with $no_return no-return points"
rm -f -- "$BENCH_OUT"/*
_NOTES+=("\`rangeconv -binary\` writes $(_thousands "$binary_bytes") bytes for \`big.ptx\`; \`-nozero\`\
 keeps $(_thousands "$kept") of the $(_thousands "$big_points") points of \`zeros.ptx\`")

time_case "rangeconv" 5.5 "$conv -in $big"
time_case "rangeconv -transf" 5.5 "$conv -in $big -transf"
time_case "rangeconv -binary" - "$conv -in $big -binary"
# The floor under -binary: the same reads and as many bytes written, through 128 KiB
# buffers, without any work in between.
floor="floor: read() all, write() -binary's bytes"
time_case "$floor" - "$raw_copy $big raw.out --bytes $binary_bytes"
time_bar "rangeconv -binary" "rangeconv" 0.5
time_bar "rangeconv -binary" "$floor" 2.5
time_suite "10M points" "$BENCH_IN/big.ptx"

# Leaving out a fifth of the points must not cost more than a little checking.
time_case "rangeconv" - "$conv -in $zeros"
time_case "rangeconv -nozero" - "$conv -in $zeros -nozero"
time_case "rangeconv -binary -nozero" - "$conv -in $zeros -binary -nozero"
time_bar "rangeconv -nozero" "rangeconv" 1.05
time_suite "10M points, 20 % no-return" "$BENCH_IN/zeros.ptx"

# The yardstick, on the small file (it takes about 200 times as long as cat here): the
# same conversion with a string stream per line and printf per value. Its ratio to cat
# tells how this machine compares with others on which the same work was measured.
time_case "yardstick: plain_conv (string streams, printf)" - "$plain_conv $small -transf"
time_case "rangeconv -transf" - "$conv -in $small -transf"
BENCH_RUNS=3 BENCH_WARMUP=1 time_suite "1M points" "$BENCH_IN/small.ptx"

# Memory must not grow with the file: same bar for 1M and 10M points.
limit_kib=$((16 * 1024))
mem_case "rangeconv, 1M points" "$limit_kib" "$conv -in $small"
mem_case "rangeconv -transf, 1M points" "$limit_kib" "$conv -in $small -transf"
mem_case "rangeconv -binary, 1M points" "$limit_kib" "$conv -in $small -binary"
mem_case "rangeconv -nozero, 1M points" "$limit_kib" "$conv -in $small -nozero"
mem_case "rangeconv -binary -nozero, 1M points" "$limit_kib" "$conv -in $small -binary -nozero"
mem_case "rangeconv, 10M points" "$limit_kib" "$conv -in $big"
mem_case "rangeconv -transf, 10M points" "$limit_kib" "$conv -in $big -transf"
mem_case "rangeconv -binary, 10M points" "$limit_kib" "$conv -in $big -binary"
mem_case "rangeconv -nozero, 10M points" "$limit_kib" "$conv -in $big -nozero"
mem_case "rangeconv -binary -nozero, 10M points" "$limit_kib" "$conv -in $big -binary -nozero"

bench_report "rangeconv benchmark"
