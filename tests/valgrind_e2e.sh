#!/usr/bin/env bash
# Runs the end-to-end test binaries under valgrind's memcheck, with every
# program they start traced as well: an invalid read, a use of uninitialised
# memory or a definite leak in rangethin, rangeconv or rangeinfo makes that child exit
# with status 1 and print valgrind's report on its standard error, which the
# test compares byte for byte, so the case fails. Shards run in parallel.
#
# usage: tests/valgrind_e2e.sh BUILD_DIR [TEST_BINARY...]
set -euo pipefail
build=${1:?usage: $0 BUILD_DIR [TEST_BINARY...]}
shift
binaries=("$@")
[[ ${#binaries[@]} -gt 0 ]] ||
    binaries=(rangethin_e2e_test rangeconv_e2e_test fault_e2e_test rangeinfo_e2e_test
              rangeinfo_fault_e2e_test)

# valgrind starts a program under its own path, whatever argv[0] the test
# gave, so the cases about the name the program was called by cannot pass.
filter='-rangethin_e2e_command_line.usage_names_the_program_after_the_last_slash'

# Peak memory is valgrind's own there; the tests do not hold the programs to it.
export RANGEKIT_PROGRAMS_UNDER_VALGRIND=1

shards=$(nproc)
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
pids=()
names=()
for binary in "${binaries[@]}"; do
    path="$build/tests/$binary"
    [[ -x $path ]] || { echo "missing test binary: $path" >&2; exit 1; }
    for ((shard = 0; shard < shards; shard++)); do
        log="$logs/$binary.$shard.log"
        GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$shard \
            valgrind --error-exitcode=1 --vgdb=no --trace-children=yes --leak-check=full \
            --errors-for-leak-kinds=definite -q \
            "$path" --gtest_filter="$filter" >"$log" 2>&1 &
        pids+=($!)
        names+=("$log")
    done
done

failed=0
for i in "${!pids[@]}"; do
    if ! wait "${pids[$i]}"; then
        failed=1
        echo "=== failed: ${names[$i]##*/}" >&2
        cat "${names[$i]}" >&2
    fi
done
# Every case the filter leaves must have run in some shard: a filter that matches
# nothing, or shards that leave cases out, would otherwise pass without a word.
for binary in "${binaries[@]}"; do
    listed=$(env -u GTEST_TOTAL_SHARDS -u GTEST_SHARD_INDEX "$build/tests/$binary" \
        --gtest_filter="$filter" --gtest_list_tests | grep -c '^  ' || true)
    ran=$(cat "$logs/$binary".*.log | grep -c '^\[ RUN      \]' || true)
    if [[ $ran -eq 0 || $ran -lt $listed ]]; then
        failed=1
        echo "=== $binary: $ran cases ran under valgrind, $listed listed" >&2
    fi
done
passed=$(cat "$logs"/*.log | grep -c '^\[       OK \]' || true)
echo "valgrind end-to-end: $passed cases passed in ${#binaries[@]} binaries, $shards shards each"
exit $failed
