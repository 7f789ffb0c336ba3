#!/usr/bin/env bash
# Checks a manual page against its program: groff renders it without a
# warning, and its DIAGNOSTICS section lists every message the program
# prints, each as a line of its own and byte for byte, and shows its usage
# text. The messages are those of the report_error, report_warning and
# report_out_of_memory calls in the program's sources and those the
# program prints for rejected command lines. Without source folders (a
# script, whose messages carry
# paths and numbers) only the rendering and the usage text are checked.
# The usage text is taken from the program called by the page's name, as it
# is installed (scripts/convert_tree as rangekit-tree), whatever the status
# of PROGRAM -h.
#
# usage: man_test.sh PAGE PROGRAM [SOURCE_FOLDER...]
set -euo pipefail
[[ $# -ge 2 ]] || { echo "usage: $0 PAGE PROGRAM [SOURCE_FOLDER...]" >&2; exit 2; }
page=$1 program=$2
shift 2
folders=("$@")

fail() {
    echo "FAIL: $(basename "$page"): $*" >&2
    exit 1
}

command -v groff >/dev/null || fail "groff is not installed (scripts/setup --tests installs groff-base)"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

groff -man -Tutf8 -ww -z "$page" >"$tmp/warnings.txt" 2>&1 ||
    { cat "$tmp/warnings.txt" >&2; fail "groff cannot render the page"; }
[[ ! -s $tmp/warnings.txt ]] || { cat "$tmp/warnings.txt" >&2; fail "groff warns about the page"; }

# Plain text, blanks squeezed, without hyphenation or bold; the section
# ends at the next heading.
squeeze() { sed -E 's/[[:space:]]+/ /g; s/^ //; s/ $//'; }
groff -man -Tascii -rHY=0 -P-cbou "$page" | squeeze >"$tmp/page.txt"
sed -n '/^DIAGNOSTICS$/,/^EXIT STATUS$/p' "$tmp/page.txt" >"$tmp/diagnostics.txt"
[[ -s $tmp/diagnostics.txt ]] || fail "no DIAGNOSTICS section"

# Every message: the report calls, then what the rejected command lines print.
if [[ ${#folders[@]} -gt 0 ]]; then
    {
        sources() { grep -rhoE --include='*.cc' --include='*.h' --exclude='*_test.cc' "$@" "${folders[@]}" || true; }
        sources 'report_(error|warning)\("[^"]*"\)' |
            sed -E 's/^report_error\("(.*)"\)$/ERROR: \1/; s/^report_warning\("(.*)"\)$/WARNING: \1/'
        # Messages about one file end with its name, which the page writes as "name". Those
        # that pass the errno of a failed call may end with the system's reason too, which
        # the page writes as "[: reason]"; that line stands for the one without it as well.
        sources 'report_file_(error|warning)\("[^"]*", [^,;]+\);' |
            sed -E 's/^report_file_error\("([^"]*)".*$/ERROR: \1name/; s/^report_file_warning\("([^"]*)".*$/WARNING: \1name/'
        sources 'report_file_error\("[^"]*", [^,;]+, [^;]+\);' |
            sed -E 's/^report_file_error\("([^"]*)".*$/ERROR: \1name[: reason]/'
        [[ -z $(sources 'report_written_earlier\(') ]] ||
            echo "ERROR: output file name was written earlier in this run"
        # Out of memory: for an input, with its name (rangeinfo's page writes it
        # "NAME"), and for the run, without.
        name=name
        [[ $(basename "$program") != rangeinfo ]] || name=NAME
        [[ -z $(sources 'report_out_of_memory\([^)]') ]] ||
            echo "ERROR: out of memory in file $name"
        [[ -z $(sources 'report_out_of_memory\(\)') ]] || echo "ERROR: out of memory"
        case $(basename "$program") in
        rangethin) command_lines=("" "-in none.ptx" "-in none.ptx -rf 2 -cf 2") ;;
        rangeconv) command_lines=("" "-in" "-in -transf") ;;
        rangeinfo) command_lines=("" "-in -threads 0" "-in -png") ;;
        *) fail "no command lines known for $program" ;;
        esac
        # The words no flag takes: the page names them "word", "-word" and "-flag".
        command_lines+=("word -in -word -in")
        for words in "${command_lines[@]}"; do
            # shellcheck disable=SC2086 # the words are split on purpose
            (cd "$tmp" && "$program" $words 2>&1 >/dev/null || true) | grep -E '^(ERROR|WARNING): ' |
                sed -E 's/^(WARNING: repeated option) -in:/\1 -flag:/' || true
        done
    } | squeeze | sort -u | awk '{ seen[$0] = 1; lines[NR] = $0 }
        END { for (i = 1; i <= NR; i++) if (!((lines[i] "[: reason]") in seen)) print lines[i] }' \
        >"$tmp/messages.txt"
    [[ -s $tmp/messages.txt ]] || fail "no messages found in ${folders[*]}"
    missing=0
    while IFS= read -r message; do
        grep -qxF -- "$message" "$tmp/diagnostics.txt" || {
            echo "not in DIAGNOSTICS as a line of its own: $message" >&2
            missing=1
        }
    done <"$tmp/messages.txt"
    [[ $missing -eq 0 ]] || fail "messages of $(basename "$program") missing"
fi

# The usage text, line by line in a row.
mkdir "$tmp/bin"
installed=$tmp/bin/$(basename "$page" .1)
ln -s "$(cd "$(dirname "$program")" && pwd)/$(basename "$program")" "$installed"
usage=$({ "$installed" -h 2>&1 >/dev/null || true; } | squeeze)
[[ -n $usage ]] || fail "$program -h prints nothing"
diagnostics=$(cat "$tmp/diagnostics.txt")
[[ $'\n'$diagnostics$'\n' == *$'\n'"$usage"$'\n'* ]] ||
    fail "the usage text is not in DIAGNOSTICS; $(basename "$installed") -h prints:
$("$installed" -h 2>&1)"
