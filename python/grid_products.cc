/*
 * Computes registered positions and normals from points already read, with the converter's
 * functions doing the arithmetic. Positions are moved one point at a time. Normals go through a
 * sliding window of grid lines: lines are added in file order, and a line's normals are written
 * once `reach` further lines are in or the scan has ended. Both functions write into the caller's
 * array and touch just the entries of points that were read.
 */
#include "python/grid_products.h"

#include "convert/grid_normals.h"
#include "convert/scan_vertex.h"

#include <cstddef>
#include <vector>

namespace rangekit::python {

namespace {

ptx::point_values position_of(const double* xyz) {
    ptx::point_values values;
    values.x = xyz[0];
    values.y = xyz[1];
    values.z = xyz[2];
    return values;
}

} // namespace

void registered_positions(const read_points& points, double* out) {
    convert::vertex_record record{};
    for (std::int64_t k = 0; k < points.points_read; ++k) {
        const auto i = static_cast<std::size_t>(k);
        convert::fill_vertex_record(position_of(points.xyz + 3 * i), points.header->map, record);
        out[3 * i] = record.x;
        out[3 * i + 1] = record.y;
        out[3 * i + 2] = record.z;
    }
}

// As rangeconv's one-thread conversion with normals: each grid line, as
// the converter moves its points, goes to a window once it is read (the
// last one also when cut short), and a line's normals are taken once the
// lines within reach after it are in, or the scan is over.
void point_normals(const read_points& points, bool registered, float* out) {
    const grid_header& header = *points.header;
    const auto line_size = static_cast<int>(header.rows);
    const ptx::affine_map map = registered ? header.map : ptx::identity_map();
    const convert::scanner_position scanner =
        convert::scanner_in_point_frame(header.single_position, header.map, registered);
    convert::grid_window window(line_size, convert::normal_settings{}, scanner);
    const int reach = window.reach();
    // With 10 rows and 25 points read, whole_lines is 2, rest is 5 and lines_read is 3. The
    // division needs a positive row count.
    const std::int64_t whole_lines = points.points_read / header.rows;
    const auto rest = static_cast<int>(points.points_read % header.rows);
    const auto lines_read = static_cast<int>(whole_lines + (rest > 0 ? 1 : 0));

    // These buffers hold one line and are overwritten by the next, so the window has to take what
    // it needs during set_points().
    std::vector<double> positions(3 * static_cast<std::size_t>(line_size));
    std::vector<char> no_return(static_cast<std::size_t>(line_size));
    std::vector<convert::normal_vector> normals(static_cast<std::size_t>(line_size));
    convert::vertex_record record{};
    const auto line_count = [&](int line) { return line < whole_lines ? line_size : rest; };
    const auto add_line = [&](int line) {
        const int count = line_count(line);
        const double* xyz =
            points.xyz + 3 * static_cast<std::size_t>(line) * static_cast<std::size_t>(line_size);
        for (int j = 0; j < count; ++j) {
            const auto i = static_cast<std::size_t>(j);
            const ptx::point_values values = position_of(xyz + 3 * i);
            convert::fill_vertex_record(values, map, record);
            positions[3 * i] = record.x;
            positions[3 * i + 1] = record.y;
            positions[3 * i + 2] = record.z;
            // Tested on the values as read: once moved by the matrix, a zero point holds the
            // translation and would no longer be recognized.
            no_return[i] = convert::is_zero_point(values) ? 1 : 0;
        }
        window.start_line(line);
        window.set_points(count, positions.data(), 3 * sizeof(double), no_return.data());
    };
    const auto write_line = [&](int line) {
        const int count = line_count(line);
        window.line_normals(line, count, normals.data());
        float* normal_out =
            out + 3 * static_cast<std::size_t>(line) * static_cast<std::size_t>(line_size);
        for (int j = 0; j < count; ++j) {
            const auto i = static_cast<std::size_t>(j);
            normal_out[3 * i] = static_cast<float>(normals[i].x);
            normal_out[3 * i + 1] = static_cast<float>(normals[i].y);
            normal_out[3 * i + 2] = static_cast<float>(normals[i].z);
        }
    };
    int written = 0;
    for (int line = 0; line < lines_read; ++line) {
        add_line(line);
        if (line >= reach) {
            write_line(line - reach);
            ++written;
        }
    }
    // Writes the lines still owed, 3 and 4 in that example, or all of them when the scan has no
    // more lines than the reach.
    for (; written < lines_read; ++written) {
        write_line(written);
    }
}

} // namespace rangekit::python
