// Element plans: how ply_write_element lays out an element kind whose
// properties are all single values written with their record type (all of
// the converter's are). Internal to the PLY writer.
//
// When every property of the element kind is a single value written with
// its record type (all of the converter's are), ply_elements_setup makes a
// plan: per property a type and an offset, in one array. The element loop
// then reads no property descriptions, makes one room check per element
// and keeps the cursor in a register; the text is the same as that of the
// general way.
#pragma once

#include "plyfile/ply_writer.h"

#include <cstddef>
#include <cstdint>

namespace rangekit::ply {

// A planned value: its offset in the record and how it is written, a PLY
// type code or planned_shortest_double.
struct planned_value {
    std::int32_t offset;
    std::int32_t type;
};

// An ascii double written as the shortest text that reads back as it
// (ply_writer::shortest_doubles); never in a binary plan.
inline constexpr std::int32_t planned_shortest_double = 9;

struct ply_element_plan {
    const ply_element_desc* element;
    int format;          // the writer's format the plan was made for
    std::ptrdiff_t room; // bytes one element may take, line feed included
    // Writes one element by this plan: the general loop, or an unrolled one
    // for a sequence of types known at compile time.
    void (*write)(ply_output& out, const ply_element_plan& plan, const char* record);
    int count;
    // The `count` values follow the plan in the same block.
    const planned_value* values() const { return reinterpret_cast<const planned_value*>(this + 1); }
    planned_value* values() { return reinterpret_cast<planned_value*>(this + 1); }
};

namespace detail {

// A plan for the element kind in the given format, or null when some
// property takes the general way. With shortest_doubles, ascii doubles are
// planned as planned_shortest_double.
ply_element_plan* make_plan(const ply_element_desc& element, int format, bool shortest_doubles);

// Releases the writer's plan, if it has one.
void drop_plan(ply_writer& writer);

} // namespace detail

} // namespace rangekit::ply
