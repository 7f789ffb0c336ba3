// Time per point line and per number of the converter's number reading, on
// lines written the way scanners write them, beside formatted extraction
// from a string stream for scale.
//
// usage: number_read_speed [LINES]
#include "ptx/number_read.h"
#include "ptx/point_line.h"
#include "ptx/point_line_reference.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace ptx = rangekit::ptx;

namespace {

using rangekit::ptx::point_values;

struct line_set {
    std::string text;
    std::vector<std::string_view> lines;
};

// Coordinates in a room of some metres, six decimals as scanners print them,
// colours from 0 to 255; a few no-return points. The first `fields` values
// of each: 7, 4 for files without colour, 3 for positions only.
line_set make_lines(std::size_t count, int fields) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> coordinate(-12.0, 12.0);
    std::uniform_real_distribution<double> intensity(0.0, 1.0);
    std::uniform_int_distribution<int> colour(0, 255);
    std::vector<std::size_t> ends;
    line_set set;
    for (std::size_t i = 0; i < count; ++i) {
        char line[128];
        if (i % 33 == 0) {
            std::snprintf(line, sizeof line, "0 0 0 0.500000 0 0 0");
        } else {
            std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %d %d %d", coordinate(random),
                          coordinate(random), coordinate(random), intensity(random), colour(random),
                          colour(random), colour(random));
        }
        // Cut after the last field wanted.
        char* end = line;
        for (int field = 0; field < fields && *end != '\0'; ++field) {
            end = std::strchr(end + 1, ' ');
            end = end == nullptr ? line + std::strlen(line) : end;
        }
        *end = '\0';
        set.text += line;
        ends.push_back(set.text.size());
    }
    std::size_t start = 0;
    for (const std::size_t end : ends) {
        set.lines.emplace_back(set.text.data() + start, end - start);
        start = end;
    }
    return set;
}

// Something of every value, so that no read can be left out.
double fold(const ptx::point_values& v) {
    return v.x + v.y + v.z + v.intensity + v.red + v.green + v.blue;
}

// The machine is shared: the fastest of a few runs is the one least disturbed.
constexpr int runs = 5;

template <class Read> double ns_per_line(const line_set& set, Read read, int tries = runs) {
    ptx::point_values values;
    double sum = 0.0;
    double best = 1e300;
    for (int run = 0; run < tries; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (const std::string_view line : set.lines) {
            read(line, values);
            sum += fold(values);
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / static_cast<double>(set.lines.size()));
    }
    if (sum == 42.0) {
        std::puts("");
    }
    return best;
}

// One number written many times, each followed by a blank.
template <class T, class Read> double ns_per_number(const char* word, Read read) {
    constexpr int count = 1 << 16;
    std::string text;
    for (int i = 0; i < count; ++i) {
        text += word;
        text += ' ';
    }
    double sum = 0.0;
    double best = 1e300;
    for (int run = 0; run < 10 * runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        const char* cursor = text.data();
        const char* const end = cursor + text.size();
        T value{};
        while (read(cursor, end, value)) {
            sum += static_cast<double>(value);
        }
        const std::chrono::duration<double, std::nano> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / count);
    }
    if (sum == 42.0) {
        std::puts("");
    }
    return best;
}

void read_with_stream(std::string_view line, ptx::point_values& values) {
    values = rangekit::ptx::stream_point_line(line, values);
}

int read_fast(std::string_view line, ptx::point_values& values) {
    return rangekit::ptx::read_point_line(line, values);
}

int read_checked(std::string_view line, ptx::point_values& values) {
    bool damaged = false;
    const int supplied = rangekit::ptx::read_point_line(line, values, damaged);
    return damaged ? supplied + 8 : supplied;
}

} // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 300000;
    if (argc > 2 || count < 1) {
        std::fprintf(stderr, "usage: number_read_speed [LINES]\n");
        return 2;
    }
    for (const int fields : {7, 4, 3}) {
        const line_set set = make_lines(static_cast<std::size_t>(count), fields);
        const double fast = ns_per_line(set, read_fast);
        const double checked = ns_per_line(set, read_checked);
        const double one_by_one = ns_per_line(set, rangekit::ptx::read_values_one_by_one);
        // The stream is slow enough to be timed once.
        const double stream = ns_per_line(set, read_with_stream, 1);
        std::printf("point lines (%ld, %d numbers each):\n", count, fields);
        std::printf("  read_point_line          %7.1f ns/line  %6.2f ns/number\n", fast,
                    fast / fields);
        std::printf("  the same, damage told    %7.1f ns/line  %6.2f ns/number\n", checked,
                    checked / fields);
        std::printf("  read_double, read_short  %7.1f ns/line  %6.2f ns/number\n", one_by_one,
                    one_by_one / fields);
        std::printf("  string stream            %7.1f ns/line  %6.2f ns/number\n", stream,
                    stream / fields);
    }

    std::printf("single numbers, each followed by a blank:\n");
    for (const char* word : {"-1.234567", "0.501961", "0.000000", "12.5", "0.50196078431372548",
                             "1234567890123456789012345", "4.9e-324"}) {
        std::printf("  read_double %-26s %6.2f ns\n", word,
                    ns_per_number<double>(word, rangekit::ptx::read_double));
    }
    for (const char* word : {"128", "0", "-32768"}) {
        std::printf("  read_short  %-26s %6.2f ns\n", word,
                    ns_per_number<std::int16_t>(word, rangekit::ptx::read_short));
    }
    return 0;
}
