// Whole-program tests of rangeinfo: on files of every kind ptx_gen makes,
// the summary and the JSON document against figures computed here from a
// plain reading of the same text; the same bytes for any number of
// threads; file names of every kind in valid JSON; the command line.

#include "tests/program_texts.h"
#include "tests/rangeinfo/ptx_reading.h"
#include "tests/run_program.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;
using namespace rangekit_test::info;
using json = nlohmann::json;
using rangekit_test::program_result;
using rangekit_test::run_program;
using rangekit_test::sandbox;
using words = std::vector<std::string>;

// The arguments follow the program name as argv[0]. The sandbox folder is handed over as well, so
// tests can use bare file names and expect the same bare names back in messages and in "path".
program_result run_info(const sandbox& box, const words& args) {
    words argv{"rangeinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(RANGEINFO_PATH, argv, box.path("."));
}

// Writes a generated file into the sandbox and returns its text.
std::string generate(const sandbox& box, const std::string& name, const words& options) {
    words argv{"ptx_gen"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-o", box.path(name)});
    const program_result r = run_program(PTX_GEN_PATH, argv, box.path("."));
    // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
    // After a failure the caller goes on with whatever the sandbox gives for the name.
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return box.read(name);
}

// to_chars without a precision gives the fewest digits that read back to the same double, whatever
// the locale: 0.1 stays "0.1" and 1e300 becomes "1e+300". The 64 characters are more than the
// longest such text needs, so the error code is not looked at.
std::string shortest(double v) {
    std::array<char, 64> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), v).ptr;
    return std::string(text.data(), end);
}

std::string triple(const double* v) {
    return shortest(v[0]) + " " + shortest(v[1]) + " " + shortest(v[2]);
}

// The summary of one file as the program should print it. The mean is
// summed here in one run, as the program sums a scan of one chunk (up to
// 4096 point lines); the summaries are of such scans.
std::string expected_summary(const std::string& name, std::size_t bytes,
                             const std::string& line_ends, const std::vector<plain_scan>& scans,
                             bool last_complete = true) {
    std::string out = name + ": " + std::to_string(bytes) + " bytes, line ends " + line_ends +
                      ", " + std::to_string(scans.size()) +
                      (scans.size() == 1 ? " scan\n" : " scans\n");
    for (std::size_t n = 0; n < scans.size(); ++n) {
        const plain_scan& s = scans[n];
        const plain_figures f = figures_of(s);
        // Only the last scan of a file can be incomplete, since a later scan can start only after
        // the points of the one before; last_complete therefore speaks for that scan alone.
        const bool complete = n + 1 < scans.size() || last_complete;
        out += "  scan " + std::to_string(n) + ": " + std::to_string(s.columns) + " x " +
               std::to_string(s.rows) + " grid (columns x rows), ";
        out += complete ? std::string("complete\n")
                        : "incomplete: " + std::to_string(f.points) + " of " +
                              std::to_string(s.columns * s.rows) + " points\n";
        char share[32];
        // The share is of the points read, not of the grid, so a cut scan gives the share of what
        // it holds. A scan without points prints 0.00 instead of dividing by zero.
        std::snprintf(share, sizeof share, "%.2f",
                      f.points == 0 ? 0.0 : 100.0 * double(f.no_return) / double(f.points));
        out += "    points             " + std::to_string(f.points) + ", no return " +
               std::to_string(f.no_return) + " (" + share + " %)\n";
        // The line is left out for a scan without damage, not printed with a zero.
        if (s.damage.lines > 0) {
            out += "    damaged lines      " + std::to_string(s.damage.lines) +
                   ", the first at line " + std::to_string(s.damage.first) + "\n";
        }
        out += std::string("    colour             ") + (f.has_color ? "yes" : "no") + "\n";
        out += "    scanner position   " + triple(s.position) + "\n";
        out += "    scanner axes       " + triple(s.axes[0]) + "\n";
        out += "                       " + triple(s.axes[1]) + "\n";
        out += "                       " + triple(s.axes[2]) + "\n";
        // Points are row vectors, so the first matrix row is where the x axis goes, and its angle
        // is the turn: a first row of 0 1 0 gives atan2(1, 0), which is 90 degrees. The result is
        // compared digit for digit, so a change in the order of these operations can change the
        // last digit and fail the test.
        const double turn = std::atan2(s.m[0][1], s.m[0][0]) * (180.0 / 3.14159265358979323846);
        out += "    registration       turn " + shortest(turn) + " degrees about z, translation " +
               triple(s.m[3]) + "\n";
        // The label stands before the first row only; the other three are indented by the same
        // width to keep the columns in line.
        for (int i = 0; i < 4; ++i) {
            out += i == 0 ? "    matrix             " : "                       ";
            out += triple(s.m[i]) + " " + shortest(s.m[i][3]) + "\n";
        }
        // Tests any_return before touching the limits, which are still infinite when no point
        // returned. Both extents share this, so they say "none" together.
        const auto extent = [&](const double* lo, const double* hi) {
            if (!f.any_return) {
                return std::string("none");
            }
            return "x " + shortest(lo[0]) + " to " + shortest(hi[0]) + ", y " + shortest(lo[1]) +
                   " to " + shortest(hi[1]) + ", z " + shortest(lo[2]) + " to " + shortest(hi[2]);
        };
        out += "    extent as read     " + extent(f.min, f.max) + "\n";
        out += "    extent registered  " + extent(f.reg_min, f.reg_max) + "\n";
        out += "    intensity          " +
               (f.any_return ? shortest(f.i_min) + " to " + shortest(f.i_max) + ", mean " +
                                   shortest(f.i_mean)
                             : std::string("none")) +
               "\n";
    }
    // A blank line closes each file, so the summaries of several files can be joined as they are.
    return out + "\n";
}

