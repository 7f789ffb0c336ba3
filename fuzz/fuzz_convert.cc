// Whole PTX inputs through convert_ptx_file, in a scratch directory, with
// every combination of the options: with or without the registration
// transformation, ascii or binary, with or without the vertices of zero
// points, on the calling thread; twice more on worker threads with small
// chunks. Every PLY file written must be whole: the writer's header, then as
// many vertices as it declares (ascii lines of eight values, or binary
// records of 20 bytes). The files are those of scans 0, 1, ... in turn,
// every conversion writes the same files, those that keep the zero points
// with the same counts, and each file holds the bytes of a plain
// conversion: the stream functions for the lines, string streams for the
// numbers, snprintf for the ascii values and the floats' own bytes for the
// binary ones.
//
// Input: the PTX text. Messages are dropped; the output files are removed
// after each run.
#include "convert/convert_file.h"
#include "fuzz/fuzz_support.h"
#include "ptx/affine_map.h"
#include "ptx/point_line.h"
#include "ptx/point_line_reference.h"
#include "ptx/ptx_read.h"

#include <algorithm>
#include <bit>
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
using convert::conversion_options;
using fuzz::check;

const std::string input_name = "scan.ptx";

// Bytes of one binary vertex: x, y, z, red, green, blue, alpha, quality.
constexpr std::size_t binary_vertex_size = 3 * 4 + 4 + 4;

std::string ply_header(const char* format, const std::string& vertices) {
    return std::string("ply\nformat ") + format + " 1.0\nelement vertex " + vertices +
           "\nproperty float x\nproperty float y\nproperty float z\nproperty uchar red\n"
           "property uchar green\nproperty uchar blue\nproperty uchar alpha\n"
           "property float quality\nend_header\n";
}

// What a plain reading of the text finds in one scan.
struct scan_points {
    ptx::affine_map map;                   // as the file gives it
    std::int64_t grid = 0;                 // first count times second
    std::vector<ptx::point_values> points; // one per point line read
};

// The scans a plain reading of the text finds, each with a file to write;
// the last may have fewer point lines than its grid.
std::vector<scan_points> plain_scans(std::string_view text) {
    std::istringstream stream{std::string(text)};
    ptx::stream_source in(stream);
    std::vector<scan_points> scans;
    ptx::point_values values;
    for (;;) {
        const int cols = ptx::read_count(in);
        if (in.at_end() || cols < 0) {
            return scans;
        }
        const int rows = ptx::read_count(in);
        if (rows < 0) {
            return scans;
        }
        for (int i = 0; i < 4; ++i) {
            if (!ptx::parse_three_numbers(in.next_line()).ok) {
                return scans;
            }
        }
        scan_points scan;
        if (!ptx::read_affine_map(in, scan.map)) {
            return scans;
        }
        scan.grid = std::int64_t{cols} * rows;
        if (scan.grid > std::numeric_limits<int>::max()) {
            return scans;
        }
        while (static_cast<std::int64_t>(scan.points.size()) < scan.grid) {
            const std::string line(in.next_line());
            if (in.exhausted()) {
                break;
            }
            values = ptx::stream_point_line(line, values);
            scan.points.push_back(values);
        }
        const bool last = static_cast<std::int64_t>(scan.points.size()) < scan.grid || in.at_end();
        scans.push_back(std::move(scan));
        if (last) {
            return scans;
        }
    }
}

void append_float(std::string& out, float value) {
    const auto bits = std::bit_cast<std::uint32_t>(value);
    for (int i = 0; i < 32; i += 8) {
        out += static_cast<char>(bits >> i);
    }
}

// One vertex: the point as a row vector (x, y, z, 1) times the map, each sum
// from left to right, in single precision; colours as their low eight bits.
void append_vertex(std::string& out, const ptx::point_values& v, const ptx::affine_map& map,
                   bool binary) {
    const auto& m = map.m;
    const auto coordinate = [&](int j) {
        return static_cast<float>(v.x * m[0][j] + v.y * m[1][j] + v.z * m[2][j] + 1.0 * m[3][j]);
    };
    const float x = coordinate(0), y = coordinate(1), z = coordinate(2);
    const auto red = static_cast<std::uint8_t>(v.red);
    const auto green = static_cast<std::uint8_t>(v.green);
    const auto blue = static_cast<std::uint8_t>(v.blue);
    const auto quality = static_cast<float>(v.intensity);
    if (binary) {
        append_float(out, x);
        append_float(out, y);
        append_float(out, z);
        out += static_cast<char>(red);
        out += static_cast<char>(green);
        out += static_cast<char>(blue);
        out += static_cast<char>(255);
        append_float(out, quality);
        return;
    }
    char text[160];
    const int length =
        std::snprintf(text, sizeof text, "%g %g %g %u %u %u 255 %g \n", static_cast<double>(x),
                      static_cast<double>(y), static_cast<double>(z), red, green, blue,
                      static_cast<double>(quality));
    out.append(text, static_cast<std::size_t>(length));
}

