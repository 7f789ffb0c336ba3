// Runs of rangethin and rangeconv with the fault library preloaded
// (fault_preload.cc), and the file helpers the fault tests share.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace rangekit_test::faults {

struct run_outcome {
    int exit_status = -1; // the exit code, or -signal when the program was killed
    std::string out;      // standard output
    std::string err;      // standard error
    bool timed_out = false;
};

struct fault_settings {
    // RANGEKIT_FAULTS; empty: the library is not preloaded at all.
    std::string faults;
    // RANGEKIT_FAULT_LOG and RANGEKIT_FAULT_DIR, when not empty.
    std::string log;
    std::string dir;
};

// What LD_PRELOAD gets: the library, behind the sanitizer runtime this
// process runs with, if it is a shared one (the address sanitizer's refuses
// to start behind another preloaded library). Built with the same flags,
// the programs under test run with the same runtime.
std::string preload_list();

// Runs the program with argv (argv[0] included) in cwd, standard input from
// /dev/null, standard output and error into out_file and err_file (outside
// cwd), in this process's environment less any LD_PRELOAD and RANGEKIT_FAULT*
// settings of its own, plus those of `settings`. A program still running
// after time_limit seconds is killed. Throws std::runtime_error when the
// program cannot be started.
run_outcome run_with_faults(const std::string& program, const std::vector<std::string>& argv,
                            const std::filesystem::path& cwd, const fault_settings& settings,
                            const std::filesystem::path& out_file,
                            const std::filesystem::path& err_file, unsigned time_limit = 60);

// Whether the library reaches the program's file calls, as it cannot where the
// program is linked statically or a sanitizer runtime will not have it: a run of
// argv in dir (which opens a missing input "probe.ptx") with every open made to
// fail must log that open.
bool faults_reach(const std::string& program, const std::vector<std::string>& argv,
                  const std::filesystem::path& dir);

// A fresh directory under the system temporary directory, removed with its
// content on destruction.
class scratch_dir {
  public:
    scratch_dir();
    ~scratch_dir();
    scratch_dir(const scratch_dir&) = delete;
    scratch_dir& operator=(const scratch_dir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The whole file; the empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

// The lines of a text, each without its line feed; a last line without one
// is a line too.
std::vector<std::string> split_lines(const std::string& text);

// The failures the library logged, by the name of their setting (the first
// word of each log line), and the log's lines themselves.
struct fault_log {
    std::map<std::string, unsigned> by_kind;
    std::vector<std::string> lines;
    bool has(const std::string& line) const;
};
fault_log read_fault_log(const std::filesystem::path& path);

} // namespace rangekit_test::faults
