#!/usr/bin/env bash
# scripts/convert_tree against one conversion at a time: a tree with the same
# scan name in two folders and a broken scan, converted in parallel, must give
# every output a serial run gives, in the mirrored folder, and say which input
# failed.
# usage: convert_tree_test.sh REPO_DIR RANGETHIN RANGECONV
set -euo pipefail
repo=$1 rangethin=$2 rangeconv=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tree of scans, check_tree.
# shellcheck source-path=SCRIPTDIR source=convert_tree_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/convert_tree_tree.sh"

status=0
"$repo/scripts/convert_tree" -j 3 "$work/scans" "$work/ply" "$rangeconv" -transf \
    2>"$work/conv.err" || status=$?
[[ $status -eq 1 ]] || fail "status $status with a broken input, 1 expected"
check_tree "$work/ply" "$rangeconv" -transf
[[ -f $work/ply/north/site_1.ply && -f $work/ply/south/deep/site_1.ply ]] ||
    fail "scans of the same name overwrote each other"
# The program names the input, by its path from the input folder, and the script
# then puts no path in front; other lines get it in front.
grep -qx 'ERROR: found incomplete scan in file broken.ptx' "$work/conv.err" ||
    fail "the broken input is not named: $(cat "$work/conv.err")"
[[ $(grep -c 'ERROR' "$work/conv.err") -eq 1 ]] || fail "errors: $(cat "$work/conv.err")"
[[ $(grep -cx 'north/site.ptx: WARNING: registration transformation will be applied' "$work/conv.err") -eq 1 ]] ||
    fail "a message without the input's name has no path in front: $(cat "$work/conv.err")"
[[ $(tail -n 1 "$work/conv.err") == "convert_tree: 4 inputs, 3 converted, 1 failed" ]] ||
    fail "the last line does not count the inputs: $(cat "$work/conv.err")"

rm "$work/scans/broken.ptx"
"$repo/scripts/convert_tree" "$work/scans" "$work/thinned" "$rangethin" -rf 0.5 -cf 0.25 \
    2>"$work/thin.err" || fail "status $? without a broken input"
check_tree "$work/thinned" "$rangethin" -rf 0.5 -cf 0.25
[[ $(grep -c 'could not find rows count' "$work/thin.err") -eq 3 ]] ||
    fail "messages: $(cat "$work/thin.err")"
grep -qx 'WARNING: could not find rows count in file south/deep/site.ptx' "$work/thin.err" ||
    fail "the input is not named: $(cat "$work/thin.err")"
[[ $(tail -n 1 "$work/thin.err") == "convert_tree: 3 inputs, 3 converted, 0 failed" ]] ||
    fail "the last line does not count the inputs: $(cat "$work/thin.err")"
# rangeconv is handed -threads so that jobs x threads stay within the processors, and
# both programs -noprogress; a -threads or -noprogress among the flags is left as
# given. A stand-in named rangeconv records its arguments.
mkdir -p "$work/bin"
printf '#!/usr/bin/env bash\necho "$*" >>"%s/calls"\n' "$work" >"$work/bin/rangeconv"
chmod +x "$work/bin/rangeconv"
processors=$(nproc)
for jobs in 1 2 "$((processors + 1))"; do
    rm -f "$work/calls"
    "$repo/scripts/convert_tree" -j "$jobs" "$work/scans" "$work/fake" "$work/bin/rangeconv" \
        -transf || fail "status $? with the stand-in"
    threads=$((processors / jobs > 0 ? processors / jobs : 1))
    [[ $(grep -c . "$work/calls") -eq 3 ]] || fail "calls: $(cat "$work/calls")"
    [[ $(grep -cx -- "-threads $threads -noprogress -transf -in .*" "$work/calls") -eq 3 ]] ||
        fail "-j $jobs on $processors processors, -threads $threads expected: $(cat "$work/calls")"
done
rm -f "$work/calls"
"$repo/scripts/convert_tree" -j 2 "$work/scans" "$work/fake" "$work/bin/rangeconv" -threads 7 ||
    fail "status $? with the stand-in"
[[ $(grep -cx -- "-noprogress -threads 7 -in .*" "$work/calls") -eq 3 ]] || fail "calls: $(cat "$work/calls")"
rm -f "$work/calls"
"$repo/scripts/convert_tree" -j 2 "$work/scans" "$work/fake" "$work/bin/rangeconv" -threads 7 -noprogress ||
    fail "status $? with the stand-in"
[[ $(grep -cx -- "-threads 7 -noprogress -in .*" "$work/calls") -eq 3 ]] || fail "calls: $(cat "$work/calls")"

# An output folder inside the input folder holds no inputs, whatever path names
# it: a run again, into it or through a link to it, finds the inputs the first
# run found and leaves the outputs it wrote (no site_0.5X0.5_0.5X0.5.ptx). A
# folder of the same name elsewhere in the tree is searched, and so is the
# input folder itself when it is the output folder too.
rm -rf "$work/fake" "$work/thinned" "$work/serial"
mkdir -p "$work/scans/north/thinned"
cp "$repo/examples/sample.ptx" "$work/scans/north/thinned/kept.ptx"
ln -s scans/south/thinned "$work/link"
for out in scans/south/thinned scans/south/thinned link scans/south/../south/thinned; do
    (cd "$work" && "$repo/scripts/convert_tree" scans "$out" "$rangethin" -rf 0.5 -cf 0.5) \
        2>"$work/inside.err" || fail "output folder $out: status $?; $(cat "$work/inside.err")"
    [[ $(tail -n 1 "$work/inside.err") == "convert_tree: 4 inputs, 4 converted, 0 failed" ]] ||
        fail "output folder $out: $(cat "$work/inside.err")"
    diff <(printf '%s\n' north/site_0.5X0.5.ptx north/thinned/kept_0.5X0.5.ptx \
        south/deep/site_0.5X0.5.ptx south/other_0.5X0.5.ptx) \
        <(cd "$work/scans/south/thinned" && find . ! -type d -printf '%P\n' | sort) >&2 ||
        fail "output folder $out: not the outputs of the inputs (< missing, > extra)"
done
rm -rf "$work/scans/south/thinned" "$work/link"
(cd "$work" && "$repo/scripts/convert_tree" scans scans "$rangeconv") 2>"$work/same.err" ||
    fail "the input folder as the output folder: status $?; $(cat "$work/same.err")"
[[ $(tail -n 1 "$work/same.err") == "convert_tree: 4 inputs, 4 converted, 0 failed" ]] ||
    fail "the input folder as the output folder: $(cat "$work/same.err")"
[[ -f $work/scans/north/thinned/kept_1.ply && -f $work/scans/south/deep/site_1.ply ]] ||
    fail "the input folder as the output folder: no outputs beside the inputs"
echo "convert_tree: parallel outputs equal serial ones"
