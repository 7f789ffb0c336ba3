// A scan's header as rangeinfo reports it: the counts, the scanner's pose
// and the registration matrix, every number the double the file writes.
#pragma once

#include "convert/affine_map.h"
#include "ptx/ptx_read.h"

#include <cstdint>
#include <string_view>

namespace rangekit::info {

struct scan_header {
    std::int64_t columns = 0; // the first count
    std::int64_t rows = 0;    // the second count
    double position[3] = {};  // the first pose line: where the scanner stood
    double axes[3][3] = {};   // the other three: its axes
    convert::affine_map map;
};

enum class header_status { complete, end_of_file, no_columns, no_rows, no_pose, no_matrix };

// The three numbers of a pose line as doubles. A line is a pose line when
// the other programs take it for one: three single-precision numbers at its
// start (ptx::parse_three_numbers). False otherwise.
bool read_pose_line(std::string_view line, double out[3]);

// Reads the header the way rangeconv does: end_of_file when the input ends
// where the first count is due, otherwise the first group that is missing.
template <ptx::line_source S> header_status read_scan_header(S& in, scan_header& header) {
    const int columns = ptx::read_count(in);
    if (in.at_end()) {
        return header_status::end_of_file;
    }
    if (columns < 0) {
        return header_status::no_columns;
    }
    const int rows = ptx::read_count(in);
    if (rows < 0) {
        return header_status::no_rows;
    }
    header.columns = columns;
    header.rows = rows;
    if (!read_pose_line(in.next_line(), header.position)) {
        return header_status::no_pose;
    }
    for (double* axis : header.axes) {
        if (!read_pose_line(in.next_line(), axis)) {
            return header_status::no_pose;
        }
    }
    return convert::read_affine_map(in, header.map) ? header_status::complete
                                                    : header_status::no_matrix;
}

} // namespace rangekit::info
