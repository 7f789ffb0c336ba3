#include "convert/point_line.h"

#include "convert/number_read.h"

#include <cstring>

namespace rangekit::convert {

namespace {

// The number readers look at 16 bytes at a time where that many are left.
constexpr std::size_t read_ahead = 16;
// Point lines are short; longer ones are read where they stand.
constexpr std::size_t longest_copied_line = 240;

} // namespace

void read_point_line(std::string_view line, point_values& values) {
    // A copy with zero bytes after the line gives every number of the line
    // the readers' fast way. A zero byte is no white space and no part of a
    // number, so reading stops there just as at the end of the line.
    char padded[longest_copied_line + read_ahead];
    const char* cursor = line.data();
    const char* end = cursor + line.size();
    if (line.size() <= longest_copied_line) {
        std::memcpy(padded, line.data(), line.size());
        std::memset(padded + line.size(), 0, read_ahead);
        cursor = padded;
        end = padded + line.size() + read_ahead;
    }
    // Each read is tried only after the one before it succeeded, as on a
    // stream whose fail flag stops every later extraction.
    if (read_double(cursor, end, values.x) && read_double(cursor, end, values.y) &&
        read_double(cursor, end, values.z) && read_double(cursor, end, values.intensity) &&
        read_short(cursor, end, values.red) && read_short(cursor, end, values.green)) {
        read_short(cursor, end, values.blue);
    }
}

} // namespace rangekit::convert
