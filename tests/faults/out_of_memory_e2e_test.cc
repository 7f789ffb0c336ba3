// rangethin, rangeconv and rangeinfo when memory runs out, for a table of command lines
// over two inputs (a two-scan file whose scans the threads convert and read in several
// chunks, with normals too, and a small one after it):
//
// - the n-th allocation fails, for every n from 1 to the run's last one (fail_alloc_at of
//   alloc_fault_preload.cc, counted from main() on), as SQLite's tests fail each of its
//   allocations in turn;
// - every allocation from the n-th on fails (fail_allocs_from), for a spread of n: what
//   reports the failure must not need memory;
// - allocations fail at random, by libfiu's libc/mm/* failure points (Debian's fiu-utils),
//   from the start of the process on, with a seed a run;
// - and a run of 64 threads under `ulimit -v 320000`.
//
// Every outcome is held to what out of memory must give: no signal and no hang; each input
// either gets exactly the messages of a run without faults, or the start of them and then
// "ERROR: out of memory in file NAME" as its last; "ERROR: out of memory" ends a run when the
// failure is about no input (the command line, rangeinfo's document), and nothing comes
// after it; the status is 2 when memory ran out, else that of a run without faults. Each
// output is whole (byte for byte the fault-free run's) or absent, and present for an input
// without the message; nothing else is left in the folder; rangeinfo's standard output
// holds the summaries, or the document, of exactly the inputs that did not run out.

#include "tests/faults/fault_run.h"
#include "tests/program_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace rangekit_test::faults;
namespace texts = rangekit_test::texts;
using words = std::vector<std::string>;
using file_map = std::map<std::string, std::string>; // path in the run folder -> bytes

// The preloaded libraries cannot reach the allocations of a program that runs with a
// sanitizer's allocator, nor can the address sanitizer start under a limit of address
// space: the whole test is skipped in such builds.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

// --- the command lines -------------------------------------------------------------------

struct input_spec {
    std::string name;
    words generator_args; // for ptx_gen, less -o
};
// Scans of more than 4096 points, the lines of a chunk, and with normals of more than
// 12288, where a chunk holds three times as many; then a small file.
const std::vector<input_spec> chunked_inputs{
    {"multi.ptx", {"--scans", "2", "--cols", "72", "--rows", "64", "--seed", "7"}},
    {"next.ptx", {"--scans", "1", "--cols", "6", "--rows", "5", "--seed", "3"}},
};
const std::vector<input_spec> normals_inputs{
    {"multi.ptx", {"--scans", "2", "--cols", "128", "--rows", "100", "--seed", "7"}},
    {"next.ptx", {"--scans", "1", "--cols", "6", "--rows", "5", "--seed", "3"}},
};
// As the programs are given them: from a folder beside the one they run in.
std::string input_path(const input_spec& input) {
    return "../in/" + input.name;
}

enum class program { rangethin, rangeconv, rangeinfo };

struct program_case {
    std::string label; // the test's name
    program which;
    words flags;
};

const std::vector<program_case> cases{
    {"rangethin", program::rangethin, {"-rf", "0.5", "-cf", "0.5"}},
    {"rangeconv_1_thread", program::rangeconv, {"-threads", "1"}},
    {"rangeconv_3_threads", program::rangeconv, {"-threads", "3"}},
    {"rangeconv_3_threads_nozero_double_transf",
     program::rangeconv,
     {"-threads", "3", "-nozero", "-double", "-transf", "-binary"}},
    {"rangeconv_normals_1_thread", program::rangeconv, {"-normals", "-threads", "1"}},
    {"rangeconv_normals_3_threads", program::rangeconv, {"-normals", "-threads", "3", "-binary"}},
    {"rangeinfo_json_3_threads", program::rangeinfo, {"-json", "-threads", "3"}},
    {"rangeinfo_png_1_thread", program::rangeinfo, {"-png", "pics", "-threads", "1"}},
    {"rangeinfo_json_png_3_threads",
     program::rangeinfo,
     {"-json", "-png", "pics", "-threads", "3"}},
};

