// Whole-program tests of rangethin: each case runs the built program in a fresh directory
// and compares its exit status, every byte of its standard error and every file it leaves.

#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace rangekit_test::texts;

namespace fs = std::filesystem;
using rangekit_test::program_result;
using rangekit_test::read_bytes;
using words = std::vector<std::string>;
using file_set = std::set<std::string>;

const std::string params_error = "ERROR: while parsing params\n";
const std::string range_error =
    "ERROR: row_factor and col_factor must be in the range (0.0, 1.0]\n";

std::string usage_for(const std::string& name) {
    return "Usage: " + name +
           " ARGS\n"
           "Perform a row/column subsampling on the range map(s) of a .ptx file\n"
           "\n"
           "The list of possible argument is: \n"
           "\t-cf\tcol_factor\n"
           "\t-cs\tcol_skip\n"
           "\t-h\thelp\n"
           "\t-in\tinput_names\n"
           "\t-noprogress\tno_progress\n"
           "\t-outdir\toutput_dir\n"
           "\t-rf\trow_factor\n"
           "\t-rs\trow_skip\n";
}
const std::string usage = usage_for("rangethin");

std::string fixture(const std::string& name) {
    return read_bytes(fs::path(RANGETHIN_DATA_DIR) / name);
}

// A fresh working directory for one run of rangethin.
class sandbox : public rangekit_test::sandbox {
  public:
    program_result thin(const words& args, const std::string& argv0 = "tools/rangethin",
                        const rangekit_test::run_limits& limits = {}) const {
        return run(RANGETHIN_PATH, argv0, args, limits);
    }
};

// Generated scans. Point line (o, j) names its position along the first and the second count.
const std::string poses = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
const std::string matrix = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

std::string counts(unsigned long first, unsigned long second) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n";
}
std::string point(unsigned o, unsigned j) {
    return std::to_string(o) + " " + std::to_string(j) + " 0 0.5 1 2 3\n";
}
std::string points(const std::vector<std::pair<unsigned, unsigned>>& positions) {
    std::string text;
    for (auto [o, j] : positions) {
        text += point(o, j);
    }
    return text;
}
std::string scan(unsigned first, unsigned second) {
    std::string text = counts(first, second) + poses + matrix;
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            text += point(o, j);
        }
    }
    return text;
}
std::string without_last_line_feed(std::string text) {
    text.pop_back();
    return text;
}

// One input "in.ptx" thinned by skips; the output is "in_<row>X<col>.ptx".
struct file_case {
    const char* name;
    std::string input;
    int row_skip;
    int col_skip;
    std::string err;
    std::optional<std::string> output; // empty: the output file must be gone
};

// With older_output, a file of the output's name is there before the run: it is replaced
// by the output, or gone with it.
void check_file_cases(const std::vector<file_case>& cases, bool older_output = false) {
    for (const file_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.input);
        std::string rs = std::to_string(c.row_skip), cs = std::to_string(c.col_skip);
        if (older_output) {
            box.write("in_" + rs + "X" + cs + ".ptx", "older output\n");
        }
        program_result r = box.thin({"-in", "in.ptx", "-rs", rs, "-cs", cs});
        EXPECT_EQ(r.exit_status, run_status(c.err, c.output.has_value()));
        EXPECT_EQ(r.err, c.err);
        std::string out = "in_" + rs + "X" + cs + ".ptx";
        if (c.output) {
            EXPECT_EQ(box.entries(), (file_set{"in.ptx", out}));
            EXPECT_EQ(box.read(out), *c.output);
        } else {
            EXPECT_EQ(box.entries(), (file_set{"in.ptx"}));
        }
    }
}

// --- command line ----------------------------------------------------------------------

// Holds an input and an old output under the name the arguments would choose, to show
// that a rejected or help-only command line touches neither.
struct untouched_dir {
    sandbox box;
    untouched_dir() {
        box.write("a.ptx", scan(2, 2));
        box.write("a_0.5X0.5.ptx", "old output\n");
    }
    void expect_untouched() const {
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_0.5X0.5.ptx"}));
        EXPECT_EQ(box.read("a.ptx"), scan(2, 2));
        EXPECT_EQ(box.read("a_0.5X0.5.ptx"), "old output\n");
    }
};

struct command_case {
    words args;
    int exit_status;
    std::string err;
};

void check_command_cases(const std::vector<command_case>& cases) {
    for (const command_case& c : cases) {
        std::string line;
        for (const std::string& w : c.args) {
            line += " " + w;
        }
        SCOPED_TRACE("arguments:" + line);
        untouched_dir dir;
        program_result r = dir.box.thin(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.err, c.err);
        dir.expect_untouched();
    }
}

TEST(rangethin_e2e_command_line, help_prints_only_the_usage_text_whatever_else_is_given) {
    std::vector<command_case> cases;
    for (words args : {words{"-h"},
                       {"-h", "foo"},
                       {"-in", "a.ptx", "-rf", "0.5", "-cf", "0.5", "-h"},
                       {"-h", "-in", "a.ptx", "-rs", "0", "-cs", "2"},
                       {"-in", "missing.ptx", "-rf", "1.5", "-cf", "0", "-h"},
                       {"-in", "-h"},
                       {"-h", "-rf"}}) {
        cases.push_back({args, 0, usage});
    }
    check_command_cases(cases);
}

TEST(rangethin_e2e_command_line, usage_names_the_program_after_the_last_slash) {
    const std::pair<std::string, std::string> cases[] = {
        {"tools/rangethin", "rangethin"},
        {"/usr/local/bin/rangethin", "rangethin"},
        {"rangethin", "rangethin"},
        {"C:\\tools\\rangethin.exe", "C:\\tools\\rangethin.exe"},
        {"tools/", ""},
    };
    for (const auto& [argv0, name] : cases) {
        SCOPED_TRACE(argv0);
        sandbox box;
        program_result r = box.thin({"-h"}, argv0);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, usage_for(name));
    }
}

