#!/usr/bin/env bash
# The README's picture of a scan is what rangeinfo draws: the scan is made again
# with ptx_gen, drawn with rangeinfo -png, and both pictures are decoded (by
# Pillow) and compared pixel by pixel, so a zlib that compresses otherwise
# does not matter.
#
# usage: readme_picture_test.sh SOURCE_ROOT RANGEINFO PTX_GEN PYTHON
set -euo pipefail
[[ $# -eq 4 ]] || { echo "usage: $0 SOURCE_ROOT RANGEINFO PTX_GEN PYTHON" >&2; exit 2; }
root=$1 rangeinfo=$2 ptx_gen=$3 python=$4
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# As the README tells it was made.
"$ptx_gen" --scans 2 --cols 480 --rows 200 --no-return 2 --intensity-only -o "$tmp/room.ptx"
mkdir "$tmp/pictures"
"$rangeinfo" -in "$tmp/room.ptx" -png "$tmp/pictures" -noprogress >/dev/null
pixels=$(dirname "${BASH_SOURCE[0]}")/png_pixels.py
"$python" "$pixels" "$root/docs/rangeinfo_scan.png" >"$tmp/committed.txt"
"$python" "$pixels" "$tmp/pictures/room_1.png" >"$tmp/drawn.txt"
cmp -s "$tmp/committed.txt" "$tmp/drawn.txt" || {
    echo "FAIL: docs/rangeinfo_scan.png is not what rangeinfo draws of the scan now;" \
        "draw it again with the commands above" >&2
    exit 1
}
