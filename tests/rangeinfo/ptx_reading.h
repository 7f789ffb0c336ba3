// What a PTX text holds, read the plain way for the rangeinfo tests: string
// streams for the numbers, one line after another, '#' lines passed over.
// Reads well-formed headers only; the point lines up to the grid or the end
// of the text.
#pragma once

#include "tests/damaged_lines.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace rangekit_test::info {

struct plain_point {
    double x = 0, y = 0, z = 0, intensity = 0;
    int red = 0, green = 0, blue = 0;
    // Between 0 and 7. Values past this count are carried over from the point before.
    int supplied = 0; // values the line gave, from the first
};

struct plain_scan {
    long columns = 0, rows = 0;
    double position[3] = {};
    double axes[3][3] = {};
    // In the order of the text: a point is a row vector, so m[3] holds the translation.
    double m[4][4] = {};
    std::vector<plain_point> points; // as read, each on top of the one before
    line_damage damage;              // of its point lines
};

inline std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        std::string line = text.substr(start, end - start);
        // A CR goes only together with the LF after it, so a CR at the end of a text without a
        // final LF stays. The loop also adds no empty line after a final LF: "a\n" is one line,
        // "a\n\n" two.
        if (end < text.size() && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

inline std::vector<plain_scan> plain_scans(const std::string& text) {
    const std::vector<std::string> lines = text_lines(text);
    std::vector<plain_scan> scans;
    std::size_t at = 0;
    // Declared outside the scan loop, so the first short line of a scan can still take values from
    // the last point of the scan before.
    plain_point carried;
    const auto pass_comments = [&] {
        while (at < lines.size() && !lines[at].empty() && lines[at][0] == '#') {
            ++at;
        }
    };
    // Takes one line for n numbers. A line with too few leaves the rest at the zeros of
    // plain_scan, and at() throws when the text has run out.
    const auto numbers = [&](double* out, int n) {
        pass_comments();
        std::istringstream in(lines.at(at++));
        in.imbue(std::locale::classic());
        for (int i = 0; i < n; ++i) {
            in >> out[i];
        }
    };
    // A header is 10 lines: columns, rows, position, three axes and four matrix rows. With fewer
    // left the reading ends quietly; a count that is no number makes std::stol throw.
    while (pass_comments(), at + 10 <= lines.size()) {
        plain_scan scan;
        scan.columns = std::stol(lines[at++]);
        pass_comments();
        scan.rows = std::stol(lines[at++]);
        numbers(scan.position, 3);
        for (auto& axis : scan.axes) {
            numbers(axis, 3);
        }
        for (auto& row : scan.m) {
            numbers(row, 4);
        }
        // The index is tested first, so '#' lines after the last point are left to the outer loop.
        // The end of the text ends a cut scan with the points it has.
        for (long k = 0; k < scan.columns * scan.rows && (pass_comments(), at < lines.size());
             ++k) {
            if (damaged_point_line(lines[at])) {
                scan.damage.add(static_cast<std::int64_t>(at) + 1);
            }
            std::istringstream in(lines[at++]);
            in.imbue(std::locale::classic());
            plain_point p = carried;
            // Read aside first, since a failed extraction stores 0 in its target and would wipe
            // out a carried value.
            double d[4];
            int c[3];
            int supplied = 0;
            for (; supplied < 4 && in >> d[supplied]; ++supplied) {
            }
            // Colours are tried only after all four doubles: "4 5 6 0.25 40" supplies 5, setting
            // red and keeping green and blue.
            for (; supplied >= 4 && supplied < 7 && in >> c[supplied - 4]; ++supplied) {
            }
            double* doubles[4] = {&p.x, &p.y, &p.z, &p.intensity};
            int* ints[3] = {&p.red, &p.green, &p.blue};
            for (int i = 0; i < supplied; ++i) {
                if (i < 4) {
                    *doubles[i] = d[i];
                } else {
                    *ints[i - 4] = c[i - 4];
                }
            }
            p.supplied = supplied;
            scan.points.push_back(p);
            carried = p;
        }
        scans.push_back(scan);
    }
    return scans;
}

inline bool no_return(const plain_point& p) {
    return p.x == 0 && p.y == 0 && p.z == 0;
}

// The figures rangeinfo gives for a scan, from the plain reading.
struct plain_figures {
    long points = 0, no_return = 0;
    bool has_color = false;
    bool any_return = false;
    // Set by figures_of; without a return they stay infinite, so look at any_return first.
    double min[3], max[3], reg_min[3], reg_max[3];
    double i_min = 0, i_max = 0, i_mean = 0;
};

inline plain_figures figures_of(const plain_scan& s) {
    plain_figures f;
    const double inf = std::numeric_limits<double>::infinity();
    for (int a = 0; a < 3; ++a) {
        f.min[a] = f.reg_min[a] = inf;
        f.max[a] = f.reg_max[a] = -inf;
    }
    f.i_min = inf;
    f.i_max = -inf;
    double sum = 0;
    long returns = 0;
    for (const plain_point& p : s.points) {
        ++f.points;
        // Only a line with all seven values counts, not colours carried from an earlier one.
        f.has_color = f.has_color || p.supplied == 7;
        if (no_return(p)) {
            ++f.no_return;
            continue;
        }
        ++returns;
        const double v[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            // The row vector (x, y, z, 1) times the matrix.
            const double r = p.x * s.m[0][a] + p.y * s.m[1][a] + p.z * s.m[2][a] + s.m[3][a];
            f.min[a] = std::min(f.min[a], v[a]);
            f.max[a] = std::max(f.max[a], v[a]);
            f.reg_min[a] = std::min(f.reg_min[a], r);
            f.reg_max[a] = std::max(f.reg_max[a], r);
        }
        f.i_min = std::min(f.i_min, p.intensity);
        f.i_max = std::max(f.i_max, p.intensity);
        sum += p.intensity;
    }
    f.any_return = returns > 0;
    f.i_mean = returns > 0 ? sum / static_cast<double>(returns) : 0;
    return f;
}

} // namespace rangekit_test::info
