/*
 * Takes header and point text line by line and turns single lines into counts or groups of
 * numbers, leaving the number parsing to number_stream, whose fail state decides whether a line is
 * good.
 */
#include "ptx/ptx_read.h"

#include "ptx/number_stream.h"

namespace rangekit::ptx {

std::string next_line(std::istream& in) {
    std::string line;
    while (std::getline(in, line)) {
        // Without eof the line ended at a line feed: only then is a carriage
        // return before it part of the line end.
        if (!in.eof() && !line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line.front() != '#') {
            return line;
        }
    }
    // The end of the input looks like a blank line here; only the stream's state tells them apart.
    return {};
}

int parse_count(std::string_view line) {
    constexpr std::string_view trim = "\n \t";
    const auto first = line.find_first_not_of(trim);
    if (first == std::string_view::npos) {
        return -1;
    }
    const auto last = line.find_last_not_of(trim);
    const std::string_view token = line.substr(first, last - first + 1);
    // Digits alone pass, so a sign or a gap gives -1: "12 3" is refused whole, not read as 12.
    if (token.find_first_not_of("1234567890") != std::string_view::npos) {
        return -1;
    }
    number_stream ss(token);
    int value = 0;
    ss >> value;
    return ss.fail() ? -1 : value;
}

int read_count(std::istream& in) {
    stream_source source(in);
    return read_count(source);
}

parsed_point parse_three_numbers(std::string_view line) {
    number_stream ss(line);
    float x = 0.0f, y = 0.0f, z = 0.0f;
    ss >> x >> y >> z;
    parsed_point p;
    p.ok = !ss.fail();
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

bool parse_four_numbers(std::string_view line, double* values) {
    number_stream ss(line);
    double v[4] = {0.0, 0.0, 0.0, 0.0};
    ss >> v[0] >> v[1] >> v[2] >> v[3];
    // Written even when parsing fails, so callers must go by the result; null asks for the check
    // alone.
    if (values != nullptr) {
        for (int i = 0; i < 4; ++i) {
            values[i] = v[i];
        }
    }
    return !ss.fail();
}

} // namespace rangekit::ptx
