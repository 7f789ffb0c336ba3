// rangethin and rangeconv on a machine whose file calls fail now and then: hundreds of
// runs of each program with the fault library preloaded, each with a seed of its own and
// one of a table of fault mixes, on a generated multi-scan input followed by a second good
// input, in a fresh directory where older files hold some of the output names. After every
// run:
//
// - the exit status is the manual pages': 2 when an input failed, else 0; nothing went to
//   standard output;
// - standard error holds only the program's documented messages (rangeconv's
//   announcement first), and they divide into one part per input: the messages the input
//   gets without faults, those followed by "could not write file" (the output could not be
//   finished after the normal end), or one "could not open / write / read file" alone. A
//   message of the input's end (an incomplete scan, a missing count) that the input does
//   not have, printed before "could not read / write file", is a problem: the input did not
//   end there, its reading failed;
// - each "could not open / write / read file" message ends with the reason the fault library
//   gives the call it made fail (no other call fails here): a message without it, or with
//   another, lost the errno of its failing call;
// - each output name holds what that part says: all outputs of an input without a fault
//   message are byte for byte those of a run without faults; otherwise a name is absent
//   or holds its older file (rangeconv: the files of the scans before the failing one are
//   whole, those after it untouched), and an output given up is removed, the older file
//   with it, unless the removal itself or putting the output in place was made to fail;
// - a complete output has the permission bits of the file it replaced, or 0666 less the
//   umask;
// - nothing else is in the directory: no temporary is left, unless removing it was made to
//   fail;
// - the inputs are unchanged.
//
// Over all runs every kind of fault each program's calls can meet must have been made,
// "could not open file", "could not write file" and "could not read file" must each have
// come, and an input must have been converted whole after one that failed. A summary of
// runs, faults and messages is printed; a failing run is reported with its seed, settings
// and command line (with one thread it repeats the same way).

#include "tests/faults/fault_run.h"
#include "tests/program_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace {

namespace fs = std::filesystem;
using namespace rangekit_test::faults;
namespace texts = rangekit_test::texts;
using words = std::vector<std::string>;

// --- what the programs may say -----------------------------------------------------------

