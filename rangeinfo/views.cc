/*
 * Renders what was gathered from the inputs in two forms: a summary for people and one JSON
 * document. Both walk the scans of a file_info in order and draw on the same header and figures,
 * with numbers turned to text by number_text in the summary and handed to json_text in the
 * document. Figures that do not exist, such as the extent of a scan without returns, become "none"
 * in the summary and null in the document. The functions only build text; writing it is left to
 * the caller.
 */
#include "rangeinfo/views.h"

#include "rangeinfo/json_text.h"
#include "status/messages.h"

#include <array>
#include <charconv>
#include <cstdint>

namespace rangekit::info {

namespace {

std::string fixed_text(double value, int decimals) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::fixed, decimals);
    // to_chars writes no terminating zero, so the end of the text comes from the pointer it
    // returns.
    return std::string(text.data(), result.ptr);
}

std::string triple_text(const double v[3]) {
    return number_text(v[0]) + " " + number_text(v[1]) + " " + number_text(v[2]);
}

std::string extent_text(const extent& e) {
    // An extent that took no point still holds its starting infinities, which must not be shown as
    // limits.
    if (e.empty()) {
        return "none";
    }
    const char* axes[3] = {"x ", ", y ", ", z "};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        // Each axis name carries its own separator, giving text such as "x 0 to 5, y -1 to 2, z 0
        // to 3".
        text += axes[i] + number_text(e.min[i]) + " to " + number_text(e.max[i]);
    }
    return text;
}

std::string share_text(std::int64_t part, std::int64_t whole) {
    // A scan that gave no points would otherwise divide zero by zero. In the usual case 25 of 200
    // gives "12.50 %".
    if (whole == 0) {
        return "0.00 %";
    }
    return fixed_text(100.0 * static_cast<double>(part) / static_cast<double>(whole), 2) + " %";
}

// Needs at least one returning point; both callers test returns() first. No-return points are in
// neither the sum nor the divisor.
double intensity_mean(const point_stats& s) {
    return s.intensity_sum / static_cast<double>(s.returns());
}

void scan_text(std::string& out, const scan_info& scan) {
    const ptx::scan_header& h = scan.header;
    const point_stats& s = scan.stats;
    const std::int64_t grid = h.columns * h.rows;
    out += "  scan " + std::to_string(scan.index) + ": " + std::to_string(h.columns) + " x " +
           std::to_string(h.rows) + " grid (columns x rows), ";
    // The grid size is shown only when points are lacking, as in "incomplete: 120 of 200 points".
    out += scan.complete ? std::string("complete\n")
                         : "incomplete: " + std::to_string(s.points) + " of " +
                               std::to_string(grid) + " points\n";
    out += "    points             " + std::to_string(s.points) + ", no return " +
           std::to_string(s.no_return) + " (" + share_text(s.no_return, s.points) + ")\n";
    // The line number of the first damage is used only when damage was counted; a scan without any
    // leaves the line out.
    if (s.damage.lines > 0) {
        out += "    damaged lines      " + std::to_string(s.damage.lines) + ", the first at line " +
               std::to_string(s.damage.first_line) + "\n";
    }
    // One line that supplied all its values is enough for "yes", even if the other lines carry no
    // colour.
    out += std::string("    colour             ") + (s.colour_lines > 0 ? "yes" : "no") + "\n";
    out += "    scanner position   " + triple_text(h.position) + "\n";
    out += "    scanner axes       " + triple_text(h.axes[0]) + "\n";
    out += "                       " + triple_text(h.axes[1]) + "\n";
    out += "                       " + triple_text(h.axes[2]) + "\n";
    // Points are row vectors, so the translation is the matrix's last row, m[3], and not its last
    // column.
    out += "    registration       turn " + number_text(turn_about_z(h.map)) +
           " degrees about z, translation " + triple_text(h.map.m[3]) + "\n";
    for (int i = 0; i < 4; ++i) {
        out += i == 0 ? "    matrix             " : "                       ";
        out += number_text(h.map.m[i][0]) + " " + number_text(h.map.m[i][1]) + " " +
               number_text(h.map.m[i][2]) + " " + number_text(h.map.m[i][3]) + "\n";
    }
    out += "    extent as read     " + extent_text(s.read) + "\n";
    out += "    extent registered  " + extent_text(s.registered) + "\n";
    out += "    intensity          ";
    // Without returns the minimum and maximum are still infinite and the mean would divide by
    // zero, so none of the three is computed.
    out += s.returns() == 0 ? std::string("none")
                            : number_text(s.intensity_min) + " to " + number_text(s.intensity_max) +
                                  ", mean " + number_text(intensity_mean(s));
    out += "\n";
}

