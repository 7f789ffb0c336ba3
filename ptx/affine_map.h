// The registration transformation of a scan: four matrix lines of four
// numbers, row-major in file order, applied to row vectors (x, y, z, 1), so
// the last line holds the translation.
#pragma once

#include "ptx/number_stream.h"
#include "ptx/ptx_read.h"

#include <string>

namespace rangekit::ptx {

struct affine_map {
    double m[4][4] = {};
};

inline affine_map identity_map() {
    affine_map map;
    for (int i = 0; i < 4; ++i) {
        map.m[i][i] = 1.0;
    }
    return map;
}

// Reads the four matrix lines into `map`, each number as `stream >> double`
// reads it. A line with fewer than four numbers fails the map, and the
// matrix lines after it are not consumed; numbers after the fourth are
// ignored.
template <line_source S> bool read_affine_map(S& in, affine_map& map) {
    number_stream stream(in.next_line());
    for (int i = 0; i < 4; ++i) {
        for (double& value : map.m[i]) {
            if (!(stream >> value)) {
                return false;
            }
        }
        if (i < 3) {
            stream.clear();
            stream.str(std::string(in.next_line()));
        }
    }
    return true;
}

} // namespace rangekit::ptx
