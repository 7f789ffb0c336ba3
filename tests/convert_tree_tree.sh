# shellcheck shell=bash disable=SC2154 # repo and work are the caller's
# Sourced by the tests of scripts/convert_tree, after setting repo and work and
# defining fail: the tree of scans they convert, and the check of what comes
# out of it against serial runs.

# A tree with the same scan name in two folders, another scan and a broken one
# (its first scan cut short).
mkdir -p "$work/scans/north" "$work/scans/south/deep"
cp "$repo/examples/sample.ptx" "$work/scans/north/site.ptx"
cp "$repo/examples/sample.ptx" "$work/scans/south/deep/site.ptx"
cp "$repo/examples/sample.ptx" "$work/scans/south/other.ptx"
sed -i '1s/32/16/' "$work/scans/south/other.ptx" # a different first scan
head -c 3000 "$repo/examples/sample.ptx" >"$work/scans/broken.ptx"

# Every file of the output tree must be one a serial run writes, in the folder
# mirroring its input's, with the same bytes: nothing more (no stray or left-over
# temporary file), nothing elsewhere.
check_tree() { # OUT_DIR PROGRAM FLAGS...
    local out=$1
    shift
    local input relative expected file place
    local places=()
    while IFS= read -r -d '' input; do
        relative=${input#"$work/scans/"}
        expected="$work/serial/$relative"
        mkdir -p "$expected"
        (cd "$expected" && "$@" -in "$input" >/dev/null 2>&1) || true # 2 for the broken one
        [[ -n $(ls "$expected") ]] || fail "no serial output for $relative"
        for file in "$expected"/*; do
            place=$(dirname "$relative")/$(basename "$file")
            place=${place#./}
            cmp -s "$file" "$out/$place" || fail "$relative: $place differs from a serial run"
            places+=("$place")
        done
        rm -rf "$work/serial"
    done < <(find "$work/scans" -name '*.ptx' -print0)
    diff <(printf '%s\n' "${places[@]}" | sort) \
        <(cd "$out" && find . ! -type d -printf '%P\n' | sort) >&2 ||
        fail "the files of $out are not those of serial runs (< missing, > extra or misplaced)"
}
