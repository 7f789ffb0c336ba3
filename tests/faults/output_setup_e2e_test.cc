// rangethin and rangeconv when an output's file is made but the output cannot be set up
// on it: the dup() of its descriptor fails, as in a process out of descriptors, or
// rangeconv's fdopen() of the duplicate, as out of memory (the fault library's dup= and
// fdopen=). With O_TMPFILE refused (no_tmpfile=1) the output's temporary has a name,
// `.NAME.XXXXXX`, which must go again; with unnamed temporaries there is nothing to
// remove. Either way the output is reported as one that cannot be opened (the input as
// out of memory, when that is why), an older file of its name keeps its bytes, and the
// next input is tried. And named temporaries where
// the output goes, with -outdir on another file system than a working directory that
// cannot be written.

#include "tests/faults/fault_run.h"
#include "tests/program_texts.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <sys/mount.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace rangekit_test::texts;
using namespace rangekit_test::faults;
using words = std::vector<std::string>;
using file_map = std::map<std::string, std::string>; // name -> bytes

file_map files_in(const fs::path& dir) {
    file_map files;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir)) {
        files[entry.path().filename().string()] =
            entry.is_regular_file() ? read_file(entry.path()) : "(not a regular file)";
    }
    return files;
}

struct setup_program {
    std::string label;
    std::string path;
    words flags;
    std::string err_before; // printed before the inputs' messages
    const char* older_name; // an output name of the first input
};

const std::vector<setup_program> programs{
    {"rangethin", RANGETHIN_PATH, {"-rs", "1", "-cs", "1"}, "", "a_1X1.ptx"},
    {"rangeconv -threads 1", RANGECONV_PATH, {"-threads", "1"}, not_applied, "a_0.ply"},
    {"rangeconv -threads 4", RANGECONV_PATH, {"-threads", "4"}, not_applied, "a_0.ply"},
};

TEST(output_setup_e2e, a_failed_dup_or_fdopen_leaves_no_temporary) {
    scratch_dir probe;
    if (!faults_reach(RANGECONV_PATH, {"rangeconv", "-in", "probe.ptx"}, probe.path())) {
        GTEST_SKIP() << "the fault library does not reach the program's file calls in this "
                     << "build (LD_PRELOAD=" << preload_list() << ")";
    }
    const std::string input = ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n";
    for (const setup_program& p : programs) {
        const bool conv = p.path == RANGECONV_PATH;
        for (const char* failing : {"dup", "fdopen"}) {
            if (!conv && std::string(failing) == "fdopen") {
                continue; // rangethin writes through the descriptor
            }
            for (const bool named_temporary : {true, false}) {
                for (const bool older : {false, true}) {
                    SCOPED_TRACE(p.label + ", " + failing + " failing, " +
                                 (named_temporary ? "named" : "unnamed") + " temporaries" +
                                 (older ? ", an older output" : ""));
                    scratch_dir box;
                    const fs::path run = box.path() / "run";
                    fs::create_directories(run);
                    write_file(run / "a.ptx", input);
                    write_file(run / "b.ptx", input);
                    file_map expected{{"a.ptx", input}, {"b.ptx", input}};
                    if (older) {
                        write_file(run / p.older_name, "an older output\n");
                        expected[p.older_name] = "an older output\n";
                    }
                    words argv{conv ? "rangeconv" : "rangethin", "-in", "a.ptx", "b.ptx"};
                    argv.insert(argv.end(), p.flags.begin(), p.flags.end());
                    const std::string log = (box.path() / "log").string();
                    const std::string faults =
                        std::string(failing) + "=1000" + (named_temporary ? ",no_tmpfile=1" : "");
                    const run_outcome r = run_with_faults(p.path, argv, run, {faults, log, ""},
                                                          box.path() / "out", box.path() / "err");
                    EXPECT_FALSE(r.timed_out);
                    EXPECT_EQ(r.exit_status, 2);
                    EXPECT_EQ(r.out, "");
                    const std::string second_name = std::string("b") + (p.older_name + 1);
                    // The reasons the fault library gives these calls; fdopen's is
                    // a failed allocation, which ends each input as out of memory.
                    EXPECT_EQ(r.err, std::string(failing) == "fdopen"
                                         ? p.err_before + out_of_memory_error("a.ptx") +
                                               out_of_memory_error("b.ptx")
                                         : p.err_before +
                                               open_error(p.older_name, "Too many open files") +
                                               open_error(second_name, "Too many open files"));
                    const fault_log made = read_fault_log(log);
                    EXPECT_EQ(made.by_kind.count(failing), 1u) << "no " << failing << " failed";
                    EXPECT_EQ(made.by_kind.count("no_tmpfile"), named_temporary ? 1u : 0u);
                    EXPECT_EQ(files_in(run), expected);
                }
            }
        }
    }
}

// A tmpfs mounted for one test, unmounted (lazily) when the test ends however it ends.
class tmpfs_mount {
  public:
    tmpfs_mount(const fs::path& target, unsigned long flags) {
        if (::mount("tmpfs", target.c_str(), "tmpfs", flags, "size=1m") == 0) {
            target_ = target;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~tmpfs_mount() {
        if (!target_.empty()) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;

    bool mounted() const { return !target_.empty(); }
    const std::string& error() const { return error_; }

  private:
    fs::path target_;
    std::string error_;
};

TEST(output_setup_e2e, named_temporaries_are_made_in_the_output_folder) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system takes root";
    }
    scratch_dir probe;
    if (!faults_reach(RANGECONV_PATH, {"rangeconv", "-in", "probe.ptx"}, probe.path())) {
        GTEST_SKIP() << "the fault library does not reach the program's file calls in this "
                     << "build (LD_PRELOAD=" << preload_list() << ")";
    }
    const std::string input =
        ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n" + ptx_header(1, 2) + "7 8 9 0.25 1 2 3\n\n";
    for (const setup_program& p : programs) {
        SCOPED_TRACE(p.label);
        const bool conv = p.path == RANGECONV_PATH;
        scratch_dir box;
        write_file(box.path() / "a.ptx", input);
        words argv{conv ? "rangeconv" : "rangethin", "-in", "../a.ptx"};
        argv.insert(argv.end(), p.flags.begin(), p.flags.end());
        // What a run without faults writes.
        fs::create_directories(box.path() / "reference");
        const run_outcome clean = run_with_faults(p.path, argv, box.path() / "reference", {},
                                                  box.path() / "out", box.path() / "err");
        ASSERT_EQ(clean.exit_status, 0);
        const file_map expected = files_in(box.path() / "reference");

        for (const char* dir : {"work", "store"}) {
            fs::create_directories(box.path() / dir);
        }
        const tmpfs_mount read_only(box.path() / "work", MS_RDONLY);
        const tmpfs_mount store(box.path() / "store", 0);
        if (!read_only.mounted() || !store.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << read_only.error() << store.error();
        }
        write_file(box.path() / "store" / p.older_name, "an older output\n");
        argv.insert(argv.end(), {"-outdir", "../store"});
        const std::string log = (box.path() / "log").string();
        const run_outcome r =
            run_with_faults(p.path, argv, box.path() / "work", {"no_tmpfile=1", log, ""},
                            box.path() / "out", box.path() / "err");
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, clean.err);
        EXPECT_EQ(read_fault_log(log).lines.front(), "no_tmpfile ../store")
            << "no O_TMPFILE was refused in the folder";
        EXPECT_EQ(files_in(box.path() / "store"), expected);
        EXPECT_TRUE(fs::is_empty(box.path() / "work"));
    }
}

} // namespace