std::string line_of(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

// A message line without the file name at its end: the runs here differ in their
// files, the messages are told apart by their texts.
std::string without_name(const std::string& line) {
    for (const std::string text :
         {" in file ", "could not open file ", "could not read file ", "could not write file "}) {
        const std::size_t at = line.find(text);
        if (at != std::string::npos) {
            return line.substr(0, at + text.size() - 1);
        }
    }
    return line;
}
std::vector<std::string> messages_of(const std::string& err) {
    std::vector<std::string> lines = split_lines(err);
    for (std::string& line : lines) {
        line = without_name(line);
    }
    return lines;
}
// The text of a message that names a file.
std::string kind(std::string (*message)(const std::string&)) {
    return without_name(line_of(message("name")));
}
std::string kind(std::string (*message)(const std::string&, const std::string&)) {
    return without_name(line_of(message("name", texts::no_reason)));
}

const std::string open_error = kind(texts::open_error);
const std::string write_error = kind(texts::write_error);
const std::string read_error = kind(texts::read_error);

// The messages of the manual pages' DIAGNOSTICS that a run with a valid command line can print,
// line by line.
const std::set<std::string> thin_messages{
    line_of(texts::zero_error),
    open_error,
    kind(texts::rows_warning),
    kind(texts::columns_error),
    kind(texts::pose_error),
    kind(texts::matrix_error),
    kind(texts::incomplete_error),
    write_error,
    read_error,
};
const std::set<std::string> conv_messages{
    open_error,
    kind(texts::cols_warning),
    kind(texts::rows_error),
    kind(texts::pose_error),
    kind(texts::matrix_error),
    kind(texts::incomplete_error),
    kind(texts::too_large_error),
    write_error,
    read_error,
};

// The reasons the fault library gives the calls it makes fail (EIO, ENOSPC, EMFILE,
// ENOMEM), as a message about a file that could not be opened, read or written ends
// with them. No other call fails here, so a message with another reason, or with none,
// lost the errno of its failing call.
const std::set<std::string> fault_reasons{texts::io_error, texts::no_space, "Too many open files",
                                          "Cannot allocate memory"};

// The reason at the end of a line about a file that could not be opened, read or written
// (none for any other line); no file name here holds ": ".
std::optional<std::string> failure_reason(const std::string& line) {
    const std::string text = without_name(line);
    if (text != open_error && text != write_error && text != read_error) {
        return std::nullopt;
    }
    const std::size_t colon = line.find(": ", text.size() + 1);
    return colon == std::string::npos ? std::string() : line.substr(colon + 2);
}

bool sanitizer_line(const std::string& line) {
    return line.find("Sanitizer") != std::string::npos ||
           line.find("runtime error:") != std::string::npos;
}

// --- inputs and modes --------------------------------------------------------------------

struct input_spec {
    std::string name;
    unsigned scans;
    words generator_args; // for ptx_gen, less -o
};

// Each set: a multi-scan input of several read blocks, with scans of more than 4096 points
// (rangeconv -threads 4 converts them on its threads), then a small one. The read after
// the first block of the first input is where "could not read file" can come from.
struct input_set {
    std::string label;
    std::vector<input_spec> inputs;
};

const std::vector<input_set> input_sets{
    {"LF",
     {{"multi.ptx", 3, {"--scans", "3", "--cols", "72", "--rows", "60", "--seed", "7"}},
      {"next.ptx", 1, {"--scans", "1", "--cols", "6", "--rows", "5", "--seed", "3"}}}},
    {"CR LF",
     {{"multi.ptx",
       2,
       {"--scans", "2", "--cols", "80", "--rows", "64", "--crlf", "--seed", "11", "--no-return",
        "20"}},
      {"next.ptx", 2, {"--scans", "2", "--cols", "4", "--rows", "3", "--crlf", "--seed", "5"}}}},
};

struct program_mode {
    words flags;
    std::string thin_suffix; // rangethin: what follows the stem in the output name
};

const std::vector<program_mode> thin_modes{
    {{"-rf", "0.5", "-cf", "0.5"}, "_0.5X0.5.ptx"},
    {{"-rs", "2", "-cs", "3"}, "_2X3.ptx"},
    {{"-rf", "1", "-cf", "1"}, "_1X1.ptx"},
};
const std::vector<program_mode> conv_modes{
    {{}, ""},
    {{"-binary"}, ""},
    {{"-nozero"}, ""},
    {{"-transf"}, ""},
    {{"-binary", "-nozero", "-transf"}, ""},
};

// --- fault mixes -------------------------------------------------------------------------

struct fault_mix {
    const char* name;
    const char* settings; // chances in per mille, as the library reads them
};

const std::vector<fault_mix> fault_mixes{
    {"reads", "read=60,short_read=300"},
    {"short transfers", "short_read=500,short_write=500"},
    {"writes", "write=150,short_write=300"},
    {"stdio writes", "fwrite=120,fclose=150"},
    {"closing", "close=150,fclose=150"},
    {"opening", "open=120"},
    {"putting in place", "linkat=300,rename=200,unlink=300"},
    {"removing", "read=50,write=100,fwrite=80,fclose=80,unlink=600"},
    {"hidden temporaries", "no_tmpfile=1,open=60,rename=150,unlink=400,write=80,fwrite=60"},
    {"hidden temporaries only", "no_tmpfile=1"},
    {"everything", "read=30,short_read=150,write=40,short_write=150,close=40,fwrite=40,"
                   "fclose=40,open=40,rename=60,unlink=300,linkat=100"},
};

// The kinds of fault each program's calls can meet: rangethin writes with write(),
// rangeconv through stdio, whose own write() calls are inside the C library and cannot be
// replaced.
const std::set<std::string> thin_fault_kinds{"read",   "short_read", "write",  "short_write",
                                             "close",  "open",       "rename", "unlink",
                                             "linkat", "no_tmpfile"};
const std::set<std::string> conv_fault_kinds{"read",   "short_read", "close",  "fwrite",
                                             "fclose", "open",       "rename", "unlink",
                                             "linkat", "no_tmpfile"};

// --- one program under test --------------------------------------------------------------

struct program_under_test {
    std::string label;
    std::string path;
    bool conv;
    const std::vector<program_mode>* modes;
    const std::set<std::string>* messages;
    const std::set<std::string>* fault_kinds;
    unsigned runs;
};

// What one input of one mode gives without faults.
struct input_reference {
    std::string err;                   // what it prints on standard error
    std::vector<std::string> messages; // those lines, without file names
    std::vector<std::string> outputs;  // its output names, rangeconv's in scan order
    std::map<std::string, std::string> bytes;
};

std::vector<std::string> output_names(const program_under_test& p, const program_mode& mode,
                                      const input_spec& input) {
    const std::string stem = input.name.substr(0, input.name.rfind('.'));
    if (!p.conv) {
        return {stem + mode.thin_suffix};
    }
    std::vector<std::string> names;
    for (unsigned s = 0; s < input.scans; ++s) {
        names.push_back(stem + "_" + std::to_string(s) + ".ply");
    }
    return names;
}

std::string announcement(const program_mode& mode) {
    const bool applied =
        std::find(mode.flags.begin(), mode.flags.end(), "-transf") != mode.flags.end();
    return applied ? texts::applied : texts::not_applied;
}

std::string join(const words& list) {
    std::string text;
    for (const std::string& word : list) {
        text += (text.empty() ? "" : " ") + word;
    }
    return text;
}

// --- the state of the files after a run --------------------------------------------------

// What the directory held before the run, and holds after it.
struct file_state {
    std::optional<std::string> before; // the older file, if one was put there
    std::optional<std::string> after;
    mode_t after_mode = 0;
};

// Whether a name still holds what it held before: the older file, or nothing.
bool untouched(const file_state& f) {
    return f.after == f.before;
}
bool absent_or_older(const file_state& f) {
    return !f.after || f.after == f.before;
}

// The outcomes an input may have, as its part of standard error says.
enum class ending {
    clean,            // the messages it gets without faults
    finishing_failed, // those, then "could not write file": the output was not finished
    open_failed,
    write_failed,
    read_failed,
    // a message of the input's end (an incomplete scan, a missing count, ...) that the
    // input without faults does not get, then "could not read file" or "could not write
    // file": the outputs are checked as for that failure, and the message before it is a
    // problem of its own
    read_failed_after_end_message,
    write_failed_after_end_message,
};

const char* ending_name(ending e) {
    switch (e) {
    case ending::clean:
        return "its messages without faults";
    case ending::finishing_failed:
        return "its messages without faults, then could not write file";
    case ending::open_failed:
        return "could not open file";
    case ending::write_failed:
        return "could not write file";
    case ending::read_failed:
        return "could not read file";
    case ending::read_failed_after_end_message:
        return "a message of the input's end, then could not read file";
    case ending::write_failed_after_end_message:
        return "a message of the input's end, then could not write file";
    }
    return "";
}

struct run_context {
    const program_under_test& program;
    const std::vector<input_reference>& references;
    std::map<std::string, file_state>& files;
    const fault_log& log;
};

// The problems with the outputs of input i under the ending; none when they fit.
std::vector<std::string> output_problems(const run_context& run, std::size_t i, ending e) {
    const input_reference& ref = run.references[i];
    std::vector<std::string> problems;
    auto state = [&](const std::string& name) -> const file_state& { return run.files[name]; };
    auto complete = [&](const std::string& name) {
        return state(name).after == ref.bytes.at(name);
    };
    if (e == ending::clean) {
        for (const std::string& name : ref.outputs) {
            if (!complete(name)) {
                problems.push_back(name + " is not the output of a run without faults");
            }
        }
        return problems;
    }
    const bool read_failed = e == ending::read_failed || e == ending::read_failed_after_end_message;
    // The first output that is not complete is the one that failed; rangethin has but one.
    std::size_t failed = 0;
    while (failed < ref.outputs.size() && complete(ref.outputs[failed])) {
        ++failed;
    }
    if (failed == ref.outputs.size()) {
        // Every output whole: only a read failing after the last one was written, where
        // rangeconv looks for another scan. rangethin still gives its output up.
        if (!(run.program.conv && read_failed)) {
            problems.push_back(ref.outputs.back() + " is complete although the input failed (" +
                               ending_name(e) + ")");
        }
        return problems;
    }
    const std::string& name = ref.outputs[failed];
    const file_state& f = state(name);
    // An output given up is removed, an older file of its name with it, unless the removal
    // was made to fail. Only a failure to put it in place leaves the older file as it was.
    const bool removal_failed = run.log.has("unlink " + name);
    // (A new output is linked under its name, a replacement under a hidden name first and
    // then renamed.)
    const bool placing_failed =
        run.log.has("rename " + name) || run.log.has("linkat " + name) ||
        std::any_of(run.log.lines.begin(), run.log.lines.end(), [&](const std::string& line) {
            return line.rfind("linkat ." + name + ".", 0) == 0;
        });
    switch (e) {
    case ending::open_failed:
        if (!untouched(f)) {
            problems.push_back(name + " was changed although it could not be opened");
        }
        break;
    case ending::finishing_failed:
    case ending::write_failed:
    case ending::write_failed_after_end_message:
        if (!absent_or_older(f)) {
            problems.push_back(name + " holds a partial or foreign output after a failed write");
        } else if (f.after && !removal_failed && !placing_failed) {
            problems.push_back(name + " was not removed after a failed write");
        }
        break;
    case ending::read_failed:
    case ending::read_failed_after_end_message:
        if (!absent_or_older(f)) {
            problems.push_back(name + " holds a partial or foreign output after a failed read");
        } else if (!run.program.conv && f.after && !removal_failed) {
            // rangeconv leaves a file alone whose scan's header was being read.
            problems.push_back(name + " was not removed after a failed read");
        }
        break;
    case ending::clean:
        break;
    }
    for (std::size_t s = failed + 1; s < ref.outputs.size(); ++s) {
        if (!untouched(state(ref.outputs[s]))) {
            problems.push_back(ref.outputs[s] + " was changed after the conversion had ended");
        }
    }
    return problems;
}

// The messages of one input for each ending.
std::vector<std::pair<ending, std::vector<std::string>>> endings_of(const program_under_test& p,
                                                                    const input_reference& ref) {
    std::vector<std::pair<ending, std::vector<std::string>>> list{{ending::clean, ref.messages}};
    if (!ref.messages.empty()) {
        std::vector<std::string> finishing = ref.messages;
        finishing.push_back(write_error);
        list.emplace_back(ending::finishing_failed, finishing);
    }
    list.emplace_back(ending::open_failed, std::vector<std::string>{open_error});
    list.emplace_back(ending::write_failed, std::vector<std::string>{write_error});
    list.emplace_back(ending::read_failed, std::vector<std::string>{read_error});
    for (const std::string& message : *p.messages) {
        if (message != open_error && message != write_error && message != read_error) {
            list.emplace_back(ending::read_failed_after_end_message,
                              std::vector<std::string>{message, read_error});
            if (ref.messages != std::vector<std::string>{message}) {
                list.emplace_back(ending::write_failed_after_end_message,
                                  std::vector<std::string>{message, write_error});
            }
        }
    }
    return list;
}

// Divides the message lines into one part per input and checks each input's outputs
// under the ending its part says. Of all divisions the one with the fewest problems is
// taken.
struct division {
    std::vector<ending> endings;
    std::vector<std::string> problems;
    bool divides = false;
};

division divide_messages(const run_context& run, const std::vector<std::string>& lines) {
    std::optional<division> best;
    std::vector<ending> chosen;
    std::vector<std::string> end_messages; // the message before "could not read file"
    std::function<void(std::size_t, std::size_t)> walk = [&](std::size_t input, std::size_t at) {
        if (best && best->problems.empty()) {
            return;
        }
        if (input == run.references.size()) {
            if (at != lines.size()) {
                return;
            }
            division d;
            d.divides = true;
            d.endings = chosen;
            for (std::size_t i = 0; i < chosen.size(); ++i) {
                const std::string where =
                    "input " + std::to_string(i + 1) + ", " + ending_name(chosen[i]) + ": ";
                if (chosen[i] == ending::read_failed_after_end_message ||
                    chosen[i] == ending::write_failed_after_end_message) {
                    d.problems.push_back(where + "\"" + end_messages[i] + "\" first");
                }
                for (const std::string& p : output_problems(run, i, chosen[i])) {
                    d.problems.push_back(where + p);
                }
            }
            if (!best || d.problems.size() < best->problems.size()) {
                best = d;
            }
            return;
        }
        for (const auto& [e, messages] : endings_of(run.program, run.references[input])) {
            if (at + messages.size() <= lines.size() &&
                std::equal(messages.begin(), messages.end(),
                           lines.begin() + static_cast<std::ptrdiff_t>(at))) {
                chosen.push_back(e);
                end_messages.push_back(messages.empty() ? "" : messages.front());
                walk(input + 1, at + messages.size());
                chosen.pop_back();
                end_messages.pop_back();
            }
        }
    };
    walk(0, 0);
    if (best) {
        return *best;
    }
    division none;
    none.problems.push_back("the messages do not divide into one documented part per input");
    return none;
}

// --- the whole test for one program ------------------------------------------------------

struct failure_report {
    unsigned count = 0;
    std::vector<std::string> examples;
};

struct fault_summary {
    unsigned runs = 0;
    unsigned runs_with_faults = 0;
    std::map<std::string, unsigned> faults;         // by kind, all runs
    std::map<std::string, unsigned> runs_with_kind; // runs in which the kind was made
    std::map<std::string, unsigned> messages;       // by text
    std::map<std::string, unsigned> reasons;        // of the file failures, by text
    std::map<std::string, unsigned> endings;        // of inputs, by ending
    unsigned later_input_after_failure = 0; // runs where an input after a failed one was whole
    unsigned temporaries_kept_by_failed_removal = 0;
    std::map<std::string, failure_report> failures; // by problem
};

class fault_injection : public testing::Test {
  protected:
    void SetUp() override {
        root_ = std::make_unique<scratch_dir>();
        const mode_t mask = ::umask(0);
        ::umask(mask);
        new_file_mode_ = 0666 & ~mask;
        for (std::size_t k = 0; k < input_sets.size(); ++k) {
            const fs::path dir = inputs_dir(k);
            fs::create_directories(dir);
            for (const input_spec& input : input_sets[k].inputs) {
                words argv{"ptx_gen"};
                argv.insert(argv.end(), input.generator_args.begin(), input.generator_args.end());
                argv.insert(argv.end(), {"-o", (dir / input.name).string()});
                const run_outcome made =
                    run_with_faults(PTX_GEN_PATH, argv, dir, {}, root() / "out", root() / "err");
                ASSERT_EQ(made.exit_status, 0) << made.err;
                input_bytes_[dir / input.name] = read_file(dir / input.name);
            }
        }
        fs::create_directories(root() / "runs");
    }

    fs::path root() const { return root_->path(); }
    fs::path inputs_dir(std::size_t set) const { return root() / "inputs" / std::to_string(set); }

    words command(const program_under_test& p, std::size_t set, const program_mode& mode,
                  const std::vector<std::size_t>& which, unsigned threads) const {
        words argv{p.conv ? "rangeconv" : "rangethin", "-in"};
        for (std::size_t i : which) {
            argv.push_back((inputs_dir(set) / input_sets[set].inputs[i].name).string());
        }
        argv.insert(argv.end(), mode.flags.begin(), mode.flags.end());
        if (p.conv) {
            argv.insert(argv.end(), {"-threads", std::to_string(threads)});
        }
        return argv;
    }

    // Runs without faults: each input alone, then all together, which must give the same.
    std::vector<input_reference> references(const program_under_test& p, std::size_t set,
                                            const program_mode& mode) {
        std::vector<input_reference> refs;
        std::vector<std::size_t> all;
        const std::string lead = p.conv ? announcement(mode) : "";
        for (std::size_t i = 0; i < input_sets[set].inputs.size(); ++i) {
            all.push_back(i);
            const fs::path dir = root() / "reference";
            fs::remove_all(dir);
            fs::create_directories(dir);
            const run_outcome clean = run_with_faults(p.path, command(p, set, mode, {i}, 1), dir,
                                                      {}, root() / "out", root() / "err");
            EXPECT_EQ(clean.exit_status, 0);
            EXPECT_EQ(clean.err.substr(0, lead.size()), lead);
            input_reference ref;
            ref.err = clean.err.substr(lead.size());
            ref.messages = messages_of(ref.err);
            // Good inputs: rangethin's word at the normal end, nothing from rangeconv.
            EXPECT_EQ(ref.messages, p.conv ? words{} : words{kind(texts::rows_warning)});
            ref.outputs = output_names(p, mode, input_sets[set].inputs[i]);
            for (const std::string& name : ref.outputs) {
                EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
                ref.bytes[name] = read_file(dir / name);
            }
            refs.push_back(ref);
        }
        const fs::path dir = root() / "reference";
        fs::remove_all(dir);
        fs::create_directories(dir);
        const run_outcome together = run_with_faults(p.path, command(p, set, mode, all, 4), dir, {},
                                                     root() / "out", root() / "err");
        std::string expected_err = lead;
        for (const input_reference& ref : refs) {
            expected_err += ref.err;
            for (const std::string& name : ref.outputs) {
                EXPECT_EQ(read_file(dir / name), ref.bytes.at(name)) << name << " of all inputs";
            }
        }
        EXPECT_EQ(together.exit_status, 0);
        EXPECT_EQ(together.err, expected_err);
        return refs;
    }

    void run_all(const program_under_test& p);

    std::unique_ptr<scratch_dir> root_;
    mode_t new_file_mode_ = 0;
    std::map<fs::path, std::string> input_bytes_;
};

void record(fault_summary& summary, const std::string& problem, const std::string& example) {
    failure_report& report = summary.failures[problem];
    if (++report.count <= 3) {
        report.examples.push_back(example);
    }
}

// Problems are grouped by their text without the file names and seeds in it.
std::string problem_kind(const std::string& problem) {
    std::string kind = problem;
    for (const char* name : {"multi", "next"}) {
        for (std::size_t at; (at = kind.find(name)) != std::string::npos;) {
            std::size_t end = at;
            while (end < kind.size() && kind[end] != ' ') {
                ++end;
            }
            kind.replace(at, end - at, "NAME");
        }
    }
    return kind;
}

void fault_injection::run_all(const program_under_test& p) {
    const words probe = p.conv ? words{"rangeconv", "-in", "probe.ptx", "-threads", "1"}
                               : words{"rangethin", "-in", "probe.ptx", "-rs", "1", "-cs", "1"};
    if (!faults_reach(p.path, probe, root())) {
        GTEST_SKIP() << "the fault library does not reach " << p.label << "'s file calls in this "
                     << "build (LD_PRELOAD=" << preload_list() << ")";
    }
    const auto started = std::chrono::steady_clock::now();
    // References for every input set and mode.
    std::map<std::pair<std::size_t, std::size_t>, std::vector<input_reference>> refs;
    for (std::size_t set = 0; set < input_sets.size(); ++set) {
        for (std::size_t m = 0; m < p.modes->size(); ++m) {
            refs[{set, m}] = references(p, set, (*p.modes)[m]);
        }
    }
    ASSERT_FALSE(HasFailure()) << "the runs without faults are not as expected";

    fault_summary summary;
    for (unsigned r = 0; r < p.runs; ++r) {
        // The choices of a run come from its number alone.
        std::mt19937 pick(r + 1);
        const fault_mix& mix = fault_mixes[r % fault_mixes.size()];
        const std::size_t set = pick() % input_sets.size();
        const std::size_t m = pick() % p.modes->size();
        const program_mode& mode = (*p.modes)[m];
        const unsigned threads = r % 2 == 0 ? 1 : 4;
        const std::vector<input_reference>& ref = refs[{set, m}];
        const unsigned seed = 1000 * (p.conv ? 2 : 1) + r;

        const fs::path dir = root() / "runs" / std::to_string(r);
        fs::create_directories(dir);
        std::map<std::string, file_state> files;
        for (const input_reference& input : ref) {
            for (const std::string& name : input.outputs) {
                file_state& f = files[name];
                if (pick() % 3 == 0) {
                    f.before = "an older " + name + " of run " + std::to_string(r) + "\n";
                    write_file(dir / name, *f.before);
                    fs::permissions(dir / name, fs::perms(0640));
                }
            }
        }
        const fs::path log_path = root() / "fault.log";
        fs::remove(log_path);
        std::vector<std::size_t> all;
        for (std::size_t i = 0; i < ref.size(); ++i) {
            all.push_back(i);
        }
        const words argv = command(p, set, mode, all, threads);
        const std::string settings = std::string(mix.settings) + ",seed=" + std::to_string(seed);
        const run_outcome outcome =
            run_with_faults(p.path, argv, dir, {settings, log_path.string(), root().string()},
                            root() / "out", root() / "err");
        const fault_log log = read_fault_log(log_path);

        ++summary.runs;
        summary.runs_with_faults += log.lines.empty() ? 0u : 1u;
        for (const auto& [kind, count] : log.by_kind) {
            summary.faults[kind] += count;
            ++summary.runs_with_kind[kind];
        }

        std::vector<std::string> problems;
        if (outcome.timed_out) {
            problems.push_back("still running after 60 s: killed");
        }
        if (!outcome.out.empty()) {
            problems.push_back("standard output is not empty");
        }
        std::string err = outcome.err;
        const std::string lead = p.conv ? announcement(mode) : "";
        if (err.compare(0, lead.size(), lead) != 0) {
            problems.push_back("standard error does not start with the announcement");
        } else {
            err.erase(0, lead.size());
        }
        const std::vector<std::string> lines = messages_of(err);
        bool all_documented = err.empty() || err.back() == '\n';
        if (!all_documented) {
            problems.push_back("standard error does not end with a line feed");
        }
        for (const std::string& line : lines) {
            ++summary.messages[line];
            if (p.messages->count(line) == 0) {
                all_documented = false;
                problems.push_back(sanitizer_line(line) ? "sanitizer report: " + line
                                                        : "undocumented line: " + line);
            }
        }
        for (const std::string& line : split_lines(err)) {
            if (const std::optional<std::string> reason = failure_reason(line)) {
                ++summary.reasons[*reason];
                if (fault_reasons.count(*reason) == 0) {
                    problems.push_back(without_name(line) + " with a reason that no failed call " +
                                       "gave: \"" + *reason + "\"");
                }
            }
        }

        // The directory: the output names, and nothing else.
        for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            const auto known = files.find(name);
            if (known == files.end()) {
                // A temporary stays only where removing it was made to fail.
                if (log.has("unlink " + name)) {
                    ++summary.temporaries_kept_by_failed_removal;
                } else {
                    problems.push_back(name[0] == '.' ? "temporary left: " + name
                                                      : "unexpected file: " + name);
                }
                continue;
            }
            if (!entry.is_regular_file() || entry.is_symlink()) {
                problems.push_back(name + " is not a regular file");
                continue;
            }
            known->second.after = read_file(entry.path());
            struct stat info {};
            ::stat(entry.path().c_str(), &info);
            known->second.after_mode = info.st_mode & 07777;
        }
        for (const input_reference& input : ref) {
            for (const std::string& name : input.outputs) {
                const file_state& f = files[name];
                const mode_t wanted = f.before ? 0640 : new_file_mode_;
                if (f.after == input.bytes.at(name) && f.after_mode != wanted) {
                    std::ostringstream text;
                    text << name << " has mode " << std::oct << f.after_mode << ", not " << wanted;
                    problems.push_back(text.str());
                }
            }
        }
        bool every_input_whole = true;
        if (all_documented) {
            const run_context context{p, ref, files, log};
            const division d = divide_messages(context, lines);
            problems.insert(problems.end(), d.problems.begin(), d.problems.end());
            every_input_whole = std::all_of(d.endings.begin(), d.endings.end(),
                                            [](ending e) { return e == ending::clean; });
            bool failed_before = false;
            bool counted = false;
            for (ending e : d.endings) {
                ++summary.endings[ending_name(e)];
                if (e == ending::clean && failed_before && !counted) {
                    ++summary.later_input_after_failure;
                    counted = true;
                }
                failed_before = failed_before || e != ending::clean;
            }
        }
        // 2 for a run in which an input failed, else 0.
        const int status = texts::run_status(outcome.err, every_input_whole);
        if (outcome.exit_status != status) {
            problems.push_back("exit status " + std::to_string(outcome.exit_status) + ", not " +
                               std::to_string(status));
        }
        for (const auto& [path, bytes] : input_bytes_) {
            if (read_file(path) != bytes) {
                problems.push_back("input " + path.filename().string() + " changed");
                write_file(path, bytes);
            }
        }

        if (!problems.empty()) {
            std::string example = "run " + std::to_string(r) + " (" + mix.name + ", " +
                                  input_sets[set].label + " inputs): RANGEKIT_FAULTS=" + settings +
                                  " " + join(argv) + "\n      standard error: ";
            for (const std::string& line : split_lines(outcome.err)) {
                example += (line.empty() ? "(empty line)" : line) + " | ";
            }
            example += "\n      faults: ";
            for (const std::string& line : log.lines) {
                example += line + " | ";
            }
            for (const std::string& problem : problems) {
                record(summary, problem_kind(problem), example);
            }
        }
        fs::remove_all(dir);
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    // The summary.
    std::ostringstream out;
    out << p.label << ": " << summary.runs << " runs in " << seconds << " s, "
        << summary.runs_with_faults << " with faults made\n  faults by kind (runs):";
    for (const auto& [kind, count] : summary.faults) {
        out << " " << kind << " " << count << " (" << summary.runs_with_kind[kind] << ")";
    }
    out << "\n  messages seen:\n";
    for (const auto& [text, count] : summary.messages) {
        out << "    " << count << " x " << (text.empty() ? "(empty line)" : text) << "\n";
    }
    out << "  reasons of the file failures:\n";
    for (const auto& [text, count] : summary.reasons) {
        out << "    " << count << " x " << (text.empty() ? "(none)" : text) << "\n";
    }
    out << "  inputs by ending:\n";
    for (const auto& [text, count] : summary.endings) {
        out << "    " << count << " x " << text << "\n";
    }
    out << "  runs where an input after a failed one was whole: "
        << summary.later_input_after_failure
        << "\n  temporaries left where their removal was made to fail: "
        << summary.temporaries_kept_by_failed_removal << "\n";
    std::cout << out.str() << std::flush;

    // How to repeat a failing run: the inputs, then the run in an empty directory.
    std::string repeat = "\n  to repeat a run: make the inputs with";
    for (std::size_t k = 0; k < input_sets.size(); ++k) {
        for (const input_spec& input : input_sets[k].inputs) {
            repeat += "\n    bench/ptx_gen " + join(input.generator_args) + " -o ROOT/inputs/" +
                      std::to_string(k) + "/" + input.name;
        }
    }
    repeat +=
        "\n  then run the command below in an empty directory with LD_PRELOAD=" + preload_list() +
        " RANGEKIT_FAULT_DIR=ROOT (here ROOT was " + root().string() + ")";
    for (const auto& [problem, report] : summary.failures) {
        std::string examples = repeat;
        for (const std::string& example : report.examples) {
            examples += "\n    " + example;
        }
        ADD_FAILURE() << p.label << ": " << report.count << " runs: " << problem << examples;
    }
    for (const std::string& kind : *p.fault_kinds) {
        EXPECT_GT(summary.runs_with_kind[kind], 0u) << "no run made a fault of kind " << kind;
    }
    for (const std::string& message : {open_error, write_error, read_error}) {
        EXPECT_GT(summary.messages[message], 0u) << "no run got " << message;
    }
    EXPECT_GT(summary.later_input_after_failure, 0u)
        << "no run showed an input converted after a failed one";
}

// 600 runs each: every fault kind comes in dozens of them, and the whole takes well under a
// minute with the sanitizers on two processors.
constexpr unsigned runs_per_program = 600;

TEST_F(fault_injection, rangethin) {
    run_all({"rangethin", RANGETHIN_PATH, false, &thin_modes, &thin_messages, &thin_fault_kinds,
             runs_per_program});
}

TEST_F(fault_injection, rangeconv) {
    run_all({"rangeconv", RANGECONV_PATH, true, &conv_modes, &conv_messages, &conv_fault_kinds,
             runs_per_program});
}

} // namespace
