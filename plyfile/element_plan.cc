#include "plyfile/element_plan.h"

#include "plyfile/general_format.h"
#include "plyfile/shortest_format.h"
#include "plyfile/value_encoding.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace rangekit::ply {

using namespace detail;

namespace {

static_assert(general_format_max + 1 <= item_room && shortest_format_room + 1 <= item_room);

// Where the next element goes, with room for the most it may take.
inline char* element_room(ply_output& out, const ply_element_plan& plan) {
    if (out.limit - out.cursor < plan.room) [[unlikely]] {
        make_room(out);
    }
    return out.cursor;
}

// The text of write_property<true> for a single value of the record type.
inline char* put_planned_value(char* p, const char* item, int type) {
    switch (type) {
    case ply_float:
        p += format_float_inline(load<float>(item), p);
        *p = ' ';
        return p + 1;
    case ply_uchar:
        return put_unsigned_item(p, load<std::uint8_t>(item));
    case ply_char:
        return put_signed_item(p, load<std::int8_t>(item));
    case ply_short:
        return put_signed_item(p, load<std::int16_t>(item));
    case ply_int:
        return put_signed_item(p, load<std::int32_t>(item));
    case ply_ushort:
        return put_unsigned_item(p, load<std::uint16_t>(item));
    case ply_uint:
        return put_unsigned_item(p, load<std::uint32_t>(item));
    case ply_double:
        p += format_double_general(load<double>(item), p);
        *p = ' ';
        return p + 1;
    default: // planned_shortest_double
        p += format_double_shortest(load<double>(item), p);
        *p = ' ';
        return p + 1;
    }
}

// The bytes write_binary_item gives for a single value of the record type,
// in the file's byte order. A float goes through a double there, which
// quiets a signalling NaN; the same bit is set here.
template <bool big_endian> inline char* put_planned_bytes(char* p, const char* item, int type) {
    const auto put = [&p](auto bits) {
        bits = in_byte_order(bits, big_endian);
        std::memcpy(p, &bits, sizeof bits);
        p += sizeof bits;
    };
    switch (type) {
    case ply_float: {
        auto bits = load<std::uint32_t>(item);
        const bool nan = (bits & 0x7fffffffu) > 0x7f800000u;
        put(bits | (nan ? 0x00400000u : 0u));
        break;
    }
    case ply_char:
    case ply_uchar:
        put(load<std::uint8_t>(item));
        break;
    case ply_short:
    case ply_ushort:
        put(load<std::uint16_t>(item));
        break;
    case ply_int:
    case ply_uint:
        put(load<std::uint32_t>(item));
        break;
    default: // ply_double
        put(load<std::uint64_t>(item));
        break;
    }
    return p;
}

template <bool big_endian>
void write_planned_binary_element(ply_output& out, const ply_element_plan& plan,
                                  const char* record) {
    char* p = element_room(out, plan);
    const planned_value* const values = plan.values();
    for (int i = 0; i < plan.count; ++i) {
        p = put_planned_bytes<big_endian>(p, record + values[i].offset, values[i].type);
    }
    out.cursor = p;
}

void write_planned_element(ply_output& out, const ply_element_plan& plan, const char* record) {
    char* p = element_room(out, plan);
    const planned_value* const values = plan.values();
    for (int i = 0; i < plan.count; ++i) {
        p = put_planned_value(p, record + values[i].offset, values[i].type);
    }
    *p++ = '\n';
    out.cursor = p;
}

// The same for a plan whose types are exactly Types: the type of each value
// is known at compile time, so there is no dispatch and no loop; the
// offsets still come from the plan.
template <int... Types> struct planned_shape {
    static constexpr std::size_t count = sizeof...(Types);
    static constexpr int types[count] = {Types...};

    static bool matches(const ply_element_plan& plan) {
        if (static_cast<std::size_t>(plan.count) != count) {
            return false;
        }
        for (std::size_t i = 0; i < count; ++i) {
            if (plan.values()[i].type != types[i]) {
                return false;
            }
        }
        return true;
    }

    template <std::size_t... I>
    static char* put_values(char* p, const planned_value* values, const char* record,
                            std::index_sequence<I...>) {
        ((p = put_planned_value(p, record + values[I].offset, Types)), ...);
        return p;
    }

    static void write(ply_output& out, const ply_element_plan& plan, const char* record) {
        char* p = element_room(out, plan);
        p = put_values(p, plan.values(), record, std::make_index_sequence<count>{});
        *p++ = '\n';
        out.cursor = p;
    }

    template <bool big_endian, std::size_t... I>
    static char* put_bytes(char* p, const planned_value* values, const char* record,
                           std::index_sequence<I...>) {
        ((p = put_planned_bytes<big_endian>(p, record + values[I].offset, Types)), ...);
        return p;
    }

    template <bool big_endian>
    static void write_binary(ply_output& out, const ply_element_plan& plan, const char* record) {
        char* p = element_room(out, plan);
        out.cursor =
            put_bytes<big_endian>(p, plan.values(), record, std::make_index_sequence<count>{});
    }
};

// A scan point: position, colour with alpha, and one more value; and the same with
// coordinates in shortest round-trip text.
using point_shape = planned_shape<ply_float, ply_float, ply_float, ply_uchar, ply_uchar, ply_uchar,
                                  ply_uchar, ply_float>;
using exact_point_shape =
    planned_shape<planned_shortest_double, planned_shortest_double, planned_shortest_double,
                  ply_uchar, ply_uchar, ply_uchar, ply_uchar, ply_float>;

// The same with a normal: three more floats.
using normal_point_shape =
    planned_shape<ply_float, ply_float, ply_float, ply_uchar, ply_uchar, ply_uchar, ply_uchar,
                  ply_float, ply_float, ply_float, ply_float>;

using plan_writer = void (*)(ply_output&, const ply_element_plan&, const char*);

// The writer of a shape for the plan's format, or null when the plan is not of the shape.
template <class Shape> plan_writer shape_writer(const ply_element_plan& plan) {
    if (!Shape::matches(plan)) {
        return nullptr;
    }
    switch (plan.format) {
    case ply_ascii:
        return Shape::write;
    case ply_binary_big_endian:
        return Shape::template write_binary<true>;
    default:
        return Shape::template write_binary<false>;
    }
}

// The plan's writer for the format and the types it holds.
plan_writer choose_plan_writer(const ply_element_plan& plan) {
    for (const plan_writer shaped :
         {shape_writer<point_shape>(plan), shape_writer<exact_point_shape>(plan),
          shape_writer<normal_point_shape>(plan)}) {
        if (shaped != nullptr) {
            return shaped;
        }
    }
    switch (plan.format) {
    case ply_ascii:
        return write_planned_element;
    case ply_binary_big_endian:
        return write_planned_binary_element<true>;
    default:
        return write_planned_binary_element<false>;
    }
}

} // namespace

