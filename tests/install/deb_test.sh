#!/usr/bin/env bash
# Builds the Debian package with cpack in a private directory and checks it:
# its name, its control fields, that it holds exactly the three programs,
# rangekit-tree and their compressed manual pages, with their modes, that
# every library the programs load belongs to a package it depends on, and
# that the programs and rangekit-tree run from the unpacked package.
#
# usage: deb_test.sh BUILD_DIR CONFIG CPACK VERSION RANGETHIN RANGECONV RANGEINFO
# (RANGETHIN, RANGECONV and RANGEINFO: the programs in the build tree.)
set -euo pipefail
[[ $# -eq 7 ]] || { echo "usage: $0 BUILD_DIR CONFIG CPACK VERSION RANGETHIN RANGECONV RANGEINFO" >&2; exit 2; }
build=$1 config=$2 cpack=$3 version=$4
declare -A built=([rangethin]=$5 [rangeconv]=$6 [rangeinfo]=$7)
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source_root=$(cd "$here/../.." && pwd)

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

command -v dpkg >/dev/null || { echo "dpkg is not installed: the package cannot be examined" >&2; exit 77; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset DESTDIR

"$cpack" -G DEB -C "$config" -B "$tmp/package" --config "$build/CPackConfig.cmake" \
    >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; fail "cpack -G DEB failed"; }
architecture=$(dpkg --print-architecture)
deb=$tmp/package/rangekit_${version}_$architecture.deb
[[ -f $deb ]] || fail "no $(basename "$deb"); cpack made: $(cd "$tmp/package" && ls -- *.deb 2>/dev/null)"

for field in Package=rangekit "Version=$version" "Architecture=$architecture" \
    "Depends=libc6, libstdc++6, libgcc-s1, libpng16-16" Section=science; do
    value=$(dpkg-deb --field "$deb" "${field%%=*}")
    [[ $value == "${field#*=}" ]] || fail "${field%%=*}: '$value', expected '${field#*=}'"
done
for field in Maintainer Description; do
    [[ -n $(dpkg-deb --field "$deb" "$field") ]] || fail "the package has no $field"
done

# The programs, rangekit-tree and their pages, nothing of the libraries.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | sort >"$tmp/contents.txt"
sort >"$tmp/expected.txt" <<'LIST'
drwxr-xr-x root/root ./usr/
drwxr-xr-x root/root ./usr/bin/
-rwxr-xr-x root/root ./usr/bin/rangeconv
-rwxr-xr-x root/root ./usr/bin/rangeinfo
-rwxr-xr-x root/root ./usr/bin/rangekit-tree
-rwxr-xr-x root/root ./usr/bin/rangethin
drwxr-xr-x root/root ./usr/share/
drwxr-xr-x root/root ./usr/share/man/
drwxr-xr-x root/root ./usr/share/man/man1/
-rw-r--r-- root/root ./usr/share/man/man1/rangeconv.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/rangeinfo.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/rangekit-tree.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/rangethin.1.gz
LIST
diff -u "$tmp/expected.txt" "$tmp/contents.txt" >&2 || fail "the package holds other files (diff above)"

root=$tmp/root
dpkg-deb --extract "$deb" "$root"
for page in rangethin rangeconv rangeinfo rangekit-tree; do
    gzip -dc "$root/usr/share/man/man1/$page.1.gz" | cmp -s - "$source_root/man/$page.1" ||
        fail "usr/share/man/man1/$page.1.gz is not man/$page.1 compressed"
done
cmp -s "$root/usr/bin/rangekit-tree" "$source_root/scripts/convert_tree" ||
    fail "usr/bin/rangekit-tree is not scripts/convert_tree"

# The Depends line names the package of every library the programs load
# directly. The sanitizers' run-time libraries are left out: builds with
# them (RANGEKIT_SANITIZE) are for testing, not for shipping.
depends=" $(dpkg-deb --field "$deb" Depends | tr -d ,) "
owner_of() {
    local candidate
    for candidate in "$1" "/usr$1" "${1#/usr}" "$(readlink -f "$1")"; do
        dpkg-query --search "$candidate" 2>/dev/null | sed -n '1s/[:,].*//p' | grep . && return 0
    done
    return 1
}
for program in rangethin rangeconv rangeinfo; do
    binary=$root/usr/bin/$program
    ! readelf -d "$binary" | grep -E 'R(UN)?PATH' || fail "$program carries a library search path"
    while IFS= read -r needed; do
        [[ $needed =~ ^lib(a|ub|t|l)san\. ]] && continue
        path=$(ldd "$binary" | awk -v name="$needed" '$1 == name { print $3 }')
        [[ -n $path && -e $path ]] || fail "$program: $needed is not found on this system"
        package=$(owner_of "$path") || fail "$program: no package holds $path"
        [[ $depends == *" $package "* ]] || fail "$program loads $needed from $package, which Depends does not name"
    done < <(readelf -d "$binary" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
done

# The unpacked programs run: the same usage text as the built ones, on
# standard error, with status 0.
for program in rangethin rangeconv rangeinfo; do
    "${built[$program]}" -h >/dev/null 2>"$tmp/expected.txt" || true
    [[ -s $tmp/expected.txt ]] || fail "the built $program prints no usage text"
    status=0
    "$root/usr/bin/$program" -h >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
    [[ $status -eq 0 ]] || fail "packaged $program -h: status $status, expected 0"
    [[ ! -s $tmp/out.txt ]] || fail "packaged $program -h wrote to standard output"
    cmp -s "$tmp/err.txt" "$tmp/expected.txt" ||
        fail "packaged $program -h printed:
$(cat "$tmp/err.txt")
expected:
$(cat "$tmp/expected.txt")"
done

# rangekit-tree, unpacked, prints its usage text under its installed name.
status=0
"$root/usr/bin/rangekit-tree" >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
[[ $status -eq 2 ]] || fail "packaged rangekit-tree without arguments: status $status, expected 2"
[[ ! -s $tmp/out.txt ]] || fail "packaged rangekit-tree wrote to standard output"
head -n 1 "$tmp/err.txt" | grep -q '^usage: rangekit-tree ' ||
    fail "packaged rangekit-tree printed: $(cat "$tmp/err.txt")"
