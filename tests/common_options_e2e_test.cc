// Whole-program tests of what both programs take alike: -outdir, where every output goes
// into the folder given, under the name it has in the current directory (a folder that
// does not exist rejects the command line before anything is written); and the long
// options --help and --version.

#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

using namespace rangekit_test::texts;
namespace fs = std::filesystem;
using rangekit_test::program_result;
using rangekit_test::sandbox;
using words = std::vector<std::string>;
using file_set = std::set<std::string>;

const std::string output_dir_error = "ERROR: output_dir must be an existing directory\n\n";

// Two scans of one point each.
const std::string input =
    ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n" + ptx_header(1, 1) + "7 8 9 0.25 1 2 3\n";
// The fourth number of a point line, 0.5, moves behind the colour and the constant 255.
const std::string first_ply = ply(1, "1 2 3 4 5 6 255 0.5 \n");
const std::string second_ply = ply(1, "7 8 9 1 2 3 255 0.25 \n");

// One program with its flags and what it writes for in/a.ptx.
struct program {
    const char* path;
    const char* name;
    words flags;
    std::string err_before;                                   // before the messages of the inputs
    std::string (*input_message)(const std::string& input);   // what a good input ends with
    std::vector<std::pair<std::string, std::string>> outputs; // name, bytes
    std::string help;                                         // what --help prints
    words value_flag; // a flag that takes a value, and one, that changes nothing here

    std::string err_per_input(const std::string& input_name = "in/a.ptx") const {
        return input_message != nullptr ? input_message(input_name) : "";
    }
};

const std::string thin_help =
    "Usage: rangethin -in FILE... (-rf ROW_FACTOR -cf COL_FACTOR | -rs ROW_SKIP -cs COL_SKIP) "
    "[-outdir DIR] [-noprogress]\n"
    "\n"
    "  -in FILE...     the PTX files to thin, each into a new PTX file; required\n"
    "  -rf ROW_FACTOR  keep this fraction, in (0, 1], of the positions along the second count\n"
    "  -cf COL_FACTOR  keep this fraction, in (0, 1], of the positions along the first count\n"
    "  -rs ROW_SKIP    keep every ROW_SKIP-th position along the second count, without factors\n"
    "  -cs COL_SKIP    keep every COL_SKIP-th position along the first count, without factors\n"
    "  -outdir DIR     write the outputs into the existing folder DIR; default: the current one\n"
    "  -noprogress     no status line; default: one on a terminal for inputs that take a while\n"
    "  -h              print the list of flags and their names, and stop\n"
    "  --help          print this text and stop\n"
    "  --version       print the version and stop\n"
    "\n"
    "The manual: man rangethin (in the source tree: man -l man/rangethin.1)\n";
const std::string conv_help =
    "Usage: rangeconv -in FILE... [-transf] [-binary] [-nozero] [-double] [-nocolor] [-normals] "
    "[-threads N] [-outdir DIR] [-noprogress]\n"
    "\n"
    "  -in FILE...  the PTX files to convert, each scan into a PLY file; required\n"
    "  -transf      move the points by their scan's registration; default: scanner coordinates\n"
    "  -binary      write binary little-endian PLY files; default: ASCII\n"
    "  -nozero      leave out the points whose x, y and z are all 0; default: keep every point\n"
    "  -double      x, y, z as doubles, every digit kept; default: single precision, 6 digits\n"
    "  -nocolor     no red, green, blue and alpha: x, y, z and quality; default: with colour\n"
    "  -normals     give every vertex its surface's normal, facing the scanner; default: none\n"
    "  -threads N   convert on N threads, 1 to 256; default: the processors, at most 16\n"
    "  -outdir DIR  write the outputs into the existing folder DIR; default: the current one\n"
    "  -noprogress  no status line; default: one on a terminal for inputs that take a while\n"
    "  -h           print the list of flags and their names, and stop\n"
    "  --help       print this text and stop\n"
    "  --version    print the version and stop\n"
    "\n"
    "The manual: man rangeconv (in the source tree: man -l man/rangeconv.1)\n";

