// Damaged point lines found the plain way, for the end-to-end tests: every
// point line through a classic-locale string stream. A point line is sound
// when it gives x, y, z and intensity and then nothing but blanks, or three
// colour values (what follows them is ignored); any other line is damaged.
#pragma once

#include "ptx/point_line_reference.h"

#include <algorithm>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace rangekit_test {

inline bool damaged_point_line(const std::string& line) {
    return rangekit::ptx::stream_line_damaged(line);
}

// How many point lines were damaged, and the number of the first in the
// input, counting its lines from 1 ('#' lines too); 0 when none.
struct line_damage {
    std::int64_t lines = 0;
    std::int64_t first = 0;

    void add(std::int64_t number) {
        first = lines == 0 ? number : first;
        ++lines;
    }
    void add(const line_damage& later) {
        first = lines == 0 ? later.first : first;
        lines += later.lines;
    }
};

// The damage of each scan of a PTX text whose headers are well formed: two
// counts, four pose and four matrix lines, then the grid's point lines up to
// the end of the text. '#' lines are passed over wherever they stand.
inline std::vector<line_damage> damage_by_scan(const std::string& ptx) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < ptx.size();) {
        const std::size_t end = std::min(ptx.find('\n', start), ptx.size());
        lines.push_back(ptx.substr(start, end - start));
        start = end + 1;
    }
    std::size_t at = 0; // the next line, counting from 0
    const auto next = [&]() -> const std::string* {
        while (at < lines.size() && !lines[at].empty() && lines[at][0] == '#') {
            ++at;
        }
        return at < lines.size() ? &lines[at++] : nullptr;
    };
    std::vector<line_damage> scans;
    for (;;) {
        const std::string* first = next();
        const std::string* second = next();
        if (second == nullptr) {
            return scans;
        }
        const std::int64_t points = std::stoll(*first) * std::stoll(*second);
        for (int i = 0; i < 8; ++i) {
            next();
        }
        line_damage& damage = scans.emplace_back();
        for (std::int64_t k = 0; k < points; ++k) {
            const std::string* line = next();
            if (line == nullptr) {
                return scans;
            }
            if (damaged_point_line(*line)) {
                damage.add(static_cast<std::int64_t>(at));
            }
        }
    }
}

// The damage of the whole input, its scans in order.
inline line_damage damage_of(const std::string& ptx) {
    line_damage total;
    for (const line_damage& scan : damage_by_scan(ptx)) {
        total.add(scan);
    }
    return total;
}

} // namespace rangekit_test
