// The vertex that every grid point of a scan becomes, and its description
// for the PLY writer.
#pragma once

#include "plyfile/ply_writer.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace rangekit::convert {

struct point_record {
    float x;
    float y;
    float z;
    std::uint8_t red;
    std::uint8_t green;
    std::uint8_t blue;
    std::uint8_t alpha; // always 255
    float quality;      // the intensity of the point line
};

// The offsets the table below relies on: no gaps, 20 bytes.
static_assert(offsetof(point_record, red) == 12 && offsetof(point_record, quality) == 16 &&
              sizeof(point_record) == 20);

struct point_record_description {
    const char* element_name;
    std::array<ply::ply_property_desc, 8> properties; // in header order
};

// Each field is written with the type it has in the record.
extern const point_record_description point_record_properties;

} // namespace rangekit::convert
