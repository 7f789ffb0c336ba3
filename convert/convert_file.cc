#include "convert/convert_file.h"

#include "convert/grid_normals.h"
#include "convert/scan_vertex.h"
#include "output/output_file.h"
#include "plyfile/ply_recount.h"
#include "plyfile/ply_writer.h"
#include "ptx/affine_map.h"
#include "ptx/file_source.h"
#include "ptx/input_file.h"
#include "ptx/point_line.h"
#include "ptx/ptx_read.h"
#include "ptx/scan_header.h"
#include "ptx/scan_name.h"
#include "status/messages.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <unistd.h>

namespace rangekit::convert {

namespace {

// A scan's header and where its normals face.
struct scan_header {
    ptx::scan_header read;
    scanner_position scanner; // where the normals face, in the frame of the points written
};

enum class header_result { complete, end_of_file, broken };

// A header problem is reported only when the input could be read: a failed
// read ends the input as if it had ended there, and is reported instead.
header_result read_scan_header(ptx::file_source& in, scan_header& header,
                               const std::string& input_name) {
    const ptx::header_status status = ptx::read_scan_header(in, header.read);
    if (status == ptx::header_status::complete) {
        return header_result::complete;
    }
    if (status == ptx::header_status::end_of_file) {
        return header_result::end_of_file;
    }
    if (in.read_error()) {
        return header_result::broken;
    }
    switch (status) {
    case ptx::header_status::no_columns:
        report_file_warning("could not find cols count in file ", input_name);
        break;
    case ptx::header_status::no_rows:
        report_file_error("could not find rows count in file ", input_name);
        break;
    case ptx::header_status::no_pose:
        report_file_error("could not find trasformation in file ", input_name);
        break;
    default:
        report_file_error("could not find affine map in file ", input_name);
        break;
    }
    return header_result::broken;
}

int decimal_width(int count) {
    int width = 1;
    for (; count >= 10; count /= 10) {
        ++width;
    }
    return width;
}

// Closes a writer that a failed allocation leaves open; its output is
// given up with it.
struct writer_closer {
    void operator()(ply::ply_writer* writer) const { ply::ply_close_output(writer); }
};
using writer_handle = std::unique_ptr<ply::ply_writer, writer_closer>;

// A writer whose header is written, on a duplicate of the output's
// descriptor. Null, with errno set, when there is no stream for it; throws
// std::bad_alloc when there is no memory for its stream or writer.
writer_handle open_scan_output(const output::output_file& output, int point_count,
                               const conversion_options& options, const vertex_layout& layout) {
    const int fd = ::dup(output.fd);
    std::FILE* stream = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (stream == nullptr) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
            if (error == ENOMEM) {
                throw std::bad_alloc();
            }
        }
        errno = error;
        return nullptr;
    }
    const char* element = layout.element_name;
    writer_handle handle(ply::ply_attach_output(stream, 1, &element));
    ply::ply_writer* writer = handle.get();
    if (options.binary_output) {
        writer->format = ply::ply_binary_little_endian;
    }
    writer->shortest_doubles = layout.double_coordinates;
    ply::ply_element_count(writer, element, point_count);
    if (options.skip_zero_points) {
        // Only known once the scan is read: the count can but shrink, so
        // the grid's digits are room enough.
        ply::ply_element_count_room(writer, element, decimal_width(point_count));
    }
    for (const ply::ply_property_desc& property : layout.properties) {
        ply::ply_describe_property(writer, element, &property);
    }
    ply::ply_header_complete(writer);
    ply::ply_elements_setup(writer, element);
    return handle;
}

// Reads up to point_count point lines and writes their vertices. Stops
// early when the input runs out or a write fails.
vertex_counts write_vertices(ptx::file_source& in, ply::ply_writer* writer, int point_count,
                             const ptx::affine_map& map, bool skip_zero_points,
                             ptx::point_values& values) {
    // Checking the output now and then is enough: after a failed write the
    // writer drops everything.
    constexpr int check_interval = 4096;
    vertex_record record{};
    vertex_counts counts;
    while (counts.lines < point_count) {
        const std::string_view line = in.next_line();
        if (in.exhausted()) {
            break;
        }
        bool damaged = false;
        ptx::read_point_line(line, values, damaged);
        if (damaged) {
            counts.damage.add_line(static_cast<std::int64_t>(in.lines_read()));
        }
        ++counts.lines;
        if (!skip_zero_points || !is_zero_point(values)) {
            fill_vertex_record(values, map, record);
            ply::ply_write_element(writer, &record);
            ++counts.vertices;
            counts.largest_coordinate = largest_coordinate(counts.largest_coordinate, record);
        }
        if (counts.lines % check_interval == 0 && ply::ply_output_failed(writer)) {
            break;
        }
    }
    return counts;
}

