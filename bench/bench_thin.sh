#!/usr/bin/env bash
# rangethin against `cat` on generated PTX files: run time on 10M points with LF and with
# CR LF line ends, peak memory on 1M and 10M points. Prints a Markdown table; exits
# non-zero if a bar is missed.
# usage: bench/bench_thin.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

bench_init "$1" thin
thin_path=$(bench_need_tool thin/rangethin)
thin=$(q "$thin_path")
raw_copy=$(q "$(bench_need_tool bench/raw_copy)")
# Inputs, one output per mode, and cat's copy all sit in memory at once.
bench_require_space 2560

# 2 scans so that scan boundaries are part of the work.
bench_gen big.ptx 2 2500 2000
bench_gen small.ptx 1 1000 1000
# The same points with CR LF line ends, as files written on Windows have them.
bench_gen big_crlf.ptx 2 2500 2000 "" --crlf
big=$(q "$BENCH_IN/big.ptx")
big_crlf=$(q "$BENCH_IN/big_crlf.ptx")
small=$(q "$BENCH_IN/small.ptx")

# Keeping every point must cost about a plain copy; keeping a quarter must cost clearly less.
time_case "rangethin -rf 1 -cf 1" 1.2 "$thin -in $big -rf 1 -cf 1"
time_case "rangethin -rf 0.5 -cf 0.5" 0.6 "$thin -in $big -rf 0.5 -cf 0.5"
# The floor under both: the same reads and writes without looking at the data.
time_case "floor: read() and write() all, 128 KiB buffer" - "$raw_copy $big raw.out"
time_case "floor: read() all, write() a quarter" - "$raw_copy $big raw.out 4"
# Every kept line loses its CR: that must cost next to nothing against the LF file.
time_case "rangethin -rf 1 -cf 1, CR LF" - "$thin -in $big_crlf -rf 1 -cf 1"
time_case "rangethin -rf 0.5 -cf 0.5, CR LF" - "$thin -in $big_crlf -rf 0.5 -cf 0.5"
time_bar "rangethin -rf 1 -cf 1, CR LF" "rangethin -rf 1 -cf 1" 1.15
time_bar "rangethin -rf 0.5 -cf 0.5, CR LF" "rangethin -rf 0.5 -cf 0.5" 1.15
time_suite "10M points" "$BENCH_IN/big.ptx"

# Memory must not grow with the file: same bar for 1M and 10M points.
limit_kib=$((16 * 1024))
mem_case "rangethin -rf 1 -cf 1, 1M points" "$limit_kib" "$thin -in $small -rf 1 -cf 1"
mem_case "rangethin -rf 0.5 -cf 0.5, 1M points" "$limit_kib" "$thin -in $small -rf 0.5 -cf 0.5"
mem_case "rangethin -rf 1 -cf 1, 10M points" "$limit_kib" "$thin -in $big -rf 1 -cf 1"
mem_case "rangethin -rf 0.5 -cf 0.5, 10M points" "$limit_kib" "$thin -in $big -rf 0.5 -cf 0.5"

bench_report "rangethin benchmark"
