#pragma once

#include <string>
#include <vector>

namespace rangekit_test {

struct program_result {
    int exit_status = -1; // the exit code, or -signal when the program was killed
    std::string out;      // bytes written to standard output
    std::string err;      // bytes written to standard error
    // The child's peak resident set size in KiB, as wait4 reports it (ru_maxrss). Linux
    // counts in it the memory the child held between fork and exec: the anonymous memory of
    // this process resident at the time. A test that bounds it keeps its own memory small.
    long peak_rss_kib = -1;
};

struct run_limits {
    // Largest file the program may write, in bytes; writes beyond it fail with EFBIG
    // instead of raising SIGXFSZ. Negative: no limit.
    long file_size = -1;
    // Highest file descriptor number the program may open, plus one (RLIMIT_NOFILE); a
    // program that leaks descriptors runs out after a few files. Negative: no limit.
    long open_files = -1;
    // Run as the user and group `nobody` (65534) when this process is root, so that
    // permission bits are obeyed; otherwise as this process's user.
    bool without_root = false;
    // Seconds after which the program is ended by SIGALRM (an exit status of -SIGALRM), so
    // that one that hangs fails its test instead of stalling it. 0: no limit.
    unsigned time_limit = 0;
};

// Runs the program at path with the whole argument vector argv (argv[0] included, so a
// test chooses the name the program sees) in the directory cwd, standard input from
// /dev/null. No shell is involved: words with blanks or backslashes arrive unchanged.
// Throws std::runtime_error when the program cannot be started.
program_result run_program(const std::string& path, const std::vector<std::string>& argv,
                           const std::string& cwd, const run_limits& limits = {});

// A fresh directory under the system temporary directory, removed with its content on
// destruction.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

} // namespace rangekit_test
