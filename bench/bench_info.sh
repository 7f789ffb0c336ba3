#!/usr/bin/env bash
# rangeinfo against `cat` on the generated 10M point file of two scans: the JSON
# document alone, and with a picture of each scan; on one thread beside the default
# thread count; peak memory of both. Prints a Markdown table; exits non-zero if a bar is
# missed.
# usage: bench/bench_info.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

bench_init "$1" info
info_path=$(bench_need_tool rangeinfo/rangeinfo)
info=$(q "$info_path")
# The input (about 470 MB) and the pictures sit in memory.
bench_require_space 1024

# 2 scans of 2500 columns of 2000 rows: two pictures of 5 million pixels, one at a time.
bench_gen big.ptx 2 2500 2000
big=$(q "$BENCH_IN/big.ptx")
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
default_threads=$((cpus < 16 ? cpus : 16))
_NOTES+=("the benchmark may run on $cpus processors (its affinity mask), so \`rangeinfo\`\
 without \`-threads\` runs $default_threads threads")
_NOTES+=("\`cat\` copies the input into a file beside the outputs; \`rangeinfo\` writes its\
 document into one (and its pictures beside it)")

# The document of the default thread count is that of one thread, byte for byte, and
# holds the file's 10 million points.
(cd "$BENCH_OUT" && eval "$info -in $big -json -noprogress -threads 1 > one.json") ||
    bench_die "rangeinfo -threads 1 failed"
(cd "$BENCH_OUT" && eval "$info -in $big -json -noprogress -png . > all.json") ||
    bench_die "rangeinfo -png failed"
diff "$BENCH_OUT/one.json" "$BENCH_OUT/all.json" >&2 ||
    bench_die "the default thread count writes another document than one thread"
python3 - "$BENCH_OUT" <<'PY' || bench_die "the document or the pictures are not what the file holds"
import json, struct, sys
out = sys.argv[1]
files = json.load(open(f"{out}/all.json"))["files"]
scans = files[0]["scans"]
assert len(scans) == 2 and all(s["points"] == 5_000_000 and s["complete"] for s in scans), scans
for n in range(2):
    with open(f"{out}/big_{n}.png", "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and struct.unpack(">II", head[16:24]) == (2500, 2000)
PY
_NOTES+=("\`rangeinfo\` finds the 2 scans of 5 million points each, with any number of threads\
 the same document, and writes two pictures of 2500 × 2000 pixels")

time_case "rangeinfo -json" 1.2 "$info -in $big -json -noprogress > info.json"
time_case "rangeinfo -json -png DIR" 1.5 "$info -in $big -json -noprogress -png . > info.json"
time_case "rangeinfo -json -threads 1" - "$info -in $big -json -noprogress -threads 1 > info.json"
time_suite "10M points" "$BENCH_IN/big.ptx"

# 16 MiB, and with -png the pictures: 8 bytes a pixel, the one being built and the one
# being written.
picture_kib=$((2 * 2500 * 2000 * 8 / 1024))
mem_case "rangeinfo -json" $((16 * 1024)) "$info -in $big -json -noprogress > info.json"
mem_case "rangeinfo -json -png DIR" $((16 * 1024 + picture_kib)) \
    "$info -in $big -json -noprogress -png . > info.json"
mem_case "rangeinfo -json -threads 1" $((16 * 1024)) \
    "$info -in $big -json -noprogress -threads 1 > info.json"

bench_report "rangeinfo on 10M points"