// The vertices of the grid lines read and not yet written, and which are
// no-return points.
struct held_line {
    std::vector<vertex_record> records;
    std::vector<char> zero;
};

// As write_vertices, with normals: the vertices of a grid line are written
// once the lines within reach after it are read too, or the scan is over,
// so reach + 1 lines are held.
vertex_counts write_vertices_with_normals(ptx::file_source& in, ply::ply_writer* writer,
                                          const scan_grid& grid, const ptx::affine_map& map,
                                          bool skip_zero_points, ptx::point_values& values) {
    constexpr int check_interval = 4096;
    const int point_count = grid.lines * grid.line_size;
    grid_window window(grid.line_size, grid.normals, grid.scanner);
    const int reach = window.reach();
    std::vector<held_line> held(static_cast<std::size_t>(reach + 1));
    // As long as the longest line read: a scan may announce lines far
    // longer than the file holds.
    std::vector<normal_vector> normals;
    vertex_counts counts;
    int written_lines = 0;
    const auto write_line = [&](int line) {
        held_line& h = held[static_cast<std::size_t>(line % (reach + 1))];
        normals.resize(std::max(normals.size(), h.records.size()));
        window.line_normals(line, static_cast<int>(h.records.size()), normals.data());
        for (std::size_t j = 0; j < h.records.size(); ++j) {
            if (skip_zero_points && h.zero[j] != 0) {
                continue;
            }
            vertex_record& record = h.records[j];
            set_normal(record, normals[j]);
            ply::ply_write_element(writer, &record);
            ++counts.vertices;
            counts.largest_coordinate = largest_coordinate(counts.largest_coordinate, record);
        }
        ++written_lines;
    };
    // A grid line's positions go to the window once the line is read.
    const auto add_line = [&window, &held, reach](int number) {
        const held_line& h = held[static_cast<std::size_t>(number % (reach + 1))];
        window.start_line(number);
        window.set_points(static_cast<int>(h.records.size()), &h.records[0].x,
                          sizeof(vertex_record), h.zero.data());
    };
    int line = 0;
    int j = 0;
    while (counts.lines < point_count) {
        const std::string_view text = in.next_line();
        if (in.exhausted()) {
            break;
        }
        held_line& h = held[static_cast<std::size_t>(line % (reach + 1))];
        if (j == 0) {
            h.records.clear();
            h.zero.clear();
        }
        bool damaged = false;
        ptx::read_point_line(text, values, damaged);
        if (damaged) {
            counts.damage.add_line(static_cast<std::int64_t>(in.lines_read()));
        }
        ++counts.lines;
        fill_vertex_record(values, map, h.records.emplace_back());
        h.zero.push_back(is_zero_point(values) ? 1 : 0);
        if (++j == grid.line_size) {
            j = 0;
            add_line(line);
            if (line >= reach) {
                write_line(line - reach);
            }
            ++line;
        }
        if (counts.lines % check_interval == 0 && ply::ply_output_failed(writer)) {
            return counts;
        }
    }
    // The last lines, the one cut short too, have no lines after them.
    if (j > 0) {
        add_line(line);
    }
    const int last = j > 0 ? line : line - 1;
    while (written_lines <= last) {
        write_line(written_lines);
    }
    return counts;
}

enum class scan_result { converted, stop };

// Writes the PLY file of one scan whose header has been read.
// What the conversion of one input carries from scan to scan.
struct input_conversion {
    const std::string& input_name;
    const ptx::input_file& input;
    const conversion_options& options;
    vertex_layout layout;
    // The working values carry over from point line to point line, and from
    // one scan to the next, for lines that do not supply all of them; with
    // threads, the converter carries them.
    ptx::point_values values;
    std::unique_ptr<parallel_scan_converter> parallel;
    bool threads_failed = false;
    int files_kept = 0;
    double largest_kept_coordinate = 0.0; // over the files kept
    ptx::line_damage damage{};            // the damaged point lines read
    // A write failed: the input ended wherever the reading had got to.
    bool write_failed = false;
};

