#!/usr/bin/env bash
# Runs every fuzz target for a bounded time, one after the other:
#   fuzz/run_all.sh BUILD_DIR SECONDS_PER_TARGET
# BUILD_DIR is a build configured with -DRANGEKIT_FUZZ=ON. Each target starts
# from its committed seeds in fuzz/corpus/<target>/, which are only read: new
# inputs go to a scratch corpus under $TMPDIR (or /tmp), listed first. Fails
# when any target finds a crash, a leak, a slow input or a difference; the
# input that shows it is kept in the scratch folder named at the end.
set -euo pipefail
build=${1:?usage: fuzz/run_all.sh BUILD_DIR SECONDS_PER_TARGET}
seconds=${2:?usage: fuzz/run_all.sh BUILD_DIR SECONDS_PER_TARGET}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/rangekit_fuzz.XXXXXX")

# Stack traces with function names and lines, where a symbolizer is installed.
for symbolizer in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
    if [[ -n $symbolizer && -x $(readlink -f "$symbolizer") ]]; then
        export ASAN_SYMBOLIZER_PATH
        ASAN_SYMBOLIZER_PATH=$(readlink -f "$symbolizer")
        break
    fi
done
export UBSAN_OPTIONS=print_stacktrace=1

# Whole PTX files may be long; words and argument vectors are short.
targets=(fuzz_ptx_read:65536 fuzz_number_read:1024 fuzz_thin_scan:65536 fuzz_convert:65536
         fuzz_params:1024 fuzz_rangeinfo:65536)
passed=0
failed=0
for entry in "${targets[@]}"; do
    target=${entry%%:*}
    max_len=${entry##*:}
    work="$scratch/$target"
    mkdir -p "$work/corpus" "$work/found"
    echo "== $target: ${seconds} s"
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$work/found/" \
        "$work/corpus" "$here/corpus/$target" >"$work/log" 2>&1; then
        grep -E '^stat::(number_of_executed_units|peak_rss_mb|new_units_added)' "$work/log" || true
        passed=$((passed + 1))
    else
        echo "$target found a problem; the end of its log:"
        tail -n 80 "$work/log"
        failed=$((failed + 1))
    fi
done

if [[ $failed -eq 0 ]]; then
    rm -rf "$scratch"
else
    echo "inputs and logs kept in $scratch"
fi
echo "fuzz: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
