#include "plyfile/shortest_format.h"

#include <charconv>
#include <cmath>

namespace rangekit::ply {

std::size_t format_double_shortest(double value, char* out) {
    if (value == 0.0) {
        *out = '0';
        return 1;
    }
    const double magnitude = std::fabs(value);
    const std::chars_format notation = magnitude >= 1e-5 && magnitude < 1e15
                                           ? std::chars_format::fixed
                                           : std::chars_format::scientific;
    const std::to_chars_result result =
        std::to_chars(out, out + shortest_format_max, value, notation);
    return static_cast<std::size_t>(result.ptr - out);
}

} // namespace rangekit::ply