// Grid lines this long are converted on one thread with normals: the
// threads would hold several at a time.
constexpr int longest_threaded_grid_line = 1 << 18;

vertex_counts convert_point_lines(input_conversion& conversion, ply::ply_writer* writer,
                                  const scan_grid& grid, const ptx::affine_map& map) {
    const conversion_options& options = conversion.options;
    ptx::file_source& in = *conversion.input.source;
    const int point_count = grid.lines * grid.line_size;
    const bool normals = options.vertex.normals;
    // A scan that fits in one chunk is not worth a thread; threads are
    // started for the first scan that is.
    if (options.thread_count > 1 && point_count > options.chunks.lines &&
        !conversion.threads_failed && ply::ply_element_room(writer) > 0 &&
        (!normals || grid.line_size <= longest_threaded_grid_line)) {
        if (conversion.parallel == nullptr) {
            conversion.parallel =
                std::make_unique<parallel_scan_converter>(options.thread_count, options.chunks);
            conversion.threads_failed = !conversion.parallel->start();
        }
        if (!conversion.threads_failed) {
            parallel_scan_converter& parallel = *conversion.parallel;
            parallel.set_carried_values(conversion.values);
            const vertex_counts counts = parallel.convert(
                in, writer, point_count, map, options.skip_zero_points, normals ? &grid : nullptr);
            conversion.values = parallel.carried_values();
            return counts;
        }
    }
    if (normals) {
        return write_vertices_with_normals(in, writer, grid, map, options.skip_zero_points,
                                           conversion.values);
    }
    return write_vertices(in, writer, point_count, map, options.skip_zero_points,
                          conversion.values);
}

scan_result convert_scan(input_conversion& conversion, const std::string& base,
                         const scan_header& header) {
    const ptx::input_file& input = conversion.input;
    const conversion_options& options = conversion.options;
    ptx::file_source& in = *input.source;
    const std::int64_t point_count = header.read.columns * header.read.rows;
    if (point_count > std::numeric_limits<int>::max()) {
        report_file_error("scan is too large in file ", conversion.input_name);
        return scan_result::stop;
    }
    const int count = static_cast<int>(point_count);
    const std::string file_name = options.output_prefix + ply::ply_output_file_name(base);
    if (options.written != nullptr && output::written_earlier(*options.written, file_name)) {
        report_written_earlier(file_name);
        return scan_result::stop;
    }
    // Not to be opened: the input itself, which writing would destroy unread.
    if (ptx::names_the_input(input, file_name)) {
        report_file_error("could not open file ", file_name);
        return scan_result::stop;
    }
    output::output_file output;
    writer_handle handle = output::create_output(file_name, output)
                               ? open_scan_output(output, count, options, conversion.layout)
                               : nullptr;
    ply::ply_writer* writer = handle.get();
    if (writer == nullptr) {
        report_file_error("could not open file ", file_name, errno);
        return scan_result::stop;
    }
    // Each count fits an int, as the product does.
    const scan_grid grid{static_cast<int>(header.read.columns),
                         static_cast<int>(header.read.rows),
                         header.scanner,
                         {}};
    const vertex_counts counts = convert_point_lines(conversion, writer, grid, header.read.map);
    conversion.damage.add(counts.damage);
    // Left-out points: the header kept room for the count, which is mended
    // in place, also for an incomplete scan.
    const bool count_ok =
        !options.skip_zero_points || in.read_error() || ply::ply_output_failed(writer) ||
        ply::ply_update_element_count(writer, conversion.layout.element_name, counts.vertices);
    int write_error = 0;
    const bool output_ok = ply::ply_close_output(handle.release(), &write_error) && count_ok;

    if (!output_ok) {
        conversion.write_failed = true;
        report_file_error("could not write file ", file_name, write_error);
        output::discard_output(output);
        return scan_result::stop;
    }
    if (in.read_error()) {
        // What was written is only part of a scan that the file does hold.
        report_file_error("could not read file ", conversion.input_name, in.read_errno());
        output::discard_output(output);
        return scan_result::stop;
    }
    // The file ended among the point lines: the output declares exactly the
    // vertices that were there.
    const bool incomplete = counts.lines < count;
    if (incomplete && !options.skip_zero_points &&
        !ply::ply_rewrite_element_count(output.fd, conversion.layout.element_name, counts.vertices,
                                        &write_error)) {
        conversion.write_failed = true;
        report_file_error("could not write file ", file_name, write_error);
        output::discard_output(output);
        return scan_result::stop;
    }
    if (!output::commit_output(output)) {
        conversion.write_failed = true;
        report_file_error("could not write file ", file_name, errno);
        return scan_result::stop;
    }
    if (options.written != nullptr) {
        output::note_written(*options.written, file_name);
    }
    ++conversion.files_kept;
    conversion.largest_kept_coordinate =
        std::max(conversion.largest_kept_coordinate, counts.largest_coordinate);
    if (incomplete) {
        report_file_error("found incomplete scan in file ", conversion.input_name);
        return scan_result::stop;
    }
    return scan_result::converted;
}