void expect_triple(const json& j, const double* v, const std::string& what) {
    // An ASSERT leaves only this function; the caller goes on with its next check. It has to stand
    // before the loop so that the elements are not indexed on a value of the wrong type or size.
    ASSERT_TRUE(j.is_array()) << what;
    ASSERT_EQ(j.size(), 3u) << what;
    for (std::size_t i = 0; i < 3; ++i) {
        // Compared exactly, not within a tolerance: the numbers in the document must read back to
        // the very doubles of the plain reading.
        EXPECT_EQ(j[i].get<double>(), v[i]) << what << "[" << i << "]";
    }
}

// One scan of the JSON document against the plain reading. The mean is
// summed here in one run, by the program chunk by chunk: within a few
// units in the last place.
void expect_scan(const json& j, const plain_scan& s, std::size_t index, bool complete) {
    // Put in front of the failure messages, since a file can hold several scans and the field name
    // alone would not tell which one differs.
    const std::string at = "scan " + std::to_string(index) + ": ";
    const plain_figures f = figures_of(s);
    EXPECT_EQ(j.at("index").get<std::size_t>(), index) << at;
    EXPECT_EQ(j.at("columns").get<long>(), s.columns) << at;
    EXPECT_EQ(j.at("rows").get<long>(), s.rows) << at;
    EXPECT_EQ(j.at("points").get<long>(), f.points) << at;
    EXPECT_EQ(j.at("no_return").get<long>(), f.no_return) << at;
    EXPECT_EQ(j.at("has_color").get<bool>(), f.has_color) << at;
    expect_triple(j.at("scanner_position"), s.position, at + "scanner_position");
    // The sizes are checked before the rows are indexed, here and for the matrix below, so a short
    // array fails the test instead of being read past its end.
    ASSERT_EQ(j.at("scanner_axes").size(), 3u) << at;
    for (std::size_t a = 0; a < 3; ++a) {
        expect_triple(j.at("scanner_axes")[a], s.axes[a], at + "scanner_axes");
    }
    ASSERT_EQ(j.at("matrix").size(), 4u) << at;
    for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_EQ(j.at("matrix")[r].size(), 4u) << at;
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_EQ(j.at("matrix")[r][c].get<double>(), s.m[r][c]) << at << "matrix";
        }
    }
    // A scan where no point returned has no extent and no intensity range, so these three are null
    // as a whole instead of objects with infinite or zero limits.
    if (!f.any_return) {
        EXPECT_TRUE(j.at("bounds").is_null()) << at;
        EXPECT_TRUE(j.at("registered_bounds").is_null()) << at;
        EXPECT_TRUE(j.at("intensity").is_null()) << at;
    } else {
        expect_triple(j.at("bounds").at("min"), f.min, at + "bounds.min");
        expect_triple(j.at("bounds").at("max"), f.max, at + "bounds.max");
        expect_triple(j.at("registered_bounds").at("min"), f.reg_min, at + "registered.min");
        expect_triple(j.at("registered_bounds").at("max"), f.reg_max, at + "registered.max");
        EXPECT_EQ(j.at("intensity").at("min").get<double>(), f.i_min) << at;
        EXPECT_EQ(j.at("intensity").at("max").get<double>(), f.i_max) << at;
        // The tolerance is relative to the mean, about 1e-13 of it, because adding the same
        // numbers in another grouping changes the rounding. For a mean of 0 it shrinks to 0 and
        // asks for equality.
        EXPECT_NEAR(j.at("intensity").at("mean").get<double>(), f.i_mean,
                    1e-13 * std::fabs(f.i_mean))
            << at;
    }
    EXPECT_EQ(j.at("complete").get<bool>(), complete) << at;
    EXPECT_EQ(j.at("damaged_lines"), s.damage.lines) << at;
    // Line numbers start at 1, and a scan without damage has null here instead of a number.
    EXPECT_EQ(j.at("first_damaged_line"), s.damage.lines > 0 ? json(s.damage.first) : json(nullptr))
        << at;
    // Only the length of this list is used. Each of its names is looked up with at() above, which
    // throws if one is missing, so an equal count means there is no further field. A new field
    // needs a check above and a name here.
    const words fields = {"index",
                          "columns",
                          "rows",
                          "points",
                          "no_return",
                          "has_color",
                          "scanner_position",
                          "scanner_axes",
                          "matrix",
                          "bounds",
                          "registered_bounds",
                          "intensity",
                          "complete",
                          "damaged_lines",
                          "first_damaged_line"};
    EXPECT_EQ(j.size(), fields.size()) << at << j.dump();
}

// The warning about the damaged point lines of a file's scans, once after
// its last scan; none when there are none.
words damage_warnings(const std::string& name, const std::vector<plain_scan>& scans) {
    // Adds up the damage of all scans of the file, which gives the total count and the first line
    // for the one warning. The scans passed must be those the program is expected to report, as a
    // dropped scan takes its damage with it.
    rangekit_test::line_damage damage;
    for (const plain_scan& s : scans) {
        damage.add(s.damage);
    }
    if (damage.lines == 0) {
        return {};
    }
    std::string warning = damaged_warning(damage.lines, damage.first, name);
    // The text from damaged_warning ends in a line end, as on standard error; an entry of
    // "problems" has none, so it is taken off here and damage_err puts it back.
    warning.pop_back();
    return {warning};
}
// The same warning as it stands on standard error, or an empty string, so that it can be added to
// other expected messages without a test for damage.
std::string damage_err(const std::string& name, const std::vector<plain_scan>& scans) {
    const words warnings = damage_warnings(name, scans);
    return warnings.empty() ? "" : warnings[0] + "\n";
}

