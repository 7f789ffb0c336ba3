// Whole-program tests of what both programs take alike: -outdir, where every output goes
// into the folder given, under the name it has in the current directory (a folder that
// does not exist rejects the command line before anything is written); and the long
// options --help and --version.

#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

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
const std::string first_ply = ply(1, "1 2 3 4 5 6 255 0.5 \n");
const std::string second_ply = ply(1, "7 8 9 1 2 3 255 0.25 \n");

// One program with its flags and what it writes for in/a.ptx.
struct program {
    const char* path;
    const char* name;
    words flags;
    std::string err_before; // before the messages of the inputs
    std::string err_per_input;
    std::vector<std::pair<std::string, std::string>> outputs; // name, bytes
};

std::vector<program> programs() {
    return {
        {RANGETHIN_PATH,
         "rangethin",
         {"-rs", "1", "-cs", "1"},
         "",
         rows_warning,
         {{"a_1X1.ptx", input}}},
        {RANGECONV_PATH,
         "rangeconv",
         {},
         not_applied,
         "",
         {{"a_0.ply", first_ply}, {"a_1.ply", second_ply}}},
    };
}

program_result run(const sandbox& box, const program& p, const words& extra,
                   const rangekit_test::run_limits& limits = {}) {
    words args{"-in", "in/a.ptx"};
    args.insert(args.end(), p.flags.begin(), p.flags.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return box.run(p.path, p.name, args, limits);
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
            EXPECT_EQ(r.err, p.err_before + p.err_per_input);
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
        for (const words& extra : {words{"-outdir", "missing"}, words{"-outdir", "in/a.ptx"},
                                   words{"-outdir", ""}, words{"-outdir"}}) {
            SCOPED_TRACE(std::string(p.name) + " " + extra.back());
            sandbox box;
            box.write("in/a.ptx", input);
            const program_result r = run(box, p, extra);
            EXPECT_EQ(r.exit_status, 1);
            EXPECT_EQ(r.err, output_dir_error);
            EXPECT_EQ(box.entries(), (file_set{"in/", "in/a.ptx"}));
        }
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
        // The build tree may lie in a folder closed to others: nobody runs a copy of the
        // program from the sandbox.
        const fs::path copy = box.root() / "bin" / p.name;
        fs::create_directories(copy.parent_path());
        fs::copy_file(p.path, copy);
        for (const fs::path& open_to_all : {copy.parent_path(), copy}) {
            fs::permissions(open_to_all,
                            fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
        }
        rangekit_test::run_limits limits;
        limits.without_root = true;
        words args{"-in", "in/a.ptx"};
        args.insert(args.end(), p.flags.begin(), p.flags.end());
        args.insert(args.end(), {"-outdir", "out"});
        const program_result r = box.run(copy.string(), p.name, args, limits);
        fs::permissions(box.root() / "out", fs::perms::owner_all);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, p.err_before + open_error);
        EXPECT_EQ(box.entries(),
                  (file_set{"bin/", "bin/" + std::string(p.name), "in/", "in/a.ptx", "out/"}));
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
        EXPECT_EQ(r.err, p.err_before + open_error);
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
        EXPECT_EQ(r.err, p.err_before + p.err_per_input);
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
            {{"--help"}, "", help.err},
            {{"--help", "-h", "--version"}, "", help.err},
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
        for (const words& extra : {words{"-noprogress"}, words{"-noprogress", "-in", "missing"}}) {
            SCOPED_TRACE(std::string(p.name) + " with " + std::to_string(extra.size()) + " words");
            sandbox plain_box;
            sandbox quiet_box;
            for (sandbox* box : {&plain_box, &quiet_box}) {
                box->write("in/a.ptx", input);
            }
            const words without(extra.begin() + 1, extra.end());
            const program_result plain = run(plain_box, p, without);
            const program_result quiet = run(quiet_box, p, extra);
            EXPECT_EQ(quiet.exit_status, plain.exit_status);
            EXPECT_EQ(quiet.out, plain.out);
            EXPECT_EQ(quiet.err, plain.err);
            EXPECT_EQ(quiet_box.entries(), plain_box.entries());
            for (const auto& [name, bytes] : p.outputs) {
                EXPECT_EQ(quiet_box.read(name), bytes) << name;
            }
        }
    }
}