TEST(rangethin_e2e_command_line, missing_input_list_prints_two_empty_lines_then_usage) {
    // The words no flag took are named first.
    const std::pair<words, std::string> lines[] = {
        {{}, ""},
        {{"-rf", "0.5", "-cf", "0.5"}, ""},
        {{"a.ptx", "-rf", "0.5", "-cf", "0.5"}, ignored_word("a.ptx")},
        {{"-IN", "a.ptx", "-rs", "2", "-cs", "2"}, unknown_option("-IN") + ignored_word("a.ptx")},
        {{"--in", "a.ptx", "-rf", "0.5", "-cf", "0.5"},
         unknown_option("--in") + ignored_word("a.ptx")},
    };
    std::vector<command_case> cases;
    for (const auto& [args, warnings] : lines) {
        cases.push_back({args, 1, warnings + params_error + "\n\n" + usage});
    }
    check_command_cases(cases);
}

TEST(rangethin_e2e_command_line, no_mode_is_a_parse_error_without_usage) {
    std::vector<command_case> cases;
    for (words args : {words{"-in", "a.ptx"},
                       {"-in", "a.ptx", "-rf", "0.5"},
                       {"-in", "a.ptx", "-rf", "0.5", "-cs", "3"},
                       {"-in", "a.ptx", "-rs", "2"},
                       // a value flag standing last has no value word and records nothing
                       {"-in", "a.ptx", "-rf", "0.5", "-cf"},
                       {"-in", "a.ptx", "-rs", "2", "-cs"}}) {
        cases.push_back({args, 1, params_error + "\n"});
    }
    cases.push_back({{"-in", "a.ptx", "-rf=0.5", "-cf=0.5"},
                     1,
                     unknown_option("-rf=0.5") + unknown_option("-cf=0.5") + params_error + "\n"});
    check_command_cases(cases);
}

TEST(rangethin_e2e_command_line, factor_outside_zero_to_one_is_rejected_even_with_skips) {
    std::vector<command_case> cases;
    for (words args : {words{"-in", "a.ptx", "-rf", "0", "-cf", "0.5"},
                       {"-in", "a.ptx", "-rf", "0.5", "-cf", "1.5"},
                       {"-in", "a.ptx", "-rf", "-0.5", "-cf", "0.5"},
                       {"-in", "a.ptx", "-rf", "0.5", "-cf", "-0"},
                       {"-in", "a.ptx", "-rf", "1.0000001", "-cf", "1"},
                       {"-in", "a.ptx", "-rf", "0", "-cf", "0.5", "-rs", "2", "-cs", "2"},
                       {"-in", "a.ptx", "-rf", "1.5", "-cf", "1", "-rs", "1", "-cs", "1"},
                       // "-rf" takes "-cf" as its value word, which is no number, while
                       // "-cf" still finds 0.5: factor mode with a row factor that fails
                       {"-in", "a.ptx", "-rf", "-cf", "0.5"}}) {
        cases.push_back({args, 1, range_error + "\n"});
    }
    check_command_cases(cases);
}

TEST(rangethin_e2e_command_line, input_flag_followed_by_a_flag_gives_an_empty_list) {
    std::vector<command_case> cases;
    for (words args : {words{"-in", "-rf", "0.5", "-cf", "0.5"}, {"-rs", "2", "-cs", "2", "-in"}}) {
        cases.push_back({args, 0, ""});
    }
    // The input after a mistyped flag is named, though the status stays as it is.
    cases.push_back({{"-in", "-x", "a.ptx", "-rf", "0.5", "-cf", "0.5"},
                     0,
                     unknown_option("-x") + ignored_word("a.ptx")});
    check_command_cases(cases);
}