// One file of the document: its fields, its scans and its problems.
void expect_file(const json& j, const std::string& path, std::size_t bytes,
                 const std::string& line_ends, const std::vector<plain_scan>& scans,
                 const words& problems, bool last_complete = true) {
    EXPECT_EQ(j.at("path").get<std::string>(), path);
    EXPECT_EQ(j.at("bytes").get<std::size_t>(), bytes);
    EXPECT_EQ(j.at("line_ends").get<std::string>(), line_ends);
    // The whole list is compared, so the order of the problems counts as well as their text.
    EXPECT_EQ(j.at("problems").get<words>(), problems);
    // Must hold before the loop, which indexes the document's scans by the count of the plain
    // reading.
    ASSERT_EQ(j.at("scans").size(), scans.size());
    for (std::size_t n = 0; n < scans.size(); ++n) {
        expect_scan(j.at("scans")[n], scans[n], n, n + 1 < scans.size() || last_complete);
    }
    // Exactly path, bytes, line_ends, problems and scans, each looked up above; a sixth field
    // fails here.
    EXPECT_EQ(j.size(), 5u) << j.dump();
}

// One run of ptx_gen and the line ends rangeinfo should report for its file. The name serves as
// the file name and as the trace in failures.
struct generated_kind {
    const char* name;
    words options;
    const char* line_ends;
};

// The largest grid is 40 x 50, or 2000 points. A kind with more than 4096 points per scan would be
// summed in several chunks, and the exact mean of expected_summary might then differ in the last
// digit.
const std::vector<generated_kind> kinds = {
    {"three_scans", {"--scans", "3", "--cols", "40", "--rows", "30"}, "LF"},
    {"crlf", {"--scans", "2", "--cols", "30", "--rows", "20", "--crlf"}, "CR LF"},
    {"colourless", {"--scans", "2", "--cols", "25", "--rows", "30", "--intensity-only"}, "LF"},
    {"every_point_returns", {"--cols", "30", "--rows", "10", "--no-return", "0"}, "LF"},
    {"half_no_return", {"--scans", "2", "--cols", "30", "--rows", "10", "--no-return", "50"}, "LF"},
    {"no_point_returns", {"--cols", "20", "--rows", "10", "--no-return", "100"}, "LF"},
    {"colourless_crlf",
     {"--scans", "2", "--cols", "40", "--rows", "50", "--intensity-only", "--crlf", "--seed", "5"},
     "CR LF"},
};

TEST(rangeinfo_e2e_generated, summary_and_json_of_every_kind) {
    for (const generated_kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        // A new sandbox for each kind, so no file of an earlier round is there.
        sandbox box;
        const std::string name = std::string(kind.name) + ".ptx";
        const std::string text = generate(box, name, kind.options);
        // The expectations come from the text that was generated, not from the options, so the
        // test holds no figures of its own about what ptx_gen writes.
        const std::vector<plain_scan> scans = plain_scans(text);

        const program_result summary = run_info(box, {"-in", name});
        EXPECT_EQ(summary.exit_status, 0);
        EXPECT_EQ(summary.err, damage_err(name, scans));
        EXPECT_EQ(summary.out, expected_summary(name, text.size(), kind.line_ends, scans));

        const program_result r = run_info(box, {"-in", name, "-json"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, damage_err(name, scans));
        const json document = json::parse(r.out);
        // "files" is the only key at the top of the document.
        ASSERT_EQ(document.size(), 1u);
        ASSERT_EQ(document.at("files").size(), 1u);
        expect_file(document["files"][0], name, text.size(), kind.line_ends, scans,
                    damage_warnings(name, scans));
    }
}

TEST(rangeinfo_e2e_generated, cut_and_broken_scans) {
    sandbox box;
    const std::string text =
        generate(box, "whole.ptx", {"--scans", "3", "--cols", "20", "--rows", "10"});
    const std::vector<std::string> lines = text_lines(text);
    // Lines from up to but not including to, each with an LF. The generated file has LF ends, so
    // joining all lines of a scan gives back its bytes.
    const auto joined = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            out += lines[i] + "\n";
        }
        return out;
    };
    // 10 header lines and 20 x 10 points. Scan n therefore starts at index n * 210 of lines, which
    // the cuts below rely on.
    const std::size_t scan_lines = 10 + 200;
    struct cut_case {
        const char* name;
        std::string text;
        std::size_t whole_scans; // complete scans before the problem
        bool cut_scan;           // a scan cut short follows them
        std::string message;     // after "ERROR: ", before " in file NAME"
    };
    // The first eight header lines of the second scan: both counts, the position, three axes and
    // the first two matrix rows. A test case adds its own third and fourth row.
    const std::string second_start = joined(scan_lines, scan_lines + 8);
    // The cuts fall in different parts of a scan. cut.ptx ends after 210 + 10 + 77 = 297 lines, so
    // its second scan has 77 of 200 points; cut_in_line.ptx adds nine characters of the next line
    // without a line end, which count as a 78th point. The other four break the header, at the
    // rows count, the position, the third matrix row and the fourth.
    const std::vector<cut_case> cases = {
        {"cut.ptx", joined(0, scan_lines + 10 + 77), 1, true, "found incomplete scan"},
        {"cut_in_line.ptx",
         joined(0, scan_lines + 10 + 77) + lines[scan_lines + 10 + 77].substr(0, 9), 1, true,
         "found incomplete scan"},
        {"no_rows.ptx", joined(0, scan_lines) + "20\n\n", 1, false, "could not find rows count"},
        {"bad_pose.ptx", joined(0, scan_lines + 3) + "0 0\n", 1, false,
         "could not find trasformation"},
        {"bad_matrix.ptx", second_start + "1 0 0\n" + joined(scan_lines + 9, 2 * scan_lines), 0,
         false, "could not find affine map"},
        {"bad_matrix_second.ptx", joined(0, scan_lines) + second_start + "0 0 0 1\n0 1\n", 1, false,
         "could not find affine map"},
    };
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        box.write(c.name, c.text);
        std::vector<plain_scan> scans = plain_scans(c.text);
        // The plain reading does not check headers, so it makes a scan out of the ones with a
        // broken matrix. In bad_matrix.ptx it finds one scan where the program should report none.
        // Cutting the list to the expected count drops such scans, and this must come before
        // damage_err and damage_warnings see them.
        scans.resize(c.whole_scans + (c.cut_scan ? 1 : 0));
        const std::string message = std::string("ERROR: ") + c.message + " in file " + c.name;
        // The damaged point lines are told after the scan's end.
        const std::string err = message + "\n" + damage_err(c.name, scans);
        // The same order as on standard error: the error first, then the warning about damaged
        // lines.
        words problems = {message};
        for (const std::string& warning : damage_warnings(c.name, scans)) {
            problems.push_back(warning);
        }
        const program_result r = run_info(box, {"-in", c.name, "-json"});
        // The status is 2 even when whole scans came before the problem, and those scans are still
        // in the document and the summary.
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, err);
        const json document = json::parse(r.out);
        // After a broken header the last scan listed is a whole one, so last_complete is false
        // only for the two cases that are cut among the points.
        expect_file(document.at("files").at(0), c.name, c.text.size(), "LF", scans, problems,
                    !c.cut_scan);
        const program_result summary = run_info(box, {"-in", c.name});
        EXPECT_EQ(summary.exit_status, 2);
        EXPECT_EQ(summary.err, err);
        EXPECT_EQ(summary.out, expected_summary(c.name, c.text.size(), "LF", scans, !c.cut_scan));
    }
}

