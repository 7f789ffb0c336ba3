// A fresh working directory for one run of a program under test.
#pragma once

#include "tests/run_program.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace rangekit_test {

// The whole content of a file, or the empty text (with a test failure) when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

class sandbox {
  public:
    void write(const std::string& name, const std::string& bytes) const;
    std::string read(const std::string& name) const { return read_bytes(root() / name); }
    void make_dir(const std::string& name) const;
    void make_symlink(const std::string& target, const std::string& name) const;
    // A copy of the program as bin/NAME below the root, which every user may run: the
    // build tree may lie in a folder closed to others (mktemp -d makes one), where a
    // program run as nobody cannot be started. Returns its absolute name.
    std::string open_copy(const std::string& program, const std::string& name) const;

    // Every entry below the root; directories end in "/", symbolic links in "@".
    std::set<std::string> entries() const;
    // The absolute name of an entry below the root.
    std::string path(const std::string& name) const { return (root() / name).string(); }

    // Runs the program in the directory with argv0 followed by args, and expects nothing on
    // standard output.
    program_result run(const std::string& program, const std::string& argv0,
                       const std::vector<std::string>& args, const run_limits& limits = {}) const;
    // The same with the directory dir below the root as the working directory.
    program_result run_in(const std::string& dir, const std::string& program,
                          const std::string& argv0, const std::vector<std::string>& args,
                          const run_limits& limits = {}) const;

    std::filesystem::path root() const { return dir_.path(); }

  private:
    temp_dir dir_;
};

} // namespace rangekit_test
