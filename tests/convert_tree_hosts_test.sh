#!/usr/bin/env bash
# scripts/convert_tree --hosts without a network: GNU parallel reaches the hosts
# through a stand-in for ssh that runs the command on this machine, in a folder
# of the host's own as its home and with nothing of the caller's environment, so
# that an input gets there only as parallel sends it. Two such hosts and this
# machine convert the tree of convert_tree_test.sh: every output equals a serial
# run's, the messages are those of a run without --hosts, and every input is
# converted once, on a host, in that host's folder, with the host's -threads. A
# host that cannot be reached and one that fails once the run has begun are
# named, and their inputs converted by the others; nothing stays on the hosts.
# usage: convert_tree_hosts_test.sh REPO_DIR RANGETHIN RANGECONV
# Exits with 77 (skipped) when GNU parallel or rsync is not installed.
set -euo pipefail
repo=$1 rangethin=$(realpath "$2") rangeconv=$(realpath "$3")
for tool in parallel rsync; do
    command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (Debian package $tool)"; exit 77; }
done
tree=$repo/scripts/convert_tree
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tree of scans, check_tree; one more input, so that there is one for every
# job slot below.
# shellcheck source-path=SCRIPTDIR source=convert_tree_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/convert_tree_tree.sh"
cp "$repo/examples/sample.ptx" "$work/scans/north/more.ptx"

# The programs, on every host's PATH and on this machine's: each run notes its
# home, folder and arguments.
mkdir -p "$work/bin" "$work/home"
for program in "$rangethin" "$rangeconv"; do
    # shellcheck disable=SC2016 # expanded when the stand-in runs
    printf '#!/usr/bin/env bash\nprintf "%%s|%%s|%%s\\n" "$HOME" "$PWD" "$*" >>%q\nexec %q "$@"\n' \
        "$work/runs" "$program" >"$work/bin/${program##*/}"
    chmod +x "$work/bin/${program##*/}"
done
# Each host's number of processors.
for host in a:8 b:3 flaky:2 lossy:1; do
    mkdir -p "$work/stubs/${host%:*}"
    printf '#!/bin/sh\necho %s\n' "${host#*:}" >"$work/stubs/${host%:*}/nproc"
    chmod +x "$work/stubs/${host%:*}/nproc"
done
cat >"$work/ssh" <<SSH
#!/usr/bin/env bash
# ssh [OPTIONS] HOST [--] COMMAND...: runs COMMAND as a login shell of HOST would.
while [[ \$1 == -* ]]; do case \$1 in -[lpo]) shift 2 ;; *) shift ;; esac; done
host=\$1
shift
[[ \${1:-} != -- ]] || shift
case \$host in
down) echo "ssh: connect to host down port 22: Connection refused" >&2 && exit 255 ;;
flaky) [[ \$* == nproc ]] || { echo "ssh: connect to host flaky port 22: Connection refused" >&2 && exit 255; } ;;
lossy) [[ \$* != *--sender* ]] || exit 12 ;; # sends nothing back
esac
home=$work/hosts/\$host
mkdir -p "\$home/tmp" && cd "\$home" || exit 255
exec env -i HOME="\$home" USER="\$host" LOGNAME="\$host" SHELL=/bin/bash TMPDIR="\$home/tmp" \
    PATH="$work/stubs/\$host:$work/bin:/usr/bin:/bin" bash -c "\$*"
SSH
chmod +x "$work/ssh"
export RANGEKIT_TREE_SSH=$work/ssh HOME=$work/home PATH=$work/bin:$PATH

# With ":" among the hosts, wherever it stands, the program is looked up here
# before anything is done: one message, status 2, no output folder, no host
# asked anything. An input folder without inputs is the line that counts
# them, on standard error only, and no host is asked either.
printf '#!/bin/sh\necho "$*" >>%q\nexit 255\n' "$work/asked" >"$work/ssh-record"
chmod +x "$work/ssh-record"
missing=rangekit-no-such-program
mkdir -p "$work/empty"
for hosts in "a|:" "2/a|b|1/:" ":|a" "a|2/:|b"; do
    tr '|' '\n' <<<"$hosts" >"$work/lookup-hosts"
    status=0
    (cd "$work" && RANGEKIT_TREE_SSH=$work/ssh-record "$tree" --hosts lookup-hosts scans never \
        "$missing") >"$work/stdout" 2>"$work/err" || status=$?
    [[ $status -eq 2 && $(cat "$work/err") == "convert_tree: the program $missing is not found on PATH" ]] ||
        fail "hosts $hosts: status $status, messages: $(cat "$work/err")"
    [[ ! -e $work/never && ! -e $work/asked && ! -s $work/stdout ]] || fail "hosts $hosts: something was done"
    status=0
    (cd "$work" && RANGEKIT_TREE_SSH=$work/ssh-record "$tree" --hosts lookup-hosts empty empty-out \
        rangethin -rf 0.5 -cf 0.5) >"$work/stdout" 2>"$work/err" || status=$?
    [[ $status -eq 0 && ! -s $work/stdout && ! -e $work/asked ]] ||
        fail "hosts $hosts, no inputs: status $status, standard output: $(cat "$work/stdout")"
    printf 'convert_tree: 0 inputs, 0 converted, 0 failed\n' | cmp -s - "$work/err" ||
        fail "hosts $hosts, no inputs: $(cat "$work/err")"