// Mixed line ends, and several files in one document in command-line order.
TEST(rangeinfo_e2e_generated, several_files_and_mixed_line_ends) {
    sandbox box;
    const std::string lf = generate(box, "lf.ptx", {"--cols", "10", "--rows", "5"});
    const std::string crlf = generate(box, "crlf.ptx", {"--cols", "10", "--rows", "5", "--crlf"});
    // Two scans in one file, the first with LF and the second with CR LF. Each half alone would be
    // reported as "LF" or "CR LF"; together they are "mixed".
    const std::string mixed = lf + crlf;
    box.write("mixed.ptx", mixed);
    // The missing file stands between others to show that the program goes on to crlf.ptx after it
    // and still ends with status 2.
    const program_result r =
        run_info(box, {"-in", "mixed.ptx", "lf.ptx", "missing.ptx", "crlf.ptx", "-json"});
    EXPECT_EQ(r.exit_status, 2);
    // The messages come in the order of the command line, with the error of the missing file
    // between the warnings, if there are any, of its neighbours.
    EXPECT_EQ(r.err, damage_err("mixed.ptx", plain_scans(mixed)) +
                         damage_err("lf.ptx", plain_scans(lf)) +
                         "ERROR: could not open file missing.ptx: No such file or directory\n" +
                         damage_err("crlf.ptx", plain_scans(crlf)));
    const json files = json::parse(r.out).at("files");
    ASSERT_EQ(files.size(), 4u);
    expect_file(files[0], "mixed.ptx", mixed.size(), "mixed", plain_scans(mixed),
                damage_warnings("mixed.ptx", plain_scans(mixed)));
    expect_file(files[1], "lf.ptx", lf.size(), "LF", plain_scans(lf),
                damage_warnings("lf.ptx", plain_scans(lf)));
    // Compared as a whole, so a file that could not be opened still has all five fields: bytes is
    // null and not 0, line_ends is "none", scans is empty.
    EXPECT_EQ(files[2], json::parse(R"({"path": "missing.ptx", "bytes": null, "line_ends": "none",
        "scans": [], "problems": ["ERROR: could not open file missing.ptx: No such file or directory"]})"));
    expect_file(files[3], "crlf.ptx", crlf.size(), "CR LF", plain_scans(crlf),
                damage_warnings("crlf.ptx", plain_scans(crlf)));
    // The summary of a file that could not be read says so.
    const program_result summary = run_info(box, {"-in", "missing.ptx", "lf.ptx"});
    EXPECT_EQ(summary.out, "missing.ptx: not read\n\n" +
                               expected_summary("lf.ptx", lf.size(), "LF", plain_scans(lf)));
}

// Scans of many chunks: the same bytes on one thread, on three and on the
// default count, and the figures of the plain reading.
TEST(rangeinfo_e2e_generated, same_bytes_for_any_number_of_threads) {
    sandbox box;
    // 300 x 200 is 60000 points a scan, which at 4096 lines a chunk makes 15 chunks, the last one
    // not full. That is more than any of the thread counts given here.
    const std::string text = generate(
        box, "big.ptx", {"--scans", "2", "--cols", "300", "--rows", "200", "--no-return", "10"});
    const program_result one = run_info(box, {"-in", "big.ptx", "-json", "-threads", "1"});
    const program_result three = run_info(box, {"-in", "big.ptx", "-json", "-threads", "3"});
    const program_result all = run_info(box, {"-in", "big.ptx", "-json"});
    EXPECT_EQ(one.exit_status, 0);
    EXPECT_EQ(one.err, damage_err("big.ptx", plain_scans(text)));
    // Compares the raw output and not the parsed values, so the mean has to agree to the last
    // digit too: the grouping of its sum must not depend on the thread count. Only the comparison
    // with the plain reading below has a tolerance for the mean.
    EXPECT_EQ(three.out, one.out);
    EXPECT_EQ(all.out, one.out);
    expect_file(json::parse(one.out).at("files").at(0), "big.ptx", text.size(), "LF",
                plain_scans(text), damage_warnings("big.ptx", plain_scans(text)));
}

