// The point line read the slow, obvious way, for tests and fuzzing to hold
// the fast reader against.
#pragma once

#include "ptx/point_line.h"

#include <locale>
#include <sstream>
#include <string>
#include <string_view>

namespace rangekit::ptx {

// Reads the line with a classic-locale string stream: each value is assigned
// only when its read succeeds, and the first failure ends the line. Counts
// the values read in *supplied when it is not null.
inline point_values stream_point_line(std::string_view line, point_values values,
                                      int* supplied = nullptr) {
    std::istringstream in{std::string(line)};
    in.imbue(std::locale::classic());
    int count = 0;
    const auto take = [&in, &count](auto& target) {
        auto value = target;
        if (in >> value) {
            target = value;
            ++count;
        }
    };
    take(values.x);
    take(values.y);
    take(values.z);
    take(values.intensity);
    take(values.red);
    take(values.green);
    take(values.blue);
    if (supplied != nullptr) {
        *supplied = count;
    }
    return values;
}

} // namespace rangekit::ptx