TEST(rangethin_e2e_command_line, factor_mode_takes_precedence_over_skips) {
    const struct {
        words args;
        std::string output;
    } cases[] = {
        {{"-rf", "0.5", "-cf", "0.25", "-rs", "2", "-cs", "3"}, "a_0.5X0.25.ptx"},
        // zero skips would be rejected, but factor mode never looks at them
        {{"-rs", "0", "-cs", "0", "-rf", "1", "-cf", "1"}, "a_1X1.ptx"},
        // a factor without its partner is ignored
        {{"-rf", "0.5", "-rs", "2", "-cs", "3"}, "a_2X3.ptx"},
        {{"-cf", "0.25", "-rs", "1", "-cs", "1"}, "a_1X1.ptx"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        sandbox box;
        box.write("a.ptx", scan(1, 1));
        words args{"-in", "a.ptx"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        program_result r = box.thin(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, rows_warning("a.ptx"));
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", c.output}));
        EXPECT_EQ(box.read(c.output), scan(1, 1));
    }
}

// --- output names ----------------------------------------------------------------------

TEST(rangethin_e2e_output_name, derived_from_the_input_name_in_the_working_directory) {
    // A 1 x 1 scan thins to itself under any steps, so only the name varies.
    const struct {
        std::string input;
        words values;
        std::string output;
        file_set dirs;
    } cases[] = {
        {"scans/site1.ptx", {"-rf", "0.5", "-cf", "0.25"}, "site1_0.5X0.25.ptx", {"scans/"}},
        {"site1.ptx", {"-rs", "2", "-cs", "3"}, "site1_2X3.ptx", {}},
        {"a.b/scan.old.ptx", {"-rs", "4", "-cs", "4"}, "scan.old_4X4.ptx", {"a.b/"}},
        {"data.d/scan", {"-rs", "2", "-cs", "2"}, "scan_2X2.ptx", {"data.d/"}},
        {"data/scan", {"-rf", "0.5", "-cf", "0.5"}, "subs_0.5X0.5_0.ptx", {"data/"}},
        {"scan.xyz", {"-rf", "0.3333333", "-cf", "0.1"}, "scan_0.333333X0.1.ptx", {}},
        {"site1.ptx", {"-rs", "-3", "-cs", "2"}, "site1_-3X2.ptx", {}},
        {"my scans/site 1.ptx", {"-rf", "1", "-cf", "0.5"}, "site 1_1X0.5.ptx", {"my scans/"}},
        {"D:\\data\\site1.ptx", {"-rf", "1", "-cf", "0.5"}, "D:\\data\\site1_1X0.5.ptx", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        sandbox box;
        box.write(c.input, scan(1, 1));
        words args{"-in", c.input};
        args.insert(args.end(), c.values.begin(), c.values.end());
        program_result r = box.thin(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, rows_warning(c.input));
        file_set expected = c.dirs;
        expected.insert({c.input, c.output});
        EXPECT_EQ(box.entries(), expected);
        EXPECT_EQ(box.read(c.output), scan(1, 1));
    }
}

TEST(rangethin_e2e_output_name, input_without_a_dot_is_named_by_its_list_index) {
    sandbox box;
    box.write("first.ptx", scan(1, 1));
    box.write("data/scan", scan(1, 2));
    program_result r =
        box.thin({"-in", "gone", "first.ptx", "data/scan", "-rf", "0.5", "-cf", "0.5"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, open_error("gone", no_such_file) + rows_warning("first.ptx") +
                         rows_warning("data/scan"));
    EXPECT_EQ(box.entries(), (file_set{"data/", "data/scan", "first.ptx", "first_0.5X0.5.ptx",
                                       "subs_0.5X0.5_2.ptx"}));
    EXPECT_EQ(box.read("subs_0.5X0.5_2.ptx"), counts(1, 1) + poses + matrix + point(0, 0));
}

TEST(rangethin_e2e_output_name, same_stem_in_two_directories_second_is_refused) {
    sandbox box;
    box.write("d1/scan.ptx", scan(3, 3));
    box.write("d2/scan.ptx", scan(1, 1));
    program_result r = box.thin({"-in", "d1/scan.ptx", "d2/scan.ptx", "-rs", "1", "-cs", "1"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, rows_warning("d1/scan.ptx") + written_earlier_error("scan_1X1.ptx"));
    EXPECT_EQ(box.entries(),
              (file_set{"d1/", "d1/scan.ptx", "d2/", "d2/scan.ptx", "scan_1X1.ptx"}));
    EXPECT_EQ(box.read("scan_1X1.ptx"), scan(3, 3));
}

// --- thinning --------------------------------------------------------------------------

// The committed fixtures, scan by scan: the lines passed over before the scan, its counts
// as written and their values.
struct fixture_scan {
    std::vector<std::string> passed_over;
    std::string first_text, second_text;
    unsigned first, second;
};
// two_scans.ptx (tests/data/README.md): scan 1 is 3 x 4 with its first count written "  03",
// then the text line "station 2", scan 2 is 2 x 3.
const std::vector<fixture_scan> two_scans_layout = {{{}, "  03", "4", 3, 4},
                                                    {{"station 2"}, "2", "3", 2, 3}};
// crlf.ptx: one 2 x 2 scan.
const std::vector<fixture_scan> crlf_layout = {{{}, "2", "2", 2, 2}};

// A fixture thinned by the steps, from its grid: per scan the thinned counts, the pose and
// matrix lines, and point line k of the scan (grid position k / second, k % second) when
// both indices are multiples of their steps; every line ends in a bare line feed.
std::string thinned_fixture(const std::string& input, const std::vector<fixture_scan>& layout,
                            std::uint32_t row_step, std::uint32_t col_step) {
    std::istringstream in(input);
    auto next_line = [&in]() {
        std::string line;
        EXPECT_TRUE(std::getline(in, line)) << "the fixture ends early";
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        return line;
    };
    std::string expected;
    for (const fixture_scan& scan : layout) {
        for (const std::string& text : scan.passed_over) {
            EXPECT_EQ(next_line(), text);
        }
        EXPECT_EQ(next_line(), scan.first_text);
        EXPECT_EQ(next_line(), scan.second_text);
        std::string header;
        for (int i = 0; i < 8; ++i) {
            header += next_line() + "\n";
        }
        std::string kept;
        std::set<unsigned> kept_o, kept_j;
        for (unsigned k = 0; k < scan.first * scan.second; ++k) {
            const unsigned o = k / scan.second, j = k % scan.second;
            const std::string line = next_line();
            if (o % col_step == 0 && j % row_step == 0) {
                kept += line + "\n";
                kept_o.insert(o);
                kept_j.insert(j);
            }
        }
        expected += counts(kept_o.size(), kept_j.size()) + header + kept;
    }
    EXPECT_TRUE(in.peek() == std::char_traits<char>::eof()) << "the fixture has more lines";
    return expected;
}

// The sample the README thins must stay a sound two-scan file: every line of
// the output is a line of the input, with the counts of its grid.
TEST(rangethin_e2e_thinning, shipped_sample) {
    sandbox box;
    const std::string sample = read_bytes(fs::path(RANGEKIT_EXAMPLES_DIR) / "sample.ptx");
    box.write("sample.ptx", sample);
    program_result r = box.thin({"-in", "sample.ptx", "-rf", "0.5", "-cf", "0.5"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, rows_warning("sample.ptx"));
    EXPECT_EQ(box.entries(), (file_set{"sample.ptx", "sample_0.5X0.5.ptx"}));

    // 32 x 24 per scan, keeping every second position of both.
    std::string expected;
    std::istringstream in(sample);
    std::string line;
    for (int scan = 0; scan < 2; ++scan) {
        std::getline(in, line);
        EXPECT_EQ(line, "32");
        std::getline(in, line);
        EXPECT_EQ(line, "24");
        expected += "16\n12\n";
        for (int i = 0; i < 8; ++i) {
            std::getline(in, line);
            expected += line + "\n";
        }
        for (int k = 0; k < 32 * 24; ++k) {
            std::getline(in, line);
            if ((k / 24) % 2 == 0 && (k % 24) % 2 == 0) {
                expected += line + "\n";
            }
        }
    }
    EXPECT_TRUE(in.peek() == std::char_traits<char>::eof());
    EXPECT_EQ(box.read("sample_0.5X0.5.ptx"), expected);
}

TEST(rangethin_e2e_thinning, committed_fixtures) {
    constexpr std::uint32_t huge = 4294967295u; // the largest step
    const struct {
        words values;
        std::string output;
        std::uint32_t row_step, col_step;
    } cases[] = {
        {{"-rf", "1", "-cf", "1"}, "two_scans_1X1.ptx", 1, 1},
        {{"-rs", "1", "-cs", "1"}, "two_scans_1X1.ptx", 1, 1},
        {{"-rf", "0.5", "-cf", "0.5"}, "two_scans_0.5X0.5.ptx", 2, 2},
        {{"-rs", "2", "-cs", "2"}, "two_scans_2X2.ptx", 2, 2},
        {{"-rs", "3", "-cs", "2"}, "two_scans_3X2.ptx", 3, 2},
        // a negative skip becomes a huge step: only index 0 stays
        {{"-rs", "-1", "-cs", "1"}, "two_scans_-1X1.ptx", huge, 1},
        {{"-rs", "1", "-cs", "-1"}, "two_scans_1X-1.ptx", 1, huge},
        {{"-rs", "-2147483648", "-cs", "1"}, "two_scans_-2147483648X1.ptx", huge, 1},
        // reciprocals of 2^32 and more do not fit a step and are clamped
        {{"-rf", "1e-10", "-cf", "1"}, "two_scans_1e-10X1.ptx", huge, 1},
        {{"-rf", "1", "-cf", "2.3283064365386963e-10"}, "two_scans_1X2.32831e-10.ptx", 1, huge},
    };
    const std::string input = fixture("two_scans.ptx");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        sandbox box;
        box.write("two_scans.ptx", input);
        words args{"-in", "two_scans.ptx"};
        args.insert(args.end(), c.values.begin(), c.values.end());
        program_result r = box.thin(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, rows_warning("two_scans.ptx"));
        EXPECT_EQ(box.entries(), (file_set{"two_scans.ptx", c.output}));
        EXPECT_EQ(box.read(c.output),
                  thinned_fixture(input, two_scans_layout, c.row_step, c.col_step));
    }
}

TEST(rangethin_e2e_thinning, factor_steps_come_from_the_single_precision_reciprocal) {
    using positions = std::vector<std::pair<unsigned, unsigned>>;
    const struct {
        unsigned first, second;
        std::string row_factor, col_factor;
        unsigned thinned_first, thinned_second;
        positions kept;
    } cases[] = {
        {10, 1, "1", "0.5", 5, 1, {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}}},
        {10, 1, "1", "0.3", 4, 1, {{0, 0}, {3, 0}, {6, 0}, {9, 0}}},
        {10, 1, "1", "0.2", 3, 1, {{0, 0}, {4, 0}, {8, 0}}}, // 1 / 0.2f is just below 5
        {10, 1, "1", "0.1", 2, 1, {{0, 0}, {9, 0}}},         // 1 / 0.1f is just below 10
        {1, 10, "0.2", "1", 1, 3, {{0, 0}, {0, 4}, {0, 8}}}, // the row factor thins the second
                                                             // count
        {2, 2, "0.75", "0.9", 2, 2, {{0, 0}, {0, 1}, {1, 0}, {1, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row_factor + " " + c.col_factor + " on " + std::to_string(c.first) + " x " +
                     std::to_string(c.second));
        sandbox box;
        box.write("in.ptx", scan(c.first, c.second));
        program_result r = box.thin({"-in", "in.ptx", "-rf", c.row_factor, "-cf", c.col_factor});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, rows_warning("in.ptx"));
        std::string out = "in_" + c.row_factor + "X" + c.col_factor + ".ptx";
        EXPECT_EQ(box.entries(), (file_set{"in.ptx", out}));
        EXPECT_EQ(box.read(out),
                  counts(c.thinned_first, c.thinned_second) + poses + matrix + points(c.kept));
    }
}

// A count must read back as a count: no rounding through single precision, no "2e+06".
TEST(rangethin_e2e_thinning, large_counts_are_not_rounded_or_printed_as_exponents) {
    const struct {
        std::string first, second;
        words values;
        std::string output;
        std::string thinned;
    } cases[] = {
        {"2000000", "1", {"-rf", "1", "-cf", "1"}, "in_1X1.ptx", "2000000\n1\n"},
        {"2000001", "1", {"-rf", "1", "-cf", "0.5"}, "in_1X0.5.ptx", "1000001\n1\n"},
        {"16777217", "1", {"-rs", "1", "-cs", "1"}, "in_1X1.ptx", "16777217\n1\n"},
        {"999999", "1000001", {"-rs", "1", "-cs", "1"}, "in_1X1.ptx", "999999\n1000001\n"},
        {"2147483647", "3", {"-rs", "2", "-cs", "1"}, "in_2X1.ptx", "2147483647\n2\n"},
        {"2147483647", "1", {"-rs", "1", "-cs", "2"}, "in_1X2.ptx", "1073741824\n1\n"},
        {"1", "2147483647", {"-rs", "3", "-cs", "1"}, "in_3X1.ptx", "1\n715827883\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " x " + c.second);
        sandbox box;
        // Only the first point line is present: the header is all that matters here.
        box.write("in.ptx", c.first + "\n" + c.second + "\n" + poses + matrix + point(0, 0));
        words args{"-in", "in.ptx"};
        args.insert(args.end(), c.values.begin(), c.values.end());
        program_result r = box.thin(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, incomplete_error("in.ptx"));
        EXPECT_EQ(box.entries(), (file_set{"in.ptx", c.output}));
        EXPECT_EQ(box.read(c.output), c.thinned + poses + matrix + point(0, 0));
    }
}

TEST(rangethin_e2e_thinning, comment_lines_are_passed_over_and_not_copied) {
    check_file_cases({
        {"everywhere",
         "# site 7\n" + counts(2, 2) + "# counts done\n0 0 0\n# pose\n1 0 0\n0 1 0\n0 0 1\n" +
             "1 0 0 0\n0 1 0 0\n# matrix\n0 0 1 0\n0 0 0 1\n" + point(0, 0) + "# gap\n" +
             point(0, 1) + point(1, 0) + point(1, 1) + "# end\n",
         1, 1, rows_warning("in.ptx"), scan(2, 2)},
        {"between scans", scan(1, 1) + "# next\n" + scan(1, 2), 1, 1, rows_warning("in.ptx"),
         scan(1, 1) + scan(1, 2)},
    });
}

// Lines longer than a read block and CR LF pairs split between blocks must come out whole.
TEST(rangethin_e2e_thinning, large_scan_keeps_the_right_lines_across_read_blocks) {
    const struct {
        unsigned first, second;
        unsigned longest_padding;
        unsigned thinned_first, thinned_second; // by -cs 7 and -rs 3
    } shapes[] = {{300, 300, 0, 43, 100}, {50, 50, 5000, 8, 17}, {3, 3, 300000, 1, 1}};
    for (const auto& shape : shapes) {
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::to_string(shape.first) + " x " + std::to_string(shape.second) +
                         (crlf ? " CR LF" : " LF"));
            std::string input = counts(shape.first, shape.second) + poses + matrix;
            std::string expected =
                counts(shape.thinned_first, shape.thinned_second) + poses + matrix;
            for (unsigned o = 0; o < shape.first; ++o) {
                for (unsigned j = 0; j < shape.second; ++j) {
                    std::string line = point(o, j);
                    line.insert(line.size() - 1, (o * 7 + j * 13) % (shape.longest_padding + 1),
                                'x');
                    input += line;
                    if (o % 7 == 0 && j % 3 == 0) {
                        expected += line;
                    }
                }
            }
            sandbox box;
            box.write("in.ptx", crlf ? with_crlf(input) : input);
            program_result r = box.thin({"-in", "in.ptx", "-rs", "3", "-cs", "7"});
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, rows_warning("in.ptx"));
            EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_3X7.ptx"}));
            EXPECT_TRUE(box.read("in_3X7.ptx") == expected) << "output differs";
        }
    }
}

// Where every kept line of a run is copied as one block (factors 1 1; 1 0.5, whole kept
// columns), and line by line (0.5 0.5): several MiB of CR LF point lines of 65 to 264
// bytes, every 13th of 2100 to 4100 bytes, so that line ends fall at every place of the
// 64-byte blocks and 2048-byte chunks the line ends are looked for in, and CR LF pairs
// straddle blocks, chunks and reads. The output has LF ends only.
TEST(rangethin_e2e_thinning, long_crlf_lines_come_out_with_lf_ends_on_every_copying_path) {
    constexpr unsigned first = 120, second = 160;
    std::vector<std::string> lines; // the point lines in grid order, with LF ends
    lines.reserve(first * second);
    std::string input = counts(first, second) + poses + matrix;
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            const unsigned k = o * second + j;
            std::string line = point(o, j); // 15 to 19 bytes before the line end
            line.insert(line.size() - 1,
                        k % 13 == 12 ? 2085 + k * 37 % 2000 : 50 + (o * 7 + j * 13) % 196, '5');
            input += line;
            lines.push_back(std::move(line));
        }
    }
    input = with_crlf(input);
    ASSERT_GT(input.size(), std::size_t{4} << 20);

    const struct {
        std::string row_factor, col_factor;
        unsigned row_step, col_step;
    } cases[] = {{"1", "1", 1, 1}, {"1", "0.5", 1, 2}, {"0.5", "0.5", 2, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE("-rf " + c.row_factor + " -cf " + c.col_factor);
        std::string kept;
        unsigned kept_first = 0, kept_second = 0;
        for (unsigned o = 0; o < first; o += c.col_step, ++kept_first) {
            kept_second = 0;
            for (unsigned j = 0; j < second; j += c.row_step, ++kept_second) {
                kept += lines[o * second + j];
            }
        }
        const std::string expected = counts(kept_first, kept_second) + poses + matrix + kept;
        sandbox box;
        box.write("in.ptx", input);
        program_result r = box.thin({"-in", "in.ptx", "-rf", c.row_factor, "-cf", c.col_factor});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, rows_warning("in.ptx"));
        const std::string out = "in_" + c.row_factor + "X" + c.col_factor + ".ptx";
        EXPECT_EQ(box.entries(), (file_set{"in.ptx", out}));
        const std::string output = box.read(out);
        EXPECT_EQ(output.find('\r'), std::string::npos) << "a carriage return was copied";
        EXPECT_TRUE(output == expected) << "output differs";
    }
}

// A CR LF file thins to the bytes of its LF version, in both copying modes: some MiB of
// point lines of 15 to 60 bytes, shorter than a 64-byte block as scanner exports write
// them, a carriage return inside some (it stays), '#' lines between.
TEST(rangethin_e2e_thinning, crlf_file_gives_the_bytes_of_its_lf_version) {
    constexpr unsigned first = 300, second = 250;
    std::string lf = counts(first, second) + poses + matrix;
    std::string points_only;
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            const unsigned k = o * second + j;
            // Built by appending: inserting gives a false -Wrestrict from g++ 12.
            std::string line = point(o, j);
            line.pop_back();
            line.append(k % 41, '5');
            line += k % 997 == 3 ? " \r7\n" : "\n";
            lf += line;
            points_only += line;
            if (k % 1999 == 5) {
                lf += "# station note\n";
            }
        }
    }
    const std::string crlf = with_crlf(lf);
    ASSERT_GT(crlf.size(), std::size_t{2} << 20);

    for (const std::string factor : {"1", "0.5"}) {
        SCOPED_TRACE("-rf " + factor + " -cf " + factor);
        sandbox box;
        box.write("lf.ptx", lf);
        box.write("crlf.ptx", crlf);
        for (const std::string name : {"lf", "crlf"}) {
            program_result r = box.thin({"-in", name + ".ptx", "-rf", factor, "-cf", factor});
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, rows_warning(name + ".ptx"));
        }
        const std::string out = "_" + factor + "X" + factor + ".ptx";
        EXPECT_EQ(box.entries(), (file_set{"lf.ptx", "crlf.ptx", "lf" + out, "crlf" + out}));
        const std::string lf_output = box.read("lf" + out);
        EXPECT_TRUE(box.read("crlf" + out) == lf_output) << "outputs differ";
        if (factor == "1") {
            EXPECT_TRUE(lf_output == counts(first, second) + poses + matrix + points_only);
        }
    }
}

