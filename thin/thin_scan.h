// Thinning of one scan: keeps every column-step-th position along the first
// count and every row-step-th position along the second, rewrites the counts
// and copies the header and the kept point lines unchanged.
#pragma once

#include "ptx/ptx_read.h"
#include "status/messages.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

namespace rangekit::thin {

// The step for a factor (its reciprocal, truncated) or for a skip (the
// value itself), clamped to 1 .. 4294967295 so that no value gives a zero or
// an unrepresentable step.
std::uint32_t step_from_value(float value, bool values_are_skips);

// The number of indices 0 .. count-1 that are multiples of step.
constexpr std::uint64_t thinned_count(std::uint64_t count, std::uint32_t step) {
    return (count + step - 1) / step;
}

template <class Sink> void write_count(Sink& out, std::uint64_t count) {
    char text[24];
    const auto end = std::to_chars(text, text + sizeof text - 1, count).ptr;
    *end = '\n';
    out.write(std::string_view(text, static_cast<std::size_t>(end - text) + 1));
}

// Point lines of a scan of first × second positions, outer index first.
template <ptx::line_source Source, class Sink>
bool copy_point_lines(Source& in, Sink& out, std::uint64_t first, std::uint64_t second,
                      std::uint32_t row_step, std::uint32_t col_step, std::string_view input_name) {
    auto incomplete = [&in, &out, input_name]() {
        // A failed write or read stops the scan too; the caller reports that.
        if (!out.failed() && !in.read_error()) {
            report_file_error("found incomplete scan in file ", input_name);
        }
        return false;
    };
    if (row_step == 1 && col_step == 1) {
        return in.pass_lines(first * second, 1, &out) == first * second || incomplete();
    }
    for (std::uint64_t o = 0; o < first;) {
        if (out.failed()) {
            return false;
        }
        if (in.pass_lines(second, row_step, &out) < second) {
            return incomplete();
        }
        const std::uint64_t dropped_rows = std::min<std::uint64_t>(col_step - 1, first - o - 1);
        const std::uint64_t dropped = dropped_rows * second;
        if (dropped > 0 && in.pass_lines(dropped, 1, static_cast<Sink*>(nullptr)) < dropped) {
            return incomplete();
        }
        o += 1 + dropped_rows;
    }
    return true;
}

// A problem with what was read; none when reading itself failed, which ends
// the input as if it had ended there and which the caller reports instead.
template <ptx::line_source Source>
void report_scan_error(const Source& in, const char* text, std::string_view input_name) {
    if (!in.read_error()) {
        report_file_error(text, input_name);
    }
}

// Thins the next scan of `in` into `out`. False when no complete scan was
// read: after a message for a missing or bad header line, after an
// incomplete scan, or when writing or reading failed (no message; see
// out.failed() and in.read_error()). The messages name the input as
// input_name.
template <ptx::line_source Source, class Sink>
bool thin_scan(Source& in, Sink& out, float row_value, float col_value, bool values_are_skips,
               std::string_view input_name) {
    const int first = ptx::read_count(in);
    if (first < 0) {
        if (in.read_error()) {
            return false;
        }
        report_file_warning("could not find rows count in file ", input_name);
        // Blank lines after the last scan are still the end of the file.
        if (!in.at_end()) {
            in.skip_blank_rest();
        }
        return false;
    }
    const std::uint32_t col_step = step_from_value(col_value, values_are_skips);
    write_count(out, thinned_count(static_cast<std::uint64_t>(first), col_step));

    const int second = ptx::read_count(in);
    if (second < 0) {
        report_scan_error(in, "could not find columns count in file ", input_name);
        return false;
    }
    const std::uint32_t row_step = step_from_value(row_value, values_are_skips);
    write_count(out, thinned_count(static_cast<std::uint64_t>(second), row_step));

    for (int i = 0; i < 4; ++i) {
        const std::string_view line = in.next_line();
        // A pose line is copied as it stands, so it must have been read whole.
        if (!ptx::parse_three_numbers(line).ok || in.line_cut()) {
            report_scan_error(in, "could not find trasformation in file ", input_name);
            return false;
        }
        out.write(line);
        out.put('\n');
    }

    std::vector<std::string> matrix;
    matrix.reserve(4);
    if (!ptx::read_matrix_lines(in, &matrix)) {
        report_scan_error(in, "could not find affine map in file ", input_name);
        return false;
    }
    for (const std::string& line : matrix) {
        out.write(line);
        out.put('\n');
    }
    return copy_point_lines(in, out, static_cast<std::uint64_t>(first),
                            static_cast<std::uint64_t>(second), row_step, col_step, input_name);
}

// The same on standard streams, read line by line.
bool thin_scan(std::istream& in, std::ostream& out, float row_value, float col_value,
               bool values_are_skips, std::string_view input_name);

} // namespace rangekit::thin