done

# tree_run OUT FLAGS...: convert_tree from $work, the scans into OUT; sets status,
# its messages in $work/OUT.err.
tree_run() {
    local out=$1
    shift
    rm -f "$work/runs"
    status=0
    (cd "$work" && "$tree" "$@") >"$work/stdout" 2>"$work/$out.err" || status=$?
    [[ ! -s $work/stdout ]] || fail "$*: wrote to standard output: $(cat "$work/stdout")"
}
# same_messages RUN LINES...: the messages of RUN are those of the run local, and
# LINES, in any order.
same_messages() {
    diff <({ cat "$work/local.err" && if [[ $# -gt 1 ]]; then printf '%s\n' "${@:2}"; fi; } | sort) \
        <(sort "$work/$1.err") >&2 ||
        fail "$1: not the messages of the run without --hosts (< missing, > extra)"
}
left_behind() {
    [[ -z $(find "$work/hosts" "$work/home" -type f) ]] ||
        fail "left behind: $(find "$work/hosts" "$work/home" -type f)"
}

# Two hosts (a with two jobs), this machine, one that is down and one that fails
# everything but the first question.
printf '%s\n' '# comment' 2/a b '' 1/: down 1/flaky >"$work/hosts.txt"
tree_run local -j 2 scans local rangeconv -transf
[[ $status -eq 1 ]] || fail "local run: status $status, 1 expected"
tree_run ply -j 1 --hosts hosts.txt scans ply rangeconv -transf
[[ $status -eq 1 ]] || fail "status $status with a broken input, 1 expected"
check_tree "$work/ply" "$rangeconv" -transf
same_messages ply \
    "convert_tree: host down could not be reached: ssh: connect to host down port 22: Connection refused" \
    "convert_tree: host flaky could not be reached during the run: ssh: connect to host flaky port 22: Connection refused"
left_behind
# Every input once (the broken one too: a failed input is no reason to try
# again), on a host, reading its copy and writing in that host's folder, or here
# reading the scans and writing into the output tree.
[[ $(wc -l <"$work/runs") -eq 5 ]] || fail "runs: $(cat "$work/runs")"
declare -A ran=()
processors=$(nproc)
while IFS='|' read -r home folder arguments; do
    host=${home#"$work/hosts/"}
    if [[ $home == "$work/home" ]]; then
        host=: threads=$processors source=$work/scans/ target=$work/ply
    else
        case $host in a) threads=4 ;; b) threads=3 ;; *) fail "ran on $host: $arguments" ;; esac
        source=$home/ target=$home/
    fi
    ran[$host]=1
    [[ $folder == "$target"* && $arguments == "-threads $threads -noprogress -transf -in $source"* ]] ||
        fail "a run on $host in $folder: $arguments"
done <"$work/runs"
[[ ${ran[a]:-} && ${ran[b]:-} && ${ran[:]:-} ]] || fail "not every host had an input: $(cat "$work/runs")"

# rangethin with hosts that are all well, one that fails in the run and one that
# is down, first with the broken input, which is converted once like every other
# (a failed input is no reason to try again), then without: the status is 1 for
# a host that failed, and the outputs are all there.
# the broken input? | HOSTS | status | the lines besides the local run's
down="convert_tree: host down could not be reached: ssh: connect to host down port 22: Connection refused"
flaky="convert_tree: host flaky could not be reached during the run: ssh: connect to host flaky port 22: Connection refused"
for entry in "yes|1/a 1/b 1/:|1|" "no|1/a 1/b 1/:|0|" "no|1/: 1/flaky|1|$flaky" "no|1/a down|1|$down"; do
    IFS='|' read -r broken hosts expected lines <<<"$entry"
    [[ $broken == yes ]] || rm -f "$work/scans/broken.ptx"
    # shellcheck disable=SC2086 # one host a word
    printf '%s\n' $hosts >"$work/hosts.txt"
    rm -rf "$work/local" "$work/thinned"
    tree_run local scans local rangethin -rf 0.5 -cf 0.25
    tree_run thinned --hosts hosts.txt scans thinned rangethin -rf 0.5 -cf 0.25
    [[ $status -eq $expected ]] || fail "$hosts: status $status, $expected expected; $(cat "$work/thinned.err")"
    check_tree "$work/thinned" "$rangethin" -rf 0.5 -cf 0.25
    same_messages thinned ${lines:+"$lines"}
    [[ $(wc -l <"$work/runs") -eq $(find "$work/scans" -name '*.ptx' | wc -l) ]] ||
        fail "$hosts: not one run an input: $(cat "$work/runs")"
    left_behind
done

# A host whose outputs do not come back: every input failed, and nothing is left
# in the output tree, where they would have come.
printf '%s\n' 1/lossy >"$work/hosts.txt"
tree_run lost --hosts hosts.txt scans lost rangethin -rf 0.5 -cf 0.25
[[ $status -eq 1 ]] || fail "lost outputs: status $status, 1 expected"
while IFS= read -r -d '' input; do
    input=${input#"$work/scans/"}
    output=$(basename "$input" .ptx)_0.5X0.25.ptx
    grep -qxF "$input: $output did not come back from lossy" "$work/lost.err" ||
        fail "lost outputs: $input not named: $(cat "$work/lost.err")"
done < <(find "$work/scans" -name '*.ptx' -print0)
[[ $(tail -n 1 "$work/lost.err") == "convert_tree: 4 inputs, 0 converted, 4 failed" ]] ||
    fail "lost outputs, yet counted as converted: $(cat "$work/lost.err")"
[[ -z $(find "$work/lost" -mindepth 1 ! -type d -o -name '.rangekit-tree.*') ]] ||
    fail "lost outputs, yet in the tree: $(find "$work/lost")"
left_behind

# A host that answers for its processors and then fails every try: each input,
# tried again, is named as not converted, the host as lost in the run, and
# nothing comes into the tree. (What rsync says of the last try's closed
# connection comes after the input's path too; its words are rsync's own.)
printf '%s\n' 1/flaky >"$work/hosts.txt"
tree_run failing --hosts hosts.txt scans failing rangethin -rf 0.5 -cf 0.25
[[ $status -eq 1 ]] || fail "every try failed: status $status, 1 expected"
diff <(cd "$work/scans" && find . -name '*.ptx' -printf '%P\n' | sort |
    sed 's/$/: not converted: host flaky could not be reached/' && echo "$flaky" &&
    echo "convert_tree: 4 inputs, 0 converted, 4 failed") \
    <(grep -v '^[^:]*: rsync[: ]' "$work/failing.err") >&2 ||
    fail "every try failed: not the messages expected (< missing, > extra)"
[[ -z $(find "$work/failing" -mindepth 1) ]] || fail "every try failed, yet in the tree: $(find "$work/failing")"
left_behind

# No host to be had: status 1, nothing converted.
printf '%s\n' down >"$work/hosts.txt"
tree_run none --hosts hosts.txt scans none rangethin -rf 0.5 -cf 0.25
[[ $status -eq 1 ]] || fail "no host: status $status, 1 expected"
[[ $(cat "$work/none.err") == "convert_tree: host down could not be reached: ssh: connect to host down port 22: Connection refused
convert_tree: no host could be reached; nothing was converted
convert_tree: 4 inputs, 0 converted, 4 failed" ]] || fail "no host: $(cat "$work/none.err")"
[[ -z $(find "$work/none" -type f) && ! -e $work/runs ]] || fail "no host, yet converted"
# A name with control characters (not a tab or a line feed, which GNU
# parallel's tags cannot hold) and U+0085: the messages of a run on a host are
# those of a local run, the path shown as the programs show a name.
odd=$(printf 'a\001\033[2J\177\302\205.')
odd=${odd%.}
mkdir -p "$work/odd/in$odd"
head -n 40 "$repo/examples/sample.ptx" >"$work/odd/in$odd/b$odd.ptx"
printf '%s\n' 1/a >"$work/hosts.txt"
tree_run odd-local -j 1 odd odd-local rangeconv
tree_run odd-hosts --hosts hosts.txt odd odd-hosts rangeconv
[[ $status -eq 1 ]] || fail "odd names on a host: status $status"
shown=$'a??[2J?\302\205'
printf '%s\n' "in$shown/b$shown.ptx: WARNING: registration transformation will not be applied" \
    "ERROR: found incomplete scan in file in$shown/b$shown.ptx" \
    "convert_tree: 1 inputs, 0 converted, 1 failed" | cmp -s - "$work/odd-local.err" ||
    fail "odd names: $(cat -A "$work/odd-local.err")"
cmp -s "$work/odd-local.err" "$work/odd-hosts.err" || fail "odd names on a host: $(cat -A "$work/odd-hosts.err")"
[[ -f "$work/odd-hosts/in$odd/b${odd}_0.ply" ]] || fail "odd names on a host: no output came back"
left_behind
echo "convert_tree --hosts: outputs equal serial ones, messages those of a local run"