// --- end of the input --------------------------------------------------------------------

// Many writers leave the last line without a line feed; the scan is still complete.
TEST(rangethin_e2e_end_of_input, unterminated_last_point_line_is_not_dropped) {
    check_file_cases({
        {"kept", without_last_line_feed(scan(2, 2)), 1, 1, rows_warning("in.ptx"), scan(2, 2)},
        {"dropped by the steps", without_last_line_feed(scan(2, 2)), 2, 2, rows_warning("in.ptx"),
         counts(1, 1) + poses + matrix + point(0, 0)},
        {"second scan", without_last_line_feed(scan(1, 1) + scan(1, 3)), 1, 1,
         rows_warning("in.ptx"), scan(1, 1) + scan(1, 3)},
        {"short of the counts",
         without_last_line_feed(counts(2, 2) + poses + matrix + points({{0, 0}, {0, 1}, {1, 0}})),
         1, 1, incomplete_error("in.ptx"),
         counts(2, 2) + poses + matrix + points({{0, 0}, {0, 1}, {1, 0}})},
    });
}

TEST(rangethin_e2e_end_of_input, truncated_scan_is_kept_with_the_full_counts) {
    check_file_cases({
        {"fixture", fixture("truncated.ptx"), 1, 1, incomplete_error("in.ptx"),
         fixture("truncated.ptx")},
        {"thinned", scan(1, 1) + counts(3, 2) + poses + matrix + points({{0, 0}, {0, 1}, {1, 0}}),
         1, 2, incomplete_error("in.ptx"),
         scan(1, 1) + counts(2, 2) + poses + matrix + points({{0, 0}, {0, 1}})},
    });
}

