#!/usr/bin/env bash
# Installs the build into a fresh prefix and checks what arrives there: the
# programs, rangekit-tree and their manual pages (with the version in their
# title line), the static libraries, their headers and the CMake package,
# with their modes, and nothing else (no tests, no benchmarks, none of the
# Debian package's own documents). The installed programs run, and
# rangekit-tree converts a tree with them; every installed header compiles
# with the installed include directory alone; a project of its own finds the
# package with find_package, builds against it and writes exactly the
# expected file. With the Python module built (RANGEKIT_PYTHON_MODULE
# names its file, RANGEKIT_PYTHON the interpreter it is for and
# RANGEKIT_PYTHON_INSTALL_DIR its folder under the prefix,
# RANGEKIT_PYTHON_PRELOAD what a sanitizer build preloads), it is there too
# and reads a scan from there.
#
# usage: install_test.sh BUILD_DIR CONFIG CMAKE CXX VERSION BINDIR LIBDIR
#                        INCLUDEDIR MANDIR NAME=PROGRAM...
# (the directories relative to the prefix, as GNUInstallDirs gave them;
# NAME=PROGRAM: each installed program's name and the program in the build
# tree.)
set -euo pipefail
[[ $# -ge 10 ]] || { echo "usage: $0 BUILD_DIR CONFIG CMAKE CXX VERSION BINDIR LIBDIR INCLUDEDIR MANDIR NAME=PROGRAM..." >&2; exit 2; }
build=$1 config=$2 cmake=$3 cxx=$4 version=$5
bindir=$6 libdir=$7 includedir=$8 mandir=$9
shift 9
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

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
unset DESTDIR

prefix=$tmp/prefix
"$cmake" --install "$build" --config "$config" --prefix "$prefix" >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log" >&2; fail "cmake --install $build --prefix $prefix failed"; }

# What must be there, and that nothing else is.
required=("$includedir/rangekit/ptx/ptx_read.h" "$includedir/rangekit/plyfile/ply_writer.h"
    "$libdir/cmake/rangekit/rangekitConfig.cmake"
    "$libdir/cmake/rangekit/rangekitConfigVersion.cmake"
    "$libdir/cmake/rangekit/rangekitTargets.cmake")
for library in params ptx plyfile thin convert; do
    required+=("$libdir/librangekit_$library.a")
done
for name in "${programs[@]}" rangekit-tree; do
    required+=("$bindir/$name" "$mandir/man1/$name.1")
done
python_module=${RANGEKIT_PYTHON_MODULE:-}
python_dir=${RANGEKIT_PYTHON_INSTALL_DIR:-}
[[ -z $python_module ]] || required+=("$python_dir/$python_module")
for file in "${required[@]}"; do
    [[ -f $prefix/$file ]] || fail "not installed: $file"
done
# The programs are executable by everyone, the rest readable by everyone.
while read -r mode file; do
    expected=""
    for name in "${programs[@]}" rangekit-tree; do
        if [[ $file == "$bindir/$name" ]]; then expected=755; fi
        if [[ $file == "$mandir/man1/$name.1" ]]; then expected=644; fi
    done
    case $file in
    "$bindir"/* | "$mandir"/man1/*) [[ -n $expected ]] || fail "installed, but not expected: $file" ;;
    "$libdir"/librangekit_*.a | "$libdir"/cmake/rangekit/rangekit*.cmake) expected=644 ;;
    "$includedir"/rangekit/*/*.h) expected=644 ;;
    "$python_dir/$python_module") [[ -n $python_module ]] && expected=644 ;;
    *) fail "installed, but not expected: $file" ;;
    esac
    [[ $mode == "$expected" ]] || fail "$file has mode $mode, $expected expected"
done < <(cd "$prefix" && find . ! -type d -printf '%m %P\n' | sort -k 2)
[[ ! -e $prefix/$includedir/rangekit/ptx/byte_mask.h ]] ||
    fail "ptx/byte_mask.h is a piece of line_scan.cc, not a header to install"