void convert_scans(input_conversion& conversion) {
    const std::string& input_name = conversion.input_name;
    const conversion_options& options = conversion.options;
    ptx::file_source& in = *conversion.input.source;
    for (unsigned scan_number = 0;; ++scan_number) {
        scan_header header;
        const header_result result = read_scan_header(in, header, input_name);
        if (result != header_result::complete) {
            if (in.read_error()) {
                report_file_error("could not read file ", input_name, in.read_errno());
            } else if (result == header_result::end_of_file && scan_number == 0) {
                // Silence is for the end after the last scan; an input without
                // any scan (an empty file, say) would otherwise go unnoticed.
                report_file_warning("could not find cols count in file ", input_name);
            }
            return;
        }
        header.scanner = scanner_in_point_frame(header.read.single_position, header.read.map,
                                                options.apply_transform);
        if (!options.apply_transform) {
            header.read.map = ptx::identity_map();
        }
        if (convert_scan(conversion, ptx::scan_output_base(input_name, scan_number), header) !=
                scan_result::converted ||
            in.at_end()) {
            return;
        }
    }
}

// Said once per input, after its last scan: the point lines that were not
// what a point line is took values from the lines before them.
void warn_about_damaged_lines(const input_conversion& conversion) {
    const ptx::line_damage& damage = conversion.damage;
    // After a failed read the last line read may be a piece of a line;
    // after a failed write the threads may have read any number of lines
    // beyond the last one written.
    if (damage.lines > 0 && !conversion.input.source->read_error() && !conversion.write_failed) {
        report_file_warning(damaged_lines_text(damage.lines, damage.first_line) + " in file ",
                            conversion.input_name);
    }
}

// The default text keeps six significant digits, a single-precision float
// 24 bits: from these magnitudes on a coordinate may move by more than 5 mm.
constexpr double largest_exact_ascii = 10'000.0;
constexpr double largest_exact_binary = 131'072.0;

// Said once per input, after its last scan: the files it kept hold
// coordinates that lost digits, which -double would have kept.
void warn_about_lost_digits(const input_conversion& conversion) {
    const conversion_options& options = conversion.options;
    if (options.vertex.double_coordinates) {
        return;
    }
    const double limit = options.binary_output ? largest_exact_binary : largest_exact_ascii;
    if (conversion.largest_kept_coordinate >= limit) {
        report_file_warning(std::string("coordinates of ") +
                                (options.binary_output ? "131072" : "10000") +
                                " or more lose digits (use -double) in file ",
                            conversion.input_name);
    }
}

} // namespace

int convert_ptx_file(const std::string& input_name, const conversion_options& options) {
    ptx::input_file input;
    if (!ptx::open_input_file(input_name, input)) {
        report_file_error("could not open file ", input_name, errno);
        return 0;
    }
    input_conversion conversion{input_name, input,  options, make_vertex_layout(options.vertex),
                                {},         nullptr};
    convert_scans(conversion);
    warn_about_damaged_lines(conversion);
    warn_about_lost_digits(conversion);
    return conversion.files_kept;
}

} // namespace rangekit::convert