void triple_json(json_text& out, const double v[3]) {
    out.begin_array();
    for (int i = 0; i < 3; ++i) {
        out.value(v[i]);
    }
    out.end_array();
}

// JSON has no notation for infinity, so an extent that took no point is written as null rather
// than as an object with limits.
void extent_json(json_text& out, const extent& e) {
    if (e.empty()) {
        out.null();
        return;
    }
    out.begin_object();
    out.key("min");
    triple_json(out, e.min);
    out.key("max");
    triple_json(out, e.max);
    out.end_object();
}

// Writes the same keys for each scan, with null where there is no value, so a reader need not test
// whether a key is there. Each begin call needs its matching end call, and each key is followed by
// exactly one value, object, array or null.
void scan_json(json_text& out, const scan_info& scan) {
    const ptx::scan_header& h = scan.header;
    const point_stats& s = scan.stats;
    out.begin_object();
    out.key("index");
    // The braces refuse a narrowing conversion at compile time, so an index type that could lose
    // values here would not build.
    out.value(std::uint64_t{scan.index});
    out.key("columns");
    out.value(h.columns);
    out.key("rows");
    out.value(h.rows);
    out.key("points");
    out.value(s.points);
    out.key("no_return");
    out.value(s.no_return);
    out.key("has_color");
    out.value(s.colour_lines > 0);
    out.key("scanner_position");
    triple_json(out, h.position);
    out.key("scanner_axes");
    out.begin_array();
    for (const double* axis : h.axes) {
        triple_json(out, axis);
    }
    out.end_array();
    // An array of four rows with four numbers each, in the order in which register_point indexes
    // them: the translation is the last row.
    out.key("matrix");
    out.begin_array();
    for (const auto& row : h.map.m) {
        out.begin_array();
        for (const double value : row) {
            out.value(value);
        }
        out.end_array();
    }
    out.end_array();
    out.key("bounds");
    extent_json(out, s.read);
    out.key("registered_bounds");
    extent_json(out, s.registered);
    out.key("intensity");
    // The same test as in the summary; it keeps the infinite starting limits and a division by
    // zero out of the document.
    if (s.returns() > 0) {
        out.begin_object();
        out.key("min");
        out.value(s.intensity_min);
        out.key("max");
        out.value(s.intensity_max);
        out.key("mean");
        out.value(intensity_mean(s));
        out.end_object();
    } else {
        out.null();
    }
    out.key("complete");
    out.value(scan.complete);
    out.key("damaged_lines");
    out.value(s.damage.lines);
    out.key("first_damaged_line");
    // Null tells a scan without damage apart from one whose damage has a line number.
    if (s.damage.lines > 0) {
        out.value(s.damage.first_line);
    } else {
        out.null();
    }
    out.end_object();
}

} // namespace

std::string number_text(double value) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

std::string summary_text(const file_info& info) {
    std::string out = printable_name(info.path) + ": ";
    // An input without a byte count gets only this short form, and its scans are not looked at.
    // Both forms end in an empty line, which separates the inputs on standard output.
    if (!info.bytes) {
        return out + "not read\n\n";
    }
    out += std::to_string(*info.bytes) + " bytes, line ends " + info.line_ends + ", " +
           std::to_string(info.scans.size()) + (info.scans.size() == 1 ? " scan\n" : " scans\n");
    for (const scan_info& scan : info.scans) {
        scan_text(out, scan);
    }
    return out + "\n";
}

std::string json_document(const std::vector<file_info>& files) {
    json_text out;
    out.begin_object();
    out.key("files");
    out.begin_array();
    // An input that could not be read keeps its entry, with null for the bytes. Its problems are
    // listed here, whereas the summary does not show them.
    for (const file_info& info : files) {
        out.begin_object();
        out.key("path");
        out.value(info.path);
        out.key("bytes");
        if (info.bytes) {
            out.value(*info.bytes);
        } else {
            out.null();
        }
        out.key("line_ends");
        out.value(info.line_ends);
        out.key("scans");
        out.begin_array();
        for (const scan_info& scan : info.scans) {
            scan_json(out, scan);
        }
        out.end_array();
        out.key("problems");
        out.begin_array();
        for (const std::string& problem : info.problems) {
            out.value(problem);
        }
        out.end_array();
        out.end_object();
    }
    out.end_array();
    out.end_object();
    return out.text() + "\n";
}

} // namespace rangekit::info