# The pages of man/ with the version in their title line.
for page in "${programs[@]}" rangekit-tree; do
    sed '/^\.TH /s/ rangekit / "rangekit '"$version"'" /' "$source_root/man/$page.1" |
        cmp -s - "$prefix/$mandir/man1/$page.1" ||
        fail "$mandir/man1/$page.1 is not man/$page.1 with \"rangekit $version\" in its title line"
done
cmp -s "$prefix/$bindir/rangekit-tree" "$source_root/scripts/convert_tree" ||
    fail "$bindir/rangekit-tree differs from scripts/convert_tree"

# The installed programs print the same usage text as the built ones, on
# standard error, with status 0.
for program in "${programs[@]}"; do
    "${built[$program]}" -h >/dev/null 2>"$tmp/expected.txt" || true
    [[ -s $tmp/expected.txt ]] || fail "the built $program prints no usage text"
    status=0
    "$prefix/$bindir/$program" -h >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
    [[ $status -eq 0 ]] || fail "installed $program -h: status $status, expected 0"
    [[ ! -s $tmp/out.txt ]] || fail "installed $program -h wrote to standard output"
    cmp -s "$tmp/err.txt" "$tmp/expected.txt" ||
        fail "installed $program -h printed:
$(cat "$tmp/err.txt")
expected:
$(cat "$tmp/expected.txt")"
done