// The case's name where a failing test names its parameter.
void PrintTo(const program_case& c, std::ostream* out) {
    *out << c.label;
}

std::string path_of(program which) {
    switch (which) {
    case program::rangethin:
        return RANGETHIN_PATH;
    case program::rangeconv:
        return RANGECONV_PATH;
    case program::rangeinfo:
        return RANGEINFO_PATH;
    }
    return "";
}
const char* name_of(program which) {
    switch (which) {
    case program::rangethin:
        return "rangethin";
    case program::rangeconv:
        return "rangeconv";
    case program::rangeinfo:
        return "rangeinfo";
    }
    return "";
}

bool has_flag(const program_case& c, const std::string& flag) {
    return std::find(c.flags.begin(), c.flags.end(), flag) != c.flags.end();
}

words argv_of(const program_case& c, const std::vector<const input_spec*>& named) {
    words argv{name_of(c.which), "-in"};
    for (const input_spec* input : named) {
        argv.push_back(input_path(*input));
    }
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    return argv;
}

// --- what a run left ---------------------------------------------------------------------

// The regular files under the folder, by their paths in it.
file_map files_under(const fs::path& dir) {
    file_map files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        if (!entry.is_directory()) {
            files[fs::relative(entry.path(), dir).string()] =
                entry.is_regular_file() ? read_file(entry.path()) : "(not a regular file)";
        }
    }
    return files;
}

// An empty run folder, with the picture folder the command line names.
void clear_run_dir(const fs::path& run, const program_case& c) {
    fs::remove_all(run);
    fs::create_directories(run);
    if (has_flag(c, "-png")) {
        fs::create_directories(run / "pics");
    }
}

// What the run with both inputs gives without faults, and what each input gives alone.
struct reference {
    run_outcome whole;
    file_map whole_files;
    std::string preamble;                 // rangeconv's announcement, before any input
    std::vector<words> messages;          // per input, its stderr lines
    std::vector<file_map> files;          // per input
    std::vector<std::string> stdout_part; // per input: its summary (rangeinfo's text view)
    // rangeinfo -json: the document of the inputs that did not run out, by which ones did
    // (bit i: input i kept).
    std::map<unsigned, std::string> documents;
};

struct verdict {
    std::vector<std::string> problems;
    bool input_failed[2] = {false, false}; // the input's own message came
    bool run_failed = false;               // "ERROR: out of memory" ended the run
    bool any_failure() const { return run_failed || input_failed[0] || input_failed[1]; }
};

class out_of_memory : public testing::TestWithParam<program_case> {
  protected:
    void SetUp() override {
        const program_case& c = GetParam();
        if (sanitized) {
            GTEST_SKIP() << "a sanitizer's allocator takes the allocations, and its runtime must "
                            "come first among the preloaded libraries";
        }
        fs::create_directories(box_.path() / "in");
        for (const input_spec& input : inputs) {
            words argv{"ptx_gen"};
            argv.insert(argv.end(), input.generator_args.begin(), input.generator_args.end());
            argv.push_back("-o");
            argv.push_back((box_.path() / "in" / input.name).string());
            const run_outcome made = run_with_faults(PTX_GEN_PATH, argv, box_.path(), {},
                                                     box_.path() / "out", box_.path() / "err");
            ASSERT_EQ(made.exit_status, 0) << made.err;
        }
        run_ = box_.path() / "run";
        make_reference(c);
    }

    run_outcome run(const program_case& c, const words& argv, const fault_settings& faults,
                    const std::string& program = "") {
        clear_run_dir(run_, c);
        return run_with_faults(program.empty() ? path_of(c.which) : program, argv, run_, faults,
                               box_.path() / "out", box_.path() / "err", 60);
    }

