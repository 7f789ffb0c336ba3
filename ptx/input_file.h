// Opening a PTX input for the fast reader.
#pragma once

#include "ptx/file_source.h"
#include "status/progress.h"

#include <memory>
#include <string>

namespace rangekit::ptx {

// An open input and its reader; closes the descriptor when destroyed.
struct input_file {
    int fd = -1;
    std::unique_ptr<file_source> source;
    // The status line on a terminal, when progress is enabled.
    std::unique_ptr<status::input_progress> progress;

    input_file() = default;
    ~input_file();
    input_file(const input_file&) = delete;
    input_file& operator=(const input_file&) = delete;
};

// Opens the named file and reads its first block. False, with nothing left
// open and errno set to why, for a name that cannot be opened, a directory
// (EISDIR), or a file whose first read fails: such an input is known to be
// unusable before any output is created for it.
bool open_input_file(const std::string& name, input_file& file);

// True when the name leads to the open input itself (through a symbolic or
// a hard link): opening it for writing would truncate the input unread.
bool names_the_input(const input_file& file, const std::string& name);

} // namespace rangekit::ptx
