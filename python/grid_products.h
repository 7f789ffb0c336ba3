// What rangeconv makes of a scan's points, made from the grid read by
// scan_grid: the registered positions of -double -transf and the normals
// of -normals, bit for bit, through the converter's own code.
#pragma once

#include "python/scan_grid.h"

#include <cstdint>

namespace rangekit::python {

// The grid's points as read: points_read of them in file order, three
// doubles each, and the header they belong to.
struct read_points {
    const grid_header* header = nullptr;
    const double* xyz = nullptr;
    std::int64_t points_read = 0;
};

// Each point read moved by the scan's matrix, as rangeconv -double -transf
// writes it, into out[3 * k ...]; the points not read are left alone.
void registered_positions(const read_points& points, double* out);

// The normal of each point read as rangeconv -normals writes it (with
// `registered`, -normals -transf), into out[3 * k ...]; 0 0 0 where a point
// has none. The points not read are left alone.
void point_normals(const read_points& points, bool registered, float* out);

} // namespace rangekit::python