    void make_reference(const program_case& c) {
        ref_.preamble = c.which == program::rangeconv
                            ? (has_flag(c, "-transf") ? texts::applied : texts::not_applied)
                            : "";
        const std::vector<const input_spec*> both{&inputs[0], &inputs[1]};
        ref_.whole = run(c, argv_of(c, both), {});
        ref_.whole_files = files_under(run_);
        std::string all_err = ref_.preamble;
        std::string all_out;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const run_outcome alone = run(c, argv_of(c, {&inputs[i]}), {});
            ASSERT_EQ(alone.err.substr(0, ref_.preamble.size()), ref_.preamble);
            const std::string own = alone.err.substr(ref_.preamble.size());
            ref_.messages.push_back(split_lines(own));
            ref_.files.push_back(files_under(run_));
            ref_.stdout_part.push_back(alone.out);
            ref_.documents[1u << i] = alone.out;
            all_err += own;
            all_out += alone.out;
        }
        ref_.documents[3] = ref_.whole.out;
        ref_.documents[0] = "{\n  \"files\": []\n}\n";
        // Each input's part is what it gives alone.
        ASSERT_EQ(ref_.whole.err, all_err);
        if (!has_flag(c, "-json")) {
            ASSERT_EQ(ref_.whole.out, all_out);
        }
        file_map joined = ref_.files[0];
        joined.insert(ref_.files[1].begin(), ref_.files[1].end());
        ASSERT_EQ(ref_.whole_files, joined);
    }

    // Holds one outcome to the rules in the comment at the top.
    verdict judge(const program_case& c, const run_outcome& r) const {
        verdict v;
        const auto problem = [&v](const std::string& text) { v.problems.push_back(text); };
        if (r.timed_out) {
            problem("did not end within the time limit");
        }
        if (r.exit_status < 0) {
            problem("ended by signal " + std::to_string(-r.exit_status));
        }
        // Standard error: the announcement, then each input's part; the run's own failure
        // is the last line.
        const words lines = split_lines(r.err);
        std::size_t at = 0;
        const auto expect_line = [&](const std::string& line, const std::string& what) {
            if (at < lines.size() && lines[at] == "ERROR: out of memory") {
                v.run_failed = true;
                ++at;
                return false;
            }
            if (at >= lines.size() || lines[at] != line) {
                problem(what + " is \"" + (at < lines.size() ? lines[at] : "(none)") +
                        "\" where a run without faults has \"" + line + "\"");
                return false;
            }
            ++at;
            return true;
        };
        for (const std::string& line : split_lines(ref_.preamble)) {
            if (!expect_line(line, "the announcement")) {
                break;
            }
        }
        const std::size_t first_input_line = at;
        for (std::size_t i = 0; i < inputs.size() && v.problems.empty() && !v.run_failed; ++i) {
            const std::string own_failure = "ERROR: out of memory in file " + input_path(inputs[i]);
            for (std::size_t j = 0;; ++j) {
                if (at < lines.size() && lines[at] == own_failure) {
                    v.input_failed[i] = true;
                    ++at;
                    break;
                }
                if (j == ref_.messages[i].size() ||
                    !expect_line(ref_.messages[i][j], "message " + std::to_string(j) +
                                                          " of input " + std::to_string(i))) {
                    break;
                }
            }
            // The run's own failure comes before its inputs or after them, never in
            // between: each input's failure is its own.
            if (v.run_failed && at > first_input_line + 1) {
                problem("the run ended with \"ERROR: out of memory\" among its inputs");
            }
        }
        if (v.problems.empty() && !v.run_failed && at < lines.size() &&
            lines[at] == "ERROR: out of memory") {
            v.run_failed = true; // after the inputs: rangeinfo's document
            ++at;
        }
        if (v.problems.empty() && at != lines.size()) {
            problem("standard error goes on after what it may hold: \"" + lines[at] + "\"");
        }
        const int status = v.any_failure() ? 2 : ref_.whole.exit_status;
        if (r.exit_status >= 0 && r.exit_status != status) {
            problem("exit status " + std::to_string(r.exit_status) + ", not " +
                    std::to_string(status));
        }
        // The outputs: whole or absent; present for an input without its failure in a run
        // that did not fail.
        const file_map left = files_under(run_);
        for (const auto& [name, bytes] : left) {
            const auto expected = ref_.whole_files.find(name);
            if (expected == ref_.whole_files.end()) {
                problem("left a file that a run without faults does not: " + name);
            } else if (bytes != expected->second) {
                problem("output " + name + " is not that of a run without faults");
            }
        }
        for (std::size_t i = 0; i < inputs.size() && !v.run_failed; ++i) {
            for (const auto& entry : ref_.files[i]) {
                if (!v.input_failed[i] && left.count(entry.first) == 0) {
                    problem("output " + entry.first + " of an input that did not fail is missing");
                }
            }
        }
        // rangeinfo's standard output: the summaries, or the document, of the inputs that
        // did not fail. A run that failed before its inputs printed nothing; one that failed
        // after them (its document) printed no document.
        if (c.which == program::rangeinfo) {
            std::string kept;
            if (has_flag(c, "-json")) {
                kept = v.run_failed ? ""
                                    : ref_.documents.at((v.input_failed[0] ? 0u : 1u) |
                                                        (v.input_failed[1] ? 0u : 2u));
            } else {
                for (std::size_t i = 0; i < inputs.size(); ++i) {
                    kept += v.input_failed[i] ? "" : ref_.stdout_part[i];
                }
            }
            if (r.out != kept && !(v.run_failed && r.out.empty())) {
                problem("standard output is not that of the inputs that did not fail");
            }
        } else if (!r.out.empty()) {
            problem("standard output is not empty");
        }
        return v;
    }

    // Runs one command line under the faults; false, with the outcome reported, when it breaks
    // a rule.
    bool check(const program_case& c, const std::string& what, const words& argv,
               const fault_settings& faults, verdict& v, const std::string& program = "") {
        const run_outcome r = run(c, argv, faults, program);
        v = judge(c, r);
        if (v.problems.empty()) {
            return true;
        }
        std::ostringstream report;
        report << what << ":";
        for (const std::string& p : v.problems) {
            report << "\n  - " << p;
        }
        report << "\n  exit status " << r.exit_status << ", standard error:\n" << r.err;
        ADD_FAILURE() << report.str();
        return false;
    }

    const std::vector<input_spec>& inputs =
        has_flag(GetParam(), "-normals") ? normals_inputs : chunked_inputs;
    scratch_dir box_;
    fs::path run_;
    reference ref_;
};

