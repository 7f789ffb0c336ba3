// Helpers shared by the fuzz targets: stopping on a difference, inputs in
// descriptors, silenced messages and a scratch working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <set>
#include <sstream>
#include <streambuf>
#include <string>
#include <string_view>

namespace rangekit::fuzz {

// Writes the reason to standard error and traps: libFuzzer reports the
// crash and saves the input.
[[noreturn]] void fail(const char* what);

inline void check(bool ok, const char* what) {
    if (!ok) {
        fail(what);
    }
}

// The bytes libFuzzer hands over, as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// An anonymous in-memory file holding `content`, positioned at its start.
int memfd_with(std::string_view content);
// The read end of a pipe that holds `content` and whose write end is
// closed; -1 when the pipe cannot take it all at once.
int pipe_with(std::string_view content);
// Everything in the file from its start.
std::string file_content(int fd);
std::string file_content(const std::string& name);
void write_file(const std::string& name, std::string_view content);

// Sends what std::cerr gets elsewhere while it lives: to nowhere, or into a
// string. Only the stream is redirected: descriptor 2 stays, so the
// sanitizers' and libFuzzer's reports still reach the terminal.
class cerr_redirect {
  public:
    cerr_redirect() : saved_(std::cerr.rdbuf(&discard_)) {}
    explicit cerr_redirect(std::ostringstream& into) : saved_(std::cerr.rdbuf(into.rdbuf())) {}
    ~cerr_redirect() { std::cerr.rdbuf(saved_); }
    cerr_redirect(const cerr_redirect&) = delete;
    cerr_redirect& operator=(const cerr_redirect&) = delete;

  private:
    class discard_buffer : public std::streambuf {
      protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
    };
    discard_buffer discard_;
    std::streambuf* saved_;
};

// Makes a fresh directory under $TMPDIR (or /tmp) for the programs to work
// in; it is removed with what it holds when the process exits normally.
void make_scratch_directory(const char* prefix);

// Changes into the scratch directory while it lives. Only for the calls that
// need it: libFuzzer's own relative paths (its corpus folders, the inputs it
// saves) keep meaning the directory it was started in, and fail() changes
// back before it traps.
class in_scratch_directory {
  public:
    in_scratch_directory();
    ~in_scratch_directory();
    in_scratch_directory(const in_scratch_directory&) = delete;
    in_scratch_directory& operator=(const in_scratch_directory&) = delete;
};

// The names in the current directory, less "." and "..".
std::set<std::string> directory_names();
// Removes every file and empty directory of the current directory whose
// name is not in `keep`.
void remove_files_except(const std::set<std::string>& keep);

} // namespace rangekit::fuzz
