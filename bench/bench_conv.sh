#!/usr/bin/env bash
# rangeconv against `cat` on generated PTX files: run time on 10M points with and without
# the registration transformation, peak memory on 1M and 10M points. Prints a Markdown
# table; exits non-zero if a bar is missed.
# usage: bench/bench_conv.sh BUILD_DIR
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

bench_init "$1" conv
conv=$(q "$(bench_need_tool convert/rangeconv)")
plain_conv=$(q "$(bench_need_tool bench/plain_conv)")
# Inputs, two PLY files per run and cat's copy all sit in memory at once.
bench_require_space 2560

# 2 scans, so that closing one PLY file and opening the next is part of the work; the
# generator's matrices are rotations with a translation, so -transf does real work.
bench_gen big.ptx 2 2500 2000
bench_gen small.ptx 1 1000 1000
big=$(q "$BENCH_IN/big.ptx")
small=$(q "$BENCH_IN/small.ptx")

time_case "rangeconv" 5.5 "$conv -in $big"
time_case "rangeconv -transf" 5.5 "$conv -in $big -transf"
time_suite "10M points" "$BENCH_IN/big.ptx"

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
mem_case "rangeconv, 10M points" "$limit_kib" "$conv -in $big"
mem_case "rangeconv -transf, 10M points" "$limit_kib" "$conv -in $big -transf"

bench_report "rangeconv benchmark"
