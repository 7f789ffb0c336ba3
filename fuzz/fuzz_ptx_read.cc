// The PTX line functions on arbitrary bytes, against a plain model of the
// line format, and the block reader against the stream functions.
//
// Input: byte 0 sets up the block reader (bits 0-4: buffer size, 64 + 9 per
// step; bit 5: the default buffer instead; bit 6: read from a pipe instead
// of a memory file; bit 7: the baseline inner loop). Bits 0-4 of byte 1 are
// the number of operation bytes after it, bits 5-7 the writer's buffer size.
// The rest is the text.
#include "fuzz/fuzz_support.h"
#include "ptx/file_source.h"
#include "ptx/line_sink.h"
#include "ptx/ptx_read.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace rangekit;
using fuzz::check;

// The block reader bounds lines at 1 MiB; the stream functions do not.
constexpr std::size_t max_text = std::size_t{1} << 20;

struct model_line {
    std::string text;
    bool unterminated; // the input ends with it, without a line feed
};

// The lines next_line gives: the pieces between line feeds, less a carriage
// return before the line feed; the piece after the last line feed when it
// is not empty; '#' lines left out.
std::vector<model_line> model_lines(std::string_view text) {
    std::vector<model_line> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t lf = text.find('\n', start);
        model_line line;
        if (lf == std::string_view::npos) {
            line = {std::string(text.substr(start)), true};
            start = text.size();
        } else {
            line = {std::string(text.substr(start, lf - start)), false};
            if (!line.text.empty() && line.text.back() == '\r') {
                line.text.pop_back();
            }
            start = lf + 1;
        }
        if (line.text.empty() || line.text.front() != '#') {
            lines.push_back(std::move(line));
        }
    }
    return lines;
}

// A count line: decimal digits between blanks, tabs and line feeds, at
// most 2147483647.
int model_count(std::string_view line) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
    while (!line.empty() && blank(line.front())) {
        line.remove_prefix(1);
    }
    while (!line.empty() && blank(line.back())) {
        line.remove_suffix(1);
    }
    if (line.empty()) {
        return -1;
    }
    std::int64_t value = 0;
    for (const char c : line) {
        if (c < '0' || c > '9') {
            return -1;
        }
        value = std::min<std::int64_t>(value * 10 + (c - '0'), std::int64_t{1} << 31);
    }
    return value > 2147483647 ? -1 : static_cast<int>(value);
}

// read_count over the model's lines from line i on.
int model_read_count(const std::vector<model_line>& lines, std::size_t& i) {
    for (;;) {
        if (i == lines.size()) {
            return -1;
        }
        const model_line& line = lines[i++];
        if (line.text.empty()) {
            return -1;
        }
        const int value = model_count(line.text);
        if (value > 0) {
            return value;
        }
        if (line.unterminated) {
            return -1;
        }
    }
}

void check_line_functions(std::string_view line) {
    check(ptx::parse_count(line) == model_count(line), "parse_count differs from the model");

    // Stream extraction fails on values out of range, so what reads is finite.
    const ptx::parsed_point point = ptx::parse_three_numbers(line);
    check(!point.ok || (std::isfinite(point.x) && std::isfinite(point.y) &&
                        std::isfinite(point.z) && point.w == 1.0),
          "parse_three_numbers gave a value that is not finite");
    double values[4];
    const bool four = ptx::parse_four_numbers(line, values);
    check(four == ptx::parse_four_numbers(line, nullptr),
          "parse_four_numbers differs with and without values");
    check(!four || std::all_of(values, values + 4, [](double v) { return std::isfinite(v); }),
          "parse_four_numbers gave a value that is not finite");
}

void check_stream_functions(std::string_view text) {
    const std::vector<model_line> lines = model_lines(text);
    check_line_functions(text);
    for (std::size_t i = 0; i < lines.size() && i < 16; ++i) {
        check_line_functions(lines[i].text);
    }

    std::istringstream in{std::string(text)};
    for (const model_line& expected : lines) {
        const std::string line = ptx::next_line(in);
        check(!in.fail() && line == expected.text, "next_line differs from the model");
        check(in.eof() == expected.unterminated, "next_line sets eof unlike the model");
    }
    const std::string rest = ptx::next_line(in);
    check(rest.empty() && in.fail() && in.eof(), "next_line read past the last line");

    std::istringstream counts{std::string(text)};
    std::size_t next = 0;
    for (std::size_t calls = 0; calls <= lines.size(); ++calls) {
        const int value = ptx::read_count(counts);
        check(value == model_read_count(lines, next), "read_count differs from the model");
        if (counts.fail()) {
            check(next == lines.size(), "read_count stopped early");
            return;
        }
    }
    fuzz::fail("read_count never exhausted the input");
}

