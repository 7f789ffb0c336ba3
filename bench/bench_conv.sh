#!/usr/bin/env bash
# rangeconv against `cat` and against each other on generated PTX files: run time on 10M
# points, ASCII and binary output, with and without the registration transformation and
# with and without leaving out no-return points, on one thread and on several; the same
# points in lines without colour against the seven-value lines; peak memory on 1M and 10M
# points; CloudCompare's PTX to PLY export beside it on 1M points; -normals against the
# same conversions without it and against the floor, beside Open3D's and CloudCompare's
# normals. Prints a Markdown table; exits non-zero if a bar is missed.
# usage: bench/bench_conv.sh BUILD_DIR
# Environment, besides bench_lib.sh's: BENCH_ONLY=threads (only the 10M point timing and
# the memory of the thread rows; BENCH_ONLY=normals: only the rows of -normals),
# BENCH_BASELINE_CONV (a rangeconv from before -threads,
# timed beside -threads 1), BENCH_PLOT (where the plot of time against threads goes;
# empty: no plot).
set -euo pipefail

if [[ $# -ne 1 || $1 == -h || $1 == --help ]]; then
    echo "usage: $0 BUILD_DIR" >&2
    exit 2
fi

source "$(dirname "${BASH_SOURCE[0]}")/bench_lib.sh"

only=${BENCH_ONLY-}
[[ -z $only || $only == threads || $only == normals ]] ||
    bench_die "BENCH_ONLY is '$only': empty, 'threads' or 'normals'"
baseline_path=${BENCH_BASELINE_CONV-}
if [[ -n $baseline_path ]]; then
    [[ -x $baseline_path && -f $baseline_path ]] ||
        bench_die "BENCH_BASELINE_CONV: no program '$baseline_path'"
    baseline_path=$(cd "$(dirname "$baseline_path")" && pwd)/$(basename "$baseline_path")
fi
plot_out=${BENCH_PLOT-$(cd "$BENCH_LIB_DIR/.." && pwd)/docs/threads.png}
load_start=$(cut -d ' ' -f 1-3 /proc/loadavg)

bench_init "$1" conv
conv_path=$(bench_need_tool convert/rangeconv)
conv=$(q "$conv_path")
conv_default=$conv
plain_conv=$(q "$(bench_need_tool bench/plain_conv)")
raw_copy=$(q "$(bench_need_tool bench/raw_copy)")
# The four inputs (about 1.3 GB) and the outputs of two runs (about 1 GB, while one
# thread's output is compared with the default's) sit in memory at once.
bench_require_space 3072

# 2 scans, so that closing one PLY file and opening the next is part of the work; the
# generator's matrices are rotations with a translation, so -transf does real work.
bench_gen big.ptx 2 2500 2000
bench_gen small.ptx 1 1000 1000
# For -nozero: the same grid with a fifth of the points no-return. big.ptx keeps ptx_gen's
# default share, so the rows against cat mean what they meant before.
[[ -n $only ]] || bench_gen zeros.ptx 2 2500 2000 20
# As a scanner without a camera writes them: the points of big.ptx in lines of x y z
# intensity.
[[ -n $only ]] || bench_gen big_intensity.ptx 2 2500 2000 "" --intensity-only
big_points=$((2 * 2500 * 2000))
big=$(q "$BENCH_IN/big.ptx")
small=$(q "$BENCH_IN/small.ptx")
zeros=$(q "$BENCH_IN/zeros.ptx")
big_intensity=$(q "$BENCH_IN/big_intensity.ptx")
# The rows without a thread count in their label measure the work of one thread: a
# rangeconv that can spread a scan over threads is held to one there.
conv_help=$("$conv_path" -h 2>&1 || true)
threads=0
if [[ $conv_help == *-threads* ]]; then
    threads=1
    conv="$conv -threads 1"
    _NOTES+=("\`rangeconv\` runs with \`-threads 1\` in every row without \`-threads\` or\
 \"default threads\" in its label")
fi
[[ -z $only || $threads == 1 ]] || bench_die "BENCH_ONLY=threads: this rangeconv has no -threads"
# rangeconv's default: as many threads as processors it may run on, at most 16.
cpus=$(python3 -c 'import os; print(len(os.sched_getaffinity(0)))')
default_threads=$((cpus < 16 ? cpus : 16))
if ((threads)); then
    _NOTES+=("the benchmark may run on $cpus processors (its affinity mask), so\
 \`rangeconv\` without \`-threads\` runs $default_threads threads")
fi

# ply_output FORMAT BASE: after a run writing FORMAT (ascii or binary_little_endian),
# "BYTES VERTICES" summed over $BENCH_OUT/BASE_*.ply. Fails unless every file is such a
# PLY header followed by one line a vertex (ascii) or a vertex's bytes (binary: 20 bytes,
# 32 with -double).
ply_output() {
    python3 - "$BENCH_OUT" "$1" "$2" <<'PY'
import glob, os, re, sys
out_dir, form, base = sys.argv[1:4]
files = sorted(glob.glob(os.path.join(out_dir, base + "_*.ply")))
total_bytes = total_vertices = 0
for name in files:
    with open(name, "rb") as f:
        head = f.read(4096)
        end = head.find(b"end_header\n")
        count = re.search(rb"\nelement vertex +(\d+) *\n", head[:end])
        if not head.startswith(b"ply\nformat " + form.encode() + b" 1.0\n") or end < 0 or not count:
            sys.exit(f"{name}: no {form} PLY header")
        vertices = int(count.group(1))
        sizes = {b"float": 4, b"double": 8, b"uchar": 1}
        vertex_size = sum(sizes[t] for t in re.findall(rb"\nproperty (\w+) \w+", head[:end]))
        body = end + len(b"end_header\n")
        size = os.path.getsize(name)
        if form == "ascii":
            f.seek(body)
            lines, last = 0, b""
            while block := f.read(1 << 24):
                lines += block.count(b"\n")
                last = block[-1:]
            if lines != vertices or (vertices and last != b"\n"):
                sys.exit(f"{name}: {lines} lines for {vertices} vertices")
        elif size != body + vertex_size * vertices:
            sys.exit(f"{name}: {size} bytes for {vertices} vertices")
    total_bytes += size
    total_vertices += vertices
if not files:
    sys.exit("no output")
print(total_bytes, total_vertices)
PY
}
binary_output() { ply_output binary_little_endian "$1"; }
ascii_output() { ply_output ascii "$1"; }

# Before timing, each mode of the thread rows once on one thread: the floors write as many
# bytes as ASCII and -binary output hold, taken from these real conversions; and the
# default thread count has to write the very same bytes, or its ratios mean nothing.
check_ref=$BENCH_WORK/one-thread
# The outputs of a one-thread run, in $BENCH_OUT, against those of the default thread
# count on the same input and flags.
check_default_threads() { # INPUT FLAGS
    rm -rf -- "$check_ref"
    mkdir "$check_ref"
    mv -- "$BENCH_OUT"/* "$check_ref"/
    (cd "$BENCH_OUT" && eval "$conv_default -in $1 $2") ||
        bench_die "rangeconv $2 with the default thread count failed on ${1##*/}"
    diff -rq -- "$check_ref" "$BENCH_OUT" >&2 ||
        bench_die "${1##*/} $2: $default_threads threads write other bytes than one"
    rm -rf -- "$check_ref"
}
for flags in "" "-transf" "-binary" "-binary -transf" "-double" "-double -binary"; do
    [[ $flags == "-binary" || $threads == 1 ]] || continue
    [[ $flags != -double* || $conv_help == *-double* ]] || continue
    rm -f -- "$BENCH_OUT"/*
    (cd "$BENCH_OUT" && eval "$conv -in $big $flags") || bench_die "rangeconv $flags failed"
    if [[ -z $flags ]]; then
        read -r ascii_bytes ascii_vertices < <(ascii_output big) || bench_die "bad ASCII output"
        ((ascii_vertices == big_points)) ||
            bench_die "ASCII output has $ascii_vertices vertices, not $big_points"
    elif [[ $flags == -binary ]]; then
        read -r binary_bytes binary_vertices < <(binary_output big) ||
            bench_die "bad -binary output"
        ((binary_vertices == big_points)) ||
            bench_die "-binary wrote $binary_vertices vertices, not $big_points"
    elif [[ $flags == -double ]]; then
        read -r double_bytes double_vertices < <(ascii_output big) ||
            bench_die "bad -double output"
        ((double_vertices == big_points)) ||
            bench_die "-double wrote $double_vertices vertices, not $big_points"
    fi
    ((threads)) || continue
    check_default_threads "$big" "$flags"
done
rm -f -- "$BENCH_OUT"/*
_NOTES+=("\`rangeconv -binary\` writes $(_thousands "$binary_bytes") bytes for \`big.ptx\`")
if ((threads)); then
    _NOTES+=("\`rangeconv\` writes $(_thousands "$ascii_bytes") bytes of ASCII for \`big.ptx\`;\
 with the default thread count the same bytes as with one, checked in every mode of the\
 thread rows")
fi

# -nozero has to leave out exactly the no-return lines, or its bar means nothing.
if [[ -z $only ]]; then
    rm -f -- "$BENCH_OUT"/*
    (cd "$BENCH_OUT" && eval "$conv -in $zeros -binary -nozero") ||
        bench_die "rangeconv -binary -nozero failed"
    read -r _ kept < <(binary_output zeros) || bench_die "bad -binary -nozero output"
    no_return=$(grep -c -x '0 0 0 0.500000 0 0 0' "$BENCH_IN/zeros.ptx")
    ((kept == big_points - no_return)) ||
        bench_die "-nozero kept $kept vertices of $big_points with $no_return no-return points"
    rm -f -- "$BENCH_OUT"/*
    _NOTES+=("\`-nozero\` keeps $(_thousands "$kept") of the $(_thousands "$big_points") points\
 of \`zeros.ptx\`")
fi

# The file without colours has to hold the points of big.ptx, and its conversion every
# vertex, the same bytes with the default thread count as with one, or the rows that
# compare the two files mean nothing.
if [[ -z $only ]]; then
    cut -d ' ' -f 1-4 -- "$BENCH_IN/big.ptx" | cmp -s - "$BENCH_IN/big_intensity.ptx" ||
        bench_die "big_intensity.ptx is not big.ptx without its colours"
    for flags in "" "-binary"; do
        rm -f -- "$BENCH_OUT"/*
        (cd "$BENCH_OUT" && eval "$conv -in $big_intensity $flags") ||
            bench_die "rangeconv $flags failed on big_intensity.ptx"
        form=ascii
        [[ -z $flags ]] || form=binary_little_endian
        read -r _ vertices < <(ply_output "$form" big_intensity) ||
            bench_die "bad output${flags:+ of $flags} for big_intensity.ptx"
        ((vertices == big_points)) ||
            bench_die "big_intensity.ptx${flags:+ with $flags}: $vertices vertices, not $big_points"
        ((threads)) || continue
        check_default_threads "$big_intensity" "$flags"
    done
    rm -f -- "$BENCH_OUT"/*
    same_bytes=""
    ((threads == 0)) || same_bytes="; with the default thread count, ASCII and \`-binary\`, it\
 converts to the same bytes as with one"
    _NOTES+=("\`big_intensity.ptx\` holds the lines of \`big.ptx\` without the colours (checked:\
 each is the first four words of \`big.ptx\`'s)$same_bytes")
fi

# The rangeconv from before -threads, if given, runs beside -threads 1; it has to write the
# same bytes (checked on the small file), or the note says that it does not.
baseline=""
if [[ -n $baseline_path ]]; then
    baseline=$(q "$baseline_path")
    _NOTES+=("\`baseline rangeconv\` is \`$baseline_path\` (\`BENCH_BASELINE_CONV\`), run without\
 \`-threads\`")
    for flags in "" "-transf" "-binary" "-binary -transf"; do
        rm -rf -- "$check_ref"
        mkdir "$check_ref"
        rm -f -- "$BENCH_OUT"/*
        (cd "$BENCH_OUT" && eval "$conv -in $small $flags" && mv -- ./* "$check_ref"/ &&
            eval "$baseline -in $small $flags") ||
            bench_die "rangeconv or the baseline failed on $flags"
        if ! diff -rq -- "$check_ref" "$BENCH_OUT" >/dev/null; then
            _NOTES+=("the baseline writes other bytes than \`rangeconv\` for \`small.ptx\`${flags:+\
 with \`$flags\`}")
        fi
    done
    rm -rf -- "$check_ref"
    rm -f -- "$BENCH_OUT"/*
fi

# thread_label FLAGS N: the label of a row of rangeconv with FLAGS on N threads ("" is one
# thread, the old rows' label; "default" is without -threads).
thread_label() {
    case $2 in
    "") printf 'rangeconv%s' "${1:+ $1}" ;;
    default) printf 'rangeconv%s, default threads (%s)' "${1:+ $1}" "$default_threads" ;;
    *) printf 'rangeconv -threads %s%s' "$2" "${1:+ $1}" ;;
    esac
}

# thread_cmd FLAGS N: the command of that row on the 10M point file, or on FILE as a third
# argument.
thread_cmd() {
    local file=${3:-$big}
    case $2 in
    "") printf '%s' "$conv -in $file${1:+ $1}" ;;
    default) printf '%s' "$conv_default -in $file${1:+ $1}" ;;
    *) printf '%s' "$conv_default -in $file -threads $2${1:+ $1}" ;;
    esac
}

# thread_rows FLAGS: the rows of rangeconv with FLAGS on 2, 4 and 8 threads and the
# default, after the one-thread row and the baseline.
thread_rows() {
    local n
    if [[ -n $baseline ]]; then
        time_case "baseline $(thread_label "$1" "")" - "$baseline -in $big${1:+ $1}"
    fi
    ((threads)) || return 0
    for n in 2 4 8 default; do
        time_case "$(thread_label "$1" "$n")" - "$(thread_cmd "$1" "$n")"
    done
}

# thread_bars FLAGS [FLOOR]: the default over one thread (and over FLOOR, if given), and
# one thread over the baseline.
thread_bars() {
    local one default speedup floor=${2-} floor_bar=-
    one=$(thread_label "$1" "")
    default=$(thread_label "$1" default)
    if [[ -n $baseline ]]; then
        time_bar "$one" "baseline $one" 1.05
    fi
    ((threads)) || return 0
    # On 8 processors or more the default has to be 4 times as fast as one thread and
    # close to the floor; on fewer, 0.6 times as fast per processor.
    if ((cpus >= 8)); then
        speedup=0.25
        floor_bar=1.5
    else
        speedup=$(awk -v p="$cpus" 'BEGIN { printf "%.4g", 1 / (0.6 * p) }')
    fi
    # The bars are on the modes that have a floor; the -transf modes only show the ratio.
    [[ -n $floor ]] || speedup=-
    time_bar "$default" "$one" "$speedup"
    [[ -z $floor ]] || time_bar "$default" "$floor" "$floor_bar"
}

# -normals: the rows of the normals, on one thread against the same conversion without
# them, with the default thread count against the floor of their output's size; Open3D's
# and CloudCompare's normals of the 1M points beside them; the memory.
normals_rows() {
    local ascii_normal_bytes binary_normal_bytes f
    [[ $conv_help == *-normals* ]] || { _NOTES+=("this rangeconv has no -normals"); return 0; }
    # The outputs' sizes, and the bytes of the default thread count against one thread's.
    for f in "" "-binary"; do
        rm -rf -- "$BENCH_WORK/normals_one" "$BENCH_WORK/normals_default"
        mkdir -p "$BENCH_WORK/normals_one" "$BENCH_WORK/normals_default"
        eval "$conv -in $big -normals $f -outdir $(q "$BENCH_WORK/normals_one")" 2>/dev/null ||
            bench_die "rangeconv -normals $f failed"
        eval "$conv_default -in $big -normals $f -outdir $(q "$BENCH_WORK/normals_default")" \
            2>/dev/null || bench_die "rangeconv -normals $f failed"
        diff -r -q "$BENCH_WORK/normals_one" "$BENCH_WORK/normals_default" >/dev/null ||
            bench_die "rangeconv -normals $f: the default thread count writes other bytes"
        grep -a -q -m 1 '^property float nz$' "$BENCH_WORK/normals_one/big_0.ply" ||
            bench_die "rangeconv -normals $f wrote no normals"
        if [[ -z $f ]]; then
            ascii_normal_bytes=$(cat "$BENCH_WORK/normals_one"/big_*.ply | wc -c)
        else
            binary_normal_bytes=$(cat "$BENCH_WORK/normals_one"/big_*.ply | wc -c)
        fi
    done
    rm -rf -- "$BENCH_WORK/normals_one" "$BENCH_WORK/normals_default"
    local floor_ascii="floor: read() all, write() -normals' ASCII bytes"
    local floor_binary="floor: read() all, write() -binary -normals' bytes"
    time_case "rangeconv" - "$conv -in $big"
    time_case "rangeconv -normals" - "$conv -in $big -normals"
    time_case "rangeconv -binary" - "$conv -in $big -binary"
    time_case "rangeconv -binary -normals" - "$conv -in $big -binary -normals"
    time_case "$(thread_label "-normals" default)" - "$(thread_cmd "-normals" default)"
    time_case "$floor_ascii" - "$raw_copy $big raw.out --bytes $ascii_normal_bytes"
    time_case "$(thread_label "-binary -normals" default)" - \
        "$(thread_cmd "-binary -normals" default)"
    time_case "$floor_binary" - "$raw_copy $big raw.out --bytes $binary_normal_bytes"
    time_bar "rangeconv -normals" "rangeconv" 1.5
    time_bar "rangeconv -binary -normals" "rangeconv -binary" 1.5
    time_bar "$(thread_label "-normals" default)" "$floor_ascii" 1.5
    time_bar "$(thread_label "-binary -normals" default)" "$floor_binary" 1.5
    time_suite "10M points, normals" "$BENCH_IN/big.ptx"

    # Memory: 16 MiB on one thread; 8 MiB and 4 MiB a thread and the neighbourhood (five
    # grid lines of 2000 points, 96 bytes a point: the window's positions and the held
    # vertices) a thread with the default count.
    local neighbourhood_kib=$(((5 * 2000 * 96 + 1023) / 1024))
    mem_case "rangeconv -normals, 10M points" $((16 * 1024)) "$conv -in $big -normals"
    mem_case "rangeconv -binary -normals, 10M points" $((16 * 1024)) \
        "$conv -in $big -binary -normals"
    mem_case "rangeconv -normals -transf -nozero, 1M points" $((16 * 1024)) \
        "$conv -in $small -normals -transf -nozero"
    mem_case "$(thread_label "-normals" default), 10M points" \
        $(((8 + 4 * default_threads) * 1024 + default_threads * neighbourhood_kib)) \
        "$(thread_cmd "-normals" default)"
    mem_case "$(thread_label "-binary -normals" default), 10M points" \
        $(((8 + 4 * default_threads) * 1024 + default_threads * neighbourhood_kib)) \
        "$(thread_cmd "-binary -normals" default)"

    # Beside Open3D (nearest neighbours, from our binary PLY file of the same points) and
    # CloudCompare (grid normals of its PTX import), on the 1M points.
    local others=0 o3d_python="" candidate
    for candidate in python3 /usr/bin/python3; do
        if "$candidate" -c 'import open3d' >/dev/null 2>&1; then
            o3d_python=$candidate
            break
        fi
    done
    local ours
    ours=$(thread_label "-binary -normals" default)
    time_case "$ours" - "$conv_default -in $small -binary -normals"
    if [[ -n $o3d_python ]]; then
        mkdir -p "$BENCH_WORK/open3d"
        eval "$conv -in $small -binary -outdir $(q "$BENCH_WORK/open3d")" 2>/dev/null ||
            bench_die "rangeconv -binary failed on small.ptx"
        local o3d_script=$BENCH_WORK/open3d/estimate.py
        cat >"$o3d_script" <<'PY'
import sys
import numpy as np
import open3d as o3d
cloud = o3d.io.read_point_cloud(sys.argv[1])
cloud.estimate_normals(o3d.geometry.KDTreeSearchParamKNN(knn=10))
cloud.orient_normals_towards_camera_location(np.zeros(3))
o3d.io.write_point_cloud(sys.argv[2], cloud, write_ascii=False)
PY
        local o3d_cmd="$o3d_python $(q "$o3d_script") $(q "$BENCH_WORK/open3d/small_0.ply") open3d.ply"
        time_case "Open3D estimate_normals (10 neighbours), read and write binary PLY" - "$o3d_cmd"
        time_bar "$ours" "Open3D estimate_normals (10 neighbours), read and write binary PLY" -
        others=1
    else
        _NOTES+=("Open3D is not installed: no row for its normals")
    fi
    if command -v CloudCompare >/dev/null 2>&1; then
        mkdir -p "$BENCH_WORK/ccn"
        local ccn_cmd="env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$(q "$BENCH_WORK/ccn")"
        ccn_cmd+=" CloudCompare -SILENT -NO_TIMESTAMP -COMPUTE_NORMALS -O $(q "$BENCH_IN/small.ptx")"
        ccn_cmd+=" -C_EXPORT_FMT PLY -PLY_EXPORT_FMT BINARY_LE -SAVE_CLOUDS FILE cloudcompare.ply"
        time_case "CloudCompare -COMPUTE_NORMALS (PTX import, binary PLY)" - "$ccn_cmd"
        time_bar "$ours" "CloudCompare -COMPUTE_NORMALS (PTX import, binary PLY)" -
        others=1
    else
        _NOTES+=("CloudCompare is not installed: no row for its normals")
    fi
    BENCH_RUNS=3 BENCH_WARMUP=1 time_suite "1M points, normals" "$BENCH_IN/small.ptx"
    mem_case "$ours, 1M points" - "$conv_default -in $small -binary -normals"
    if [[ -n $o3d_python ]]; then
        mem_case "Open3D estimate_normals, 1M points" - "$o3d_cmd"
    fi
    if command -v CloudCompare >/dev/null 2>&1; then
        mem_case "CloudCompare -COMPUTE_NORMALS, 1M points" - "$ccn_cmd"
    fi
}

if [[ $only == normals ]]; then
    normals_rows
    status=0
    bench_report "rangeconv benchmark, normals" || status=$?
    exit "$status"
fi

# One suite for all thread counts of every mode, so that every ratio is of medians of one
# run; the rows of a mode follow each other.
time_case "rangeconv" 5.5 "$conv -in $big"
thread_rows ""
# The floor under ASCII output, as the one under -binary below.
ascii_floor="floor: read() all, write() ASCII's bytes"
if ((threads)); then
    time_case "$ascii_floor" - "$raw_copy $big raw.out --bytes $ascii_bytes"
fi
time_case "rangeconv -transf" 5.5 "$conv -in $big -transf"
thread_rows "-transf"
time_case "rangeconv -binary" - "$conv -in $big -binary"
thread_rows "-binary"
# The floor under -binary: the same reads and as many bytes written, through 128 KiB
# buffers, without any work in between.
floor="floor: read() all, write() -binary's bytes"
time_case "$floor" - "$raw_copy $big raw.out --bytes $binary_bytes"
if [[ $threads == 1 || -n $baseline ]]; then
    time_case "rangeconv -binary -transf" - "$conv -in $big -binary -transf"
    thread_rows "-binary -transf"
fi
time_bar "rangeconv -binary" "rangeconv" 0.5
time_bar "rangeconv -binary" "$floor" 2.5
if ((threads)); then
    thread_bars "" "$ascii_floor"
else
    thread_bars ""
fi
thread_bars "-transf"
thread_bars "-binary" "$floor"
[[ $threads == 0 && -z $baseline ]] || thread_bars "-binary -transf"
time_suite "10M points" "$BENCH_IN/big.ptx"

# -double: every digit of the coordinates, at most 1.3 times the default ASCII time on one
# thread, within 1.5 times of its own floor with the default thread count; in binary no
# slower than the default ASCII conversion.
if [[ $conv_help == *-double* && $threads == 1 ]]; then
    double_floor="floor: read() all, write() -double's bytes"
    time_case "rangeconv" - "$conv -in $big"
    time_case "rangeconv -double" - "$conv -in $big -double"
    time_case "$(thread_label "-double" default)" - "$(thread_cmd "-double" default)"
    time_case "$double_floor" - "$raw_copy $big raw.out --bytes $double_bytes"
    time_case "rangeconv -double -binary" - "$conv -in $big -double -binary"
    time_case "$(thread_label "-double -binary" default)" - "$(thread_cmd "-double -binary" default)"
    time_case "rangeconv -transf -double" - "$conv -in $big -transf -double"
    time_case "$(thread_label "-transf -double" default)" - "$(thread_cmd "-transf -double" default)"
    time_bar "rangeconv -double" "rangeconv" 1.3
    time_bar "$(thread_label "-double" default)" "$double_floor" 1.5
    time_bar "rangeconv -double -binary" "rangeconv" 1.0
    time_bar "rangeconv -transf -double" "rangeconv" -
    time_suite "10M points, -double" "$BENCH_IN/big.ptx"
    _NOTES+=("\`rangeconv -double\` writes $(_thousands "$double_bytes") bytes of ASCII for\
 \`big.ptx\`; with the default thread count the same bytes as with one, ASCII and binary")
fi

if [[ -z $only ]]; then
    # Leaving out a fifth of the points must not cost more than a little checking.
    time_case "rangeconv" - "$conv -in $zeros"
    time_case "rangeconv -nozero" - "$conv -in $zeros -nozero"
    time_case "rangeconv -binary -nozero" - "$conv -in $zeros -binary -nozero"
    time_bar "rangeconv -nozero" "rangeconv" 1.05
    time_suite "10M points, 20 % no-return" "$BENCH_IN/zeros.ptx"

    # Lines without colour are shorter and hold three numbers fewer: the same points
    # must not take longer than with colours, on one thread and on the default count. The
    # floor rows show what reading the shorter input and writing the same binary output
    # cost without any work in between.
    for n in "" default; do
        ((threads)) || [[ -z $n ]] || continue
        for flags in "" "-binary"; do
            label=$(thread_label "$flags" "$n")
            time_case "$label, seven values" - "$(thread_cmd "$flags" "$n")"
            time_case "$label, intensity only" - "$(thread_cmd "$flags" "$n" "$big_intensity")"
            time_bar "$label, intensity only" "$label, seven values" 0.95
        done
    done
    time_case "floor: read() all, write() -binary's bytes, seven values" - \
        "$raw_copy $big raw.out --bytes $binary_bytes"
    time_case "floor: read() all, write() -binary's bytes, intensity only" - \
        "$raw_copy $big_intensity raw.out --bytes $binary_bytes"
    time_bar "floor: read() all, write() -binary's bytes, intensity only" \
        "floor: read() all, write() -binary's bytes, seven values" -
    time_suite "10M points, with and without colours" "$BENCH_IN/big_intensity.ptx"

    # The yardstick, on the small file (it takes about 200 times as long as cat here): the
    # same conversion with a string stream per line and printf per value. Its ratio to cat
    # tells how this machine compares with others on which the same work was measured.
    time_case "yardstick: plain_conv (string streams, printf)" - "$plain_conv $small -transf"
    time_case "rangeconv -transf" - "$conv -in $small -transf"
    BENCH_RUNS=3 BENCH_WARMUP=1 time_suite "1M points" "$BENCH_IN/small.ptx"

    # Memory must not grow with the file: same bar for 1M and 10M points.
    limit_kib=$((16 * 1024))
    mem_case "rangeconv, 1M points" "$limit_kib" "$conv -in $small"
    mem_case "rangeconv -transf, 1M points" "$limit_kib" "$conv -in $small -transf"
    mem_case "rangeconv -binary, 1M points" "$limit_kib" "$conv -in $small -binary"
    mem_case "rangeconv -nozero, 1M points" "$limit_kib" "$conv -in $small -nozero"
    mem_case "rangeconv -binary -nozero, 1M points" "$limit_kib" "$conv -in $small -binary -nozero"
    mem_case "rangeconv, 10M points" "$limit_kib" "$conv -in $big"
    mem_case "rangeconv -transf, 10M points" "$limit_kib" "$conv -in $big -transf"
    mem_case "rangeconv -binary, 10M points" "$limit_kib" "$conv -in $big -binary"
    mem_case "rangeconv -nozero, 10M points" "$limit_kib" "$conv -in $big -nozero"
    mem_case "rangeconv -binary -nozero, 10M points" "$limit_kib" "$conv -in $big -binary -nozero"
    mem_case "rangeconv, 10M points, intensity only" "$limit_kib" "$conv -in $big_intensity"
    if [[ $conv_help == *-double* ]]; then
        mem_case "rangeconv -double, 10M points" "$limit_kib" "$conv -in $big -double"
        mem_case "rangeconv -double -binary, 10M points" "$limit_kib" "$conv -in $big -double -binary"
    fi
    if ((threads)); then
        # Chunks of lines without colour keep their lines' values until the colours from
        # before are known: within the same bar as the other thread rows.
        mem_case "$(thread_label "" default), 10M points, intensity only" \
            $(((8 + 4 * default_threads) * 1024)) "$(thread_cmd "" default "$big_intensity")"
    fi
fi

# Threads cost memory, the file does not: 8 MiB and 4 MiB a thread, on 1M and 10M points.
if ((threads)); then
    thread_memory_flags=("" "-transf" "-binary" "-binary -transf")
    [[ $conv_help != *-double* ]] || thread_memory_flags+=("-double" "-double -binary")
    for flags in "${thread_memory_flags[@]}"; do
        for n in 1 2 4 8 default; do
            count=$n
            [[ $n == default ]] && count=$default_threads
            label=$(thread_label "$flags" "$n")
            limit_kib=$(((8 + 4 * count) * 1024))
            mem_case "$label, 1M points" "$limit_kib" "$(thread_cmd "$flags" "$n" "$small")"
            mem_case "$label, 10M points" "$limit_kib" "$(thread_cmd "$flags" "$n")"
        done
    done
fi

# ply_summary FILE: "VERTICES<tab>PROPERTIES<tab>OTHER HEADER LINES" of a PLY file.
ply_summary() {
    python3 - "$1" <<'PY'
import sys
vertices, props, other = "?", [], []
with open(sys.argv[1], "rb") as f:
    for raw in f:
        line = raw.decode("ascii", "replace").strip()
        words = line.split()
        if line == "end_header":
            break
        if words[:2] == ["element", "vertex"]:
            vertices = words[2]
        elif words[:1] == ["property"]:
            props.append(" ".join(words[1:]))
        elif words[:1] in (["comment"], ["obj_info"]):
            other.append(words[0])
print(f"{vertices}\t{', '.join(props)}\t{', '.join(other) or 'none'}")
PY
}

# CloudCompare's headless PTX to ASCII PLY export of the 1M point file, beside rangeconv's
# default. CloudCompare writes its file beside its input, named after it and the time, so
# it reads a link to the input in a scratch directory, which is cleared before every run.
if [[ -z $only ]]; then
    if command -v CloudCompare >/dev/null 2>&1; then
        cc_dir=$BENCH_WORK/cloudcompare
        mkdir -p "$cc_dir"
        ln -s "$BENCH_IN/small.ptx" "$cc_dir/small.ptx"
        cc_cmd="env QT_QPA_PLATFORM=offscreen CloudCompare -SILENT -AUTO_SAVE OFF"
        cc_cmd+=" -O $(q "$cc_dir/small.ptx") -C_EXPORT_FMT PLY -PLY_EXPORT_FMT ASCII -SAVE_CLOUDS"
        cc_version=$(dpkg-query -W -f '${Version}' cloudcompare 2>/dev/null || echo "?")
        # What each writes, from one run of each.
        rm -f -- "$BENCH_OUT"/*
        (cd "$BENCH_OUT" && eval "$cc_cmd" >/dev/null 2>&1 && eval "$conv_default -in $small") ||
            bench_die "CloudCompare or rangeconv failed on small.ptx"
        cc_files=("$cc_dir"/small_*.ply)
        [[ -f ${cc_files[0]} ]] || bench_die "CloudCompare wrote no small_*.ply"
        IFS=$'\t' read -r cc_vertices cc_props cc_other < <(ply_summary "${cc_files[0]}")
        IFS=$'\t' read -r our_vertices our_props our_other < <(ply_summary "$BENCH_OUT/small_0.ply")
        small_no_return=$(grep -c -x '0 0 0 0.500000 0 0 0' "$BENCH_IN/small.ptx" || true)
        _NOTES+=("\`small.ptx\` as ASCII PLY: CloudCompare $cc_version writes ${#cc_files[@]} file(s),\
 $(_thousands "$cc_vertices") vertices ($cc_props; header lines besides: $cc_other),\
 $(_thousands "$(stat -c %s "${cc_files[0]}")") bytes; \`rangeconv\` writes\
 $(_thousands "$our_vertices") vertices ($our_props; header lines besides: $our_other),\
 $(_thousands "$(stat -c %s "$BENCH_OUT/small_0.ply")") bytes; the file has\
 $(_thousands "$small_no_return") no-return points")
        rm -f -- "$BENCH_OUT"/* "$cc_dir"/small_*.ply
        cc_label="CloudCompare -SILENT -O small.ptx -SAVE_CLOUDS (ASCII PLY)"
        time_case "$cc_label" - "$cc_cmd"
        ours=rangeconv
        ((threads == 0)) || ours=$(thread_label "" default)
        time_case "$ours" - "$conv_default -in $small"
        time_bar "$ours" "$cc_label" -
        BENCH_RUNS=3 BENCH_WARMUP=1 time_suite "1M points, CloudCompare" "$BENCH_IN/small.ptx" \
            "rm -f -- $(q "$cc_dir")/small_*.ply"
        mem_case "$cc_label, 1M points" - "$cc_cmd" "$cc_dir"
        mem_case "$ours, 1M points, beside CloudCompare" - "$conv_default -in $small"
    else
        _NOTES+=("CloudCompare is not installed: no row for its PTX to PLY export")
    fi
fi

[[ -n $only ]] || normals_rows

_NOTES+=("load average (1, 5, 15 min) at the start: $load_start; at the end:\
 $(cut -d ' ' -f 1-3 /proc/loadavg)")
status=0
bench_report "rangeconv benchmark" || status=$?

# The plot of time against threads, if matplotlib is there; it never fails the benchmark.
json=$BENCH_RESULTS/conv-10M_points.json
if [[ -n $plot_out && $threads == 1 && -f $json ]]; then
    plot_python=""
    for candidate in python3 /usr/bin/python3; do
        if "$candidate" -c 'import matplotlib' >/dev/null 2>&1; then
            plot_python=$candidate
            break
        fi
    done
    if [[ -z $plot_python ]]; then
        echo "bench: no matplotlib, no plot" >&2
    elif "$plot_python" "$BENCH_LIB_DIR/plot_threads.py" "$json" "$plot_out" >&2; then
        echo "bench: plot in $plot_out" >&2
    else
        echo "bench: the plot failed (the table stands)" >&2
    fi
fi
exit "$status"
