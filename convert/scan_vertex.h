// From the values of a point line to the vertex written for it.
#pragma once

#include "convert/grid_normals.h"
#include "convert/vertex_layout.h"
#include "ptx/affine_map.h"
#include "ptx/point_line.h"

#include <algorithm>
#include <cmath>

#include <cstdint>

namespace rangekit::convert {

// Row vector (x, y, z, 1) times the map, each sum from left to right; the
// last column takes no part. Every value of the record is filled, whatever
// the layout writes of it.
inline void fill_vertex_record(const ptx::point_values& values, const ptx::affine_map& map,
                               vertex_record& vertex) {
    const double w = 1.0;
    const auto& m = map.m;
    const double x = values.x * m[0][0] + values.y * m[1][0] + values.z * m[2][0] + w * m[3][0];
    const double y = values.x * m[0][1] + values.y * m[1][1] + values.z * m[2][1] + w * m[3][1];
    const double z = values.x * m[0][2] + values.y * m[1][2] + values.z * m[2][2] + w * m[3][2];
    vertex.x = x;
    vertex.y = y;
    vertex.z = z;
    point_record& record = vertex.point;
    record.x = static_cast<float>(x);
    record.y = static_cast<float>(y);
    record.z = static_cast<float>(z);
    // Colours keep their low eight bits: 300 becomes 44, -1 becomes 255.
    record.red = static_cast<std::uint8_t>(values.red);
    record.green = static_cast<std::uint8_t>(values.green);
    record.blue = static_cast<std::uint8_t>(values.blue);
    record.alpha = 255;
    record.quality = static_cast<float>(values.intensity);
}

// Normals are computed in double precision and written as floats.
inline void set_normal(vertex_record& vertex, const normal_vector& normal) {
    vertex.nx = static_cast<float>(normal.x);
    vertex.ny = static_cast<float>(normal.y);
    vertex.nz = static_cast<float>(normal.z);
}

// The grid of a scan whose vertices get normals: `lines` grid lines (the
// first count) of `line_size` points (the second count).
struct scan_grid {
    int lines = 0;
    int line_size = 0;
    scanner_position scanner;
    normal_settings normals;
};

// What the point lines of a scan gave.
struct vertex_counts {
    int lines = 0;    // point lines read
    int vertices = 0; // vertices written
    // The largest magnitude of a coordinate written (NaN left out): whether
    // single precision lost digits.
    double largest_coordinate = 0.0;
    ptx::line_damage damage; // the damaged point lines read
};

inline double largest_coordinate(double so_far, const vertex_record& vertex) {
    // std::max keeps its first argument against NaN.
    return std::max(std::max(std::max(so_far, std::fabs(vertex.x)), std::fabs(vertex.y)),
                    std::fabs(vertex.z));
}

// No return: the scanner's origin, as read from the line. -0 counts as 0.
inline bool is_zero_point(const ptx::point_values& values) {
    return values.x == 0.0 && values.y == 0.0 && values.z == 0.0;
}

} // namespace rangekit::convert
