// rangethin and rangeconv when reading an input fails after it was opened, as a failing
// disk or a network share that went away makes it fail: the read() after the input's
// first block fails with EIO (the fault library's fail_read_after=1), at a place of the
// input that each case chooses. For that input the programs say "could not read file" and
// nothing else; rangethin's output of it is removed, rangeconv's file of the scan being
// converted too (an older file of the name with it), the files of its earlier scans stay
// and a file of a later scan's name is left as it was; the next input on the command line
// is converted, and the run ends with status 2. Files that stay are compared with those of
// a run without faults.

#include "tests/faults/fault_run.h"
#include "tests/program_texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace rangekit_test::texts;
using namespace rangekit_test::faults;
using words = std::vector<std::string>;
using file_map = std::map<std::string, std::string>; // name -> bytes

// Both programs read an input in blocks of this size, the first read() asking for a whole
// one.
constexpr std::size_t block = std::size_t{1} << 17;

// --- inputs ------------------------------------------------------------------------------

const std::string poses = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
const std::string matrix = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

std::string counts(unsigned first, unsigned second) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n";
}
std::string point(unsigned o, unsigned j) {
    return std::to_string(o) + " " + std::to_string(j) + " 0.5 0.25 " + std::to_string(o) + " " +
           std::to_string(j) + " 7\n";
}
std::string points(unsigned first, unsigned second) {
    std::string text;
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            text += point(o, j);
        }
    }
    return text;
}
std::string scan(unsigned first, unsigned second) {
    return counts(first, second) + poses + matrix + points(first, second);
}

// `before`, a comment line (passed over wherever it stands) and `at_the_cut`, exactly one
// block: the failing read is the one that would bring what follows.
std::string first_block(const std::string& before, const std::string& at_the_cut) {
    const std::size_t used = before.size() + at_the_cut.size();
    if (used + 2 > block) {
        throw std::logic_error("the first block cannot hold the text before the cut");
    }
    return before + "#" + std::string(block - used - 2, 'x') + "\n" + at_the_cut;
}

// A scan of more than 4096 points: rangeconv -threads 4 converts it on its threads.
const std::string large_scan = scan(80, 80);

struct read_error_case {
    const char* name;
    std::string input; // multi.ptx, the first input
    // rangeconv: its first scans whose files stay, and whether the read failed among the
    // point lines of the scan after them, whose file is being written
    unsigned conv_kept;
    bool conv_converting;
};

std::vector<read_error_case> read_error_cases() {
    const std::string small = scan(1, 1);
    return {
        {"among the point lines of the first scan", large_scan + small, 0, true},
        {"among the point lines of a later scan", small + large_scan + small, 1, true},
        {"where the next scan's first count is due",
         first_block(small + scan(40, 40), "") + small + scan(2, 2), 2, false},
        {"between a scan's two counts",
         first_block(small, "1\n") + "1\n" + poses + matrix + point(0, 0) + small, 1, false},
        {"among a scan's pose lines",
         first_block(small, counts(1, 1) + poses.substr(0, 9)) + poses.substr(9) + matrix +
             point(0, 0) + small,
         1, false},
        {"among a scan's matrix lines",
         first_block(small, counts(1, 1) + poses + matrix.substr(0, 13)) + matrix.substr(13) +
             point(0, 0) + small,
         1, false},
    };
}

// The second input: small, read in one block.
const std::string next_input = scan(2, 3);

// --- runs --------------------------------------------------------------------------------

file_map files_in(const fs::path& dir) {
    file_map files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "(not a regular file)";
    }
    return files;
}

std::string older(const std::string& name) {
    return "an older " + name + "\n";
}

struct program_variant {
    std::string label;
    std::string path;
    words flags;
    bool conv;
    std::string thin_suffix; // rangethin's output name after the stem
};

const std::vector<program_variant> thin_variants{
    {"rangethin -rs 2 -cs 2", RANGETHIN_PATH, {"-rs", "2", "-cs", "2"}, false, "_2X2.ptx"},
    {"rangethin -rf 1 -cf 1", RANGETHIN_PATH, {"-rf", "1", "-cf", "1"}, false, "_1X1.ptx"},
};
const std::vector<program_variant> conv_variants{
    {"rangeconv -threads 1", RANGECONV_PATH, {"-threads", "1"}, true, ""},
    {"rangeconv -threads 4", RANGECONV_PATH, {"-threads", "4"}, true, ""},
    {"rangeconv -threads 4 -binary -nozero",
     RANGECONV_PATH,
     {"-threads", "4", "-binary", "-nozero"},
     true,
     ""},
};

