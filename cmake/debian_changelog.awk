# Writes the Debian changelog of the package from NEWS.md: one entry per
# version heading "## X.Y.Z (YYYY-MM-DD)", newest first, each list item of
# the section a "  * " item wrapped to 78 columns, Markdown's backticks and
# asterisks dropped. Versions above the package's are left out (NEWS may
# describe the next release before the version is raised); the newest entry
# must be the package's version itself.
#
# usage: awk -v version=X.Y.Z -v maintainer='Name <address>' \
#            -f debian_changelog.awk NEWS.md >changelog

function fail(message) {
    print "NEWS.md:" NR ": " message >"/dev/stderr"
    failed = 1
    exit 1
}

# -1, 0 or 1 as dotted version a is below, equal to or above b.
function version_compare(a, b,    pa, pb, na, nb, i, x, y) {
    na = split(a, pa, ".")
    nb = split(b, pb, ".")
    for (i = 1; i <= (na > nb ? na : nb); i++) {
        x = (i <= na) ? pa[i] + 0 : 0
        y = (i <= nb) ? pb[i] + 0 : 0
        if (x != y) return x < y ? -1 : 1
    }
    return 0
}

# "Sat, 02 Jan 2027 12:00:00 +0000" for "2027-01-02" (the time of day is
# not recorded in NEWS.md); `earlier` hours before noon for a version that
# came out on the day of a newer one, whose entry must be later.
function rfc2822(date, earlier,    d, y, m, day, w, t) {
    split(date, d, "-")
    y = d[1] + 0
    m = d[2] + 0
    day = d[3] + 0
    if (m < 1 || m > 12 || day < 1 || day > 31) fail("no such date: " date)
    # Sakamoto's day of the week, 0 for Sunday.
    split("0 3 2 5 0 3 5 1 4 6 2 4", t, " ")
    if (m < 3) y -= 1
    w = (y + int(y / 4) - int(y / 100) + int(y / 400) + t[m] + day) % 7
    return substr("SunMonTueWedThuFriSat", w * 3 + 1, 3) ", " d[3] " " \
        substr("JanFebMarAprMayJunJulAugSepOctNovDec", m * 3 - 2, 3) " " d[1] \
        " " sprintf("%02d", 12 - earlier) ":00:00 +0000"
}

function flush_item(    words, n, i, line) {
    if (item == "") return
    gsub(/[`*]/, "", item)
    n = split(item, words, " ")
    line = "  *"
    for (i = 1; i <= n; i++) {
        if (length(line) + 1 + length(words[i]) > 78 && line != "  *" && line != "   ") {
            print line
            line = "   "
        }
        line = line " " words[i]
    }
    print line
    item = ""
}

function close_entry() {
    flush_item()
    if (in_entry) {
        print ""
        print " -- " maintainer "  " entry_date
        in_entry = 0
    }
}

BEGIN {
    if (version == "" || maintainer == "") {
        print "debian_changelog.awk: give -v version=... -v maintainer=..." >"/dev/stderr"
        failed = 1
        exit 2
    }
    entries = 0
}

/^## / {
    close_entry()
    if ($0 !~ /^## [0-9]+(\.[0-9]+)* \([0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]\)$/)
        fail("a version heading reads \"## X.Y.Z (YYYY-MM-DD)\": " $0)
    heading_version = $2
    if (previous_version != "" && version_compare(heading_version, previous_version) >= 0)
        fail("versions go from the newest down: " heading_version " after " previous_version)
    previous_version = heading_version
    in_section = 1
    if (version_compare(heading_version, version) > 0) {
        skipping = 1
        next
    }
    skipping = 0
    if (entries == 0 && heading_version != version)
        fail("no section for version " version " above " heading_version)
    if (entries > 0) print ""
    print "rangekit (" heading_version ") unstable; urgency=medium"
    print ""
    day = substr($3, 2, 10)
    same_day = day == newer_day ? same_day + 1 : 0
    if (same_day > 12) fail("more than 13 versions on " day)
    newer_day = day
    entry_date = rfc2822(day, same_day)
    entries++
    in_entry = 1
    next
}

!in_section || skipping { next }

/^- / {
    flush_item()
    item = substr($0, 3)
    next
}

/^  +[^ ]/ {
    if (item == "") fail("an indented line outside a list item")
    sub(/^ +/, "")
    item = item " " $0
    next
}

/^[ \t]*$/ {
    flush_item()
    next
}

{ fail("only list items belong under a version heading: " $0) }

END {
    if (failed) exit 1
    close_entry()
    if (entries == 0) {
        print "NEWS.md: no section for version " version >"/dev/stderr"
        exit 1
    }
}