std::vector<program> programs() {
    return {
        {RANGETHIN_PATH,
         "rangethin",
         {"-rs", "1", "-cs", "1"},
         "",
         rows_warning,
         {{"a_1X1.ptx", input}},
         thin_help,
         {"-rf", "0.5"}},
        {RANGECONV_PATH,
         "rangeconv",
         {},
         not_applied,
         nullptr,
         {{"a_0.ply", first_ply}, {"a_1.ply", second_ply}},
         conv_help,
         {"-threads", "2"}},
    };
}

// Puts the extra words last, so that a case can end the command line with a bare -outdir that has
// no value after it. The input name is relative to the sandbox.
program_result run(const sandbox& box, const program& p, const words& extra,
                   const rangekit_test::run_limits& limits = {}) {
    words args{"-in", "in/a.ptx"};
    args.insert(args.end(), p.flags.begin(), p.flags.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return box.run(p.path, p.name, args, limits);
}

words with_flags(const program& p, words args) {
    args.insert(args.end(), p.flags.begin(), p.flags.end());
    return args;
}

TEST(common_options_e2e, outputs_go_into_the_folder_under_their_names) {
    for (const program& p : programs()) {
        sandbox box;
        box.write("in/a.ptx", input);
        box.make_dir("out");
        for (const std::string& dir :
             {std::string("out"), box.path("out") + "/", std::string("./out//")}) {
            SCOPED_TRACE(std::string(p.name) + " -outdir " + dir);
            for (const auto& entry : fs::directory_iterator(box.root() / "out")) {
                fs::remove(entry.path());
            }
            const program_result r = run(box, p, {"-outdir", dir});
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, p.err_before + p.err_per_input());
            file_set expected{"in/", "in/a.ptx", "out/"};
            for (const auto& [name, bytes] : p.outputs) {
                expected.insert("out/" + name);
                EXPECT_EQ(box.read("out/" + name), bytes) << name;
            }
            EXPECT_EQ(box.entries(), expected);
        }
    }
}

TEST(common_options_e2e, a_folder_that_does_not_exist_rejects_the_command_line) {
    for (const program& p : programs()) {
        // The four ways to go wrong are a name that is not there, the name of a plain file, an
        // empty name, and the option without a value.
        for (const words& extra : {words{"-outdir", "missing"}, words{"-outdir", "in/a.ptx"},
                                   words{"-outdir", ""}, words{"-outdir"}}) {
            SCOPED_TRACE(std::string(p.name) + " " + extra.back());
            sandbox box;
            box.write("in/a.ptx", input);
            const program_result r = run(box, p, extra);
            EXPECT_EQ(r.exit_status, 1);
            // This is all of standard error: not even the text that otherwise precedes the inputs'
            // messages is printed. The status is 1, where an output that fails later gives 2.
            EXPECT_EQ(r.err, output_dir_error);
            EXPECT_EQ(box.entries(), (file_set{"in/", "in/a.ptx"}));
        }
    }
}

// -outdir takes one word: a name after it is no input, and says so, as any word that
// no flag takes.
TEST(common_options_e2e, words_after_the_folder_are_ignored_with_a_warning) {
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a.ptx", input);
        box.write("in/b.ptx", input);
        box.make_dir("out");
        const program_result r = run(box, p, {"-outdir", "out", "in/b.ptx", "more"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, ignored_word("in/b.ptx") + ignored_word("more") + p.err_before +
                             p.err_per_input());
        file_set expected{"in/", "in/a.ptx", "in/b.ptx", "out/"};
        for (const auto& [name, bytes] : p.outputs) {
            expected.insert("out/" + name);
        }
        EXPECT_EQ(box.entries(), expected);
    }
}