namespace detail {

ply_element_plan* make_plan(const ply_element_desc& element, int format, bool shortest_doubles) {
    const int count = element.property_count;
    // Each value with its blank takes at most item_room bytes; the room for
    // a whole element has to be a small part of the buffer.
    if (count > static_cast<int>(output_capacity / 4 / item_room) ||
        (format != ply_ascii && format != ply_binary_big_endian &&
         format != ply_binary_little_endian)) {
        return nullptr;
    }
    for (int i = 0; i < count; ++i) {
        const ply_property_desc& property = *element.properties[i];
        if (property.list_flag != 0 || property.record_type != property.output_type ||
            !valid_type(property.output_type)) {
            return nullptr;
        }
    }
    const std::size_t size =
        sizeof(ply_element_plan) + static_cast<std::size_t>(count) * sizeof(planned_value);
    auto* plan = static_cast<ply_element_plan*>(ply_allocate(size));
    plan->element = &element;
    plan->format = format;
    plan->room = static_cast<std::ptrdiff_t>(count) * item_room + 1;
    plan->count = count;
    for (int i = 0; i < count; ++i) {
        const ply_property_desc& property = *element.properties[i];
        const bool shortest =
            shortest_doubles && format == ply_ascii && property.output_type == ply_double;
        plan->values()[i] = {property.value_offset,
                             shortest ? planned_shortest_double : property.output_type};
    }
    plan->write = choose_plan_writer(*plan);
    return plan;
}

void drop_plan(ply_writer& writer) {
    std::free(writer.current_plan);
    writer.current_plan = nullptr;
}

} // namespace detail

} // namespace rangekit::ply