TEST(rangethin_e2e_end_of_input, header_failure_deletes_output_unless_input_ended) {
    const std::string first = scan(1, 1);
    check_file_cases({
        {"ends after first count", first + "3\n", 1, 2, columns_error("in.ptx"), first + "2\n"},
        {"empty line for second count", first + "3\n\n2\n" + poses + matrix + point(0, 0), 1, 1,
         columns_error("in.ptx"), std::nullopt},
        {"bad pose line then more lines",
         first + counts(1, 2) + "0 0 0\nnot a pose\n0 1 0\n0 0 1\n" + matrix +
             points({{0, 0}, {0, 1}}),
         1, 1, pose_error("in.ptx"), std::nullopt},
        {"pose lines cut by the end", first + counts(2, 2) + "0 0 0\n1 0 0\n", 1, 1,
         pose_error("in.ptx"), first + counts(2, 2) + "0 0 0\n1 0 0\n"},
        {"unterminated bad pose line", first + counts(2, 2) + "0 0 0\n0 0", 1, 1,
         pose_error("in.ptx"), first + counts(2, 2) + "0 0 0\n"},
    });
}

// A broken scan with more data behind it: the output goes, and an older file of its name
// goes too, as it would if the output had been written in its place.
TEST(rangethin_e2e_end_of_input, header_failure_before_the_end_removes_an_older_output) {
    const std::string first = scan(1, 1);
    const std::string more = points({{0, 0}, {0, 1}});
    check_file_cases(
        {
            {"no first count although lines remain", first + "\n\n" + first, 1, 1,
             rows_warning("in.ptx"), std::nullopt},
            {"empty line for second count", first + "3\n\n2\n" + poses + matrix + more, 1, 1,
             columns_error("in.ptx"), std::nullopt},
            {"bad pose line then more lines",
             first + counts(1, 2) + "0 0 0\nnot a pose\n0 1 0\n0 0 1\n" + matrix + more, 1, 1,
             pose_error("in.ptx"), std::nullopt},
            {"bad matrix line then more lines",
             first + counts(1, 2) + poses + "1 0 0 0\n0 1 0 0\nx\n0 0 0 1\n" + more, 1, 1,
             matrix_error("in.ptx"), std::nullopt},
            {"the same break at the end of the input keeps the output",
             first + counts(2, 2) + "0 0 0\n1 0 0\n", 1, 1, pose_error("in.ptx"),
             first + counts(2, 2) + "0 0 0\n1 0 0\n"},
        },
        true);
}

