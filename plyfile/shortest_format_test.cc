/*
 * Tests format_double_shortest in two ways: a table of fixed texts, and a comparison with
 * std::to_chars on many generated values. Both tests call the formatter through one helper that
 * supplies the buffer, and a second helper builds the expected text with the library. Generated
 * values must also come back from strtod as the same double.
 */
#include "plyfile/shortest_format.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

namespace rangekit::ply {
namespace {

std::string shortest(double value) {
    // The room exceeds the longest text because 1e-5 stores an eight-byte block for a
    // seven-character result.
    char text[shortest_format_room];
    return {text, format_double_shortest(value, text)};
}

// The standard library's shortest round trip, in the notation the range asks for.
std::string standard_shortest(double value) {
    // Catches -0.0 too, which compares equal to 0.0; the library would keep its sign.
    if (value == 0.0) {
        return "0";
    }
    const double magnitude = std::fabs(value);
    // The notation is passed explicitly because to_chars left to itself takes the shorter form,
    // such as "1e+05" for 100000.
    const std::chars_format notation = magnitude >= 1e-5 && magnitude < 1e15
                                           ? std::chars_format::fixed
                                           : std::chars_format::scientific;
    char text[64];
    return {text, std::to_chars(text, text + sizeof text, value, notation).ptr};
}

TEST(ShortestFormat, WritesTheShortestTextInTheNotationOfItsRange) {
    struct text_case {
        double value;
        const char* text;
    };
    // The rows straddle both notation limits: 1e-5 is plain and 9.99e-6 is not.
    const text_case cases[] = {
        {637012.24, "637012.24"},
        {5412345.67, "5412345.67"},
        {-637012.240000, "-637012.24"},
        {100.0, "100"},
        {1.0, "1"},
        {0.5, "0.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {-0.0, "0"},
        {0.0, "0"},
        {1e-5, "0.00001"},
        {1.2345e-5, "0.000012345"},
        {9.99e-6, "9.99e-06"},
        {1.5e-7, "1.5e-07"},
        {123456789012345.6, "123456789012345.6"},
        {999999999999999.9, "999999999999999.9"},
        {1e15, "1e+15"},
        {2.5e15, "2.5e+15"},
        {1e100, "1e+100"},
        {-2.2250738585072014e-308, "-2.2250738585072014e-308"},
        {4.9406564584124654e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {6378137.0, "6378137"},
        {-0.000012345678901234567, "-0.000012345678901234568"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const text_case& c : cases) {
        EXPECT_EQ(shortest(c.value), c.text) << c.text;
    }
    // Non-finite values go to std::to_chars in the formatter, so the library supplies the expected
    // NaN text.
    EXPECT_EQ(shortest(std::nan("")), standard_shortest(std::nan("")));
}

// Every text is the standard library's, byte for byte, and reads back as the value: on
// random bit patterns (every magnitude) and on decimals of 2 to 9 places at the
// magnitudes of coordinates, local to geocentric.
TEST(ShortestFormat, MatchesTheStandardLibraryAndReadsBack) {
    std::mt19937_64 random(20270102);
    const auto check = [](double value) {
        const std::string text = shortest(value);
        // A failed ASSERT leaves only this lambda, so the loops carry on with the next value.
        ASSERT_LE(text.size(), shortest_format_max);
        ASSERT_EQ(text, standard_shortest(value)) << std::bit_cast<std::uint64_t>(value);
        if (std::isfinite(value)) {
            ASSERT_EQ(std::strtod(text.c_str(), nullptr), value == 0.0 ? 0.0 : value) << text;
        }
    };
    for (int n = 0; n < 1'000'000; ++n) {
        // About one pattern in 2048 is an infinity or NaN.
        check(std::bit_cast<double>(random()));
    }
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int places = 2; places <= 9; ++places) {
        for (double magnitude = 1e-3; magnitude <= 1e7; magnitude *= 10) {
            for (int n = 0; n < 2000; ++n) {
                char text[64];
                std::snprintf(text, sizeof text, "%.*f", places, unit(random) * magnitude);
                // Small magnitudes at two places round to "0.00" or "-0.00", so zeros are covered
                // too.
                check(std::strtod(text, nullptr));
            }
        }
    }
}

} // namespace
} // namespace rangekit::ply