// Lines that supply fewer values than seven take the rest from the line
// before, across chunks and scans, as rangeconv reads them; '#' lines are
// passed over, but counted in the damaged lines' numbers (lines 14, 15 and
// 26: three values, one, three).
TEST(rangeinfo_e2e_values, short_lines_carry_the_values_before_them) {
    sandbox box;
    std::string text = ptx_header(2, 2) + "1 2 3 0.5 10 20 30\n# note\n4 5 6 0.25\n0 0 0\n7\n";
    text += ptx_header(1, 1) + "8 9 10\n";
    box.write("short.ptx", text);
    const program_result r = run_info(box, {"-in", "short.ptx", "-json", "-threads", "2"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "WARNING: found damaged point lines (3, the first at line 14) in file "
                     "short.ptx\n");
    const json file = json::parse(r.out).at("files").at(0);
    EXPECT_EQ(file.at("problems"), json::parse(R"(["WARNING: found damaged point lines (3, the )"
                                               R"(first at line 14) in file short.ptx"])"));
    const json scans = file.at("scans");
    ASSERT_EQ(scans.size(), 2u);
    EXPECT_EQ(scans[0].at("damaged_lines"), 2);
    EXPECT_EQ(scans[0].at("first_damaged_line"), 14);
    EXPECT_EQ(scans[1].at("damaged_lines"), 1);
    EXPECT_EQ(scans[1].at("first_damaged_line"), 26);
    // 7 0 0 with the intensity 0.25 of the line before the no-return one.
    EXPECT_EQ(scans[0].at("bounds"), json::parse(R"({"min": [1, 0, 0], "max": [7, 5, 6]})"));
    // Over the three points that returned: (0.5 + 0.25 + 0.25) / 3. The 0 0 0 line also carries
    // 0.25 but is left out; counting it would give 0.3125.
    EXPECT_EQ(scans[0].at("intensity"),
              json::parse(R"({"min": 0.25, "max": 0.5, "mean": 0.3333333333333333})"));
    EXPECT_EQ(scans[0].at("no_return").get<int>(), 1);
    EXPECT_TRUE(scans[0].at("has_color").get<bool>());
    // The only point of this scan gives three values, so its 0.25 comes from the scan before,
    // across a whole header.
    EXPECT_EQ(scans[1].at("intensity"), json::parse(R"({"min": 0.25, "max": 0.25, "mean": 0.25})"));
    // The colours 10 20 30 are carried into this scan as well, but none of its own lines supplies
    // them, so it has no colour.
    EXPECT_FALSE(scans[1].at("has_color").get<bool>());
}

// Damaged point lines: a line per scan in the summary (none for a sound
// scan), two fields at the end of each scan object, and one warning per
// file after its last scan, on standard error and in "problems"; the
// status stays 0.
TEST(rangeinfo_e2e_damaged_lines, summary_line_fields_and_one_warning_per_file) {
    sandbox box;
    // Damaged: lines 23 (one value, then text), 25 (five values) and 37
    // (empty); line 24 is a '#' line, 26 four values, 12 seven and text.
    const std::string a = ptx_header(1, 2) + "1 2 3 0.5 10 20 30\n4 5 6 0.25 40 50 60 junk\n" +
                          ptx_header(1, 3) + "636896.33 GARBAGE\n# note\n4 5 6 0.25 40\n" +
                          "4 5 6 0.25\n" + ptx_header(1, 1) + "\n";
    const std::string b = ptx_header(1, 1) + "1 2 3 0.5 10 20 30\n";
    box.write("a.ptx", a);
    box.write("b.ptx", b);
    // The counts and line numbers of the plain reading are checked against numbers written out
    // here first, since the rest of the test takes its expectations from it.
    const std::vector<plain_scan> a_scans = plain_scans(a);
    ASSERT_EQ(a_scans.size(), 3u);
    // Text after seven values is no damage: the line supplied everything a point can have.
    EXPECT_EQ(a_scans[0].damage.lines, 0);
    EXPECT_EQ(a_scans[1].damage.lines, 2);
    EXPECT_EQ(a_scans[1].damage.first, 23);
    // The empty line is still a point of the 1 x 1 grid. It supplies nothing and repeats 4 5 6
    // 0.25 from the scan before.
    EXPECT_EQ(a_scans[2].damage.lines, 1);
    EXPECT_EQ(a_scans[2].damage.first, 37);
    const std::string warning =
        "WARNING: found damaged point lines (3, the first at line 23) in file a.ptx";
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("-threads ") + threads);
        const program_result summary =
            run_info(box, {"-in", "a.ptx", "b.ptx", "-threads", threads});
        EXPECT_EQ(summary.exit_status, 0);
        EXPECT_EQ(summary.err, warning + "\n");
        EXPECT_EQ(summary.out, expected_summary("a.ptx", a.size(), "LF", a_scans) +
                                   expected_summary("b.ptx", b.size(), "LF", plain_scans(b)));
        EXPECT_NE(summary.out.find("  scan 1: 1 x 3 grid (columns x rows), complete\n"
                                   "    points             3, no return 0 (0.00 %)\n"
                                   "    damaged lines      2, the first at line 23\n"
                                   "    colour             no\n"),
                  std::string::npos);
        // A scan without damage must have no such line at all; a.ptx and b.ptx both contain one.
        EXPECT_EQ(summary.out.find("damaged lines      0"), std::string::npos);

        const program_result r =
            run_info(box, {"-in", "a.ptx", "b.ptx", "-json", "-threads", threads});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, warning + "\n");
        const json files = json::parse(r.out).at("files");
        ASSERT_EQ(files.size(), 2u);
        expect_file(files[0], "a.ptx", a.size(), "LF", a_scans, {warning});
        // The warning belongs to a.ptx alone: the problems of the file after it are empty.
        expect_file(files[1], "b.ptx", b.size(), "LF", plain_scans(b), {});
        // The two fields close the scan object.
        for (const char* end : {R"("complete": true,
          "damaged_lines": 0,
          "first_damaged_line": null
        })",
                                R"("complete": true,
          "damaged_lines": 2,
          "first_damaged_line": 23
        })"}) {
            // Searched in the raw text, because the parsed document keeps its keys sorted by name
            // and can no longer show the order or the indentation they were written with.
            EXPECT_NE(r.out.find(end), std::string::npos) << end;
        }
    }
}