// Going on after a short matrix would read matrix lines as point lines.
TEST(rangethin_e2e_end_of_input, short_matrix_is_not_passed_over_in_silence) {
    const std::string first = scan(1, 1);
    check_file_cases({
        {"fixture", fixture("bad_matrix.ptx"), 1, 1, matrix_error("in.ptx"), std::nullopt},
        {"text in the fourth line",
         first + counts(1, 1) + poses + "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 x 1\n" + point(0, 0), 1, 1,
         matrix_error("in.ptx"), std::nullopt},
        {"matrix cut by the end", first + counts(1, 1) + poses + "1 0 0 0\n0 1 0 0\n", 1, 1,
         matrix_error("in.ptx"), first + counts(1, 1) + poses},
        {"unterminated short matrix line",
         first + counts(1, 1) + poses + "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0", 1, 1,
         matrix_error("in.ptx"), first + counts(1, 1) + poses},
    });
}

// Editors often leave empty lines after the last scan; they end the file normally.
TEST(rangethin_e2e_end_of_input, blank_tail_does_not_delete_a_complete_output) {
    const std::string s = scan(1, 1);
    check_file_cases({
        {"one empty line", s + "\n", 1, 1, rows_warning("in.ptx"), s},
        {"several empty lines", s + "\n\n\n", 1, 1, rows_warning("in.ptx"), s},
        {"blanks, tabs and carriage returns", s + "\n \t\r\n\t\n\r\n", 1, 1, rows_warning("in.ptx"),
         s},
        {"unterminated blanks", s + "\n   ", 1, 1, rows_warning("in.ptx"), s},
        {"text then end", s + "end of data\n", 1, 1, rows_warning("in.ptx"), s},
        {"empty line then text", s + "\n\nend of data\n", 1, 1, rows_warning("in.ptx"),
         std::nullopt},
        {"empty line then comment", s + "\n# end\n", 1, 1, rows_warning("in.ptx"), std::nullopt},
        {"empty line then a scan", s + "\n" + s, 1, 1, rows_warning("in.ptx"), std::nullopt},
    });
}