// What the runs of one kind came to, over all of them.
struct tally {
    unsigned runs = 0, fault_free = 0, first_failed_second_whole = 0, run_failed = 0,
             input_failed = 0, failed = 0;
    void add(const verdict& v) {
        ++runs;
        fault_free += v.any_failure() ? 0u : 1u;
        first_failed_second_whole +=
            v.input_failed[0] && !v.input_failed[1] && !v.run_failed ? 1u : 0u;
        run_failed += v.run_failed ? 1u : 0u;
        input_failed += v.input_failed[0] || v.input_failed[1] ? 1u : 0u;
    }
};

std::ostream& operator<<(std::ostream& out, const tally& t) {
    return out << t.runs << " runs: " << t.input_failed << " with an input out of memory, "
               << t.run_failed << " the run, " << t.first_failed_second_whole
               << " the first input and then the second whole, " << t.fault_free
               << " as without faults";
}

std::string case_name(const testing::TestParamInfo<program_case>& param) {
    return param.param.label;
}

TEST_P(out_of_memory, every_allocation_failing_in_turn) {
    const program_case& c = GetParam();
    const words argv = argv_of(c, {&inputs[0], &inputs[1]});
    const std::string log = (box_.path() / "log").string();
    // Every allocation failing: the library must reach the program.
    verdict v;
    fs::remove(log);
    check(c, "every allocation failing", argv, {"fail_allocs_from=1", log, ""}, v);
    if (read_fault_log(log).by_kind.count("alloc") == 0) {
        GTEST_SKIP() << "the fault library does not reach the program's allocations";
    }
    EXPECT_TRUE(v.run_failed) << "no \"ERROR: out of memory\" with every allocation failing";

    tally one, from;
    unsigned last = 0;
    for (unsigned n = 1; n < 100000; ++n) {
        fs::remove(log);
        const bool ok = check(c, "allocation " + std::to_string(n) + " failing", argv,
                              {"fail_alloc_at=" + std::to_string(n), log, ""}, v);
        if (read_fault_log(log).by_kind.count("alloc") == 0) {
            last = n - 1; // past the run's last allocation
            break;
        }
        one.add(v);
        if (!ok && ++one.failed >= 5) {
            FAIL() << "stopped after 5 failing runs";
        }
    }
    std::cout << c.label << ", each allocation in turn: " << one << "\n";
    EXPECT_GT(last, 50u);
    EXPECT_GT(one.run_failed, 0u);
    EXPECT_GT(one.first_failed_second_whole, 0u);

    // Memory that stays out from the n-th allocation on.
    const unsigned step = std::max(1u, last / 12);
    for (unsigned n = 1; n <= last; n += step) {
        fs::remove(log);
        check(c, "allocations from " + std::to_string(n) + " on failing", argv,
              {"fail_allocs_from=" + std::to_string(n), log, ""}, v);
        from.add(v);
        // With threads a run makes a few allocations more or fewer than the
        // last: one that ended before its n-th had none fail.
        if (read_fault_log(log).by_kind.count("alloc") > 0) {
            EXPECT_TRUE(v.any_failure())
                << "no failure reported with allocations from " << n << " on failing";
        }
    }
    std::cout << c.label << ", from the n-th on: " << from << "\n";
}

