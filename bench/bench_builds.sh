#!/usr/bin/env bash
# Two builds side by side on the generated 10M point file, in one hyperfine run: the rows of
# bench_conv.sh and bench_info.sh that a change of the reading could move (rangeconv on one
# thread and at the default thread count, ASCII and binary, -normals; rangeinfo -json on
# one thread and at the default), each build's median beside the other's, and the ratio of
# the new build's median over the old one's. Prints a Markdown table; exits non-zero if a
# ratio passes BENCH_BUILDS_BAR (default 1.10: within the noise of a shared machine).
# usage: bench/bench_builds.sh OLD_BUILD_DIR NEW_BUILD_DIR
set -euo pipefail

if [[ $# -ne 2 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 OLD_BUILD_DIR NEW_BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

old_dir=$(cd "$1" && pwd)
bench_init "$2" builds
bar=${BENCH_BUILDS_BAR:-1.10}
new_conv=$(q "$(bench_need_tool convert/rangeconv)")
new_info=$(q "$(bench_need_tool rangeinfo/rangeinfo)")
for tool in convert/rangeconv rangeinfo/rangeinfo; do
    [[ -x $old_dir/$tool ]] || bench_die "$old_dir/$tool missing: build the old tree first"
done
old_conv=$(q "$old_dir/convert/rangeconv")
old_info=$(q "$old_dir/rangeinfo/rangeinfo")
bench_require_space 2048

bench_gen big.ptx 2 2500 2000
big=$(q "$BENCH_IN/big.ptx")
_NOTES+=("old: \`$old_dir\`; new: \`$(cd "$2" && pwd)\`")

rows=(
    "rangeconv -threads 1|conv|-threads 1"
    "rangeconv|conv|"
    "rangeconv -binary -threads 1|conv|-binary -threads 1"
    "rangeconv -binary|conv|-binary"
    "rangeconv -normals|conv|-normals"
    "rangeinfo -json -threads 1|info|-json -threads 1"
    "rangeinfo -json|info|-json"
)
for row in "${rows[@]}"; do
    IFS='|' read -r label tool options <<<"$row"
    for build in old new; do
        program_var=${build}_${tool}
        case $tool in
        conv) command="${!program_var} -in $big -noprogress $options" ;;
        info) command="${!program_var} -in $big -noprogress $options > doc.json" ;;
        esac
        time_case "$build: $label" - "$command"
    done
    time_bar "new: $label" "old: $label" "$bar"
done
time_suite "10M points" "$BENCH_IN/big.ptx"
bench_report "Two builds side by side"
