# shellcheck shell=bash
# Shared pieces of the rangekit benchmarks; sourced by bench_*.sh, not run on its own.
#
# A benchmark script does:
#   bench_init BUILD_DIR NAME        tools, tmpfs work dir, results dir
#   bench_gen FILE SCANS COLS ROWS [NO_RETURN_PERCENT [--crlf | --intensity-only]]
#                                    a PTX input made by ptx_gen, in $BENCH_IN ("" for
#                                    ptx_gen's share; --crlf: CR LF line ends;
#                                    --intensity-only: no colours)
#   time_case LABEL MAX_RATIO CMD    queue CMD for the next time_suite; the bar is against
#                                    cat ("-" = no bar)
#   time_bar LABEL REF MAX_RATIO     queue a bar on the ratio of two medians of the next
#                                    time_suite: case LABEL over case REF (or `cat`); "-"
#                                    shows the ratio without a bar
#   time_suite WHAT INPUT [PREPARE]  hyperfine: `cat INPUT` and the queued cases; PREPARE is
#                                    a shell command run before every timed run as well
#   mem_case LABEL MAX_KIB CMD [DIR] peak resident memory of CMD ("-" = no bar); DIR is
#                                    where CMD writes, if not $BENCH_OUT
#   bench_report TITLE               Markdown table on stdout; fails if a bar was missed
# Commands are shell strings run inside $BENCH_OUT, where the tools write their output;
# quote paths in them with q. Progress goes to stderr, so stdout is only the table.
#
# Environment: BENCH_RUNS (default 10), BENCH_WARMUP (default 2), BENCH_RESULTS (where the
# hyperfine JSON and the table are kept; default bench/out), BENCH_WORK (the tmpfs work
# directory, removed at the end; default /dev/shm/rangekit-bench: give each benchmark run
# at the same time a directory of its own).

BENCH_RUNS=${BENCH_RUNS:-10}
BENCH_WARMUP=${BENCH_WARMUP:-2}
BENCH_LIB_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BENCH_RESULTS=${BENCH_RESULTS:-$BENCH_LIB_DIR/out}
# tmpfs, so that disk speed and page-cache state do not enter the numbers.
BENCH_WORK=${BENCH_WORK:-/dev/shm/rangekit-bench}
BENCH_IN=$BENCH_WORK/in
BENCH_OUT=$BENCH_WORK/out

_ROWS=()
_FAILED=0
_T_LABELS=()
_T_BARS=()
_T_CMDS=()
_B_LABELS=()
_B_REFS=()
_B_BARS=()
_NOTES=()

bench_die() {
    echo "bench: $*" >&2
    exit 2
}

q() { printf '%q' "$1"; }

