// What the point lines of a scan hold, gathered line by line and merged
// chunk by chunk in input order.
#pragma once

#include "ptx/affine_map.h"
#include "ptx/point_line.h"

#include <cstdint>
#include <limits>

namespace rangekit::info {

// The smallest and largest x, y and z seen; empty while min > max.
struct extent {
    double min[3] = {std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    double max[3] = {-std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};

    bool empty() const { return !(min[0] <= max[0]); }
    void add(double x, double y, double z) {
        const double v[3] = {x, y, z};
        for (int i = 0; i < 3; ++i) {
            min[i] = v[i] < min[i] ? v[i] : min[i];
            max[i] = v[i] > max[i] ? v[i] : max[i];
        }
    }
    void add(const extent& other) {
        for (int i = 0; i < 3; ++i) {
            min[i] = other.min[i] < min[i] ? other.min[i] : min[i];
            max[i] = other.max[i] > max[i] ? other.max[i] : max[i];
        }
    }
};

// The figures of a run of point lines. No-return points (x, y and z all 0)
// are counted, and left out of the extents and the intensity figures.
struct point_stats {
    std::int64_t points = 0;       // point lines read
    std::int64_t no_return = 0;    // of them, no-return points
    std::int64_t colour_lines = 0; // lines that supplied red, green and blue
    extent read;                   // as read
    extent registered;             // moved by the scan's matrix
    double intensity_min = std::numeric_limits<double>::infinity();
    double intensity_max = -std::numeric_limits<double>::infinity();
    // Summed in line order within a chunk, the chunk sums in chunk order:
    // the same for any number of threads.
    double intensity_sum = 0.0;
    ptx::line_damage damage; // the damaged point lines

    std::int64_t returns() const { return points - no_return; }
};

// Row vector (x, y, z, 1) times the matrix, each sum from left to right, in
// double precision: where rangeconv -transf puts the point before rounding.
inline void register_point(const ptx::point_values& v, const ptx::affine_map& map, double out[3]) {
    const auto& m = map.m;
    for (int j = 0; j < 3; ++j) {
        out[j] = v.x * m[0][j] + v.y * m[1][j] + v.z * m[2][j] + 1.0 * m[3][j];
    }
}

inline bool is_no_return(const ptx::point_values& v) {
    return v.x == 0.0 && v.y == 0.0 && v.z == 0.0;
}

// One point line's values, read on top of the line before it.
inline void add_point(point_stats& s, const ptx::point_values& v, int supplied,
                      const ptx::affine_map& map) {
    ++s.points;
    s.colour_lines += supplied == ptx::point_value_count ? 1 : 0;
    if (is_no_return(v)) {
        ++s.no_return;
        return;
    }
    s.read.add(v.x, v.y, v.z);
    double r[3];
    register_point(v, map, r);
    s.registered.add(r[0], r[1], r[2]);
    s.intensity_min = v.intensity < s.intensity_min ? v.intensity : s.intensity_min;
    s.intensity_max = v.intensity > s.intensity_max ? v.intensity : s.intensity_max;
    s.intensity_sum += v.intensity;
}

// The figures of `later`, read after those of `s`, added to `s`.
inline void merge(point_stats& s, const point_stats& later) {
    s.points += later.points;
    s.no_return += later.no_return;
    s.colour_lines += later.colour_lines;
    s.read.add(later.read);
    s.registered.add(later.registered);
    s.intensity_min = later.intensity_min < s.intensity_min ? later.intensity_min : s.intensity_min;
    s.intensity_max = later.intensity_max > s.intensity_max ? later.intensity_max : s.intensity_max;
    s.intensity_sum += later.intensity_sum;
    s.damage.add(later.damage);
}

} // namespace rangekit::info
