// scan_summary IN.ptx OUT.ply: reads the header of the first scan of a PTX
// file with rangekit's block reader, counts its point lines and writes the
// grid size, the scanner position and that count as a one-element PLY file.
#include "plyfile/ply_writer.h"
#include "ptx/input_file.h"
#include "ptx/ptx_read.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace {

// One record of the output, filled in memory and handed to the writer whole. Its members are found
// through the offsets in main's property table, so a member that changes type needs the matching
// ply type there.
struct scan_summary {
    float x, y, z;
    std::int32_t columns, rows;
    std::uint32_t points;
};

// Passes the same type twice, so a value keeps in the file the type it has in memory; the four
// zeros leave the rest of the descriptor empty.
rangekit::ply::ply_property_desc property(const char* name, int type, std::size_t offset) {
    return {name, type, type, static_cast<int>(offset), 0, 0, 0, 0};
}

} // namespace

int main(int argc, char** argv) {
    namespace ply = rangekit::ply;
    namespace ptx = rangekit::ptx;
    if (argc != 3) {
        std::fputs("usage: scan_summary IN.ptx OUT.ply\n", stderr);
        return 2;
    }
    ptx::input_file input;
    if (!ptx::open_input_file(argv[1], input)) {
        std::fputs("scan_summary: cannot open the input\n", stderr);
        return 1;
    }
    ptx::file_source& in = *input.source;
    // These reads share one source and must keep the header's order: two counts, position, three
    // axes, then the matrix.
    const int columns = ptx::read_count(in);
    const int rows = ptx::read_count(in);
    const ptx::parsed_point position = ptx::parse_three_numbers(in.next_line());
    for (int i = 0; i < 3; ++i) {
        in.next_line(); // the scanner axes
    }
    // The matrix comes last in the condition because its lines must be consumed before points are
    // counted. The null target means its values are not kept.
    if (columns < 0 || rows < 0 || !position.ok || !ptx::read_matrix_lines(in, nullptr)) {
        std::fputs("scan_summary: no complete scan header\n", stderr);
        return 1;
    }
    // Both factors are widened first: 65536 columns by 32768 rows is 2^31, one more than an int
    // holds.
    const auto grid = static_cast<std::uint64_t>(columns) * static_cast<std::uint64_t>(rows);
    const scan_summary summary{static_cast<float>(position.x),
                               static_cast<float>(position.y),
                               static_cast<float>(position.z),
                               columns,
                               rows,
                               static_cast<std::uint32_t>(in.pass_lines(grid, 1, nullptr))};

    const char* element_names[] = {"scan"};
    ply::ply_writer* writer = ply::ply_open_output(argv[2], 1, element_names, nullptr);
    if (writer == nullptr) {
        std::fputs("scan_summary: cannot create the output\n", stderr);
        return 1;
    }
    ply::ply_element_count(writer, "scan", 1);
    const ply::ply_property_desc properties[] = {
        property("x", ply::ply_float, offsetof(scan_summary, x)),
        property("y", ply::ply_float, offsetof(scan_summary, y)),
        property("z", ply::ply_float, offsetof(scan_summary, z)),
        property("columns", ply::ply_int, offsetof(scan_summary, columns)),
        property("rows", ply::ply_int, offsetof(scan_summary, rows)),
        property("points", ply::ply_uint, offsetof(scan_summary, points)),
    };
    // Properties are described before the header is completed, and the element is set up before
    // its record is written.
    for (const ply::ply_property_desc& p : properties) {
        ply::ply_describe_property(writer, "scan", &p);
    }
    ply::ply_header_complete(writer);
    ply::ply_elements_setup(writer, "scan");
    ply::ply_write_element(writer, &summary);
    // A failed close turns into exit status 1, even when the steps before it went through.
    return ply::ply_close_output(writer) ? 0 : 1;
}
