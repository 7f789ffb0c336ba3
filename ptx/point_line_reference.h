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

// Whether the stream sees a damaged line: it stopped before four values or
// after five or six, or more than white space follows four values.
inline bool stream_line_damaged(std::string_view line) {
    int supplied = 0;
    stream_point_line(line, {}, &supplied);
    if (supplied != 4) {
        return supplied != 7;
    }
    std::istringstream in{std::string(line)};
    in.imbue(std::locale::classic());
    double value = 0.0;
    in >> value >> value >> value >> value >> std::ws;
    return in.peek() != std::char_traits<char>::eof();
}

} // namespace rangekit::ptx