# The installed module imports from its folder and reads a scan.
if [[ -n $python_module ]]; then
    status=0
    (cd "$tmp" && PYTHONPATH=$prefix/$python_dir \
        LD_PRELOAD=${RANGEKIT_PYTHON_PRELOAD:-} ASAN_OPTIONS=detect_leaks=0 "${RANGEKIT_PYTHON:?}" -c '
import sys, rangekit
assert rangekit.__file__.startswith(sys.argv[1]), rangekit.__file__
assert [s.points_read for s in rangekit.read_ptx(sys.argv[2])] == [768, 768]
' "$prefix/" "$source_root/examples/sample.ptx") >"$tmp/out.txt" 2>&1 || status=$?
    [[ $status -eq 0 ]] || fail "the installed module does not read a scan: $(cat "$tmp/out.txt")"
fi

# rangekit-tree, installed, names itself so in its usage text, and converts a
# tree with the installed rangeconv found on PATH: the outputs of a run of
# rangeconv on each file, in the mirrored folders, and nothing else.
status=0
"$prefix/$bindir/rangekit-tree" >/dev/null 2>"$tmp/err.txt" || status=$?
[[ $status -eq 2 ]] || fail "installed rangekit-tree without arguments: status $status, expected 2"
head -n 1 "$tmp/err.txt" | grep -q '^usage: rangekit-tree ' ||
    fail "installed rangekit-tree printed: $(cat "$tmp/err.txt")"
mkdir -p "$tmp/scans/north" "$tmp/scans/south/deep" "$tmp/expected/north" "$tmp/expected/south/deep"
cp "$source_root/examples/sample.ptx" "$tmp/scans/north/site.ptx"
cp "$source_root/examples/sample.ptx" "$tmp/scans/south/deep/site.PTX"
for input in north/site.ptx south/deep/site.PTX; do
    (cd "$tmp/expected/$(dirname "$input")" &&
        "$prefix/$bindir/rangeconv" -transf -in "$tmp/scans/$input" >/dev/null 2>&1)
done
status=0
(cd "$tmp" && export PATH=$prefix/$bindir:$PATH && rangekit-tree -j 2 scans converted rangeconv -transf) \
    >"$tmp/out.txt" 2>"$tmp/err.txt" || status=$?
[[ $status -eq 0 ]] || fail "installed rangekit-tree: status $status, expected 0; it printed: $(cat "$tmp/err.txt")"
(cd "$tmp/expected" && find . -type f | sort) >"$tmp/expected.txt"
[[ $(grep -c '\.ply$' "$tmp/expected.txt") -eq 4 ]] ||
    fail "rangeconv wrote: $(cat "$tmp/expected.txt")"
(cd "$tmp/converted" && find . -type f | sort) | diff -u "$tmp/expected.txt" - >&2 ||
    fail "installed rangekit-tree wrote other files (diff above)"
while IFS= read -r file; do
    cmp -s "$tmp/expected/$file" "$tmp/converted/$file" ||
        fail "installed rangekit-tree: $file differs from a run of rangeconv"
done <"$tmp/expected.txt"

# Every installed header compiles on its own from the installed include
# directory: none of them needs a header that was left out.
(cd "$prefix/$includedir/rangekit" && find . -name '*.h' | sed 's|^\./||' | sort) >"$tmp/headers.txt"
[[ -s $tmp/headers.txt ]] || fail "no headers installed"
export cxx prefix_include=$prefix/$includedir/rangekit
# shellcheck disable=SC2016 # expanded by the inner shell
xargs -P 4 -I{} sh -c 'printf "#include \"%s\"\n" "$1" |
    "$cxx" -std=c++20 -fsyntax-only -I "$prefix_include" -x c++ - 2>&1 |
    sed "s|^|$1: |"' sh {} <"$tmp/headers.txt" >"$tmp/headers.log"
[[ ! -s $tmp/headers.log ]] || { cat "$tmp/headers.log" >&2; fail "installed headers do not compile on their own"; }

# A project of its own finds the installed package (and no other) and links
# the PTX readers and the PLY writer.
consumer=$tmp/consumer
"$cmake" -S "$here/consumer" -B "$consumer" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF -DRANGEKIT_WANTED_VERSION="$version" \
    >"$tmp/configure.log" 2>&1 ||
    { cat "$tmp/configure.log" >&2; fail "the consumer project does not configure against $prefix"; }
found=$(sed -n 's/^rangekit_DIR:PATH=//p' "$consumer/CMakeCache.txt")
[[ $found == "$prefix/$libdir/cmake/rangekit" ]] ||
    fail "find_package(rangekit) found $found, not $prefix/$libdir/cmake/rangekit"
"$cmake" --build "$consumer" >"$tmp/build.log" 2>&1 ||
    { cat "$tmp/build.log" >&2; fail "the consumer project does not build against $prefix"; }

# The first scan: 3 × 2 grid, scanner at (0.5, -1.25, 2), a '#' line among
# its point lines, then a second scan that is not read.
{
    printf '3\n2\n0.5 -1.25 2\n1 0 0\n0 1 0\n0 0 1\n'
    printf '1 0 0 0\n0 1 0 0\n0 0 1 0\n0.5 -1.25 2 1\n'
    printf '0.1 0.2 0.3 0.5 10 20 30\n0.1 0.2 0.3 0.5 10 20 30\n# a comment\n'
    printf '0.1 0.2 0.3 0.5 10 20 30\n0.1 0.2 0.3 0.5 10 20 30\n'
    printf '0.1 0.2 0.3 0.5 10 20 30\n0.1 0.2 0.3 0.5 10 20 30\n'
    printf '1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n1 2 3 0.5 1 2 3\n'
} >"$tmp/scan.ptx"
printf '%s\n' ply 'format ascii 1.0' 'element scan 1' 'property float x' 'property float y' \
    'property float z' 'property int columns' 'property int rows' 'property uint points' \
    end_header '0.5 -1.25 2 3 2 6 ' >"$tmp/expected.ply"
status=0
(cd "$tmp" && "$consumer/scan_summary" scan.ptx summary.ply >out.txt 2>err.txt) || status=$?
[[ $status -eq 0 ]] || fail "scan_summary: status $status, expected 0; it printed: $(cat "$tmp/err.txt")"
[[ ! -s $tmp/out.txt && ! -s $tmp/err.txt ]] || fail "scan_summary printed: $(cat "$tmp/out.txt" "$tmp/err.txt")"
cmp -s "$tmp/summary.ply" "$tmp/expected.ply" ||
    fail "scan_summary wrote:
$(cat -A "$tmp/summary.ply")
expected:
$(cat -A "$tmp/expected.ply")"