TEST_P(out_of_memory, allocations_failing_at_random_by_libfiu) {
    const program_case& c = GetParam();
    const std::string fiu_run = FIU_RUN_PATH;
    if (fiu_run.empty() || access(fiu_run.c_str(), X_OK) != 0) {
        GTEST_SKIP() << "fiu-run (Debian's fiu-utils, scripts/setup --tests) is not installed";
    }
    // About one failure a run, and about ten.
    const words argv = argv_of(c, {&inputs[0], &inputs[1]});
    tally random;
    for (unsigned seed = 1; seed <= 20; ++seed) {
        const char* probability = seed % 2 == 0 ? "0.002" : "0.02";
        words command{"env",
                      "FIU_PRNG_SEED=" + std::to_string(seed),
                      fiu_run,
                      "-x",
                      "-f",
                      "",
                      "-c",
                      std::string("enable_random name=libc/mm/*,probability=") + probability,
                      path_of(c.which)};
        command.insert(command.end(), argv.begin() + 1, argv.end());
        verdict v;
        if (!check(c, "libfiu, seed " + std::to_string(seed) + ", probability " + probability,
                   command, {}, v, "/usr/bin/env")) {
            if (++random.failed >= 5) {
                FAIL() << "stopped after 5 failing runs";
            }
        }
        random.add(v);
    }
    std::cout << c.label << ", libfiu: " << random << "\n";
    EXPECT_GT(random.input_failed + random.run_failed, 0u);
}

INSTANTIATE_TEST_SUITE_P(programs, out_of_memory, testing::ValuesIn(cases), case_name);

// 64 threads where the address space ends at 320000 KiB: their stacks alone would take more.
// The threads the system gives convert, or the input ends with the message.
class out_of_memory_limit : public out_of_memory {};

TEST_P(out_of_memory_limit, sixty_four_threads_under_ulimit_v) {
    const program_case& c = GetParam();
    words command{"sh", "-c", "ulimit -v 320000 && exec \"$0\" \"$@\"", path_of(c.which)};
    const words argv = argv_of(c, {&inputs[0], &inputs[1]});
    command.insert(command.end(), argv.begin() + 1, argv.end());
    verdict v;
    check(c, "ulimit -v 320000, -threads 64", command, {}, v, "/bin/sh");
    std::cout << c.label << " under ulimit -v 320000: "
              << (v.any_failure() ? "out of memory" : "as without the limit") << "\n";
}

const std::vector<program_case> threaded_cases{
    {"rangeconv_64_threads", program::rangeconv, {"-threads", "64"}},
    {"rangeconv_normals_64_threads", program::rangeconv, {"-normals", "-threads", "64"}},
    {"rangeinfo_64_threads", program::rangeinfo, {"-json", "-png", "pics", "-threads", "64"}},
};

INSTANTIATE_TEST_SUITE_P(programs, out_of_memory_limit, testing::ValuesIn(threaded_cases),
                         case_name);

} // namespace