// Damaged lines on both sides of the chunk seams (4096 lines) and after
// '#' lines, in two scans: the same count and first line of each scan on
// one thread and on several, and the same document.
TEST(rangeinfo_e2e_damaged_lines, same_figures_at_any_number_of_threads) {
    // Builds one scan of rows * 4096 points. The keys of both maps are point indexes from 0: an
    // entry of damaged replaces that point's line, an entry of comments goes in front of it and
    // may hold several lines. The '#' lines are not counted as points, so the line number of a
    // point moves while its index does not.
    const auto scan_text = [](int rows, const std::map<int, std::string>& damaged,
                              const std::map<int, std::string>& comments) {
        std::string text = ptx_header(4096, rows);
        for (int k = 0; k < 4096 * rows; ++k) {
            if (const auto comment = comments.find(k); comment != comments.end()) {
                text += comment->second;
            }
            const auto d = damaged.find(k);
            // The z of 0.5 keeps the sound points from being no-returns, and the intensity runs
            // from 0.1 to 0.999, so a point lost or read twice at a seam is likely to show in the
            // mean.
            text += d != damaged.end()
                        ? d->second
                        : std::to_string(k % 97) + " " + std::to_string(k % 13) + " 0.5 0." +
                              std::to_string(k % 1000 + 1) + " " + std::to_string(k % 256) + " 8 9";
            text += "\n";
        }
        return text;
    };
    // In the first scan the indexes 4095 and 4096 are the last line of the first chunk and the
    // first of the second, and 8192 is the first of the third. The '#' lines in front of 4096 and
    // 8192 lie right on the seams, where a miscounted line would shift the numbers after it.
    const std::string text =
        scan_text(3, {{4095, "1 2 3"}, {4096, "1 2 3 0.5 x"}, {8192, ""}},
                  {{100, "# a\n"}, {4096, "# b\n"}, {8192, "# c\n# d\n"}}) +
        scan_text(2, {{6000, "4 5 6 0.5 1 2"}}, {{0, "# e\n"}, {6000, "# f\n"}});
    sandbox box;
    box.write("seams.ptx", text);
    const std::vector<plain_scan> scans = plain_scans(text);
    ASSERT_EQ(scans.size(), 2u);
    // 10 header lines, the point lines and the '#' lines before.
    EXPECT_EQ(scans[0].damage.lines, 3);
    EXPECT_EQ(scans[0].damage.first, 10 + 4096 + 1);
    // The lines of the whole first scan: 10 + 12288 point lines + 4 '#' lines = 12302.
    const std::int64_t second_start = 10 + 3 * 4096 + 4;
    EXPECT_EQ(scans[1].damage.lines, 1);
    // Index 6000 is the 6001st point line of the second scan, after its 10 header lines, "# e" and
    // "# f": 12302 + 6013 = 18315. The number is counted from the start of the file, not of the
    // scan.
    EXPECT_EQ(scans[1].damage.first, second_start + 10 + 6001 + 2);
    const std::string warning = "WARNING: found damaged point lines (4, the first at line " +
                                std::to_string(10 + 4096 + 1) + ") in file seams.ptx";
    std::string first_document;
    for (const char* threads : {"1", "3", "8"}) {
        SCOPED_TRACE(std::string("-threads ") + threads);
        const program_result r = run_info(box, {"-in", "seams.ptx", "-json", "-threads", threads});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, warning + "\n");
        const json files = json::parse(r.out).at("files");
        expect_file(files.at(0), "seams.ptx", text.size(), "LF", scans, {warning});
        // The first round keeps its output and is compared with itself; the rounds with 3 and 8
        // threads are then held against the document of one thread.
        first_document = first_document.empty() ? r.out : first_document;
        EXPECT_EQ(r.out, first_document);
    }
}