constexpr std::size_t sink_capacities[8] = {1,   16,   64,   100,
                                            333, 4096, 9999, ptx::file_sink::default_capacity};

void compare_readers(std::string_view text, std::string_view ops, std::uint8_t setup,
                     std::size_t sink_capacity) {
    std::istringstream stream{std::string(text)};
    ptx::stream_source plain(stream);
    std::ostringstream plain_text;
    ptx::ostream_sink plain_sink(plain_text);

    int in_fd = (setup & 0x40) != 0 ? fuzz::pipe_with(text) : -1;
    if (in_fd < 0) {
        in_fd = fuzz::memfd_with(text);
    }
    const std::size_t capacity =
        (setup & 0x20) != 0 ? ptx::file_source::default_capacity : 64 + (setup & 0x1fu) * 9;
    ptx::file_source fast(in_fd, capacity,
                          (setup & 0x80) != 0 ? ptx::baseline::scan_window : nullptr);
    const int out_fd = fuzz::memfd_with({});
    ptx::file_sink fast_sink(::dup(out_fd), sink_capacity);

    const auto same_state = [&](const char* what) {
        check(fast.at_end() == plain.at_end(), what);
        check(fast.exhausted() == plain.exhausted(), what);
        check(!fast.read_error(), "the block reader reports a read error");
    };
    for (std::size_t i = 0; i < ops.size(); ++i) {
        const auto op = static_cast<std::uint8_t>(ops[i]);
        switch (op & 7) {
        case 0:
        case 1: {
            const std::string expected(plain.next_line());
            check(fast.next_line() == expected, "next_line differs");
            check(!fast.line_cut(), "a line below the bound was cut");
            same_state("state after next_line differs");
            break;
        }
        case 2:
            plain.skip_blank_rest();
            fast.skip_blank_rest();
            same_state("state after skip_blank_rest differs");
            break;
        case 3:
            check(ptx::read_count(plain) == ptx::read_count(fast), "read_count differs");
            same_state("state after read_count differs");
            break;
        case 4: {
            std::vector<std::string> plain_lines;
            std::vector<std::string> fast_lines;
            const bool plain_ok = ptx::read_matrix_lines(plain, &plain_lines);
            const bool fast_ok = ptx::read_matrix_lines(fast, &fast_lines);
            check(plain_ok == fast_ok && plain_lines == fast_lines, "read_matrix_lines differs");
            same_state("state after read_matrix_lines differs");
            break;
        }
        default: {
            // 0 to 23 lines, or 250 to 2000; dropped, copied, or every
            // second to fourth kept.
            const unsigned count = op >> 3;
            const std::uint64_t n = count < 24 ? count : (count - 23) * 250u;
            const bool keep = (op & 7) != 5;
            const auto step = static_cast<std::uint32_t>((op & 7) == 6 ? 1 : 2 + i % 3);
            const std::uint64_t expected = plain.pass_lines(n, step, keep ? &plain_sink : nullptr);
            check(fast.pass_lines(n, step, keep ? &fast_sink : nullptr) == expected,
                  "pass_lines differs");
            same_state("state after pass_lines differs");
        }
        }
    }
    const std::uint64_t all = std::uint64_t{1} << 40;
    check(fast.pass_lines(all, 1, &fast_sink) == plain.pass_lines(all, 1, &plain_sink),
          "pass_lines over the rest differs");
    same_state("state at the end differs");
    check(fast.exhausted(), "the input was not read to its end");

    fast_sink.flush();
    check(!fast_sink.failed(), "writing to the memory file failed");
    check(fuzz::file_content(out_fd) == plain_text.str(), "the lines written differ");
    ::close(out_fd);
    ::close(in_fd);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint8_t setup = 0;
    std::uint8_t layout = 0;
    if (size >= 2) {
        setup = data[0];
        layout = data[1];
        data += 2;
        size -= 2;
    }
    const std::size_t op_count = std::min<std::size_t>(layout & 0x1fu, size);
    const std::string_view ops = fuzz::as_text(data, op_count);
    const std::string_view text = fuzz::as_text(data + op_count, size - op_count);
    if (text.size() > max_text) {
        return 0;
    }
    check_stream_functions(text);
    compare_readers(text, ops, setup, sink_capacities[layout >> 5]);
    return 0;
}
