#include "plyfile/general_format.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace rangekit::ply {
namespace {

// What printf writes: the reference.
std::string printf_g(double value) {
    char buf[64];
    const int len = std::snprintf(buf, sizeof buf, "%g", value);
    return std::string(buf, static_cast<std::size_t>(len));
}

// The formatter's text. The buffer is larger than needed and filled with a sentinel, so a
// write past general_format_max bytes shows.
std::string fast_g(float value) {
    std::array<char, general_format_max + 16> buf;
    buf.fill('#');
    const std::size_t len = format_float_general(value, buf.data());
    EXPECT_LT(len, general_format_max) << std::bit_cast<std::uint32_t>(value);
    for (std::size_t i = general_format_max; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "wrote past general_format_max for bits 0x" << std::hex
                               << std::bit_cast<std::uint32_t>(value);
    }
    return std::string(buf.data(), std::min(len, general_format_max));
}

std::string fast_g_double(double value) {
    std::array<char, general_format_max + 16> buf;
    buf.fill('#');
    const std::size_t len = format_double_general(value, buf.data());
    EXPECT_LT(len, general_format_max) << value;
    for (std::size_t i = general_format_max; i < buf.size(); ++i) {
        EXPECT_EQ(buf[i], '#') << "wrote past general_format_max for " << value;
    }
    return std::string(buf.data(), std::min(len, general_format_max));
}

float from_bits(std::uint32_t bits) {
    return std::bit_cast<float>(bits);
}

// Compares one float both ways (as a float and as the double holding it); returns whether
// it matched, so that loops can stop reporting after a few failures.
bool matches(float value) {
    const std::string expected = printf_g(static_cast<double>(value));
    const std::string got = fast_g(value);
    const std::string got_double = fast_g_double(static_cast<double>(value));
    EXPECT_EQ(got, expected) << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(value);
    EXPECT_EQ(got_double, expected)
        << "as double, bits 0x" << std::hex << std::bit_cast<std::uint32_t>(value);
    return got == expected && got_double == expected;
}

// Checks values and both neighbours within `steps` floats, for both signs.
void check_around(float value, int steps, int& failures) {
    for (const float signed_value : {value, -value}) {
        float below = signed_value;
        float above = signed_value;
        if (!matches(signed_value))
            ++failures;
        for (int i = 0; i < steps && failures < 20; ++i) {
            below = std::nextafter(below, -std::numeric_limits<float>::infinity());
            above = std::nextafter(above, std::numeric_limits<float>::infinity());
            if (!matches(below))
                ++failures;
            if (!matches(above))
                ++failures;
        }
    }
}

TEST(GeneralFormat, SpecialValues) {
    EXPECT_EQ(fast_g(0.0f), "0");
    EXPECT_EQ(fast_g(-0.0f), "-0");
    EXPECT_EQ(fast_g(std::numeric_limits<float>::infinity()), "inf");
    EXPECT_EQ(fast_g(-std::numeric_limits<float>::infinity()), "-inf");
    EXPECT_EQ(fast_g(std::numeric_limits<float>::quiet_NaN()), "nan");
    EXPECT_EQ(fast_g(-std::numeric_limits<float>::quiet_NaN()), "-nan");
    // Any payload, quiet or signalling: only the sign shows.
    for (const std::uint32_t bits : {0x7f800001u, 0x7fbfffffu, 0x7fc00001u, 0x7fffffffu}) {
        EXPECT_EQ(fast_g(from_bits(bits)), "nan");
        EXPECT_EQ(fast_g(from_bits(bits | 0x80000000u)), "-nan");
        EXPECT_TRUE(matches(from_bits(bits)));
        EXPECT_TRUE(matches(from_bits(bits | 0x80000000u)));
    }
    for (const float v : {0.0f, -0.0f, std::numeric_limits<float>::infinity(),
                          -std::numeric_limits<float>::infinity()}) {
        EXPECT_TRUE(matches(v));
    }
}

TEST(GeneralFormat, KnownTexts) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {12.3456f, "12.3456"},
        {-0.00123f, "-0.00123"},
        {4500123.5f, "4.50012e+06"},
        {0.501961f, "0.501961"},
        {1.0f, "1"},
        {-2.5f, "-2.5"},
        {100.0f, "100"},
        {123456.0f, "123456"},
        {1234567.0f, "1.23457e+06"},
        {1e10f, "1e+10"},
        {16777216.0f, "1.67772e+07"},
        {0.0001f, "0.0001"},
        {0.00012345f, "0.00012345"},
        {1e-5f, "1e-05"},
        {0.1f, "0.1"},
        {FLT_MAX, "3.40282e+38"},
        {FLT_MIN, "1.17549e-38"},
        {-FLT_MIN, "-1.17549e-38"},
        {std::numeric_limits<float>::denorm_min(), "1.4013e-45"},
        {from_bits(0x007fffff), "1.17549e-38"}, // largest denormal
        {1e38f, "1e+38"},
        // Rounding carries into the next decade.
        {9.999995f, "10"},
        {99999.95f, "100000"},
        {999999.5f, "1e+06"},
        // Exact ties round half to even.
        {0.5f, "0.5"},
        {1.5f, "1.5"},
        {100000.5f, "100000"},
        {100001.5f, "100002"},
        {123456.5f, "123456"},
        {12345.25f, "12345.2"},
        {12345.75f, "12345.8"},
        {1.078125f, "1.07812"},
        {1.046875f, "1.04688"},
        {0.1015625f, "0.101562"},
        {0.0009765625f, "0.000976562"},
        {1000005.0f, "1e+06"},
        {1000015.0f, "1.00002e+06"},
        {10000050.0f, "1e+07"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fast_g(c.value), c.text)
            << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(c.value);
        EXPECT_TRUE(matches(c.value));
    }
}