TEST(common_options_e2e, a_folder_that_cannot_be_written_gets_no_output) {
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a.ptx", input);
        box.make_dir("out");
        // As root the bits would not count: the program runs as nobody then, which may
        // enter the sandbox and read the input.
        fs::permissions(box.root(), fs::perms::owner_all | fs::perms::group_read |
                                        fs::perms::group_exec | fs::perms::others_read |
                                        fs::perms::others_exec);
        fs::permissions(box.root() / "in",
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(box.root() / "out", fs::perms::owner_read | fs::perms::owner_exec |
                                                fs::perms::others_read | fs::perms::others_exec);
        const std::string copy = box.open_copy(p.path, p.name);
        rangekit_test::run_limits limits;
        limits.without_root = true;
        words args{"-in", "in/a.ptx"};
        args.insert(args.end(), p.flags.begin(), p.flags.end());
        args.insert(args.end(), {"-outdir", "out"});
        const program_result r = box.run(copy, p.name, args, limits);
        fs::permissions(box.root() / "out", fs::perms::owner_all);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err,
                  p.err_before + open_error("out/" + p.outputs.front().first, permission_denied));
        EXPECT_EQ(box.entries(),
                  (file_set{"bin/", "bin/" + std::string(p.name), "in/", "in/a.ptx", "out/"}));
    }
}

// A file that cannot be opened is named with the system's reason: an input that may not
// be read (the program runs as nobody when the test is root, so that the bits count), one
// below a file where a folder should be, and an output name that a folder holds. The
// inputs after them are converted as ever.
TEST(common_options_e2e, a_file_that_cannot_be_opened_is_named_with_the_reason) {
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a.ptx", input);
        box.write("in/b.ptx", input);
        box.write("in/closed.ptx", input);
        const std::string held = "out/b" + p.outputs.front().first.substr(1);
        box.make_dir(held);
        fs::permissions(box.root(),
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(box.root() / "in",
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        fs::permissions(box.root() / "in/closed.ptx", fs::perms::none);
        fs::permissions(box.root() / "out", fs::perms::all);
        const std::string copy = box.open_copy(p.path, p.name);
        rangekit_test::run_limits limits;
        limits.without_root = true;
        const program_result r = box.run(copy, p.name,
                                         with_flags(p, {"-in", "in/closed.ptx", "in/a.ptx/x.ptx",
                                                        "in/b.ptx", "in/a.ptx", "-outdir", "out"}),
                                         limits);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, p.err_before + open_error("in/closed.ptx", permission_denied) +
                             open_error("in/a.ptx/x.ptx", "Not a directory") +
                             open_error(held, is_a_directory) + p.err_per_input("in/a.ptx"));
        file_set expected{"bin/",     "bin/" + std::string(p.name),
                          "in/",      "in/a.ptx",
                          "in/b.ptx", "in/closed.ptx",
                          "out/",     held + "/"};
        for (const auto& [name, bytes] : p.outputs) {
            expected.insert("out/" + name);
            EXPECT_EQ(box.read("out/" + name), bytes) << name;
        }
        EXPECT_EQ(box.entries(), expected);
    }
}

TEST(common_options_e2e, an_output_that_would_be_the_input_is_refused) {
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a.ptx", input);
        box.make_dir("out");
        const std::string& last = p.outputs.back().first;
        box.make_symlink(box.path("in/a.ptx"), "out/" + last);
        const program_result r = run(box, p, {"-outdir", "out"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, p.err_before + open_error("out/" + last, no_reason));
        EXPECT_EQ(box.read("in/a.ptx"), input);
        file_set expected{"in/", "in/a.ptx", "out/", "out/" + last + "@"};
        for (std::size_t k = 0; k + 1 < p.outputs.size(); ++k) {
            expected.insert("out/" + p.outputs[k].first);
            EXPECT_EQ(box.read("out/" + p.outputs[k].first), p.outputs[k].second);
        }
        EXPECT_EQ(box.entries(), expected);
    }
}

