#!/usr/bin/env bash
# -DBUILD_TESTING=OFF configures the programs and libraries without GoogleTest: the
# configuration succeeds with GoogleTest made impossible to find, and the build has the
# programs and the scan generator docs/install.md points to, but no test.
# usage: no_tests_configure_test.sh SOURCE_DIR CMAKE
set -euo pipefail
source_dir=$1 cmake=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$cmake" -S "$source_dir" -B "$work" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON \
    >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; fail "configuration failed"; }
targets=$("$cmake" --build "$work" --target help)
for program in rangethin rangeconv rangeinfo ptx_gen; do
    grep -qx "\.\.\. $program" <<<"$targets" || fail "no target $program"
done
if grep -E '_test$' <<<"$targets" >&2; then
    fail "test targets are configured"
fi
echo "BUILD_TESTING=OFF: configured without GoogleTest, no tests"
