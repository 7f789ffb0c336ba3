// What one PTX file holds: the record both views of rangeinfo are made from.
#pragma once

#include "output/written_files.h"
#include "ptx/point_pass.h"
#include "ptx/scan_header.h"
#include "rangeinfo/point_stats.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rangekit::info {

struct scan_info {
    unsigned index = 0;
    ptx::scan_header header;
    point_stats stats;
    bool complete = false; // every point line of the grid was read
};

struct file_info {
    std::string path;                   // as named on the command line
    std::optional<std::uint64_t> bytes; // its size; none for a file that could not be opened
    std::string line_ends;              // "LF", "CR LF", "mixed", or "none" when no line ended
    std::vector<scan_info> scans;       // in file order, the last one possibly cut short
    std::vector<std::string> problems;  // the messages it got, as printed
    bool failed = false;                // an "ERROR: " message, or no scan at all
    int open_errno = 0;                 // why it could not be opened, when it could not
    int read_errno = 0;                 // why reading it failed, when it did
};

struct info_options {
    // Threads that read point lines; 1 reads on the calling thread and
    // starts none. The figures are the same for any number.
    int thread_count = 1;
    ptx::chunk_limits chunks;
    // The pictures: none when false; otherwise <picture_prefix><base>_<scan>.png,
    // the base as rangeconv names its outputs.
    bool pictures = false;
    std::string picture_prefix;
    // The pictures this run wrote, which a later one never replaces; none
    // when null.
    output::written_files* written = nullptr;
    // The problems go to standard error as they are met; without, they are
    // only kept in the record (the Python module raises its own errors).
    bool print_problems = true;
};

// Reads the file in one pass and writes its pictures. Every problem is
// reported on standard error as it is met (unless print_problems is
// false), naming the file, and kept in the record.
file_info read_file_info(const std::string& name, const info_options& options);

// The turn of the registration about z, in degrees: the angle from the x
// axis to where the matrix takes it, in (-180, 180].
double turn_about_z(const ptx::affine_map& map);

} // namespace rangekit::info
