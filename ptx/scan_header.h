// The header of a scan: the two counts, the scanner's pose and the
// registration matrix, as every program reads them.
#pragma once

#include "ptx/affine_map.h"
#include "ptx/ptx_read.h"

#include <cstdint>
#include <string_view>

namespace rangekit::ptx {

struct scan_header {
    std::int64_t columns = 0; // the first count
    std::int64_t rows = 0;    // the second count
    double position[3] = {};  // the first pose line: where the scanner stood
    double axes[3][3] = {};   // the other three: its axes
    // The first pose line as single-precision numbers, the way a pose line
    // is recognized; rangeconv's normals face this position.
    double single_position[3] = {};
    affine_map map;
};

// end_of_file: the input ends where the first count is due; otherwise the
// first group of the header that is missing.
enum class header_status { complete, end_of_file, no_columns, no_rows, no_pose, no_matrix };

// The three numbers of a pose line as doubles into `out`, and as
// single-precision numbers into `single` (may be null). A line is a pose
// line when it starts with three single-precision numbers
// (parse_three_numbers). False otherwise.
bool read_pose_line(std::string_view line, double out[3], double* single = nullptr);

template <line_source S> header_status read_scan_header(S& in, scan_header& header) {
    const int columns = read_count(in);
    if (in.at_end()) {
        return header_status::end_of_file;
    }
    if (columns < 0) {
        return header_status::no_columns;
    }
    const int rows = read_count(in);
    if (rows < 0) {
        return header_status::no_rows;
    }
    header.columns = columns;
    header.rows = rows;
    if (!read_pose_line(in.next_line(), header.position, header.single_position)) {
        return header_status::no_pose;
    }
    for (double* axis : header.axes) {
        if (!read_pose_line(in.next_line(), axis)) {
            return header_status::no_pose;
        }
    }
    return read_affine_map(in, header.map) ? header_status::complete : header_status::no_matrix;
}

} // namespace rangekit::ptx
