// From the values of a point line to the vertex written for it.
#pragma once

#include "convert/affine_map.h"
#include "convert/point_line.h"
#include "convert/point_record.h"

#include <cstdint>

namespace rangekit::convert {

// Row vector (x, y, z, 1) times the map, each sum from left to right; the
// last column takes no part.
inline void fill_point_record(const point_values& values, const affine_map& map,
                              point_record& record) {
    const double w = 1.0;
    const auto& m = map.m;
    const double x = values.x * m[0][0] + values.y * m[1][0] + values.z * m[2][0] + w * m[3][0];
    const double y = values.x * m[0][1] + values.y * m[1][1] + values.z * m[2][1] + w * m[3][1];
    const double z = values.x * m[0][2] + values.y * m[1][2] + values.z * m[2][2] + w * m[3][2];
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

// What the point lines of a scan gave.
struct vertex_counts {
    int lines = 0;    // point lines read
    int vertices = 0; // vertices written
};

// No return: the scanner's origin, as read from the line. -0 counts as 0.
inline bool is_zero_point(const point_values& values) {
    return values.x == 0.0 && values.y == 0.0 && values.z == 0.0;
}

} // namespace rangekit::convert