TEST(GeneralFormat, Boundaries) {
    int failures = 0;
    check_around(0.0f, 8, failures);
    check_around(std::numeric_limits<float>::denorm_min(), 8, failures);
    check_around(from_bits(0x007fffff), 8, failures); // largest denormal
    check_around(FLT_MIN, 8, failures);
    check_around(FLT_MAX, 8, failures);
    check_around(1.0f, 8, failures);
    check_around(16777216.0f, 8, failures); // 2^24
    // Every power of ten in range, the floats around it, and the values where rounding to
    // six digits carries into that decade (9.999995 * 10^k) or just fails to.
    for (int k = -46; k <= 38; ++k) {
        char text[32];
        for (const char* mantissa :
             {"1", "9.999995", "9.99999", "9.999994999", "1.000005", "9.5", "5", "2"}) {
            std::snprintf(text, sizeof text, "%se%d", mantissa, k);
            const float value = std::strtof(text, nullptr);
            if (value == 0.0f || std::isinf(value))
                continue;
            check_around(value, 6, failures);
        }
    }
    // Every power of two, and its neighbours.
    for (int k = -149; k <= 127; ++k)
        check_around(std::ldexp(1.0f, k), 2, failures);
    // Decade boundaries of the layout: X = -5, -4, 5, 6.
    for (const float v : {0.0001f, 0.00001f, 100000.0f, 1000000.0f, 999999.4f, 999999.6f,
                          0.000099999f, 0.0000999995f, 0.00009999949f}) {
        check_around(v, 6, failures);
    }
    EXPECT_EQ(failures, 0);
}