// An output name in the folder that is a relative link leads where the link says from the
// link's own folder, as open() follows it, not from the working directory. The working
// directory has folders of the same names, so that a link read from there would be
// followed too, into the wrong place.
TEST(common_options_e2e, a_relative_link_in_the_folder_leads_from_the_folder) {
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a.ptx", input);
        for (const char* dir : {"work/sub", "store", "deep/out/sub", "deep/store"}) {
            box.make_dir(dir);
        }
        file_set expected{"in/",   "in/a.ptx",  "work/",         "work/sub/",  "store/",
                          "deep/", "deep/out/", "deep/out/sub/", "deep/store/"};
        for (std::size_t k = 0; k < p.outputs.size(); ++k) {
            const std::string& name = p.outputs[k].first;
            const std::string target = (k % 2 == 0 ? "../store/" : "sub/") + name;
            box.make_symlink(target, "deep/out/" + name);
            expected.insert("deep/out/" + name + "@");
            expected.insert((k % 2 == 0 ? "deep/store/" : "deep/out/sub/") + name);
        }
        words args{"-in", "../in/a.ptx"};
        args.insert(args.end(), p.flags.begin(), p.flags.end());
        args.insert(args.end(), {"-outdir", "../deep/out"});
        const program_result r = box.run_in("work", p.path, p.name, args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, p.err_before + p.err_per_input("../in/a.ptx"));
        EXPECT_EQ(box.entries(), expected);
        for (const auto& [name, bytes] : p.outputs) {
            EXPECT_EQ(box.read("deep/out/" + name), bytes) << name;
        }
    }
}

// --help is -h; --version prints one line on standard output and nothing else is done.
// The first of them counts.
TEST(common_options_e2e, long_help_and_version) {
    for (const program& p : programs()) {
        sandbox box;
        box.write("in/a.ptx", input);
        const program_result help = run(box, p, {"-h"});
        ASSERT_EQ(help.exit_status, 0);
        const struct {
            words args;
            std::string out;
            std::string err;
        } cases[] = {
            {{"--help"}, "", p.help},
            {{"--help", "-h", "--version"}, "", p.help},
            {{"-h", "--help"}, "", p.help},
            {{"--help", "-x", "stray"}, "", p.help},
            {{"--version"}, version_line(p.name), ""},
            {{"--version", "--help"}, version_line(p.name), ""},
        };
        for (const auto& c : cases) {
            for (const bool with_input : {false, true}) {
                SCOPED_TRACE(std::string(p.name) + " " + c.args.front() +
                             (with_input ? " with -in" : ""));
                std::vector<std::string> argv{p.name};
                if (with_input) {
                    argv.insert(argv.end(), {"-in", "in/a.ptx"});
                    argv.insert(argv.end(), p.flags.begin(), p.flags.end());
                }
                argv.insert(argv.end(), c.args.begin(), c.args.end());
                const program_result r =
                    rangekit_test::run_program(p.path, argv, box.root().string());
                EXPECT_EQ(r.exit_status, 0);
                EXPECT_EQ(r.out, c.out);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(box.entries(), (file_set{"in/", "in/a.ptx"}));
            }
        }
    }
}

} // namespace

// Off a terminal there is no status line to turn off: -noprogress, wherever it
// stands, leaves every byte of the messages and outputs and the status as they are.
TEST(common_options_e2e, noprogress_changes_nothing_off_a_terminal) {
    for (const program& p : programs()) {
        // The second case adds a name that does not exist, so that error messages are compared as
        // well as a normal run.
        for (const words& extra : {words{"-noprogress"}, words{"-noprogress", "-in", "missing"}}) {
            SCOPED_TRACE(std::string(p.name) + " with " + std::to_string(extra.size()) + " words");
            // Each run has a sandbox of its own, so neither can find the other's outputs in place.
            sandbox plain_box;
            sandbox quiet_box;
            for (sandbox* box : {&plain_box, &quiet_box}) {
                box->write("in/a.ptx", input);
            }
            // Drops -noprogress, the first word in both cases: the first leaves nothing, the
            // second leaves "-in missing".
            const words without(extra.begin() + 1, extra.end());
            const program_result plain = run(plain_box, p, without);
            const program_result quiet = run(quiet_box, p, extra);
            EXPECT_EQ(quiet.exit_status, plain.exit_status);
            EXPECT_EQ(quiet.out, plain.out);
            EXPECT_EQ(quiet.err, plain.err);
            EXPECT_EQ(quiet_box.entries(), plain_box.entries());
            // Equal listings show only equal names, so the bytes are checked too, against the
            // fixed expected texts. The outputs of in/a.ptx are due in both cases, whatever
            // becomes of the missing input.
            for (const auto& [name, bytes] : p.outputs) {
                EXPECT_EQ(quiet_box.read(name), bytes) << name;
            }
        }
    }
}