TEST(rangethin_e2e_end_of_input, crlf_input_gives_lf_output) {
    const std::string input = fixture("crlf.ptx");
    ASSERT_NE(input.find("\r\n"), std::string::npos);
    const std::string lf_ends = thinned_fixture(input, crlf_layout, 1, 1);
    check_file_cases({
        {"fixture", input, 1, 1, rows_warning("in.ptx"), lf_ends},
        {"with a blank tail", input + "\r\n\r\n", 1, 1, rows_warning("in.ptx"), lf_ends},
    });
}

// An input without a scan would otherwise give an empty "thinned" file.
TEST(rangethin_e2e_end_of_input, input_without_any_scan_keeps_no_output) {
    const std::string no_scan = rows_warning("in.ptx") + no_scan_error("in.ptx");
    check_file_cases({
        {"empty file", "", 1, 1, no_scan, std::nullopt},
        {"only empty lines", "\n\n", 1, 1, no_scan, std::nullopt},
        {"only blanks, unterminated", "  \t", 1, 1, no_scan, std::nullopt},
        {"only text", "no scan here\n", 1, 1, no_scan, std::nullopt},
        {"only comments", "# site 1\n# nothing yet\n", 1, 1, no_scan, std::nullopt},
        {"counts of zero only", "0\n0\n", 1, 1, no_scan, std::nullopt},
        {"text, an empty line, more text", "no scan\n\nhere\n", 2, 2, no_scan, std::nullopt},
    });
}

TEST(rangethin_e2e_end_of_input, input_without_any_scan_removes_an_older_output_and_fails) {
    sandbox box;
    box.write("empty.ptx", "");
    box.write("empty_1X1.ptx", scan(1, 1));
    box.write("a.ptx", scan(1, 1));
    program_result r = box.thin({"-in", "empty.ptx", "a.ptx", "-rs", "1", "-cs", "1"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              rows_warning("empty.ptx") + no_scan_error("empty.ptx") + rows_warning("a.ptx"));
    EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_1X1.ptx", "empty.ptx"}));
}

// --- files that cannot be used ----------------------------------------------------------

TEST(rangethin_e2e_files, zero_skip_is_rejected_per_input_before_opening) {
    const struct {
        std::string row_skip, col_skip, output;
    } cases[] = {
        {"0", "2", "a_0X2.ptx"},
        {"2", "0", "a_2X0.ptx"},
        {"0", "0", "a_0X0.ptx"},
        {"0.9", "1", "a_0X1.ptx"}, // an integer word stops at the "."
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        sandbox box;
        box.write("a.ptx", scan(1, 1));
        box.write(c.output, "old output\n");
        program_result r =
            box.thin({"-in", "a.ptx", "missing.ptx", "-rs", c.row_skip, "-cs", c.col_skip});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, zero_error + zero_error);
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", c.output}));
        EXPECT_EQ(box.read(c.output), "old output\n");
    }
}

