// Time per value of the shortest round-trip text of a double: the PLY
// writer's (Dragonbox's digits from {fmt}) beside the standard library's
// std::to_chars, on the coordinates -double writes (decimals as read, and
// sums of a registration) and on random bit patterns; both texts are
// compared on every value.
//
// usage: shortest_speed [VALUES]
#include "plyfile/shortest_format.h"

#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string_view>
#include <vector>

namespace {

// The reference text, which main compares byte for byte with the PLY writer's. Both zeros become a
// bare 0, where to_chars would write -0 for the negative one.
std::size_t standard_shortest(double value, char* out) {
    if (value == 0.0) {
        *out = '0';
        return 1;
    }
    const double magnitude = std::fabs(value);
    // Left to itself to_chars takes the shorter notation, 1e+05 for 100000; here the magnitude
    // decides and it stays 100000. NaN fails both comparisons and goes the scientific way.
    const auto notation = magnitude >= 1e-5 && magnitude < 1e15 ? std::chars_format::fixed
                                                                : std::chars_format::scientific;
    return static_cast<std::size_t>(std::to_chars(out, out + 64, value, notation).ptr - out);
}

template <class F> double nanoseconds_per_value(const std::vector<double>& values, F format) {
    char text[64];
    std::size_t total = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const double value : values) {
        total += format(value, text);
    }
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    // Using the sum after the clock has stopped keeps the formatting calls from being optimised
    // away.
    if (total == 0) {
        std::puts("");
    }
    return spent.count() / static_cast<double>(values.size());
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 3'000'000;
    // The fixed seed gives the same values in each run. All sets draw from this one generator, so
    // another order of draws changes them.
    std::mt19937_64 random(1);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    struct value_set {
        const char* name;
        std::vector<double> values;
    };
    value_set sets[3] = {
        {"six decimals, as read", {}}, {"map grid, registered", {}}, {"random bit patterns", {}}};
    for (std::size_t n = 0; n < count; ++n) {
        char text[32];
        std::snprintf(text, sizeof text, "%.6f", 12.0 * unit(random));
        const double read = std::strtod(text, nullptr);
        sets[0].values.push_back(read);
        // Scaling and shifting fills up the digits: 1.000000 becomes about 637013.1060254.
        sets[1].values.push_back(read * 0.8660254037844387 + 637012.24);
        // Any bit pattern may come up, including NaN, infinities and subnormal numbers.
        sets[2].values.push_back(std::bit_cast<double>(random()));
    }
    int status = 0;
    std::printf("| values | to_chars ns | ours ns | to_chars / ours |\n|---|---|---|---|\n");
    for (const value_set& set : sets) {
        for (const double value : set.values) {
            char ours[rangekit::ply::shortest_format_room];
            char theirs[64];
            const std::string_view a(ours, rangekit::ply::format_double_shortest(value, ours));
            const std::string_view b(theirs, standard_shortest(value, theirs));
            // A difference goes to stderr, apart from the table, and the run carries on; only the
            // exit status remembers it. 17 digits identify the double exactly.
            if (a != b) {
                std::fprintf(stderr, "differ: %.17g: %.*s against %.*s\n", value,
                             static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()),
                             b.data());
                status = 1;
            }
        }
        // Each formatter gets its own pass over the same values. A last column above 1 means ours
        // is faster: 60 ns against 20 ns prints 3.00.
        const double theirs = nanoseconds_per_value(set.values, standard_shortest);
        const double ours =
            nanoseconds_per_value(set.values, rangekit::ply::format_double_shortest);
        std::printf("| %s | %.1f | %.1f | %.2f |\n", set.name, theirs, ours, theirs / ours);
    }
    return status;
}