namespace {

void expect_outputs(const sandbox& box, const program& p, file_set expected,
                    const std::string& dir = "") {
    for (const auto& [name, bytes] : p.outputs) {
        expected.insert(dir + name);
        EXPECT_EQ(box.read(dir + name), bytes) << name;
    }
    EXPECT_EQ(box.entries(), expected);
}

// Every word that no flag took is named before anything else, in command-line order; the
// run is the one without those words.
TEST(common_options_e2e, words_no_flag_took_are_warned_about_first) {
    for (const program& p : programs()) {
        const std::string& flag = p.value_flag[0];
        const struct {
            words args;
            std::string warnings;
        } cases[] = {
            {{"stray", "-in", "in/a.ptx"}, ignored_word("stray")},
            {{"-in", "in/a.ptx", "-tranfs", "in/b.ptx"},
             unknown_option("-tranfs") + ignored_word("in/b.ptx")},
            {{"-in", "in/a.ptx", "-noprogress", "after", "a flag"},
             ignored_word("after") + ignored_word("a flag")},
            {{"-in", "in/a.ptx", flag, p.value_flag[1], "after_a_value"},
             ignored_word("after_a_value")},
            {{"-in", "in/a.ptx", "-Binary", "--transf", "-treads", "2"},
             unknown_option("-Binary") + unknown_option("--transf") + unknown_option("-treads") +
                 ignored_word("2")},
            {{"-in", "in/a.ptx", "-noprogress", "-noprogress"}, repeated_option("-noprogress")},
            // the list of a repeated -in, and the value of a repeated value flag, go with it
            {{"-in", "in/a.ptx", "-in", "in/b.ptx", "in/c.ptx"}, repeated_option("-in")},
            {{"-in", "in/a.ptx", flag, p.value_flag[1], flag, "-x"}, repeated_option(flag)},
            {{"first", "-in", "in/a.ptx", "-", "", "bad\tword\033[2J"},
             ignored_word("first") + unknown_option("-") + ignored_word("") +
                 ignored_word("bad?word?[2J")},
        };
        for (const auto& c : cases) {
            std::string line;
            for (const std::string& w : c.args) {
                line += " [" + w + "]";
            }
            SCOPED_TRACE(std::string(p.name) + line);
            sandbox box;
            box.write("in/a.ptx", input);
            const program_result r = box.run(p.path, p.name, with_flags(p, c.args));
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, c.warnings + p.err_before + p.err_per_input());
            expect_outputs(box, p, {"in/", "in/a.ptx"});
        }
        // Not when the usage text is what was asked for; before the parse error otherwise.
        sandbox box;
        const program_result help = box.run(p.path, p.name, {"-h"});
        const program_result asked = box.run(p.path, p.name, {"stray", "-h", "-x", "-h"});
        EXPECT_EQ(asked.exit_status, 0);
        EXPECT_EQ(asked.err, help.err);
        const program_result no_inputs = box.run(p.path, p.name, {"stray", "-x"});
        EXPECT_EQ(no_inputs.exit_status, 1);
        EXPECT_EQ(no_inputs.err, ignored_word("stray") + unknown_option("-x") +
                                     "ERROR: while parsing params\n\n\n" + help.err);
        const program_result version =
            rangekit_test::run_program(p.path, {p.name, "--version", "stray"}, box.root().string());
        EXPECT_EQ(version.exit_status, 0);
        EXPECT_EQ(version.err, ignored_word("stray"));
    }
}