// A matrix that turns by 90 degrees and moves by (10, 20, 30): the
// registered extent, the turn, and numbers that read back exactly.
TEST(rangeinfo_e2e_values, registration_and_exact_numbers) {
    sandbox box;
    // The rows are the images of the x, y and z axis, then the translation. The point 0.1 2 3 goes
    // to x = -2 + 10 = 8, y = 0.1 + 20 = 20.1, z = 33; the second point goes to x = 2.5 + 10 =
    // 12.5 and y = 20, since 1e-300 is lost beside 20.
    const std::string matrix = "0 1 0 0\n-1 0 0 0\n0 0 1 0\n10 20 30 1\n";
    const std::string text =
        ptx_header(1, 2, matrix) + "0.1 2 3 0.30000000000000004 1 2 3\n1e-300 -2.5 1e300 1 4 5 6\n";
    box.write("turned.ptx", text);
    const program_result r = run_info(box, {"-in", "turned.ptx"});
    EXPECT_EQ(r.exit_status, 0);
    // The whole summary is written out by hand, not built with expected_summary, so an error
    // shared by the program and that function would show here. The mean is (0.30000000000000004 +
    // 1) / 2.
    const std::string expected =
        "turned.ptx: " + std::to_string(text.size()) +
        " bytes, line ends LF, 1 scan\n"
        "  scan 0: 1 x 2 grid (columns x rows), complete\n"
        "    points             2, no return 0 (0.00 %)\n"
        "    colour             yes\n"
        "    scanner position   0 0 0\n"
        "    scanner axes       1 0 0\n"
        "                       0 1 0\n"
        "                       0 0 1\n"
        "    registration       turn 90 degrees about z, translation 10 20 30\n"
        "    matrix             0 1 0 0\n"
        "                       -1 0 0 0\n"
        "                       0 0 1 0\n"
        "                       10 20 30 1\n"
        "    extent as read     x 1e-300 to 0.1, y -2.5 to 2, z 3 to 1e+300\n"
        "    extent registered  x 8 to 12.5, y 20 to 20.1, z 33 to 1e+300\n"
        "    intensity          0.30000000000000004 to 1, mean 0.65\n\n";
    EXPECT_EQ(r.out, expected);
}

// Names with quotes, blanks and control characters, and bytes that are no
// UTF-8: valid JSON whatever the name; messages show control characters as
// '?'.
TEST(rangeinfo_e2e_names, any_file_name_in_valid_json) {
    sandbox box;
    const std::string text = ptx_header(1, 1) + "1 2 3 0.5 1 2 3\n";
    // Each name has something that JSON must escape or pass on unchanged: quotes, a blank, a
    // backslash, control characters, a line end and a two-byte UTF-8 letter.
    const words names = {"with \"quotes\".ptx", "blank name.ptx", "back\\slash.ptx",
                         "tab\tand\x01.ptx",    "line\nfeed.ptx", "caf\xc3\xa9.ptx"};
    // -json stands first, so that all the words after -in are file names.
    words args = {"-json", "-in"};
    for (const std::string& name : names) {
        box.write(name, text);
        args.push_back(name);
    }
    // This file is not written, so its name appears in an error message as well as in "path".
    args.push_back("gone\x1b[2J.ptx");
    args.push_back("latin\xe9.ptx");
    box.write("latin\xe9.ptx", text);
    const program_result r = run_info(box, args);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "ERROR: could not open file gone?[2J.ptx: No such file or directory\n");
    const json files = json::parse(r.out).at("files");
    ASSERT_EQ(files.size(), names.size() + 2);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // After parsing, the path has to be the exact name again, control characters included; the
        // '?' is for messages and the summary.
        EXPECT_EQ(files[i].at("path").get<std::string>(), names[i]);
        EXPECT_EQ(files[i].at("scans").size(), 1u);
    }
    // The same name in its two forms: unchanged in "path", with '?' for the escape character in
    // the problem text.
    EXPECT_EQ(files[names.size()].at("path").get<std::string>(), "gone\x1b[2J.ptx");
    EXPECT_EQ(files[names.size()].at("problems")[0].get<std::string>(),
              "ERROR: could not open file gone?[2J.ptx: No such file or directory");
    // The byte that is no UTF-8 becomes U+FFFD.
    EXPECT_EQ(files[names.size() + 1].at("path").get<std::string>(), "latin\xef\xbf\xbd.ptx");
    // The summary shows control characters as '?'.
    const program_result summary = run_info(box, {"-in", "tab\tand\x01.ptx"});
    // rfind with position 0 can only match at the very start, so this tests the beginning of the
    // summary without searching the rest.
    EXPECT_EQ(summary.out.rfind("tab?and?.ptx: " + std::to_string(text.size()) + " bytes, ", 0), 0u)
        << summary.out;
}