TEST(rangethin_e2e_files, missing_input_leaves_an_existing_output_untouched) {
    sandbox box;
    box.write("missing_2X2.ptx", "keep me\n");
    box.write("a.ptx", scan(1, 1));
    program_result r = box.thin({"-in", "missing.ptx", "a.ptx", "-rs", "2", "-cs", "2"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, open_error("missing.ptx", no_such_file) + rows_warning("a.ptx"));
    EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_2X2.ptx", "missing_2X2.ptx"}));
    EXPECT_EQ(box.read("missing_2X2.ptx"), "keep me\n");
}

// Both open as streams and fail only on the first read; an output opened before that read
// would wipe an older file of the same name.
TEST(rangethin_e2e_files, unreadable_input_creates_no_output) {
    const struct {
        const char* name;
        std::string input;
        std::string output;
        std::string reason;
    } cases[] = {
        {"directory", "scan.ptx", "scan_1X1.ptx", is_a_directory},
        // root reads any file whatever its mode; address 0 of a process is never mapped
        {"read error", "/proc/self/mem", "subs_1X1_0.ptx", io_error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.make_dir("scan.ptx");
        box.write(c.output, "keep me\n");
        program_result r = box.thin({"-in", c.input, "-rs", "1", "-cs", "1"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, open_error(c.input, c.reason));
        EXPECT_EQ(box.entries(), (file_set{"scan.ptx/", c.output}));
        EXPECT_EQ(box.read(c.output), "keep me\n");
    }
}

TEST(rangethin_e2e_files, output_name_held_by_a_directory_cannot_be_opened) {
    sandbox box;
    box.write("a.ptx", scan(1, 1));
    box.write("a_2X2.ptx/inside", "keep me\n");
    box.write("b.ptx", scan(1, 1));
    program_result r = box.thin({"-in", "a.ptx", "b.ptx", "-rs", "2", "-cs", "2"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, open_error("a_2X2.ptx", is_a_directory) + rows_warning("b.ptx"));
    EXPECT_EQ(box.entries(),
              (file_set{"a.ptx", "a_2X2.ptx/", "a_2X2.ptx/inside", "b.ptx", "b_2X2.ptx"}));
    EXPECT_EQ(box.read("a_2X2.ptx/inside"), "keep me\n");
}

// A cut output left behind after a full disk would look like a thinned file.
// The reason is that of the full device, or of the file size limit.
struct write_failure_case {
    const char* name;
    std::string input;
    std::string (*err)(const std::string& reason);
};
std::vector<write_failure_case> write_failure_cases() {
    return {
        // fits any output buffer: the failure shows on closing, after the normal end
        {"small output", scan(2, 2),
         [](const std::string& reason) {
             return rows_warning("a.ptx") + write_error("a_1X1.ptx", reason) +
                    rows_warning("b.ptx");
         }},
        // a write fails while the scan is still being read: the file ends there, short of
        // its normal end
        {"output larger than any buffer", scan(400, 400),
         [](const std::string& reason) {
             return write_error("a_1X1.ptx", reason) + rows_warning("b.ptx");
         }},
    };
}

TEST(rangethin_e2e_files, write_failure_on_a_full_device_is_not_reported_as_success) {
    // Without the device the link would dangle and the program would create a plain file.
    if (!fs::is_character_file("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    for (const write_failure_case& c : write_failure_cases()) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("a.ptx", c.input);
        box.make_symlink("/dev/full", "a_1X1.ptx");
        box.write("b.ptx", scan(1, 1));
        program_result r = box.thin({"-in", "a.ptx", "b.ptx", "-rs", "1", "-cs", "1"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, c.err(no_space));
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", "b.ptx", "b_1X1.ptx"}));
        EXPECT_EQ(box.read("b_1X1.ptx"), scan(1, 1));
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

TEST(rangethin_e2e_files, write_failure_past_the_file_size_limit_is_not_reported_as_success) {
    const long limit = 100;
    ASSERT_LT(scan(1, 1).size(), static_cast<size_t>(limit));
    for (const write_failure_case& c : write_failure_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.input.size(), static_cast<size_t>(limit));
        sandbox box;
        box.write("a.ptx", c.input);
        box.write("b.ptx", scan(1, 1));
        program_result r =
            box.thin({"-in", "a.ptx", "b.ptx", "-rs", "1", "-cs", "1"}, "tools/rangethin", {limit});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, c.err(file_too_large));
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", "b.ptx", "b_1X1.ptx"}));
        EXPECT_EQ(box.read("b_1X1.ptx"), scan(1, 1));
    }
}

TEST(rangethin_e2e_files, several_inputs_report_in_order_and_one_failure_stops_none) {
    sandbox box;
    box.write("a.ptx", scan(1, 1));
    box.write("bad.ptx", counts(1, 1) + "0 0\n" + poses + matrix + point(0, 0));
    box.make_dir("dir.ptx");
    box.write("b.ptx", scan(2, 1));
    program_result r = box.thin(
        {"-in", "a.ptx", "missing.ptx", "bad.ptx", "dir.ptx", "b.ptx", "-rs", "1", "-cs", "1"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, rows_warning("a.ptx") + open_error("missing.ptx", no_such_file) +
                         pose_error("bad.ptx") + open_error("dir.ptx", is_a_directory) +
                         rows_warning("b.ptx"));
    EXPECT_EQ(box.entries(),
              (file_set{"a.ptx", "a_1X1.ptx", "bad.ptx", "b.ptx", "b_1X1.ptx", "dir.ptx/"}));
    EXPECT_EQ(box.read("a_1X1.ptx"), scan(1, 1));
    EXPECT_EQ(box.read("b_1X1.ptx"), scan(2, 1));
}

} // namespace