// An output that this run wrote is never replaced by a later input's: that input is
// refused before anything of it is written, and counts as failed.
TEST(common_options_e2e, an_output_written_earlier_in_the_run_is_not_replaced) {
    const std::string other = ptx_header(1, 1) + "9 9 9 0.5 9 9 9\n";
    for (const program& p : programs()) {
        for (const std::string dir : {"", "out/", "./out//"}) {
            const std::string first_output = dir + p.outputs.front().first;
            const struct {
                const char* name;
                words inputs;
                std::string err;
            } cases[] = {
                {"same name in two folders",
                 {"in/a.ptx", "other/a.ptx"},
                 p.err_per_input() + written_earlier_error(first_output)},
                {"the same input twice",
                 {"in/a.ptx", "in/a.ptx"},
                 p.err_per_input() + written_earlier_error(first_output)},
                {"another spelling of the same input",
                 {"in/a.ptx", "in/../in/a.ptx", "in/b.ptx"},
                 p.err_per_input() + written_earlier_error(first_output) +
                     p.err_per_input("in/b.ptx")},
            };
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(p.name) + ", " + c.name + ", outputs in '" + dir + "'");
                sandbox box;
                box.write("in/a.ptx", input);
                box.write("in/b.ptx", other);
                box.write("other/a.ptx", other);
                words args{"-in"};
                args.insert(args.end(), c.inputs.begin(), c.inputs.end());
                if (!dir.empty()) {
                    box.make_dir("out");
                    args.insert(args.end(), {"-outdir", dir});
                }
                const program_result r = box.run(p.path, p.name, with_flags(p, args));
                EXPECT_EQ(r.exit_status, 2);
                EXPECT_EQ(r.err, p.err_before + c.err);
                for (const auto& [name, bytes] : p.outputs) {
                    EXPECT_EQ(box.read(dir.empty() ? name : "out/" + name), bytes) << name;
                }
            }
        }

        // A name that leads to a file this run wrote, through a link, is that file.
        SCOPED_TRACE(std::string(p.name) + ", a link to an output of the run");
        sandbox box;
        box.write("in/a.ptx", input);
        box.write("in/b.ptx", input);
        const std::string first_output = p.outputs.front().first;
        // Built by appending: g++ 12 warns falsely (-Wrestrict) on "b" + string.
        std::string linked = "b";
        linked += first_output.substr(1);
        box.make_symlink(first_output, linked);
        const program_result linked_run =
            box.run(p.path, p.name, with_flags(p, {"-in", "in/a.ptx", "in/b.ptx"}));
        EXPECT_EQ(linked_run.exit_status, 2);
        EXPECT_EQ(linked_run.err, p.err_before + p.err_per_input() + written_earlier_error(linked));
        expect_outputs(box, p, {"in/", "in/a.ptx", "in/b.ptx", linked + "@"});

        // Outputs of an earlier run are replaced as ever.
        const program_result again = box.run(p.path, p.name, with_flags(p, {"-in", "in/a.ptx"}));
        EXPECT_EQ(again.exit_status, 0);
        EXPECT_EQ(again.err, p.err_before + p.err_per_input());
        expect_outputs(box, p, {"in/", "in/a.ptx", "in/b.ptx", linked + "@"});
    }
}

// Every message about one file names it: an input as it was given, an output as the path
// it is written to; control characters in a name are shown as '?'.
TEST(common_options_e2e, messages_name_their_file_with_control_characters_shown) {
    const std::string cut = ptx_header(1, 2) + "1 2 3 0.5 4 5 6\n";
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/a scan.ptx", input);
        box.write("in/cut\nshort.ptx", cut);
        box.make_dir("my out");
        // The output name of the first input is held by a folder.
        const std::string blocked = "my out/a scan" + p.outputs.front().first.substr(1);
        box.make_dir(blocked);
        const program_result r =
            box.run(p.path, p.name,
                    with_flags(p, {"-in", "in/no such\tfile.ptx", "in/a scan.ptx",
                                   "in/cut\nshort.ptx", "-outdir", "my out"}));
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, p.err_before + open_error("in/no such?file.ptx", no_such_file) +
                             open_error(blocked, is_a_directory) +
                             incomplete_error("in/cut?short.ptx"));
    }
}

