// The values of one PTX point line: position, intensity and colour.
#pragma once

#include <cstdint>
#include <string_view>

namespace rangekit::ptx {

struct point_values {
    double x = 0.0, y = 0.0, z = 0.0, intensity = 0.0;
    std::int16_t red = 0, green = 0, blue = 0;
};

// The values of a point line, in the order they are read.
inline constexpr int point_value_count = 7;

// Reads x, y, z, intensity (doubles) and red, green, blue (shorts) from the start of
// the line in this order. The first read that fails ends the line: that value and
// every later one keep what `values` held before. Text after blue is ignored.
// Returns how many values the line supplied, from the first: 0 to 7.
int read_point_line(std::string_view line, point_values& values);

// The same, and whether the line is damaged: reading it stopped before it
// gave four values (x, y, z, intensity) or after five or six, or it gave
// four and has more than blanks after them. Seven values are never damaged
// (text after blue is ignored), nor are four values alone.
int read_point_line(std::string_view line, point_values& values, bool& damaged);

// The damaged point lines of a run of lines: how many, and the input's
// number of the first, counting its lines from 1 (0 when there is none).
// Runs are added in input order.
struct line_damage {
    std::int64_t lines = 0;
    std::int64_t first_line = 0;

    void add(const line_damage& later) {
        first_line = lines == 0 ? later.first_line : first_line;
        lines += later.lines;
    }
    void add_line(std::int64_t number) { add({1, number}); }
};

// The same, number by number; read_point_line takes this way for lines that
// are not seven, four or three plain decimals, and on processors without
// AVX2.
int read_values_one_by_one(std::string_view line, point_values& values);

} // namespace rangekit::ptx
