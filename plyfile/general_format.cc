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
//      else (below 1e-12, above 2^24 and 10^6, denormals; infinity, NaN): an out-of-line
//           path with exact 128-bit arithmetic. Zero ("0", "-0") is written inline.
//    For 1e-4 <= v < 1e6, the values of fixed notation and the common case, the inline path
//    takes a shorter way: both candidates for X (step 1) come with their multiplier
//    5^P * 2^(44 - s) from one table by biased exponent, so that m times it is v * 10^P * 2^44
//    exactly and the rounding bit always sits at bit 43 (v * 10^P < 10^6 < 2^20 keeps the
//    product within 64 bits).
//    Rounding is half to even on the exact value, as glibc does under the default rounding
//    mode. q lies in [10^5, 10^6]; 10^6 (a carry) becomes 10^5 with X + 1.
// 3. Layout as "%g" does: fixed notation for -4 <= X < 6, else d.ddddde±XX, trailing zeros
//    and a bare point dropped. The digits come from two tables of three-digit groups (first
//    and second half), whose entries or-ed together give the six digits and, in the highest
//    set bit, the number of significant digits. They are assembled in 64-bit words and stored
//    whole, so `out` gets up to general_format_max
//    bytes written; only the returned length counts.
//
// The inline part (format_float_inline, write_digits) lives in general_format.h, so that the
// writer's element loop formats without a call; its tables are defined here.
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

} // namespace

namespace general_format_detail {

// M = ceil(2^K / 5^d) with K = 24 + bit_width(5^d): then M * 5^d - 2^K < 5^d <= 2^(K - 24),
// so that (m * M) >> K = floor(m / 5^d) for every 24-bit m.
constexpr std::array<reciprocal, max_reciprocal + 1> reciprocal_table = [] {
    std::array<reciprocal, max_reciprocal + 1> table{};
    for (int d = 1; d <= max_reciprocal; ++d) {
        const std::uint64_t five = pow5_64(d);
        const int shift = 24 + static_cast<int>(std::bit_width(five));
        const std::uint64_t multiplier = ((std::uint64_t{1} << shift) + five - 1) / five;
        table[static_cast<std::size_t>(d)] = {multiplier, shift};
    }
    return table;
}();

constexpr std::array<exponent_entry, 256> exponent_table = [] {
    std::array<exponent_entry, 256> table{};
    for (int biased = 1; biased < 255; ++biased) {
        const int estimate = ((biased - 127) * 78913) >> 18;
        table[static_cast<std::size_t>(biased)] = {
            threshold_table[static_cast<std::size_t>(estimate + 1 - threshold_min)], estimate};
    }
    return table;
}();

constexpr std::array<fixed_entry, 256> fixed_table = [] {
    std::array<fixed_entry, 256> table{};
    for (int biased = 1; biased < 255; ++biased) {
        const int lower = ((biased - 127) * 78913) >> 18;
        if (lower < -4 || lower + 1 > 5)
            continue;
        fixed_entry& entry = table[static_cast<std::size_t>(biased)];
        entry.threshold = threshold_table[static_cast<std::size_t>(lower + 1 - threshold_min)];
        entry.lower = lower;
        for (int upper = 0; upper < 2; ++upper) {
            const int p = 5 - (lower + upper);
            const int s = -(biased - 150 + p);
            // 0 <= p <= 9 and 1 <= s <= fixed_shift here: 5^9 << 43 < 2^64.
            entry.multiplier[static_cast<std::size_t>(upper)] = pow5_64(p) << (fixed_shift - s);
        }
    }
    return table;
}();

constexpr std::array<std::uint64_t, 18> pow5_low = [] {
    std::array<std::uint64_t, 18> table{};
    for (int p = 0; p < 18; ++p)
        table[static_cast<std::size_t>(p)] = pow5_64(p);
    return table;
}();

constexpr std::array<std::uint64_t, 1000> digit_group_table(bool second) {
    std::array<std::uint64_t, 1000> table{};
    for (int i = 0; i < 1000; ++i) {
        const int significant = i == 0 ? 0 : i % 100 == 0 ? 1 : i % 10 == 0 ? 2 : 3;
        std::uint64_t entry = static_cast<std::uint64_t>(
            ('0' + i / 100) | (('0' + i / 10 % 10) << 8) | (('0' + i % 10) << 16));
        if (second)
            entry <<= 24;
        if (significant != 0)
            entry |= std::uint64_t{1} << (digit_count_bit + significant + (second ? 3 : 0));
        table[static_cast<std::size_t>(i)] = entry;
    }
    return table;
}

constexpr std::array<std::uint64_t, 1000> digits_high = digit_group_table(false);
constexpr std::array<std::uint64_t, 1000> digits_low = digit_group_table(true);

} // namespace general_format_detail

namespace {

using general_format_detail::write_digits;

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

// Every float: zero, denormals, infinity, NaN, and the normal values the inline path
// leaves out (below 1e-12; from 10^6 up, those of 2^24 and more, or of 10^12 and more).
std::size_t format_float_slow(std::uint32_t bits, char* out) {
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

namespace general_format_detail {

[[gnu::noinline]] std::size_t format_float_other(std::uint32_t bits, char* out) {
    return format_float_slow(bits, out);
}

[[gnu::noinline]] std::size_t format_float_wide(std::uint32_t bits, char* out) {
    return format_float_by_exponent(bits, out);
}

} // namespace general_format_detail

std::size_t format_float_general(float value, char* out) {
    return format_float_inline(value, out);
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
