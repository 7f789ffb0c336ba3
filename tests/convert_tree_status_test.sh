#!/usr/bin/env bash
# What scripts/convert_tree makes of each run: a program that cannot be started is
# one message, status 2 and nothing done; one killed by a signal, one that exits with a status other than 0 (whether it
# says ERROR or not) and one that says ERROR with status 0 fail every input, with
# status 1 and messages after each input's path; warnings alone and clean runs of
# both programs give 0, over inputs whose extension is in any case. Every run ends
# with a line that counts the inputs. Rejected command lines give 2 and run
# nothing.
# usage: convert_tree_status_test.sh REPO_DIR RANGETHIN RANGECONV
set -euo pipefail
repo=$1 rangethin=$(realpath "$2") rangeconv=$(realpath "$3")
tree=$repo/scripts/convert_tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
ulimit -c 0 # no core files from the stand-ins killed by SIGSEGV

inputs=(north/site.ptx north/upper.PTX south/deep/mixed.Ptx)
mkdir -p "$work/scans/north" "$work/scans/south/deep" "$work/scans/folder.ptx" "$work/bin"
for input in "${inputs[@]}"; do
    cp "$repo/examples/sample.ptx" "$work/scans/$input"
done
# Not inputs: another extension, a folder named like a scan.
cp "$repo/examples/sample.ptx" "$work/scans/north/site.ptx.orig"

# Stand-ins for a program: bin/NAME runs BODY.
standin() {
    printf '#!/usr/bin/env bash\n%s\n' "$2" >"$work/bin/$1"
    chmod +x "$work/bin/$1"
}
standin segv 'kill -SEGV $$'
standin sigkill 'kill -KILL $$'
standin quiet 'exit 2'
standin status255 'exit 255'
standin error2 'echo "ERROR: could not read file" >&2; exit 2'
standin error0 'echo "ERROR: could not write file" >&2'
standin warning 'echo "WARNING: could not find rows count in file " >&2'
# shellcheck disable=SC2016 # expanded when the stand-in runs
standin upper_fails 'case ${!#} in *.PTX) exit 3 ;; esac'
printf 'exit 0\n' >"$work/bin/plain" # not executable
missing=rangekit-no-such-program
! command -v "$missing" >/dev/null || fail "$missing is on PATH"