// The warnings about words no flag took are left out only where the usage text is
// shown: with -h, or with --help before any --version; --version before --help, with or
// without -h, prints them and the version line, as without -h.
TEST(common_options_e2e, unused_words_with_usage_and_version_flags) {
    struct named_program {
        const char* path;
        const char* name;
    };
    for (const named_program& p :
         {named_program{RANGETHIN_PATH, "rangethin"}, named_program{RANGECONV_PATH, "rangeconv"},
          named_program{RANGEINFO_PATH, "rangeinfo"}}) {
        sandbox box;
        const std::string root = box.root().string();
        const auto run = [&](const words& args) {
            words argv{p.name};
            argv.insert(argv.end(), args.begin(), args.end());
            return rangekit_test::run_program(p.path, argv, root);
        };
        const std::string usage = run({"-h"}).err;
        const std::string help = run({"--help"}).err;
        ASSERT_NE(usage, help);
        const std::string version = version_line(p.name);
        const struct {
            words args;
            std::string out, err;
        } cases[] = {
            {{"-h", "--version", "stray"}, version, ignored_word("stray")},
            {{"stray", "--version", "-h", "-x"},
             version,
             ignored_word("stray") + unknown_option("-x")},
            {{"--version", "-h", "-h"}, version, repeated_option("-h")},
            {{"-h", "stray", "--version", "--help"}, version, ignored_word("stray")},
            {{"-h", "stray", "--help", "--version"}, "", help},
            {{"stray", "-x", "-h"}, "", usage},
        };
        for (const auto& c : cases) {
            std::string line;
            for (const std::string& w : c.args) {
                line += " " + w;
            }
            SCOPED_TRACE(p.name + line);
            const program_result r = run(c.args);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.out, c.out);
            EXPECT_EQ(r.err, c.err);
            EXPECT_TRUE(box.entries().empty());
        }
    }
}

// Every control character, DEL (0x7f) among them, as it would be in a name.
std::string control_bytes() {
    std::string bytes;
    for (int c = 1; c < 0x20; ++c) {
        bytes += static_cast<char>(c);
    }
    return bytes + '\x7f';
}

// A name of every control character shows each as '?' in every message of the
// three programs: an input that cannot be opened, that ends, that is cut
// short or holds no scan, an output this run wrote already, a picture that
// cannot be made, a word no flag took.
TEST(common_options_e2e, every_control_character_of_a_name_shows_as_a_question_mark) {
    const std::string odd = control_bytes();
    const std::string shown(odd.size(), '?');
    const std::string cut = ptx_header(1, 2) + "1 2 3 0.5 4 5 6\n";
    for (const program& p : programs()) {
        SCOPED_TRACE(p.name);
        sandbox box;
        box.write("in/" + odd + ".ptx", input);
        box.write("other/" + odd + ".ptx", input);
        box.write("in/cut" + odd + ".ptx", cut);
        const program_result r =
            box.run(p.path, p.name,
                    with_flags(p, {odd, "-in", "in/missing" + odd + ".ptx", "in/" + odd + ".ptx",
                                   "other/" + odd + ".ptx", "in/cut" + odd + ".ptx"}));
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, ignored_word(shown) + p.err_before +
                             open_error("in/missing" + shown + ".ptx", no_such_file) +
                             p.err_per_input("in/" + shown + ".ptx") +
                             written_earlier_error(shown + p.outputs.front().first.substr(1)) +
                             incomplete_error("in/cut" + shown + ".ptx"));
    }
    SCOPED_TRACE("rangeinfo");
    sandbox box;
    box.write("in/" + odd + ".ptx", input);
    box.write("in/cut" + odd + ".ptx", cut);
    box.write("in/words" + odd + ".ptx", "no scan here\n");
    // The first picture's name is held by a folder.
    box.make_dir("p/" + odd + "_0.png");
    const program_result r = rangekit_test::run_program(
        RANGEINFO_PATH,
        {"rangeinfo", odd, "-in", "in/missing" + odd + ".ptx", "in/" + odd + ".ptx",
         "in/cut" + odd + ".ptx", "in/words" + odd + ".ptx", "-png", "p"},
        box.root().string());
    EXPECT_EQ(r.exit_status, 2);
    // The summaries name the files so too.
    EXPECT_EQ(std::count_if(r.out.begin(), r.out.end(),
                            [](char c) { return c != '\n' && (c < 0x20 || c == 0x7f); }),
              0)
        << r.out;
    EXPECT_NE(r.out.find("in/cut" + shown + ".ptx: "), std::string::npos) << r.out;
    EXPECT_EQ(r.err, ignored_word(shown) + open_error("in/missing" + shown + ".ptx", no_such_file) +
                         open_error("p/" + shown + "_0.png", is_a_directory) +
                         incomplete_error("in/cut" + shown + ".ptx") +
                         cols_warning("in/words" + shown + ".ptx"));
}

} // namespace
