// The vertex as the options make it: which values a vertex has, of which
// type, in which order. One description serves the header, the ascii and
// binary writers and the threaded conversion, for every combination of
// options; the record it describes holds every value any option needs, and
// is filled the same way whatever the options.
#pragma once

#include "convert/point_record.h"
#include "plyfile/ply_writer.h"

#include <vector>

namespace rangekit::convert {

// Every value a vertex may have. The default vertex is `point`, laid out as
// point_record_properties describes it.
struct vertex_record {
    point_record point;
    double x, y, z;   // the position as computed, before single precision
    float nx, ny, nz; // the unit normal facing the scanner, or 0 0 0 for none
};

// What the options ask of the vertex.
struct vertex_options {
    bool double_coordinates = false; // x, y, z as doubles, every digit kept
    bool no_color = false;           // no red, green, blue and alpha
    bool normals = false;            // nx, ny, nz after every other value
};

struct vertex_layout {
    const char* element_name = "vertex";
    std::vector<ply::ply_property_desc> properties; // in header order, offsets in vertex_record
    // Coordinates written as doubles: shortest round-trip text in ascii.
    bool double_coordinates = false;
};

// The default is point_record_properties, row for row. Double coordinates
// take the place of x, y and z; no colour leaves out red, green, blue and
// alpha; normals add nx, ny and nz as floats at the end.
vertex_layout make_vertex_layout(const vertex_options& options);

} // namespace rangekit::convert
