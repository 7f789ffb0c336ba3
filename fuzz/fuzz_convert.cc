// Whole PTX inputs through convert_ptx_file, in a scratch directory, once
// without and once with the registration transformation. Every PLY file
// written must be whole: the writer's header, then as many vertex lines of
// eight values as it declares. The files are those of scans 0, 1, ... in
// turn, both runs write the same files with the same counts, and each file
// holds the bytes of a plain conversion: the stream functions for the
// lines, string streams for the numbers, snprintf for the values.
//
// Input: the PTX text. Messages are dropped; the output files are removed
// after each run.
#include "convert/affine_map.h"
#include "convert/convert_file.h"
#include "convert/point_line.h"
#include "convert/point_line_reference.h"
#include "fuzz/fuzz_support.h"
#include "ptx/ptx_read.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <locale>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rangekit;
using fuzz::check;

const std::string input_name = "scan.ptx";

std::string ply_header(std::int64_t vertices) {
    return "ply\nformat ascii 1.0\nelement vertex " + std::to_string(vertices) +
           "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
           "property uchar green\nproperty uchar blue\nproperty uchar alpha\n"
           "property float quality\nend_header\n";
}

// One vertex line: the point as a row vector (x, y, z, 1) times the map,
// each sum from left to right, in single precision; colours as their low
// eight bits.
std::string vertex_line(const convert::point_values& v, const convert::affine_map& map) {
    const auto& m = map.m;
    const auto coordinate = [&](int j) {
        return static_cast<double>(
            static_cast<float>(v.x * m[0][j] + v.y * m[1][j] + v.z * m[2][j] + 1.0 * m[3][j]));
    };
    char text[160];
    const int length = std::snprintf(
        text, sizeof text, "%g %g %g %u %u %u 255 %g \n", coordinate(0), coordinate(1),
        coordinate(2), static_cast<std::uint8_t>(v.red), static_cast<std::uint8_t>(v.green),
        static_cast<std::uint8_t>(v.blue), static_cast<double>(static_cast<float>(v.intensity)));
    return std::string(text, static_cast<std::size_t>(length));
}

// The files a plain conversion of the text writes, in scan order.
std::vector<std::string> plain_conversion(std::string_view text, bool apply_transform) {
    std::istringstream stream{std::string(text)};
    ptx::stream_source in(stream);
    std::vector<std::string> files;
    convert::point_values values;
    for (;;) {
        const int cols = ptx::read_count(in);
        if (in.at_end() || cols < 0) {
            return files;
        }
        const int rows = ptx::read_count(in);
        if (rows < 0) {
            return files;
        }
        for (int i = 0; i < 4; ++i) {
            if (!ptx::parse_three_numbers(in.next_line()).ok) {
                return files;
            }
        }
        convert::affine_map map;
        if (!convert::read_affine_map(in, map)) {
            return files;
        }
        if (!apply_transform) {
            map = convert::identity_map();
        }
        const std::int64_t count = std::int64_t{cols} * rows;
        if (count > std::numeric_limits<int>::max()) {
            return files;
        }
        std::string body;
        std::int64_t written = 0;
        for (; written < count; ++written) {
            const std::string line(in.next_line());
            if (in.exhausted()) {
                break;
            }
            values = convert::stream_point_line(line, values);
            body += vertex_line(values, map);
        }
        files.push_back(ply_header(written) + body);
        if (written < count || in.at_end()) {
            return files;
        }
    }
}

// The vertex count of a written file, after checking that it is whole.
std::int64_t checked_vertex_count(const std::string& content) {
    static const std::string start = "ply\nformat ascii 1.0\nelement vertex ";
    static const std::string header_end = "\nend_header\n";
    check(content.compare(0, start.size(), start) == 0, "a PLY file starts unlike a header");
    std::int64_t declared = 0;
    std::size_t p = start.size();
    for (; p < content.size() && content[p] >= '0' && content[p] <= '9'; ++p) {
        declared = declared * 10 + (content[p] - '0');
        check(declared <= 2147483647, "a PLY file declares more vertices than an int holds");
    }
    check(p > start.size() && p < content.size() && content[p] == '\n',
          "a PLY file has no plain vertex count");
    const std::size_t end = content.find(header_end, p);
    check(end != std::string::npos, "a PLY file has no end of header");

    std::int64_t lines = 0;
    for (std::size_t line = end + header_end.size(); line < content.size(); ++lines) {
        const std::size_t lf = content.find('\n', line);
        check(lf != std::string::npos, "a vertex line has no line feed");
        int values = 0;
        for (std::size_t i = line; i < lf; ++i) {
            values += content[i] != ' ' && (i == line || content[i - 1] == ' ');
        }
        check(values == 8, "a vertex line does not hold eight values");
        line = lf + 1;
    }
    check(lines == declared, "a PLY file holds another number of vertices than it declares");
    return declared;
}

// Converts the input and returns the vertex count of each file written.
std::map<std::string, std::int64_t> convert_input(std::string_view text, bool apply_transform) {
    {
        const fuzz::cerr_redirect quiet;
        convert::convert_ptx_file(input_name, apply_transform);
    }
    std::map<std::string, std::int64_t> written;
    for (const std::string& name : fuzz::directory_names()) {
        if (name != input_name) {
            written[name] = checked_vertex_count(fuzz::file_content(name));
        }
    }
    const std::vector<std::string> expected = plain_conversion(text, apply_transform);
    check(written.size() == expected.size(), "another number of scans than a plain conversion");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string name = "scan_" + std::to_string(i) + ".ply";
        check(written.count(name) == 1, "the files written are not those of scans 0, 1, ...");
        check(fuzz::file_content(name) == expected[i], "a file differs from a plain conversion");
    }
    fuzz::remove_files_except({input_name});
    return written;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_scratch_directory("rangekit_fuzz_convert");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::in_scratch_directory here;
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::write_file(input_name, text);
    const std::map<std::string, std::int64_t> plain = convert_input(text, false);
    const std::map<std::string, std::int64_t> moved = convert_input(text, true);
    check(plain == moved, "the transformation changes which files are written");
    return 0;
}