void check_read_error(const read_error_case& c, const program_variant& v) {
    scratch_dir box;
    const fs::path in = box.path() / "in";
    fs::create_directories(in);
    write_file(in / "multi.ptx", c.input);
    write_file(in / "next.ptx", next_input);
    words argv{v.conv ? "rangeconv" : "rangethin", "-in", (in / "multi.ptx").string(),
               (in / "next.ptx").string()};
    argv.insert(argv.end(), v.flags.begin(), v.flags.end());
    const std::string multi = (in / "multi.ptx").string();
    const std::string next_name = (in / "next.ptx").string();

    // The files a run without faults writes.
    const fs::path reference = box.path() / "reference";
    fs::create_directory(reference);
    const run_outcome clean =
        run_with_faults(v.path, argv, reference, {}, box.path() / "out", box.path() / "err");
    ASSERT_EQ(clean.exit_status, 0);
    ASSERT_EQ(clean.err, v.conv ? not_applied : rows_warning(multi) + rows_warning(next_name));
    const file_map reference_files = files_in(reference);

    // The run with the failing read, among older files at some of the output names.
    const fs::path run = box.path() / "run";
    fs::create_directory(run);
    file_map expected;
    std::vector<std::string> older_names;
    if (v.conv) {
        for (unsigned s = 0; s < c.conv_kept; ++s) {
            const std::string name = "multi_" + std::to_string(s) + ".ply";
            ASSERT_EQ(reference_files.count(name), 1u) << name;
            expected[name] = reference_files.at(name);
        }
        const std::string failed = "multi_" + std::to_string(c.conv_kept) + ".ply";
        const std::string later = "multi_" + std::to_string(c.conv_kept + 1) + ".ply";
        older_names = {"multi_0.ply", failed, later};
        if (!c.conv_converting) {
            expected[failed] = older(failed);
        }
        expected[later] = older(later);
        expected["next_0.ply"] = reference_files.at("next_0.ply");
    } else {
        older_names = {"multi" + v.thin_suffix};
        const std::string next = "next" + v.thin_suffix;
        expected[next] = reference_files.at(next);
    }
    for (const std::string& name : older_names) {
        write_file(run / name, older(name));
    }
    const fault_settings faults{"fail_read_after=1", (box.path() / "log").string(), ""};
    const run_outcome faulted =
        run_with_faults(v.path, argv, run, faults, box.path() / "out", box.path() / "err");

    // One message for the input whose read failed, then the next input's; status 2, as an
    // input failed.
    const std::string expected_err = v.conv ? not_applied + read_error(multi, io_error)
                                            : read_error(multi, io_error) + rows_warning(next_name);
    EXPECT_EQ(faulted.exit_status, run_status(expected_err));
    EXPECT_EQ(faulted.out, "");
    EXPECT_EQ(faulted.err, expected_err);
    EXPECT_EQ(read_fault_log(box.path() / "log").lines, words{"read"})
        << "the one failing read() was not made";
    const file_map left = files_in(run);
    for (const auto& [name, bytes] : expected) {
        const auto found = left.find(name);
        if (found == left.end()) {
            ADD_FAILURE() << name << " is missing";
        } else if (found->second != bytes) {
            ADD_FAILURE() << name << " differs from what it should hold (" << found->second.size()
                          << " bytes, " << bytes.size() << " expected)";
        }
    }
    for (const auto& [name, bytes] : left) {
        if (expected.count(name) == 0) {
            ADD_FAILURE() << name << " should not be there (" << bytes.size() << " bytes)";
        }
    }
    EXPECT_EQ(read_file(in / "multi.ptx"), c.input) << "the input changed";
}

void check_read_errors(const std::vector<program_variant>& variants) {
    scratch_dir probe_dir;
    const program_variant& first = variants.front();
    const words probe = first.conv ? words{"rangeconv", "-in", "probe.ptx"}
                                   : words{"rangethin", "-in", "probe.ptx", "-rs", "1", "-cs", "1"};
    if (!faults_reach(first.path, probe, probe_dir.path())) {
        GTEST_SKIP() << "the fault library does not reach the program's file calls in this "
                     << "build (LD_PRELOAD=" << preload_list() << ")";
    }
    for (const read_error_case& c : read_error_cases()) {
        ASSERT_GT(c.input.size(), block) << c.name;
        for (const program_variant& v : variants) {
            SCOPED_TRACE(v.label + ", read failing " + c.name);
            check_read_error(c, v);
        }
    }
}

TEST(read_error_e2e, rangethin_removes_the_output) {
    check_read_errors(thin_variants);
}

TEST(read_error_e2e, rangeconv_removes_the_file_of_the_scan_being_converted) {
    check_read_errors(conv_variants);
}

} // namespace
