#include "plyfile/general_format.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

// How the float path works.
//
// A finite non-zero float v is m * 2^e with m < 2^24 (normal: m = 2^23 | fraction,
// e = biased - 150; denormal: m = fraction, e = -149).
//
// 1. Its decimal exponent X (10^X <= v < 10^(X+1)). With k = floor(log2 v), the estimate
//    floor(k * log10 2) is X or X - 1; one comparison of the bit pattern with the smallest
//    float >= 10^(estimate + 1) settles it (positive floats order like their bit patterns).
//    Both come from a table by biased exponent, computed at compile time with exact
//    integer arithmetic.
// 2. The six digits q = round-half-even(v * 10^P), P = 5 - X, computed exactly:
//      0 <= P <= 17 (1e-12 <= v < 1e6): v * 10^P = m * 5^P / 2^s with s = -(e + P) >= 1:
//           one 64-bit product and a shift (m * 5^17 < 2^64).
//      -6 <= P < 0 and e <= -P (1e6 <= v < 2^24 and the like): v * 10^P = m / (5^d * 2^j),
//           d = -P, j = d - e >= 0: the quotient by 5^d is a multiplication by an exact
//           reciprocal (m has 24 bits), the rest a shift; the remainder decides the rounding.
//      else (below 1e-12, above 2^24 and 10^6, denormals; and zero, infinity, NaN): an
//           out-of-line path with exact 128-bit arithmetic.
//    Rounding is half to even on the exact value, as glibc does under the default rounding
//    mode. q lies in [10^5, 10^6]; 10^6 (a carry) becomes 10^5 with X + 1.
// 3. Layout as "%g" does: fixed notation for -4 <= X < 6, else d.ddddde±XX, trailing zeros
//    and a bare point dropped. The digits come from a table of three-digit groups and are
//    assembled in 64-bit words and stored whole, so `out` gets up to general_format_max
//    bytes written; only the returned length counts.
//
// No floating-point arithmetic, no locale, no printf on the float path.
//
// bench/g_format_check compares the result with snprintf on all 2^32 bit patterns.