# tree_run PROGRAM [FLAGS...]: convert_tree from $work, scans into out; sets
# status, its messages in $work/err but for the last line, which counts the
# inputs, in summary.
tree_run() {
    rm -rf "$work/out"
    status=0
    (cd "$work" && "$tree" -j 2 scans out "$@") >"$work/stdout" 2>"$work/err" || status=$?
    [[ ! -s $work/stdout ]] || fail "$*: wrote to standard output: $(cat "$work/stdout")"
    summary=$(tail -n 1 "$work/err")
    [[ $summary =~ ^convert_tree:\ 3\ inputs,\ [0-3]\ converted,\ [0-3]\ failed$ ]] ||
        fail "$*: the last line does not count the inputs: $(cat "$work/err")"
    sed -i '$d' "$work/err"
}
# ere TEXT: TEXT as an extended regular expression that matches it alone.
# shellcheck disable=SC2001,SC2016 # a sed expression, in single quotes
ere() { sed 's/[].*^$()+?{}|[\\]/\\&/g' <<<"$1"; }
# expect_lines PATTERN...: the messages are, for every input, one line per
# PATTERN (an extended regular expression) after the input's path, and nothing
# else.
expect_lines() {
    local input pattern
    [[ $(wc -l <"$work/err") -eq $((${#inputs[@]} * $#)) ]] ||
        fail "$program: ${#inputs[@]} x $# lines expected: $(cat "$work/err")"
    for input in "${inputs[@]}"; do
        for pattern; do
            [[ $(grep -cxE "$(ere "$input"): $pattern" "$work/err") -eq 1 ]] ||
                fail "$program: no line '$input: $pattern' among: $(cat "$work/err")"
        done
    done
}

# A program that cannot be started is looked up once, before anything is done.
for entry in "$missing|convert_tree: the program $missing is not found on PATH" \
    "bin/plain|convert_tree: the program bin/plain is not an executable file" \
    "./bin|convert_tree: the program ./bin is not an executable file" \
    "no/such/folder/prog|convert_tree: the program no/such/folder/prog does not exist"; do
    IFS='|' read -r program message <<<"$entry"
    rm -rf "$work/out"
    status=0
    (cd "$work" && "$tree" -j 2 scans out "$program" -transf) >"$work/stdout" 2>"$work/err" || status=$?
    [[ $status -eq 2 ]] || fail "$program: status $status, 2 expected; $(cat "$work/err")"
    [[ $(cat "$work/err") == "$message" ]] || fail "$program: $(cat "$work/err")"
    [[ ! -e $work/out && ! -s $work/stdout ]] || fail "$program: something was done"
done

# PROGRAM | status | the lines about each input, separated by ';'
cases=(
    "bin/segv|1|segv was killed by signal 11 \(SIGSEGV\)"
    "bin/sigkill|1|sigkill was killed by signal 9 \(SIGKILL\)"
    "bin/quiet|1|quiet exited with status 2"
    "bin/status255|1|status255 exited with status 255"
    "bin/error2|1|ERROR: could not read file"
    "bin/error0|1|ERROR: could not write file"
    "bin/warning|0|WARNING: could not find rows count in file "
)
for entry in "${cases[@]}"; do
    IFS='|' read -r program expected patterns <<<"$entry"
    IFS=';' read -r -a lines <<<"$patterns"
    tree_run "$program"
    [[ $status -eq $expected ]] || fail "$program: status $status, $expected expected; $(cat "$work/err")"
    expect_lines "${lines[@]}"
    failed=$((expected == 0 ? 0 : 3))
    [[ $summary == "convert_tree: 3 inputs, $((3 - failed)) converted, $failed failed" ]] ||
        fail "$program: $summary"
done

# One input failing among good ones: it alone is named.
program=bin/upper_fails
tree_run "$program"
[[ $status -eq 1 ]] || fail "$program: status $status, 1 expected"
[[ $(cat "$work/err") == "north/upper.PTX: upper_fails exited with status 3" ]] ||
    fail "$program: $(cat "$work/err")"
[[ $summary == "convert_tree: 3 inputs, 2 converted, 1 failed" ]] || fail "$program: $summary"

# Clean runs of both programs: status 0, the outputs of every input whatever
# the case of its extension and of no other file, the programs' warnings only.
for run in "$rangeconv|site_0.ply site_1.ply upper_0.ply upper_1.ply|mixed_0.ply mixed_1.ply" \
    "$rangethin -rf 0.5 -cf 0.5|site_0.5X0.5.ptx upper_0.5X0.5.ptx|mixed_0.5X0.5.ptx"; do
    IFS='|' read -r command north deep <<<"$run"
    # shellcheck disable=SC2086 # the command's words are split on purpose
    tree_run $command
    [[ $status -eq 0 ]] || fail "$command: status $status; $(cat "$work/err")"
    expected=$(for file in $north; do echo "north/$file"; done
        for file in $deep; do echo "south/deep/$file"; done)
    actual=$(cd "$work/out" && find . -type f | sed 's|^\./||' | sort)
    [[ $actual == "$(sort <<<"$expected")" ]] || fail "$command wrote:
$actual
expected:
$expected"
    # Warnings with the input's path in front, or naming the input by it.
    ! grep -v -E -e '^(north/site\.ptx|north/upper\.PTX|south/deep/mixed\.Ptx): WARNING: ' \
        -e '^WARNING: .* (north/site\.ptx|north/upper\.PTX|south/deep/mixed\.Ptx)$' "$work/err" ||
        fail "$command: messages other than the warnings of the inputs"
done

# Rejected command lines: status 2, and the program never runs. A file of hosts
# must name one host a line ([N/]HOST), and at least one.
printf '#!/usr/bin/env bash\necho "$*" >>"%s/calls"\n' "$work" >"$work/bin/record"
chmod +x "$work/bin/record"
printf '# no host\n\n' >"$work/no-hosts"
printf 'a\nssh -p 2222 b\n' >"$work/bad-hosts"
for arguments in "" "scans out" "-j" "-j 0 scans out bin/record" "-j x scans out bin/record" \
    "-j -1 scans out bin/record" "no-such-folder out bin/record" "--hosts" "-j 2 --hosts" \
    "--hosts no-such-file scans out bin/record" "--hosts scans scans out bin/record" \
    "--hosts no-hosts scans out bin/record" "--hosts bad-hosts scans out bin/record" \
    "--hosts bad-hosts -j 0 scans out bin/record"; do
    status=0
    # shellcheck disable=SC2086 # the words are split on purpose
    (cd "$work" && "$tree" $arguments) >/dev/null 2>"$work/err" || status=$?
    [[ $status -eq 2 ]] || fail "'$arguments': status $status, 2 expected; $(cat "$work/err")"
    [[ ! -e $work/calls ]] || fail "'$arguments': the program ran: $(cat "$work/calls")"
    [[ -s $work/err ]] || fail "'$arguments': no message"
done
# A missing or unreadable input folder: one message of its own, nothing created.
folders=("no-such-folder|convert_tree: the input folder no-such-folder does not exist")
mkdir "$work/closed"
chmod 000 "$work/closed"
# Root reads any folder whatever its bits.
[[ -r $work/closed ]] || folders+=("closed|convert_tree: cannot read the input folder closed")
for entry in "${folders[@]}"; do
    IFS='|' read -r folder message <<<"$entry"
    status=0
    (cd "$work" && "$tree" "$folder" new-out bin/record) >"$work/stdout" 2>"$work/err" || status=$?
    [[ $status -eq 2 && $(cat "$work/err") == "$message" ]] ||
        fail "$folder: status $status, messages: $(cat "$work/err")"
    [[ ! -e $work/new-out && ! -e $work/calls && ! -s $work/stdout ]] || fail "$folder: something was done"
done
chmod 755 "$work/closed"

# Names with every control character (DEL among them) in the folder and the
# file, and a character that is one only in Unicode (U+0085): the script shows
# the path as the programs show a name, bytes 1 to 31 and 127 as '?', in
# front of a message and in place of the input's name alike.
odd=$(printf '\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\177\302\205.')
odd=${odd%.}
shown="$(printf '%32s' '' | tr ' ' '?')"$'\302\205'
mkdir -p "$work/odd/sub$odd"
head -n 40 "$repo/examples/sample.ptx" >"$work/odd/sub$odd/a$odd.ptx"
status=0
(cd "$work" && "$tree" odd odd-out "$rangeconv") >"$work/stdout" 2>"$work/err" || status=$?
[[ $status -eq 1 && ! -s $work/stdout ]] || fail "odd names: status $status"
printf '%s\n' "sub$shown/a$shown.ptx: WARNING: registration transformation will not be applied" \
    "ERROR: found incomplete scan in file sub$shown/a$shown.ptx" \
    "convert_tree: 1 inputs, 0 converted, 1 failed" | cmp -s - "$work/err" ||
    fail "odd names: $(cat -A "$work/err")"

# An input folder without inputs: the line that counts them, on standard error
# only, status 0, and the program never runs.
mkdir -p "$work/empty/sub"
cp "$repo/examples/sample.ptx" "$work/empty/sub/site.ptx.orig"
status=0
(cd "$work" && "$tree" empty empty-out bin/record) >"$work/stdout" 2>"$work/err" || status=$?
[[ $status -eq 0 && ! -s $work/stdout && ! -e $work/calls ]] ||
    fail "no inputs: status $status, standard output: $(cat "$work/stdout")"
printf 'convert_tree: 0 inputs, 0 converted, 0 failed\n' | cmp -s - "$work/err" ||
    fail "no inputs: $(cat "$work/err")"

# --version as the programs have it, with the package's version.
status=0
(cd "$work" && "$tree" --version) >"$work/stdout" 2>"$work/err" || status=$?
version=$("$rangethin" --version)
[[ $status -eq 0 && ! -s $work/err && $(cat "$work/stdout") == "rangekit-tree (rangekit) ${version##* }" ]] ||
    fail "--version: status $status, printed: $(cat "$work/stdout" "$work/err")"

echo "convert_tree: failed inputs counted and named, extensions in any case found"
