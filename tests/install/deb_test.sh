#!/usr/bin/env bash
# Builds the Debian package with cpack in a private directory and checks it:
# its name, its control fields, that it holds exactly the programs,
# rangekit-tree, their manual pages (compressed, with the version in their
# title line), the copyright file made from LICENSE and the changelog made
# from NEWS.md, with their modes; that every library the programs load
# belongs to a package it depends on; that the programs and rangekit-tree run
# from the unpacked package; and, when lintian is installed, that lintian
# reports no error and no warning. With the Python module built
# (RANGEKIT_PYTHON_MODULE names its file, RANGEKIT_PYTHON the interpreter
# it is for, RANGEKIT_PYTHON_PRELOAD what a sanitizer build preloads), the
# package holds it in Debian's folder of the system interpreter's modules,
# depends on that interpreter and NumPy, and the unpacked module reads a
# scan.
#
# usage: deb_test.sh BUILD_DIR CONFIG CPACK VERSION NAME=PROGRAM...
# (NAME=PROGRAM: each packaged program's name and the program in the build
# tree.)
set -euo pipefail
[[ $# -ge 5 ]] || { echo "usage: $0 BUILD_DIR CONFIG CPACK VERSION NAME=PROGRAM..." >&2; exit 2; }
build=$1 config=$2 cpack=$3 version=$4
shift 4
declare -A built=()
programs=()
for pair in "$@"; do
    programs+=("${pair%%=*}")
    built[${pair%%=*}]=${pair#*=}
done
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
    Section=science Priority=optional "Suggests=parallel, rsync, openssh-client"; do
    value=$(dpkg-deb --field "$deb" "${field%%=*}")
    [[ $value == "${field#*=}" ]] || fail "${field%%=*}: '$value', expected '${field#*=}'"
done
for field in Maintainer Description; do
    [[ -n $(dpkg-deb --field "$deb" "$field") ]] || fail "the package has no $field"
done
# dpkg-shlibdeps wrote the dependencies: each with the lowest version the
# programs need (but the sanitizers' run-time libraries of a test build,
# whose packages declare none).
depends=$(dpkg-deb --field "$deb" Depends)
depends_field=$depends
IFS=, read -ra dependencies <<<"$depends"
python_module=${RANGEKIT_PYTHON_MODULE:-}
python_upper_bound='^python3 \(<< [0-9.]+\)$'
numpy_abi='^python3-numpy-abi[0-9]+$'
for dependency in "${dependencies[@]}"; do
    dependency=${dependency# }
    [[ $dependency =~ ^lib(a|ub|t|l)san[0-9]+$ ]] && continue
    # The module's interpreter has an upper bound too, and NumPy's binary
    # interface is a virtual package without a version.
    [[ -n $python_module && ($dependency =~ $python_upper_bound || $dependency =~ $numpy_abi) ]] &&
        continue
    [[ $dependency =~ ^[a-z0-9.+-]+\ \(\>=\ [^\)]+\)$ ]] ||
        fail "Depends: '$dependency' has no lowest version"
done
[[ ", $depends, " == *", libc6 (>= "* ]] || fail "Depends: '$depends' does not name libc6 (>= VERSION)"

# The programs, rangekit-tree, their pages and the package's documents,
# nothing of the libraries.
dpkg-deb --contents "$deb" | awk '{ print $1, $2, $6 }' | sort >"$tmp/contents.txt"
{
    for directory in usr usr/bin usr/share usr/share/doc usr/share/doc/rangekit \
        usr/share/man usr/share/man/man1; do
        echo "drwxr-xr-x root/root ./$directory/"
    done
    for name in "${programs[@]}" rangekit-tree; do
        echo "-rwxr-xr-x root/root ./usr/bin/$name"
        echo "-rw-r--r-- root/root ./usr/share/man/man1/$name.1.gz"
    done
    echo "-rw-r--r-- root/root ./usr/share/doc/rangekit/changelog.gz"
    echo "-rw-r--r-- root/root ./usr/share/doc/rangekit/copyright"
    if [[ -n $python_module ]]; then
        for directory in usr/lib usr/lib/python3 usr/lib/python3/dist-packages; do
            echo "drwxr-xr-x root/root ./$directory/"
        done
        echo "-rw-r--r-- root/root ./usr/lib/python3/dist-packages/$python_module"
    fi
} | sort >"$tmp/expected.txt"
diff -u "$tmp/expected.txt" "$tmp/contents.txt" >&2 || fail "the package holds other files (diff above)"

root=$tmp/root
dpkg-deb --extract "$deb" "$root"

# Compressed as Debian keeps files: gzip -9n, so no name and no time stamp
# in the header (flags, then four bytes of time, then 02 for the best
# compression).
gzip_header_is_reproducible() {
    [[ $(od -An -tx1 -j 3 -N 6 "$1" | tr -d ' \n') == 000000000002 ]]
}
for name in "${programs[@]}" rangekit-tree; do
    page=usr/share/man/man1/$name.1.gz
    gzip_header_is_reproducible "$root/$page" || fail "$page: not compressed with gzip -9n"
    # The page as in man/, but for the version in its title line.
    gzip -dc "$root/$page" >"$tmp/page.1"
    title=$(grep '^\.TH ' "$tmp/page.1")
    [[ $title == *" \"rangekit $version\" "* ]] || fail "$page: title line without the version $version: $title"
    diff <(grep -v '^\.TH ' "$source_root/man/$name.1") <(grep -v '^\.TH ' "$tmp/page.1") >&2 ||
        fail "$page is not man/$name.1 (diff above)"
    [[ $(grep '^\.TH ' "$source_root/man/$name.1" | sed 's/ rangekit / "rangekit '"$version"'" /') == "$title" ]] ||
        fail "$page: the title line is not man/$name.1's with the version: $title"
done
cmp -s "$root/usr/bin/rangekit-tree" "$source_root/scripts/convert_tree" ||
    fail "usr/bin/rangekit-tree is not scripts/convert_tree"

# The copyright file holds the licence of LICENSE, word for word.
copyright=$root/usr/share/doc/rangekit/copyright
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "usr/share/doc/rangekit/copyright is not in the machine-readable format"
grep -qx "Copyright: $(sed -n 's/^Copyright (c) //p' "$source_root/LICENSE")" "$copyright" ||
    fail "usr/share/doc/rangekit/copyright does not name LICENSE's copyright holders"
sed -n '/^License: Expat$/,$p' "$copyright" | tail -n +2 | sed 's/^ //; s/^\.$//' >"$tmp/licence.txt"
tail -n +5 "$source_root/LICENSE" | diff - "$tmp/licence.txt" >&2 ||
    fail "usr/share/doc/rangekit/copyright does not hold LICENSE's text (diff above)"

# The changelog: NEWS.md's versions up to this one, newest first, in
# Debian's format, as dpkg-parsechangelog reads it.
changelog=usr/share/doc/rangekit/changelog.gz
gzip_header_is_reproducible "$root/$changelog" || fail "$changelog: not compressed with gzip -9n"
gzip -dc "$root/$changelog" >"$tmp/changelog"
if command -v dpkg-parsechangelog >/dev/null; then
    parsed=$(dpkg-parsechangelog -l "$tmp/changelog" --format rfc822 --all |
        sed -n 's/^Version: //p' | tr '\n' ' ')
    expected=$(sed -n 's/^## \([0-9.]*\) .*/\1/p' "$source_root/NEWS.md" |
        awk -v version="$version" '
            { n = split($0, a, "."); split(version, b, "."); c = 0
              for (i = 1; i <= 3 && c == 0; i++) c = (a[i] + 0 > b[i] + 0) - (a[i] + 0 < b[i] + 0)
              if (c <= 0) printf "%s ", $0 }')
    [[ $parsed == "$expected" ]] || fail "$changelog has the versions '$parsed', expected '$expected'"
fi
# Its items fit in 80 columns (the trailer line of an entry may not).
awk '/^  / && length($0) > 80 { print "line " NR " is longer than 80 characters"; bad = 1 }
     END { exit bad }' "$tmp/changelog" >&2 || fail "$changelog has long lines"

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
binaries=()
for program in "${programs[@]}"; do
    binaries+=("usr/bin/$program")
done
[[ -z $python_module ]] || binaries+=("usr/lib/python3/dist-packages/$python_module")
for program in "${binaries[@]}"; do
    binary=$root/$program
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
for program in "${programs[@]}"; do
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

# The module: for the interpreter it was built for, of the version the
# package depends on, with NumPy; unpacked, it reads a scan.
if [[ -n $python_module ]]; then
    python=${RANGEKIT_PYTHON:?RANGEKIT_PYTHON names the interpreter}
    python_version=$("$python" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
    [[ ", $depends_field, " == *", python3 (>= $python_version~), "* ]] ||
        fail "Depends: '$depends_field' does not name python3 (>= $python_version~)"
    [[ ", $depends_field, " == *", python3-numpy (>= "* ]] ||
        fail "Depends: '$depends_field' does not name python3-numpy (>= VERSION)"
    status=0
    (cd "$tmp" && PYTHONPATH=$root/usr/lib/python3/dist-packages \
        LD_PRELOAD=${RANGEKIT_PYTHON_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 "$python" -c '
import sys, rangekit
assert rangekit.__file__.startswith(sys.argv[1]), rangekit.__file__
scans = list(rangekit.read_ptx(sys.argv[2]))
assert [s.xyz.shape for s in scans] == [(32, 24, 3)] * 2, scans
' "$root" "$source_root/examples/sample.ptx") >"$tmp/out.txt" 2>&1 || status=$?
    [[ $status -eq 0 ]] || fail "the packaged module does not read a scan: $(cat "$tmp/out.txt")"
fi

# rangekit-tree, unpacked, prints its usage text under its installed name.
status=0
"$root/usr/bin/rangekit-tree" >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
[[ $status -eq 2 ]] || fail "packaged rangekit-tree without arguments: status $status, expected 2"
[[ ! -s $tmp/out.txt ]] || fail "packaged rangekit-tree wrote to standard output"
head -n 1 "$tmp/err.txt" | grep -q '^usage: rangekit-tree ' ||
    fail "packaged rangekit-tree printed: $(cat "$tmp/err.txt")"

# lintian, Debian's own check of packages, finds no error and no warning.
# Informational tags are not counted. A tag the package has to live with
# would be overridden in usr/share/lintian/overrides/rangekit, each with a
# comment that says why (docs/DEVELOPING.md).
if ! command -v lintian >/dev/null; then
    echo "lintian is not installed (scripts/setup --tests installs it): not run" >&2
    exit 0
fi
status=0
lintian --fail-on error,warning "$deb" >"$tmp/lintian.txt" 2>&1 || status=$?
grep -v '^running with root privileges is not recommended!$' "$tmp/lintian.txt" >"$tmp/tags.txt" || true
[[ $status -eq 0 && ! -s $tmp/tags.txt ]] || fail "lintian (status $status) reports:
$(cat "$tmp/lintian.txt")"
