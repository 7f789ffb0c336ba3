#!/usr/bin/env bash
# Checks cmake/debian_changelog.awk, which makes the Debian package's
# changelog from NEWS.md: a NEWS file of four versions gives exactly the
# expected entries (the version above the package's left out, items wrapped,
# Markdown marks dropped, an earlier hour for a version out on the day of
# the next); the days of the week of dates over four centuries
# are those date(1) gives; malformed files are refused with a message naming
# the line.
#
# usage: changelog_test.sh AWK_SCRIPT
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 AWK_SCRIPT" >&2; exit 2; }
script=$1

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
maintainer='Some One <one@example.org>'
changelog() { awk -v version="$1" -v maintainer="$maintainer" -f "$script" "$2"; }

cat >"$tmp/NEWS.md" <<'NEWS'
# NEWS

Free text before the first version.

## 1.10.0 (2031-05-05)

- Not yet released.

## 1.9.2 (2030-02-28)

- `-opt` writes **bold** words into a line that is long enough to be wrapped
  at the end of the seventy-eighth column, and then once more because it
  goes on and on.
- Short.
  Continued.

- Last, after a blank line.

## 1.9.1 (2029-12-31)

- Second, on the day of the first.

## 1.9.0 (2029-12-31)

- First.
NEWS
cat >"$tmp/expected" <<'CHANGELOG'
rangekit (1.9.2) unstable; urgency=medium

  * -opt writes bold words into a line that is long enough to be wrapped at
    the end of the seventy-eighth column, and then once more because it goes
    on and on.
  * Short. Continued.
  * Last, after a blank line.

 -- Some One <one@example.org>  Thu, 28 Feb 2030 12:00:00 +0000

rangekit (1.9.1) unstable; urgency=medium

  * Second, on the day of the first.

 -- Some One <one@example.org>  Mon, 31 Dec 2029 12:00:00 +0000

rangekit (1.9.0) unstable; urgency=medium

  * First.

 -- Some One <one@example.org>  Mon, 31 Dec 2029 11:00:00 +0000
CHANGELOG
changelog 1.9.2 "$tmp/NEWS.md" >"$tmp/changelog" || fail "the converter failed on a good NEWS file"
diff -u "$tmp/expected" "$tmp/changelog" >&2 || fail "the changelog differs from the expected one (diff above)"

# Days of the week: every 97th day from 1999 to 2401, leap days among them.
{
    for days in $(seq 0 97 146900) 366 425 790 37290 37349; do
        date -u -d "1999-01-01 + $days days" +%F
    done
} | sort -ru >"$tmp/dates"
version=$(wc -l <"$tmp/dates")
{
    n=$version
    while IFS= read -r day; do
        printf '## %s.0 (%s)\n\n- Entry.\n\n' "$n" "$day"
        n=$((n - 1))
    done <"$tmp/dates"
} >"$tmp/dates.md"
changelog "$version.0" "$tmp/dates.md" | sed -n 's/^ -- .*  \(.*\) 12:00:00 +0000$/\1/p' >"$tmp/written"
while IFS= read -r day; do LC_ALL=C date -u -d "$day" '+%a, %d %b %Y'; done <"$tmp/dates" >"$tmp/from_date"
diff "$tmp/from_date" "$tmp/written" >&2 || fail "dates written differ from date(1) (diff above)"
[[ $(wc -l <"$tmp/written") -gt 1000 ]] || fail "too few dates were checked"

# Malformed files: each refused, with the line and what is wrong.
check_refused() {
    local version=$1 expected=$2 news=$3 status=0
    printf '%s' "$news" >"$tmp/bad.md"
    changelog "$version" "$tmp/bad.md" >/dev/null 2>"$tmp/err" || status=$?
    [[ $status -ne 0 ]] || fail "accepted: $news"
    grep -qF -- "$expected" "$tmp/err" || fail "for:
$news
expected a message with '$expected', got: $(cat "$tmp/err")"
}
check_refused 1.0.0 'NEWS.md:1: a version heading reads' $'## 1.0.0\n\n- x\n'
check_refused 1.0.0 'NEWS.md:1: a version heading reads' $'## 1.0.0 (1 May 2030)\n\n- x\n'
check_refused 1.0.0 'NEWS.md:5: versions go from the newest down: 1.1.0 after 1.0.0' \
    $'## 1.0.0 (2030-01-01)\n\n- x\n\n## 1.1.0 (2030-02-01)\n\n- y\n'
# A version twice: the package's own, and one above it, which is left out.
check_refused 1.0.0 'NEWS.md:5: versions go from the newest down: 1.0.0 after 1.0.0' \
    $'## 1.0.0 (2030-01-01)\n\n- x\n\n## 1.0.0 (2029-12-01)\n\n- y\n'
check_refused 1.0.0 'NEWS.md:5: versions go from the newest down: 1.1.0 after 1.1.0' \
    $'## 1.1.0 (2030-02-01)\n\n- x\n\n## 1.1.0 (2030-02-01)\n\n- y\n\n## 1.0.0 (2030-01-01)\n\n- z\n'
check_refused 1.0.0 'NEWS.md:3: only list items belong under a version heading' \
    $'## 1.0.0 (2030-01-01)\n\nSome text.\n'
check_refused 1.0.0 'NEWS.md:3: an indented line outside a list item' \
    $'## 1.0.0 (2030-01-01)\n\n  indented\n'
check_refused 1.0.1 'NEWS.md:1: no section for version 1.0.1 above 1.0.0' $'## 1.0.0 (2030-01-01)\n\n- x\n'
check_refused 0.9.0 'no section for version 0.9.0' $'## 1.0.0 (2030-01-01)\n\n- x\n'
check_refused 1.0.0 'NEWS.md:1: no such date: 2030-13-01' $'## 1.0.0 (2030-13-01)\n\n- x\n'
