// rangeinfo's summary of one file, for the Python module's info().
#pragma once

#include <string>

namespace rangekit::python {

struct file_summary {
    // rangeinfo -json's document for this one file: {"files": [entry]}.
    std::string json;
    // The errno of a failed open or read (rangeinfo's "could not open
    // file" or "could not read file"), 0 when neither failed.
    int error = 0;
};

// Reads the file as rangeinfo -json does, on `threads` threads, without a
// word on standard error: its problems are only in the entry.
file_summary summarize_file(const std::string& path, int threads);

} // namespace rangekit::python
