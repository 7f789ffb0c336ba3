// Conversion of one PTX file into one PLY file per scan.
#pragma once

#include "convert/parallel_scan.h"
#include "convert/vertex_layout.h"
#include "output/written_files.h"

#include <string>

namespace rangekit::convert {

// How the scans are written.
struct conversion_options {
    bool apply_transform = false;  // move points by the scan's registration transformation
    bool binary_output = false;    // binary_little_endian PLY instead of ascii
    bool skip_zero_points = false; // no vertex for point lines whose x, y and z are all 0
    vertex_options vertex;         // what each vertex holds
    // Threads that convert point lines; 1 converts on the calling thread
    // and starts none. The files are the same for any number.
    int thread_count = 1;
    chunk_limits chunks;
    // Put before every file name: "" for the current directory, or a
    // directory and '/'.
    std::string output_prefix;
    // The files written so far in this run, which no later scan replaces;
    // null: none are kept track of.
    output::written_files* written = nullptr;
};

// Writes <base>_0.ply, <base>_1.ply, ... in the current directory (or the
// options' output directory), one per scan. Problems are reported on standard error; the files of
// the scans converted before a problem stay. Returns the number of PLY files kept.
int convert_ptx_file(const std::string& input_name, const conversion_options& options);

} // namespace rangekit::convert