// The exponents of fixed notation and their neighbours (1e-5 up to 2e6), both signs: the
// first and last floats of each exponent and a spread between them.
TEST(GeneralFormat, EveryExponentAroundFixedNotation) {
    int failures = 0;
    for (std::uint32_t biased = 109; biased <= 148; ++biased) {
        for (std::uint32_t i = 0; i < 4096; ++i) {
            const std::uint32_t fraction = i == 4095 ? 0x7fffffu : i * 2048u + (i * 977u) % 2048u;
            for (const std::uint32_t sign : {0u, 0x80000000u}) {
                const float value = from_bits(sign | (biased << 23) | fraction);
                if (!matches(value) && ++failures <= 10)
                    ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint32_t>(value);
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

// Exact ties: the value times 10^(5 - X) is n + 1/2 for the decimal exponent X. Such floats
// exist for -4 <= X <= 7: k / 2^(6 - X) with k odd for X <= 4 (times 10^(5 - X) that is
// k * 5^(5 - X) / 2), and (2n + 1) * 10^(X - 5) / 2 for X >= 5 while it fits a float.
TEST(GeneralFormat, ExactTies) {
    std::mt19937_64 rng(7);
    int failures = 0;
    int ties = 0;
    for (int x = -4; x <= 7 && failures < 20; ++x) {
        for (int i = 0; i < 3000 && failures < 20; ++i) {
            double tie;
            if (x <= 4) {
                const double scale = std::ldexp(1.0, 6 - x); // k = tie * 2^(6 - x)
                const auto k_min = static_cast<std::uint64_t>(std::ceil(std::pow(10.0, x) * scale));
                const auto k_end = static_cast<std::uint64_t>(std::pow(10.0, x + 1) * scale);
                const std::uint64_t k = (k_min + rng() % (k_end - k_min + 1)) | 1;
                tie = std::ldexp(static_cast<double>(k), x - 6);
                if (tie < std::pow(10.0, x) || tie >= std::pow(10.0, x + 1))
                    continue;
            } else {
                const std::uint64_t n = 100000 + rng() % 900000;
                tie = static_cast<double>(2 * n + 1) * std::pow(10.0, x - 5) / 2.0; // exact
            }
            const auto value = static_cast<float>(tie);
            if (static_cast<double>(value) != tie)
                continue; // not a float
            ++ties;
            if (!matches(value) || !matches(-value))
                ++failures;
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(ties, 15000);
}

// Random bit patterns: every kind of float (about 1 in 256 is infinite or NaN, 1 in 256
// denormal or zero).
TEST(GeneralFormat, RandomBitPatterns) {
    std::mt19937 rng(12345);
    int failures = 0;
    for (int i = 0; i < 2'000'000 && failures < 20; ++i) {
        const float value = from_bits(static_cast<std::uint32_t>(rng()));
        if (printf_g(static_cast<double>(value)) != fast_g(value)) {
            ++failures;
            matches(value); // reports it
        }
    }
    EXPECT_EQ(failures, 0);
}

// Values like a laser scan's: coordinates on a 0.1 mm grid, small offsets, projected
// coordinates, intensities k / 255 and rotation-matrix entries.
TEST(GeneralFormat, TypicalValues) {
    std::vector<float> values;
    for (int k = -1'000'000; k <= 1'000'000; k += 3)
        values.push_back(static_cast<float>(k / 1e4));
    for (int k = -100'000; k <= 100'000; k += 7)
        values.push_back(static_cast<float>(k / 1e5));
    for (int k = 0; k <= 400'000; k += 3)
        values.push_back(static_cast<float>(4500000.0 + k / 2.0));
    for (int k = 0; k <= 255; ++k)
        values.push_back(static_cast<float>(k) / 255.0f);
    for (int k = 0; k <= 100'000; k += 3)
        values.push_back(std::cos(static_cast<float>(k) * 1e-4f));
    int failures = 0;
    for (const float value : values) {
        if (failures >= 20)
            break;
        if (printf_g(static_cast<double>(value)) != fast_g(value)) {
            ++failures;
            matches(value);
        }
    }
    EXPECT_EQ(failures, 0);
    EXPECT_GT(values.size(), 500'000u);
}

TEST(GeneralFormatDouble, NotFloats) {
    EXPECT_EQ(fast_g_double(0.1), "0.1");
    EXPECT_EQ(fast_g_double(1e300), "1e+300");
    EXPECT_EQ(fast_g_double(1234.5678), "1234.57");
    EXPECT_EQ(fast_g_double(-1e-300), "-1e-300");
    EXPECT_EQ(fast_g_double(std::numeric_limits<double>::denorm_min()), "4.94066e-324");
    EXPECT_EQ(fast_g_double(DBL_MAX), "1.79769e+308");
    EXPECT_EQ(fast_g_double(123456789.0), "1.23457e+08");
    EXPECT_EQ(fast_g_double(1e39), "1e+39"); // beyond float range
    EXPECT_EQ(fast_g_double(0.30000000000000004), "0.3");
    EXPECT_EQ(fast_g_double(1000000.5), "1e+06"); // not a float; a tie at six digits
    EXPECT_EQ(fast_g_double(1000001.5), "1e+06"); // 100000.15: rounds down
    EXPECT_EQ(fast_g_double(1000015.5), "1.00002e+06");
    for (const double v : {0.1,
                           1e300,
                           1234.5678,
                           -1e-300,
                           DBL_MAX,
                           DBL_MIN,
                           1e39,
                           -1e39,
                           123456789.0,
                           1e-310,
                           0.30000000000000004,
                           1e16,
                           9.9999995e20,
                           1e-45,
                           7e-46,
                           3.4028235677973366e38,
                           2.000005,
                           2.0000050000000003,
                           1.0000005e-5,
                           999999.5000000001}) {
        EXPECT_EQ(fast_g_double(v), printf_g(v)) << v;
    }
}

TEST(GeneralFormatDouble, FloatsAndSpecials) {
    EXPECT_EQ(fast_g_double(0.0), "0");
    EXPECT_EQ(fast_g_double(-0.0), "-0");
    EXPECT_EQ(fast_g_double(std::numeric_limits<double>::infinity()), "inf");
    EXPECT_EQ(fast_g_double(-std::numeric_limits<double>::infinity()), "-inf");
    EXPECT_EQ(fast_g_double(std::numeric_limits<double>::quiet_NaN()), "nan");
    EXPECT_EQ(fast_g_double(-std::numeric_limits<double>::quiet_NaN()), "-nan");
    EXPECT_EQ(fast_g_double(std::bit_cast<double>(0x7ff0000000000001ull)), "nan");
    EXPECT_EQ(fast_g_double(std::bit_cast<double>(0xfff8000000000001ull)), "-nan");
    EXPECT_EQ(fast_g_double(0.5), "0.5");
    EXPECT_EQ(fast_g_double(100000.5), "100000");
    EXPECT_EQ(fast_g_double(static_cast<double>(12.3456f)), "12.3456");
    EXPECT_EQ(fast_g_double(static_cast<double>(FLT_MAX)), "3.40282e+38");
    EXPECT_EQ(fast_g_double(static_cast<double>(std::numeric_limits<float>::denorm_min())),
              "1.4013e-45");
}

TEST(GeneralFormatDouble, RandomBitPatterns) {
    std::mt19937_64 rng(987654321);
    int failures = 0;
    for (int i = 0; i < 200'000 && failures < 20; ++i) {
        const double value = std::bit_cast<double>(static_cast<std::uint64_t>(rng()));
        // And a double near the float range, where both paths meet.
        const double near_float =
            std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 300) - 200);
        for (const double v : {value, near_float}) {
            const std::string expected = printf_g(v);
            const std::string got = fast_g_double(v);
            if (got != expected) {
                ++failures;
                ADD_FAILURE() << "bits 0x" << std::hex << std::bit_cast<std::uint64_t>(v)
                              << ": expected " << expected << ", got " << got;
            }
        }
    }
    EXPECT_EQ(failures, 0);
}

} // namespace
} // namespace rangekit::ply