// The command line: the usage text, its errors, --version, and files that
// hold no scan.
TEST(rangeinfo_e2e_command_line, usage_errors_and_statuses) {
    // The list of flags that -h prints. It also follows the errors about missing arguments and the
    // thread count, but not the one about the picture folder.
    const std::string usage =
        "Usage: rangeinfo ARGS\n"
        "Show what .ptx files hold: scans, grids, poses, extents, intensities\n"
        "\n"
        "The list of possible argument is: \n"
        "\t-h\thelp\n"
        "\t-in\tinput_names\n"
        "\t-json\tjson_output\n"
        "\t-noprogress\tno_progress\n"
        "\t-png\tpng_dir\n"
        "\t-threads\tthread_count\n";
    // The longer text of --help, kept apart from the list above. Both are expected on standard
    // error, with nothing on standard output.
    const std::string help =
        "Usage: rangeinfo -in FILE... [-json] [-png DIR] [-threads N] [-noprogress]\n"
        "\n"
        "  -in FILE...  the PTX files to look into; required\n"
        "  -json        one JSON document on standard output; default: a summary for people\n"
        "  -png DIR     a picture of each scan into the existing folder DIR; default: none\n"
        "  -threads N   read on N threads, 1 to 256; default: the processors, at most 16\n"
        "  -noprogress  no status line; default: one on a terminal for inputs that take a while\n"
        "  -h           print the list of flags and their names, and stop\n"
        "  --help       print this text and stop\n"
        "  --version    print the version and stop\n"
        "\n"
        "The manual: man rangeinfo (in the source tree: man -l man/rangeinfo.1)\n";
    sandbox box;
    box.write("a.ptx", ptx_header(1, 1) + "1 2 3 0.5 1 2 3\n");
    box.write("empty.ptx", "");
    box.write("words.ptx", "no scan here\n");
    // For standard output only whether it is empty is compared, as the other tests look at its
    // content. A case that stops at the command line must print nothing there.
    struct command_case {
        words args;
        int status;
        std::string err;
        bool out_empty;
    };
    // Flags are case-sensitive: -Json is unknown and earns a warning, but the run goes on with
    // status 0. The thread count is tried just outside its range, at 0 and 257, and at its upper
    // end, 256. -png is tried with a missing folder, with no value and with a plain file. A file
    // that holds no scan gives only a warning, yet status 2, even beside a good one.
    const std::vector<command_case> cases = {
        {{}, 1, "ERROR: while parsing params\n\n\n" + usage, true},
        {{"-h"}, 0, usage, true},
        {{"--help", "-in", "a.ptx"}, 0, help, true},
        {{"-in", "a.ptx", "-Json", "-threads", "2", "-threads", "3"},
         0,
         "WARNING: unknown option -Json\nWARNING: repeated option -threads: the first one "
         "counts\n",
         false},
        {{"-in", "a.ptx", "-threads", "0"},
         1,
         "ERROR: thread_count must be between 1 and 256\n\n" + usage,
         true},
        {{"-in", "a.ptx", "-threads", "257"},
         1,
         "ERROR: thread_count must be between 1 and 256\n\n" + usage,
         true},
        {{"-in", "a.ptx", "-threads", "256"}, 0, "", false},
        {{"-in", "a.ptx", "-png", "nowhere"},
         1,
         "ERROR: png_dir must be an existing directory\n\n",
         true},
        {{"-in", "a.ptx", "-png"}, 1, "ERROR: png_dir must be an existing directory\n\n", true},
        {{"-in", "a.ptx", "-png", "a.ptx"},
         1,
         "ERROR: png_dir must be an existing directory\n\n",
         true},
        {{"-in"}, 0, "", true},
        {{"-in", "a.ptx", "-noprogress"}, 0, "", false},
        {{"-in", "empty.ptx"}, 2, "WARNING: could not find cols count in file empty.ptx\n", false},
        {{"-in", "words.ptx", "a.ptx"},
         2,
         "WARNING: could not find cols count in file words.ptx\n",
         false},
        {{"-in", "."}, 2, "ERROR: could not open file .: Is a directory\n", false},
    };
    for (const command_case& c : cases) {
        std::string shown;
        for (const std::string& w : c.args) {
            shown += " " + w;
        }
        // The words of the command line name the case in a failure, since the cases have no names
        // of their own.
        SCOPED_TRACE(shown);
        const program_result r = run_info(box, c.args);
        EXPECT_EQ(r.exit_status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out.empty(), c.out_empty) << r.out;
    }
    const program_result version = run_info(box, {"--version"});
    EXPECT_EQ(version.exit_status, 0);
    EXPECT_EQ(version.out, version_line("rangeinfo"));
    // -in with no names: an empty document.
    EXPECT_EQ(run_info(box, {"-in", "-json"}).out, "{\n  \"files\": []\n}\n");
}

// "bytes" is the size of the file, also when reading stops long before its
// end (the reading buffer holds 128 KiB): a broken header near the start of
// a file of 600 KB.
TEST(rangeinfo_e2e_values, bytes_are_the_file_size_when_reading_stops_early) {
    std::string rest;
    // Lines of 19 bytes, repeated until there are 600001 of them in all, several times what the
    // reading buffer holds. The file size can then not come from what had been read when the
    // reading stopped.
    while (rest.size() < 600000) {
        rest += "1 2 3 0.5 10 20 30\n";
    }
    const std::string scan = ptx_header(1, 1) + "1 2 3 0.5 1 2 3\n";
    // Four ways to stop early. Words in place of a header give a warning when nothing came before
    // them, but end the reading quietly after a whole scan.
    const struct {
        const char* name;
        std::string text;
        std::string err;
        std::size_t scans;
    } cases[] = {
        {"a pose line cut short", "3\n2\n0 0 0\n1 0\n" + rest, pose_error("in.ptx"), 0},
        {"no count on the first line", "no scan here\n" + rest, cols_warning("in.ptx"), 0},
        {"a broken matrix after a scan", scan + "3\n2\n" + poses + "1 0 0 0\n0 1\n" + rest,
         matrix_error("in.ptx"), 1},
        {"words after a scan", scan + "the end\n" + rest, "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.text);
        const program_result document = run_info(box, {"-in", "in.ptx", "-json"});
        // The status is 2 when there was no scan or when the message is an error, otherwise 0. So
        // "no scan here" gives 2 with just a warning, the broken matrix gives 2 in spite of its
        // one scan, and "the end" gives 0.
        EXPECT_EQ(document.exit_status, 2 * (c.scans == 0 || c.err.rfind("ERROR", 0) == 0));
        EXPECT_EQ(document.err, c.err);
        const json file = json::parse(document.out).at("files").at(0);
        EXPECT_EQ(file.at("bytes").get<std::size_t>(), c.text.size());
        EXPECT_EQ(file.at("scans").size(), c.scans);
        // The same size has to stand in the summary, which is run separately without -json.
        const program_result summary = run_info(box, {"-in", "in.ptx"});
        EXPECT_EQ(summary.out.rfind("in.ptx: " + std::to_string(c.text.size()) + " bytes, ", 0), 0u)
            << summary.out;
    }
}

} // namespace
