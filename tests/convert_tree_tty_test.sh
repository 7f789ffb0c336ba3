#!/usr/bin/env bash
# scripts/convert_tree on a terminal (a detached tmux session of 100 x 30): a
# status line counts the inputs done and failed and says the time left, under the
# messages so far; at the end the screen holds exactly what a run without a
# terminal prints, which has no status line at all. The inputs are converted one
# at a time by a stand-in that lets each through when the test says so.
# usage: convert_tree_tty_test.sh REPO_DIR RANGECONV
# Exits with 77 (skipped) when tmux is not installed.
set -euo pipefail
repo=$1 rangeconv=$(realpath "$2")
command -v tmux >/dev/null || { echo "SKIP: tmux is not installed (Debian package tmux)"; exit 77; }
tree=$repo/scripts/convert_tree
work=$(mktemp -d)
socket=$work/tmux.socket
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The tree of scans (check_tree is not needed here).
# shellcheck source-path=SCRIPTDIR source=convert_tree_tree.sh
source "$(dirname "${BASH_SOURCE[0]}")/convert_tree_tree.sh"
# slow: rangeconv, once the file gates/INPUT exists (INPUT below scans, / as _).
mkdir -p "$work/bin" "$work/gates"
cat >"$work/bin/slow" <<SLOW
#!/usr/bin/env bash
gate=\${!#}
gate=\${gate#"$work/scans/"}
until [[ -e "$work/gates/\${gate//\\//_}" ]]; do sleep 0.05; done
exec "$rangeconv" "\$@"
SLOW
chmod +x "$work/bin/slow"
open_gate() { touch "$work/gates/${1//\//_}"; }

# Without a terminal, every gate open.
for input in broken.ptx north/site.ptx south/deep/site.ptx south/other.ptx; do open_gate "$input"; done
status=0
(cd "$work" && PATH=$work/bin:$PATH "$tree" -j 1 scans plain slow -transf) 2>"$work/plain.err" || status=$?
[[ $status -eq 1 ]] || fail "without a terminal: status $status, 1 expected"
! grep -q $'[\r\033]' "$work/plain.err" || fail "a status line without a terminal: $(cat -A "$work/plain.err")"
rm -f "$work"/gates/*

# screen: the pane's lines up to the last that is not empty, as they were written
# (-J: with their trailing blanks).
screen() { tmux -S "$socket" capture-pane -p -J | sed -e :a -e '/^\n*$/{$d;N;ba' -e '}'; }
# wait_for REGEX: until the pane's last line matches (at most 60 s).
wait_for() {
    local i
    for ((i = 0; i < 1200; i++)); do
        [[ $(screen | tail -n 1) =~ $1 ]] && return 0
        sleep 0.05
    done
    fail "the screen never showed '$1':
$(screen)"
}

tmux -S "$socket" new-session -d -x 100 -y 30 \
    "cd '$work' && PATH='$work/bin':\$PATH '$tree' -j 1 scans tty slow -transf; echo \$? >'$work/status'; exec cat"
wait_for '^convert_tree: 0 of 4 inputs done, 0 failed$'
[[ $(screen) == "convert_tree: 0 of 4 inputs done, 0 failed" ]] || fail "at the start: $(screen)"
screen >"$work/screen.start"

# After the broken input: its messages, and under them the status line.
open_gate broken.ptx
wait_for '^convert_tree: 1 of 4 inputs done, 1 failed, [0-9]+:[0-9][0-9] left$'
screen >"$work/screen.run"
# Its lines: with its path in front, or naming it at their end.
diff <(grep -e '^broken\.ptx: ' -e ' broken\.ptx$' "$work/plain.err") <(sed '$d' "$work/screen.run") >&2 ||
    fail "during the run, the messages so far are not those above the status line"

open_gate north/site.ptx
open_gate south/deep/site.ptx
wait_for '^convert_tree: 3 of 4 inputs done, 1 failed, [0-9]+:[0-9][0-9] left$'
open_gate south/other.ptx
for ((i = 0; i < 1200; i++)); do
    [[ ! -s $work/status ]] || break
    sleep 0.05
done
[[ $(cat "$work/status") == 1 ]] || fail "on a terminal: status $(cat "$work/status"), 1 expected"
screen >"$work/screen.end"
diff "$work/plain.err" "$work/screen.end" >&2 ||
    fail "at the end, the screen is not what a run without a terminal prints"
[[ $(tail -n 1 "$work/screen.end") == "convert_tree: 4 inputs, 3 converted, 1 failed" ]] ||
    fail "the last line is not the count of the inputs: $(tail -n 1 "$work/screen.end")"

# A pane narrower than the status line: the line is cut to the width less one
# (a line that fills the last column wraps on some terminals); the messages,
# wrapped by the pane, are those of a run without a terminal all the same.
tmux -S "$socket" kill-server
rm -f "$work"/gates/* "$work/status"
tmux -S "$socket" new-session -d -x 30 -y 30 \
    "cd '$work' && PATH='$work/bin':\$PATH '$tree' -j 1 scans narrow slow -transf; echo \$? >'$work/status'; exec cat"
wait_for '^convert_tree: 0 of 4'
screen >"$work/screen.narrow"
[[ $(cat "$work/screen.narrow") == "convert_tree: 0 of 4 inputs d" ]] ||
    fail "in a pane of 30 columns: $(cat -A "$work/screen.narrow")"
for input in broken.ptx north/site.ptx south/deep/site.ptx south/other.ptx; do open_gate "$input"; done
for ((i = 0; i < 1200; i++)); do
    [[ ! -s $work/status ]] || break
    sleep 0.05
done
[[ $(cat "$work/status") == 1 ]] || fail "in a narrow pane: status $(cat "$work/status"), 1 expected"
diff "$work/plain.err" <(screen) >&2 ||
    fail "at the end, the narrow pane is not what a run without a terminal prints"
for stage in start run end narrow; do
    echo "screen $stage:" && sed 's/^/    /' "$work/screen.$stage"
done
echo "convert_tree: a status line on a terminal, none left behind"