// The file a plain conversion writes for the scan.
std::string plain_file(const scan_points& scan, const conversion_options& options) {
    const ptx::affine_map map = options.apply_transform ? scan.map : ptx::identity_map();
    std::string body;
    std::int64_t vertices = 0;
    for (const ptx::point_values& v : scan.points) {
        // The values as read: -0 is a zero too.
        if (options.skip_zero_points && v.x == 0.0 && v.y == 0.0 && v.z == 0.0) {
            continue;
        }
        append_vertex(body, v, map, options.binary_output);
        ++vertices;
    }
    std::string count = std::to_string(vertices);
    if (options.skip_zero_points) {
        // Leading zeros keep the room of the grid's count.
        const std::size_t width = std::to_string(scan.grid).size();
        count.insert(0, width - std::min(width, count.size()), '0');
    }
    return ply_header(options.binary_output ? "binary_little_endian" : "ascii", count) + body;
}

// The vertex count of a written file, after checking that it is whole.
std::int64_t checked_vertex_count(const std::string& content, bool binary) {
    const std::string start = std::string("ply\nformat ") +
                              (binary ? "binary_little_endian" : "ascii") + " 1.0\nelement vertex ";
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
    const std::size_t body = end + header_end.size();

    if (binary) {
        check(content.size() - body == binary_vertex_size * static_cast<std::size_t>(declared),
              "a binary PLY file holds another number of vertex bytes than it declares");
        return declared;
    }
    std::int64_t lines = 0;
    for (std::size_t line = body; line < content.size(); ++lines) {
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
std::map<std::string, std::int64_t> convert_input(const std::vector<scan_points>& expected,
                                                  const conversion_options& options) {
    {
        const fuzz::cerr_redirect quiet;
        convert::convert_ptx_file(input_name, options);
    }
    std::map<std::string, std::int64_t> written;
    for (const std::string& name : fuzz::directory_names()) {
        if (name != input_name) {
            written[name] = checked_vertex_count(fuzz::file_content(name), options.binary_output);
        }
    }
    check(written.size() == expected.size(), "another number of scans than a plain conversion");
    for (std::size_t i = 0; i < written.size(); ++i) {
        const std::string name = "scan_" + std::to_string(i) + ".ply";
        check(written.count(name) == 1, "the files written are not those of scans 0, 1, ...");
        check(fuzz::file_content(name) == plain_file(expected[i], options),
              options.thread_count > 1 ? "a file of a threaded conversion differs from a plain one"
                                       : "a file differs from a plain conversion");
    }
    fuzz::remove_files_except({input_name});
    return written;
}

// Runs on worker threads, with chunks of a line or a few, so that scans of a
// handful of points are cut into several and chunks start amid carried
// values. Threads cost the sanitizers dearly: the default output, and every
// option at once.
struct threaded_run {
    bool apply_transform;
    bool binary_output;
    bool skip_zero_points;
    int thread_count;
    ptx::chunk_limits chunks;
};
const threaded_run threaded_runs[] = {{false, false, false, 2, {1, 1}},
                                      {true, true, true, 4, {96, 3}}};

// Every output file by name, after converting the input with the options.
std::map<std::string, std::string> converted_files(const conversion_options& options) {
    {
        const fuzz::cerr_redirect quiet;
        convert::convert_ptx_file(input_name, options);
    }
    std::map<std::string, std::string> files;
    for (const std::string& name : fuzz::directory_names()) {
        if (name != input_name) {
            files[name] = fuzz::file_content(name);
        }
    }
    fuzz::remove_files_except({input_name});
    return files;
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
    const std::vector<scan_points> expected = plain_scans(text);
    // Vertex counts by file, of the conversions that keep zero points and of
    // those that skip them; neither the transformation, the format nor the
    // threads may change them.
    std::map<std::string, std::int64_t> kept;
    std::map<std::string, std::int64_t> skipped;
    for (const bool skip_zero_points : {false, true}) {
        for (const bool binary_output : {false, true}) {
            for (const bool apply_transform : {false, true}) {
                conversion_options options;
                options.apply_transform = apply_transform;
                options.binary_output = binary_output;
                options.skip_zero_points = skip_zero_points;
                const std::map<std::string, std::int64_t> counts = convert_input(expected, options);
                std::map<std::string, std::int64_t>& first = skip_zero_points ? skipped : kept;
                if (!binary_output && !apply_transform) {
                    first = counts;
                }
                check(counts == first, "the transformation or the format changes the counts");
            }
        }
    }
    for (const threaded_run& run : threaded_runs) {
        conversion_options options;
        options.apply_transform = run.apply_transform;
        options.binary_output = run.binary_output;
        options.skip_zero_points = run.skip_zero_points;
        options.thread_count = run.thread_count;
        options.chunks = run.chunks;
        check(convert_input(expected, options) == (run.skip_zero_points ? skipped : kept),
              "the threads change the counts");
    }
    check(skipped.size() == kept.size(), "skipping zero points changes which files are written");
    // Doubles and colourless vertices: the files of the scans a plain conversion writes,
    // the same bytes on threads as on one.
    for (const bool no_color : {false, true}) {
        conversion_options options;
        options.apply_transform = true;
        options.binary_output = no_color;
        options.skip_zero_points = no_color;
        options.vertex.double_coordinates = true;
        options.vertex.no_color = no_color;
        const std::map<std::string, std::string> one = converted_files(options);
        check(one.size() == kept.size(), "-double writes another number of files");
        options.thread_count = 3;
        options.chunks = {64, 2};
        check(converted_files(options) == one, "a -double file of a threaded conversion differs");
    }
    for (const auto& [name, count] : skipped) {
        check(kept.count(name) == 1 && count <= kept.at(name),
              "skipping zero points writes other files or more vertices");
    }
    return 0;
}
