#!/usr/bin/env bash
# The programs must write the same bytes whatever the user's locale: numbers are
# read and written in the classic locale. German uses a decimal comma, so any
# locale-dependent formatting or parsing would show. The system's reasons in the
# messages about files that could not be opened are strerror's English texts in
# any locale, as German has texts of its own for them.
# usage: locale_test.sh RANGETHIN RANGECONV RANGEINFO INPUT.ptx (two scans, as the sample)
set -euo pipefail
rangethin=$1 rangeconv=$2 rangeinfo=$3 input=$4
stem=$(basename "$input" .ptx)
locale=de_DE.UTF-8
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# The locale must really be there, or the comparison proves nothing.
[[ $(LC_ALL=$locale /usr/bin/printf '%.1f' 1.5 2>/dev/null) == "1,5" ]] ||
    fail "locale $locale is not installed (scripts/setup --tests generates it)"
[[ $(LC_ALL=$locale cat /nonexistent 2>&1) == *"Datei oder Verzeichnis nicht gefunden"* ]] ||
    fail "the C library has no German texts for its errors (Debian's libc-l10n, which locales needs)"

for lang in C "$locale"; do
    mkdir "$work/$lang"
    (
        cd "$work/$lang"
        export LC_ALL=$lang LANG=$lang
        "$rangethin" -in "$input" -rf 0.5 -cf 0.25 2>thin.err
        "$rangethin" -in "$input" -rs 2 -cs 3 2>>thin.err
        "$rangeconv" -in "$input" "${stem}_0.5X0.25.ptx" -transf 2>conv.err
        # A missing input and a folder: messages with the system's reasons, status 2.
        mkdir folder.ptx
        "$rangethin" -in missing.ptx folder.ptx -rs 1 -cs 1 2>>thin.err || [[ $? -eq 2 ]]
        "$rangeconv" -in missing.ptx folder.ptx 2>>conv.err || [[ $? -eq 2 ]]
        "$rangeinfo" -in missing.ptx folder.ptx >info.out 2>info.err || [[ $? -eq 2 ]]
    )
done
for program in thin conv info; do
    grep -qx "ERROR: could not open file missing.ptx: No such file or directory" \
        "$work/C/$program.err" || fail "no reason for the missing file in $program.err under C"
    grep -qx "ERROR: could not open file folder.ptx: Is a directory" "$work/C/$program.err" ||
        fail "no reason for the folder in $program.err under C"
done
# Two runs that write nothing, or empty files, would compare equal too.
for lang in C "$locale"; do
    for output in "${stem}_0.5X0.25.ptx" "${stem}_2X3.ptx" "${stem}_0.ply" "${stem}_1.ply" \
        "${stem}_0.5X0.25_0.ply" "${stem}_0.5X0.25_1.ply"; do
        [[ -f $work/$lang/$output && -s $work/$lang/$output ]] ||
            fail "under $lang, $output is missing or empty"
    done
done
diff -r "$work/C" "$work/$locale" || fail "outputs differ under $locale"
echo "same bytes under C and $locale: $(ls "$work/C" | tr '\n' ' ')"