namespace rangekit::ply {
namespace {

using u128 = unsigned __int128;

constexpr int max_pow5 = 50; // 5 - X for the smallest denormal, X = -45

constexpr std::array<u128, max_pow5 + 1> pow5_table = [] {
    std::array<u128, max_pow5 + 1> table{};
    u128 power = 1;
    for (auto& entry : table) {
        entry = power;
        power *= 5;
    }
    return table;
}();

constexpr std::uint64_t pow5_64(int p) {
    return static_cast<std::uint64_t>(pow5_table[static_cast<std::size_t>(p)]);
}

constexpr int bit_width_128(u128 value) {
    int width = 0;
    while (value != 0) {
        value >>= 1;
        ++width;
    }
    return width;
}

// threshold[j + 45] = bit pattern of the smallest float >= 10^j, for -45 <= j <= 39
// (10^39 is above FLT_MAX: the pattern of infinity, above every finite one).
constexpr int threshold_min = -45;
constexpr int threshold_max = 39;

constexpr std::uint32_t smallest_float_at_least_pow10(int j) {
    if (j >= 39)
        return 0x7f800000u;
    if (j >= 0) {
        u128 n = 1;
        for (int i = 0; i < j; ++i)
            n *= 10;
        const int width = bit_width_128(n);
        if (width <= 24) { // exact: m = n << (24 - width), e = width - 24
            const auto m = static_cast<std::uint32_t>(n << (24 - width));
            return (static_cast<std::uint32_t>(width - 24 + 150) << 23) + (m - 0x800000u);
        }
        const int drop = width - 24;
        u128 m = n >> drop;
        if ((m << drop) != n)
            ++m; // round up; 2^24 carries into the exponent below
        return (static_cast<std::uint32_t>(drop + 150) << 23) +
               (static_cast<std::uint32_t>(m) - 0x800000u);
    }
    // 10^j = 1 / (5^J * 2^J), J = -j. floor(log2 10^j) = -(bit_width(5^J) + J), as 10^J is
    // not a power of two. The float is m * 2^e with m = ceil(2^-e / 10^J)
    // = ceil(2^(-e - J) / 5^J).
    const int big_j = -j;
    const u128 five = pow5_table[static_cast<std::size_t>(big_j)];
    const int k = -(bit_width_128(five) + big_j);
    const int e = k >= -126 ? k - 23 : -149;
    const u128 num = u128{1} << (-e - big_j);
    u128 m = num / five;
    if (m * five != num)
        ++m;
    if (e == -149 && k < -126)
        return static_cast<std::uint32_t>(m); // denormal (or FLT_MIN)
    return (static_cast<std::uint32_t>(e + 150) << 23) +
           (static_cast<std::uint32_t>(m) - 0x800000u);
}

constexpr std::array<std::uint32_t, threshold_max - threshold_min + 1> threshold_table = [] {
    std::array<std::uint32_t, threshold_max - threshold_min + 1> table{};
    for (int j = threshold_min; j <= threshold_max; ++j) {
        table[static_cast<std::size_t>(j - threshold_min)] = smallest_float_at_least_pow10(j);
    }
    return table;
}();

static_assert(threshold_table[0 - threshold_min] == 0x3f800000u);   // 1
static_assert(threshold_table[1 - threshold_min] == 0x41200000u);   // 10
static_assert(threshold_table[-1 - threshold_min] == 0x3dcccccdu);  // 0.1f rounds up
static_assert(threshold_table[38 - threshold_min] == 0x7e96769au);  // 1e38f is below 10^38
static_assert(threshold_table[-45 - threshold_min] == 0x00000001u); // smallest denormal

// Decimal exponent of a positive finite float with floor(log2) = k.
inline int decimal_exponent(std::uint32_t abs_bits, int k) {
    const int estimate = (k * 78913) >> 18; // floor(k * log10 2), exact for |k| <= 1650
    return estimate +
           (abs_bits >= threshold_table[static_cast<std::size_t>(estimate + 1 - threshold_min)]
                ? 1
                : 0);
}

// Per biased exponent (normal floats): the estimate floor(k * log10 2), k = biased - 127,
// and the threshold that tells whether the decimal exponent is one higher.
struct ExponentEntry {
    std::uint32_t threshold;
    std::int32_t estimate;
};

constexpr std::array<ExponentEntry, 256> exponent_table = [] {
    std::array<ExponentEntry, 256> table{};
    for (int biased = 1; biased < 255; ++biased) {
        const int estimate = ((biased - 127) * 78913) >> 18;
        table[static_cast<std::size_t>(biased)] = {
            threshold_table[static_cast<std::size_t>(estimate + 1 - threshold_min)], estimate};
    }
    return table;
}();

// Exact reciprocals of 5^d for 24-bit numerators: floor(m / 5^d) = (m * M) >> K with
// K = 24 + bit_width(5^d), M = ceil(2^K / 5^d) (then M * 5^d - 2^K < 5^d <= 2^(K - 24)).
constexpr int max_reciprocal = 6;

struct Reciprocal {
    std::uint64_t multiplier;
    int shift;
};

constexpr std::array<Reciprocal, max_reciprocal + 1> reciprocal_table = [] {
    std::array<Reciprocal, max_reciprocal + 1> table{};
    for (int d = 1; d <= max_reciprocal; ++d) {
        const std::uint64_t five = pow5_64(d);
        const int shift = 24 + static_cast<int>(std::bit_width(five));
        const std::uint64_t multiplier = ((std::uint64_t{1} << shift) + five - 1) / five;
        table[static_cast<std::size_t>(d)] = {multiplier, shift};
    }
    return table;
}();

// The numbers 0..999 as three ASCII digits, first digit in the low byte; the top byte holds
// two counts of significant digits (up to the last non-zero one): bits 24-27 as the group
// stands, bits 28-31 for the group as the second of two (3 more, or 0 for 000).
constexpr std::array<std::uint32_t, 1000> digit_triples = [] {
    std::array<std::uint32_t, 1000> table{};
    for (int i = 0; i < 1000; ++i) {
        const int significant = i == 0 ? 0 : i % 100 == 0 ? 1 : i % 10 == 0 ? 2 : 3;
        const int as_second = significant != 0 ? significant + 3 : 0;
        table[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(
            ('0' + i / 100) | (('0' + i / 10 % 10) << 8) | (('0' + i % 10) << 16) |
            (significant << 24) | (as_second << 28));
    }
    return table;
}();

// Stores the low bytes of a word in memory order (first byte = lowest bits).
inline void store8(char* to, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < 8; ++i)
            to[i] = static_cast<char>(word >> (8 * i));
    } else {
        std::memcpy(to, &word, 8);
    }
}

// round-half-even(num / den) for den < 2^(bits - 1).
template <typename U> inline std::uint32_t divide_round(U num, U den) {
    const U whole = num / den;
    const U rest = num - whole * den;
    return static_cast<std::uint32_t>(whole + ((2 * rest + (whole & 1)) > den ? 1 : 0));
}

// round-half-even(n / 2^shift), 1 <= shift, n + 2^shift fitting in U.
template <typename U> inline std::uint32_t shift_round(U n, int shift) {
    const U half_minus_one = (U{1} << (shift - 1)) - 1;
    return static_cast<std::uint32_t>((n + half_minus_one + ((n >> shift) & 1)) >> shift);
}

// q = round-half-even(m * 2^e * 10^p), in general, with exact 128-bit arithmetic. With
// p = 5 - X the result lies in [10^5, 10^6].
//   p >= 0: m * 5^p < 2^126 over all floats (worst at the smallest exponents), and
//           s = -(e + p) >= 1: v < 10^6 < 2^20 there, and for a normal float
//           e <= log2 v - 23, so e + p < log2 v - 23 + 6 - log10 v < 0; for a denormal
//           e = -149 and p <= 50.
//   p <  0: m * 2^e / 10^d, d = -p <= 33; m * 2^e <= FLT_MAX < 2^128.
inline std::uint32_t scaled_digits(std::uint32_t m, int e, int p) {
    if (p >= 0) {
        const int shift = -(e + p);
        if (p <= 17)
            return shift_round<std::uint64_t>(m * pow5_64(p), shift);
        return shift_round<u128>(m * pow5_table[static_cast<std::size_t>(p)], shift);
    }
    const int d = -p;
    const int s = e - d;
    if (s < 0) { // the divisor 5^d * 2^-s is at most m / 10^5 < 2^8
        return divide_round<std::uint32_t>(m, static_cast<std::uint32_t>(pow5_64(d)) << -s);
    }
    if (s <= 39 && d <= 27) {
        return divide_round<std::uint64_t>(static_cast<std::uint64_t>(m) << s, pow5_64(d));
    }
    return divide_round<u128>(static_cast<u128>(m) << s, pow5_table[static_cast<std::size_t>(d)]);
}

// Writes q (in [10^5, 10^6]) with decimal exponent x at p as "%g" does; p is out or out + 1
// (after a sign). Returns the length from out.
inline std::size_t write_digits(std::uint32_t q, int x, char* p, const char* out) {
    if (q == 1000000) [[unlikely]] { // rounding carried into the next decade
        q = 100000;
        ++x;
    }
    // The six digits, first in the lowest byte, and how many are significant (up to the last
    // non-zero one; the first digit is never zero, the low group may be 000).
    const std::uint32_t high_group = digit_triples[q / 1000];
    const std::uint32_t low_group = digit_triples[q % 1000];
    const std::uint64_t digits =
        (high_group & 0xffffffu) | (static_cast<std::uint64_t>(low_group & 0xffffffu) << 24);
    const int n =
        std::max(static_cast<int>((high_group >> 24) & 0xfu), static_cast<int>(low_group >> 28));

    int len;
    if (static_cast<unsigned>(x + 4) < 10) { // fixed notation
        if (x >= 0) {
            // d0..dx '.' d(x+1)..d5; the point is cut off when nothing follows it.
            const int int_bits = 8 * (x + 1);
            const std::uint64_t int_mask = (std::uint64_t{1} << int_bits) - 1;
            store8(p, (digits & int_mask) | (std::uint64_t{'.'} << int_bits) |
                          ((digits & ~int_mask) << 8));
            len = n > x + 1 ? n + 1 : x + 1;
        } else {
            store8(p, 0x3030303030302e30ull); // "0.000000"
            store8(p + 1 - x, digits);        // ends at most 1 + 5 + 8 = 14 bytes into `out`
            len = 1 - x + n;
        }
    } else {
        // d0 '.' d1..d5, then e±XX after the last significant digit; |X| <= 45.
        store8(p, (digits & 0xffu) | (std::uint64_t{'.'} << 8) |
                      ((digits & ~std::uint64_t{0xff}) << 8));
        len = n > 1 ? n + 1 : 1;
        const int magnitude = x < 0 ? -x : x;
        const std::uint64_t exponent = // 'e', the sign, the last two digits of the triple
            std::uint64_t{'e'} | (static_cast<std::uint64_t>(x < 0 ? '-' : '+') << 8) |
            (static_cast<std::uint64_t>(digit_triples[static_cast<std::size_t>(magnitude)] &
                                        0xffff00u)
             << 8);
        store8(p + len, exponent); // ends at most 1 + 7 + 8 = 16 bytes into `out`
        len += 4;
    }
    return static_cast<std::size_t>(p - out + len);
}

// Every float: zero, denormals, infinity, NaN, and the normal values the inline path
// leaves out (below 1e-12; from 10^6 up, those of 2^24 and more, or of 10^12 and more).
[[gnu::noinline]] std::size_t format_float_slow(std::uint32_t bits, char* out) {
    const std::uint32_t abs_bits = bits & 0x7fffffffu;
    *out = '-';
    char* p = out + (bits >> 31);
    if (abs_bits >= 0x7f800000u) {
        std::memcpy(p, abs_bits > 0x7f800000u ? "nan" : "inf", 3);
        return static_cast<std::size_t>(p - out) + 3;
    }
    if (abs_bits == 0) {
        *p = '0';
        return static_cast<std::size_t>(p - out) + 1;
    }
    const std::uint32_t biased = abs_bits >> 23;
    std::uint32_t m;
    int e;
    int k; // floor(log2 v)
    if (biased != 0) {
        m = (abs_bits & 0x7fffffu) | 0x800000u;
        e = static_cast<int>(biased) - 150;
        k = static_cast<int>(biased) - 127;
    } else {
        m = abs_bits;
        e = -149;
        k = static_cast<int>(std::bit_width(abs_bits)) - 150;
    }
    const int x = decimal_exponent(abs_bits, k);
    return write_digits(scaled_digits(m, e, 5 - x), x, p, out);
}

} // namespace

