#include "ptx/scan_header.h"

#include "ptx/number_stream.h"

#include <algorithm>

namespace rangekit::ptx {

bool read_pose_line(std::string_view line, double out[3], double* single) {
    const parsed_point point = parse_three_numbers(line);
    if (!point.ok) {
        return false;
    }
    if (single != nullptr) {
        single[0] = point.x;
        single[1] = point.y;
        single[2] = point.z;
    }
    // A failed allocation throws rather than passing for a text the double
    // reading does not take: the floats would then stand in for the doubles.
    number_stream stream(line);
    double values[3];
    if (stream >> values[0] >> values[1] >> values[2]) {
        std::copy(values, values + 3, out);
    } else {
        // A double reading takes every text a float reading takes; should
        // it not, the floats stand.
        out[0] = point.x;
        out[1] = point.y;
        out[2] = point.z;
    }
    return true;
}

} // namespace rangekit::ptx