# Installs only what is missing, so a prepared machine never touches apt.
bench_ensure_tools() {
    local missing=()
    command -v hyperfine >/dev/null 2>&1 || missing+=(hyperfine)
    [[ -x /usr/bin/time ]] || missing+=(time)
    command -v python3 >/dev/null 2>&1 || missing+=(python3)
    ((${#missing[@]} == 0)) && return 0
    local sudo=()
    [[ $(id -u) -eq 0 ]] || sudo=(sudo)
    echo "bench: installing ${missing[*]}" >&2
    "${sudo[@]}" apt-get update -qq >&2 || bench_die "apt-get update failed"
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2 ||
        bench_die "could not install ${missing[*]}"
}

# bench_init BUILD_DIR NAME: NAME prefixes the result files.
bench_init() {
    [[ -d $1 ]] || bench_die "no build directory '$1'"
    BENCH_BUILD=$(cd "$1" && pwd)
    BENCH_NAME=$2
    BENCH_GEN=$BENCH_BUILD/bench/ptx_gen
    [[ -x $BENCH_GEN ]] || bench_die "$BENCH_GEN missing: build the project first"
    bench_ensure_tools
    mkdir -p "$BENCH_RESULTS"
    rm -rf -- "$BENCH_WORK"
    trap 'rm -rf -- "$BENCH_WORK"' EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    mkdir -p "$BENCH_IN" "$BENCH_OUT"
}

# bench_need_tool RELATIVE_PATH: prints the absolute path of a built program.
bench_need_tool() {
    local path=$BENCH_BUILD/$1
    [[ -x $path ]] || bench_die "$path missing: build the project first"
    printf '%s\n' "$path"
}

# bench_require_space MIB: inputs and outputs all live in memory.
bench_require_space() {
    local avail
    avail=$(df -Pk "$BENCH_WORK" | awk 'NR == 2 { print int($4 / 1024) }')
    ((avail >= $1)) || bench_die "$BENCH_WORK has ${avail} MiB free, needs $1 MiB"
}

# bench_gen FILE SCANS COLS ROWS [NO_RETURN_PERCENT [--crlf | --intensity-only]]: without a
# share, ptx_gen's default.
bench_gen() {
    local file=$BENCH_IN/$1 start end options=() share_note=""
    if [[ -n ${5-} ]]; then
        options=(--no-return "$5")
        share_note=", $5 % no-return"
    fi
    if [[ ${6-} == --crlf ]]; then
        options+=(--crlf)
        share_note+=", CR LF line ends"
    elif [[ ${6-} == --intensity-only ]]; then
        options+=(--intensity-only)
        share_note+=", lines of x y z intensity only"
    elif [[ -n ${6-} ]]; then
        bench_die "bench_gen: unknown option '$6'"
    fi
    start=$(date +%s.%N)
    "$BENCH_GEN" --scans "$2" --cols "$3" --rows "$4" "${options[@]}" -o "$file" ||
        bench_die "ptx_gen failed"
    end=$(date +%s.%N)
    local points=$(($2 * $3 * $4)) bytes
    bytes=$(stat -c %s "$file")
    echo "bench: $1: $points points, $bytes bytes, generated in" \
        "$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.2f s", b - a }')" >&2
    local scans="$2 scans"
    [[ $2 == 1 ]] && scans="1 scan"
    _NOTES+=("\`$1\`: $(_thousands "$points") points ($scans × $3 columns × $4 rows), $(
        awk -v b="$bytes" 'BEGIN { printf "%.0f MB", b / 1e6 }')$share_note")
}

_thousands() { printf '%s' "$1" | sed ':a; s/\B[0-9]\{3\}\>/,&/; ta'; }

# _record CHECK MEASURED BAR OK: OK is 1 (pass), 0 (fail) or "" (no bar).
_record() {
    local verdict=""
    if [[ $4 == 1 ]]; then
        verdict=pass
    elif [[ $4 == 0 ]]; then
        verdict="**FAIL**"
        _FAILED=$((_FAILED + 1))
    fi
    _ROWS+=("| $1 | $2 | $3 | $verdict |")
}

time_case() {
    _T_LABELS+=("$1")
    _T_BARS+=("$2")
    _T_CMDS+=("$3")
}

time_bar() {
    _B_LABELS+=("$1")
    _B_REFS+=("$2")
    _B_BARS+=("$3")
}

# _case_index LABEL: 0 for cat, i + 1 for the i-th queued case.
_case_index() {
    [[ $1 == cat ]] && { echo 0; return; }
    local i
    for i in "${!_T_LABELS[@]}"; do
        [[ ${_T_LABELS[$i]} == "$1" ]] && { echo $((i + 1)); return; }
    done
    bench_die "time_bar: no case '$1' queued"
}

# time_suite WHAT INPUT [PREPARE]: WHAT names the input in the table, e.g. "10M points";
# PREPARE, for a tool that writes elsewhere, clears that place too.
time_suite() {
    local what=$1 input=$2 prepare=${3-} json
    json=$BENCH_RESULTS/$BENCH_NAME-$(printf '%s' "$what" | tr -c 'A-Za-z0-9' '_').json
    local args=(--style basic --warmup "$BENCH_WARMUP" --runs "$BENCH_RUNS"
        --export-json "$json"
        # Every run starts from an empty output dir, so none pays for replacing an old file.
        --prepare "rm -f -- $(q "$BENCH_OUT")/*${prepare:+; $prepare}"
        -n cat "cat $(q "$input") > cat.out")
    local i ratio_bars=()
    for i in "${!_T_LABELS[@]}"; do
        args+=(-n "${_T_LABELS[$i]}" "${_T_CMDS[$i]}")
    done
    for i in "${!_B_LABELS[@]}"; do
        ratio_bars+=("$(_case_index "${_B_LABELS[$i]}"):$(_case_index "${_B_REFS[$i]}"):${_B_BARS[$i]}")
    done
    echo "bench: timing on $what" >&2
    if ! (cd "$BENCH_OUT" && hyperfine "${args[@]}" >&2); then
        _record "time on $what" "hyperfine failed (a command exited non-zero?)" "" 0
        _clear_time_cases
        return 0
    fi
    local lines
    mapfile -t lines < <(python3 - "$json" "${#_T_BARS[@]}" "${_T_BARS[@]}" "${ratio_bars[@]}" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
n = int(sys.argv[2])
bars, ratio_bars = sys.argv[3:3 + n], sys.argv[3 + n:]
base = results[0]["median"]
print(f"{base:.3f}")
for result, bar in zip(results[1:], bars):
    ratio = result["median"] / base
    ok = "" if bar == "-" else ("1" if ratio <= float(bar) else "0")
    print(f"{result['median']:.3f}\t{ratio:.2f}\t{ok}")
for spec in ratio_bars:
    case, ref, bar = spec.split(":")
    ratio = results[int(case)]["median"] / results[int(ref)]["median"]
    ok = "" if bar == "-" else ("1" if ratio <= float(bar) else "0")
    print(f"{ratio:.3f}\t{ok}")
PY
    )
    if ((${#lines[@]} != ${#_T_LABELS[@]} + 1 + ${#_B_LABELS[@]})); then
        _record "time on $what" "could not read $json" "" 0
        _clear_time_cases
        return 0
    fi
    _record "\`cat\`, $what: median time" "${lines[0]} s" "baseline" ""
    local median ratio ok bar
    for i in "${!_T_LABELS[@]}"; do
        IFS=$'\t' read -r median ratio ok <<<"${lines[$((i + 1))]}"
        bar=${_T_BARS[$i]}
        [[ $bar == - ]] && bar="" || bar="≤ ${bar}× cat"
        _record "\`${_T_LABELS[$i]}\`, $what: median time" "$median s (${ratio}× cat)" "$bar" "$ok"
    done
    local base=$((${#_T_LABELS[@]} + 1))
    for i in "${!_B_LABELS[@]}"; do
        IFS=$'\t' read -r ratio ok <<<"${lines[$((base + i))]}"
        bar=${_B_BARS[$i]}
        [[ $bar == - ]] && bar="" || bar="≤ ${bar}×"
        _record "\`${_B_LABELS[$i]}\` over \`${_B_REFS[$i]}\`, $what: ratio of medians" \
            "${ratio}×" "$bar" "$ok"
    done
    _clear_time_cases
}

_clear_time_cases() {
    _T_LABELS=()
    _T_BARS=()
    _T_CMDS=()
    _B_LABELS=()
    _B_REFS=()
    _B_BARS=()
}

# mem_case LABEL MAX_KIB CMD [DIR]: CMD, run in $BENCH_OUT, must succeed and leave a
# non-empty file there, or in DIR for a tool that writes elsewhere (its files are removed
# first; symbolic links there, e.g. to an input, stay). MAX_KIB "-" measures without a bar.
mem_case() {
    local label=$1 max=$2 cmd=$3 dir=${4:-$BENCH_OUT} log=$BENCH_WORK/time.log status=0
    local bar=""
    [[ $max == - ]] || bar="< $(awk -v k="$max" 'BEGIN { printf "%g", k / 1024 }') MiB"
    rm -f -- "$BENCH_OUT"/*
    [[ $dir == "$BENCH_OUT" ]] || find "$dir" -maxdepth 1 -type f -delete
    echo "bench: memory of $label" >&2
    # exec, so GNU time measures the tool itself and not a shell around it.
    (cd "$BENCH_OUT" && /usr/bin/time -v -o "$log" sh -c "exec $cmd" >/dev/null) || status=$?
    if ((status != 0)); then
        _record "\`$label\`: peak RSS" "exit status $status" "$bar" 0
        return 0
    fi
    if [[ -z $(find "$dir" -type f -size +0c -print -quit) ]]; then
        _record "\`$label\`: peak RSS" "wrote no output" "$bar" 0
        return 0
    fi
    local kib
    kib=$(awk -F': *' '/Maximum resident set size/ { print $2 }' "$log")
    [[ $kib =~ ^[0-9]+$ ]] || bench_die "no peak RSS in $log"
    local ok=""
    [[ $max == - ]] || ok=$((kib < max ? 1 : 0))
    _record "\`$label\`: peak RSS" \
        "$(awk -v k="$kib" 'BEGIN { printf "%.1f MiB", k / 1024 }')" "$bar" "$ok"
}

# bench_report TITLE: prints the table, keeps a copy in the results dir, returns 1 on a miss.
bench_report() {
    local md=$BENCH_RESULTS/$BENCH_NAME.md
    {
        echo "### $1"
        echo
        local note
        for note in "${_NOTES[@]}"; do
            echo "- $note"
        done
        local warm="$BENCH_WARMUP warm-up runs"
        [[ $BENCH_WARMUP == 1 ]] && warm="1 warm-up run"
        echo "- medians of $BENCH_RUNS runs after $warm" \
            "($(hyperfine --version)), files on tmpfs, $(nproc) CPUs," \
            "$(uname -m), $(date -u +%Y-%m-%d)"
        echo
        echo "| check | measured | bar | result |"
        echo "| --- | --- | --- | --- |"
        printf '%s\n' "${_ROWS[@]}"
        echo
        if ((_FAILED == 0)); then
            echo "All bars met."
        else
            echo "$_FAILED bar(s) missed."
        fi
    } | tee "$md"
    echo "bench: table kept in $md, hyperfine JSON beside it" >&2
    ((_FAILED == 0))
}
