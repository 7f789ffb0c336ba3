#include "rangeinfo/views.h"

#include "status/messages.h"

#include <array>
#include <charconv>
#include <nlohmann/json.hpp>

namespace rangekit::info {

namespace {

// Fields in the order they are set.
using json = nlohmann::ordered_json;

std::string fixed_text(double value, int decimals) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value,
                                      std::chars_format::fixed, decimals);
    return std::string(text.data(), result.ptr);
}

std::string triple_text(const double v[3]) {
    return number_text(v[0]) + " " + number_text(v[1]) + " " + number_text(v[2]);
}

std::string extent_text(const extent& e) {
    if (e.empty()) {
        return "none";
    }
    const char* axes[3] = {"x ", ", y ", ", z "};
    std::string text;
    for (int i = 0; i < 3; ++i) {
        text += axes[i] + number_text(e.min[i]) + " to " + number_text(e.max[i]);
    }
    return text;
}

std::string share_text(std::int64_t part, std::int64_t whole) {
    if (whole == 0) {
        return "0.00 %";
    }
    return fixed_text(100.0 * static_cast<double>(part) / static_cast<double>(whole), 2) + " %";
}

double intensity_mean(const point_stats& s) {
    return s.intensity_sum / static_cast<double>(s.returns());
}

void scan_text(std::string& out, const scan_info& scan) {
    const ptx::scan_header& h = scan.header;
    const point_stats& s = scan.stats;
    const std::int64_t grid = h.columns * h.rows;
    out += "  scan " + std::to_string(scan.index) + ": " + std::to_string(h.columns) + " x " +
           std::to_string(h.rows) + " grid (columns x rows), ";
    out += scan.complete ? std::string("complete\n")
                         : "incomplete: " + std::to_string(s.points) + " of " +
                               std::to_string(grid) + " points\n";
    out += "    points             " + std::to_string(s.points) + ", no return " +
           std::to_string(s.no_return) + " (" + share_text(s.no_return, s.points) + ")\n";
    if (s.damaged_lines > 0) {
        out += "    damaged lines      " + std::to_string(s.damaged_lines) +
               ", the first at line " + std::to_string(s.first_damaged_line) + "\n";
    }
    out += std::string("    colour             ") + (s.colour_lines > 0 ? "yes" : "no") + "\n";
    out += "    scanner position   " + triple_text(h.position) + "\n";
    out += "    scanner axes       " + triple_text(h.axes[0]) + "\n";
    out += "                       " + triple_text(h.axes[1]) + "\n";
    out += "                       " + triple_text(h.axes[2]) + "\n";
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
    out += s.returns() == 0 ? std::string("none")
                            : number_text(s.intensity_min) + " to " + number_text(s.intensity_max) +
                                  ", mean " + number_text(intensity_mean(s));
    out += "\n";
}

json triple_json(const double v[3]) {
    return json::array({v[0], v[1], v[2]});
}

json extent_json(const extent& e) {
    if (e.empty()) {
        return nullptr;
    }
    return {{"min", triple_json(e.min)}, {"max", triple_json(e.max)}};
}

json scan_json(const scan_info& scan) {
    const ptx::scan_header& h = scan.header;
    const point_stats& s = scan.stats;
    json matrix = json::array();
    for (const auto& row : h.map.m) {
        matrix.push_back(json::array({row[0], row[1], row[2], row[3]}));
    }
    json intensity = nullptr;
    if (s.returns() > 0) {
        intensity = {
            {"min", s.intensity_min}, {"max", s.intensity_max}, {"mean", intensity_mean(s)}};
    }
    json scan_object = json::object();
    scan_object["index"] = scan.index;
    scan_object["columns"] = h.columns;
    scan_object["rows"] = h.rows;
    scan_object["points"] = s.points;
    scan_object["no_return"] = s.no_return;
    scan_object["has_color"] = s.colour_lines > 0;
    scan_object["scanner_position"] = triple_json(h.position);
    scan_object["scanner_axes"] =
        json::array({triple_json(h.axes[0]), triple_json(h.axes[1]), triple_json(h.axes[2])});
    scan_object["matrix"] = matrix;
    scan_object["bounds"] = extent_json(s.read);
    scan_object["registered_bounds"] = extent_json(s.registered);
    scan_object["intensity"] = intensity;
    scan_object["complete"] = scan.complete;
    scan_object["damaged_lines"] = s.damaged_lines;
    scan_object["first_damaged_line"] =
        s.damaged_lines > 0 ? json(s.first_damaged_line) : json(nullptr);
    return scan_object;
}

} // namespace

std::string number_text(double value) {
    std::array<char, 64> text{};
    const auto result = std::to_chars(text.data(), text.data() + text.size(), value);
    return std::string(text.data(), result.ptr);
}

std::string summary_text(const file_info& info) {
    std::string out = printable_name(info.path) + ": ";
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
    json list = json::array();
    for (const file_info& info : files) {
        json file = json::object();
        file["path"] = info.path;
        file["bytes"] = info.bytes ? json(*info.bytes) : json(nullptr);
        file["line_ends"] = info.line_ends;
        json scans = json::array();
        for (const scan_info& scan : info.scans) {
            scans.push_back(scan_json(scan));
        }
        file["scans"] = scans;
        file["problems"] = info.problems;
        list.push_back(file);
    }
    json document = json::object();
    document["files"] = list;
    return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

} // namespace rangekit::info