std::size_t format_float_general(float value, char* out) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t abs_bits = bits & 0x7fffffffu;
    const std::uint32_t biased = abs_bits >> 23;
    // Zero, denormals, infinity and NaN go out of line.
    if (biased - 1 >= 254) [[unlikely]]
        return format_float_slow(bits, out);
    const ExponentEntry& exponent = exponent_table[biased];
    const int x = exponent.estimate + (abs_bits >= exponent.threshold ? 1 : 0);
    const std::uint64_t m = (abs_bits & 0x7fffffu) | 0x800000u;
    const int e = static_cast<int>(biased) - 150;
    const int pw = 5 - x;
    std::uint32_t q;
    if (static_cast<unsigned>(pw) <= 17) [[likely]] {
        // 1e-12 <= v < 1e6: v * 10^pw = m * 5^pw / 2^s, s = -(e + pw) >= 1.
        q = shift_round<std::uint64_t>(m * pow5_64(pw), -(e + pw));
    } else if (pw < 0 && pw >= -max_reciprocal && e + pw <= 0) {
        // 1e6 <= v < 2^24 and the like: v * 10^pw = m / (5^d * 2^j), d = -pw, j = d - e >= 0;
        // the quotient by 5^d is exact by reciprocal, the rest a shift, and the remainder
        // decides the rounding.
        const Reciprocal r = reciprocal_table[static_cast<std::size_t>(-pw)];
        const int j = -(e + pw); // at most 10 (v >= 10^6 and m < 2^24 give e >= -4)
        const std::uint64_t whole = (m * r.multiplier) >> (r.shift + j);
        const std::uint64_t divisor = pow5_64(-pw) << j;
        const std::uint64_t rest = m - whole * divisor;
        q = static_cast<std::uint32_t>(whole + ((2 * rest + (whole & 1)) > divisor ? 1 : 0));
    } else {
        return format_float_slow(bits, out);
    }
    *out = '-';
    return write_digits(q, x, out + (bits >> 31), out);
}

std::size_t format_double_general(double value, char* out) {
    if (std::isnan(value)) {
        // "%g" ignores the payload; only the sign shows.
        if (std::signbit(value)) {
            std::memcpy(out, "-nan", 4);
            return 4;
        }
        std::memcpy(out, "nan", 3);
        return 3;
    }
    // Out-of-range conversions are undefined, so only in-range values are narrowed.
    if (std::fabs(value) <= static_cast<double>(FLT_MAX) || std::isinf(value)) {
        const float narrow = static_cast<float>(value);
        if (static_cast<double>(narrow) == value)
            return format_float_general(narrow, out);
    }
    // Not a float value: std::to_chars with a precision is specified as printf's "%.6g" in the
    // C locale, exact, and it does not look at the global locale as snprintf would.
    const auto result =
        std::to_chars(out, out + general_format_max, value, std::chars_format::general, 6);
    return static_cast<std::size_t>(result.ptr - out);
}

} // namespace rangekit::ply
