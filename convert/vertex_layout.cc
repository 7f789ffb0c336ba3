/*
 * Builds the property list of a vertex by walking the rows of point_record_properties, dropping or
 * replacing some as the options ask, then appending the normals. Header order follows from the
 * order of insertion, while the offsets say where in vertex_record each value lies.
 */
#include "convert/vertex_layout.h"

#include <cstddef>
#include <string_view>

namespace rangekit::convert {

namespace {

// One value, not single precision: ply_double is passed too. The type is given twice, so a value
// is written with the type it has in the record.
constexpr ply::ply_property_desc single(const char* name, int type, std::size_t offset) {
    return {name, type, type, static_cast<int>(offset), 0, 0, 0, 0};
}

bool is_colour(std::string_view name) {
    return name == "red" || name == "green" || name == "blue" || name == "alpha";
}

} // namespace

vertex_layout make_vertex_layout(const vertex_options& options) {
    vertex_layout layout;
    layout.element_name = point_record_properties.element_name;
    layout.double_coordinates = options.double_coordinates;
    const std::size_t point_offset = offsetof(vertex_record, point);
    // Taken by value, so the edits below leave the shared table untouched.
    for (ply::ply_property_desc property : point_record_properties.properties) {
        const std::string_view name = property.name;
        if (options.no_color && is_colour(name)) {
            // The remaining offsets do not close up: quality stays at 16 within point even without
            // the four colour bytes before it.
            continue;
        }
        // The table counts offsets from the start of point_record, the layout from the start of
        // vertex_record.
        property.value_offset += static_cast<int>(point_offset);
        if (options.double_coordinates && (name == "x" || name == "y" || name == "z")) {
            const std::size_t offset = name == "x"   ? offsetof(vertex_record, x)
                                       : name == "y" ? offsetof(vertex_record, y)
                                                     : offsetof(vertex_record, z);
            // Replaces the row in place, so x, y and z keep their position in the header but are
            // read from the doubles beside point, not the floats inside it.
            property = single(property.name, ply::ply_double, offset);
        }
        layout.properties.push_back(property);
    }
    // With all three options set, the eight rows lose four and gain three: x, y, z, quality, nx,
    // ny, nz.
    if (options.normals) {
        layout.properties.push_back(single("nx", ply::ply_float, offsetof(vertex_record, nx)));
        layout.properties.push_back(single("ny", ply::ply_float, offsetof(vertex_record, ny)));
        layout.properties.push_back(single("nz", ply::ply_float, offsetof(vertex_record, nz)));
    }
    return layout;
}

} // namespace rangekit::convert
