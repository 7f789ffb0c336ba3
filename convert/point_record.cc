/*
 * Builds the constant table that ties each field of a vertex record to a named PLY property, from
 * the property's name, its type and the field's byte offset in point_record.
 */
#include "convert/point_record.h"

namespace rangekit::convert {

namespace {

constexpr ply::ply_property_desc single(const char* name, int type, std::size_t offset) {
    return {name, type, type, static_cast<int>(offset), 0, 0, 0, 0};
}

} // namespace

// offsetof follows a field that moves, but the type codes do not follow a field whose type
// changes: such an entry has to be changed by hand.
const point_record_description point_record_properties = {
    "vertex",
    {{
        single("x", ply::ply_float, offsetof(point_record, x)),
        single("y", ply::ply_float, offsetof(point_record, y)),
        single("z", ply::ply_float, offsetof(point_record, z)),
        single("red", ply::ply_uchar, offsetof(point_record, red)),
        single("green", ply::ply_uchar, offsetof(point_record, green)),
        single("blue", ply::ply_uchar, offsetof(point_record, blue)),
        single("alpha", ply::ply_uchar, offsetof(point_record, alpha)),
        single("quality", ply::ply_float, offsetof(point_record, quality)),
    }},
};

} // namespace rangekit::convert
