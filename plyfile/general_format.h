// printf's "%g" for single-precision values, fast and exact.
//
// The text is byte for byte what snprintf(buf, n, "%g", (double)value) writes with glibc in
// the classic locale under the default rounding mode: six significant digits, rounded half
// to even from the exact binary value; trailing zeros and a bare decimal point dropped;
// exponent form "d.ddddde+XX" when the decimal exponent X of the rounded value is < -4 or
// >= 6; "-0" for negative zero; "inf", "-inf", "nan", "-nan".
//
// The float path uses exact integer arithmetic only (no floating-point rounding, no locale)
// and covers every float, denormals included; bench/g_format_check compares it with
// snprintf on all 2^32 bit patterns.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rangekit::ply {

// Longest text the formatters below write ("-1.17549e-38" and the like), plus room.
inline constexpr std::size_t general_format_max = 16;

// Writes the value as printf's "%g" writes it (classic locale), without a terminating zero;
// returns the length. `out` must have general_format_max bytes.
// (The bytes after the returned length, up to general_format_max, may be overwritten: the
// text is stored in whole 8-byte words.)
std::size_t format_float_general(float value, char* out);

// The same for a double: takes the float path when the double holds exactly a float value,
// else std::to_chars with precision 6, which the C++ standard defines as "%.6g" in the C
// locale, whatever the global locale is.
std::size_t format_double_general(double value, char* out);

// ---- The float path, inline for writers that format many values ----------------------------
//
// format_float_general is format_float_inline; a writer's loop may call the inline form to
// keep the value and its cursor in registers and save the call. The tables are computed at
// compile time in general_format.cc, where the method is described.
namespace general_format_detail {

// Per biased exponent (normal floats): the estimate floor(k * log10 2), k = biased - 127,
// and the threshold from which the decimal exponent is one higher.
struct exponent_entry {
    std::uint32_t threshold;
    std::int32_t estimate;
};
extern const std::array<exponent_entry, 256> exponent_table;

// 5^0 .. 5^17.
extern const std::array<std::uint64_t, 18> pow5_low;

// Exact reciprocals of 5^d, 1 <= d <= max_reciprocal, for 24-bit numerators:
// floor(m / 5^d) = (m * multiplier) >> shift.
inline constexpr int max_reciprocal = 6;
struct reciprocal {
    std::uint64_t multiplier;
    int shift;
};
extern const std::array<reciprocal, max_reciprocal + 1> reciprocal_table;

// The numbers 0..999 as three ASCII digits, first digit in the low byte; the top byte holds
// two counts of significant digits (up to the last non-zero one): bits 24-27 as the group
// stands, bits 28-31 for the group as the second of two (3 more, or 0 for 000).
extern const std::array<std::uint32_t, 1000> digit_triples;

// Denormals, infinity, NaN and the normal values the inline path leaves out.
std::size_t format_float_other(std::uint32_t bits, char* out);

// Stores the low bytes of a word in memory order (first byte = lowest bits).
inline void store8(char* to, std::uint64_t word) {
    if constexpr (std::endian::native == std::endian::big) {
        for (int i = 0; i < 8; ++i)
            to[i] = static_cast<char>(word >> (8 * i));
    } else {
        std::memcpy(to, &word, 8);
    }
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

    if (static_cast<unsigned>(x + 4) < 10) [[likely]] { // fixed notation
        // Branches on the sign of x measured faster than a branch-free choice of the layout:
        // the text is then stored without waiting for the choice.
        int len;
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
        return static_cast<std::size_t>(p - out + len);
    }
    // d0 '.' d1..d5, then e±XX after the last significant digit; |X| <= 45.
    store8(p,
           (digits & 0xffu) | (std::uint64_t{'.'} << 8) | ((digits & ~std::uint64_t{0xff}) << 8));
    int len = n > 1 ? n + 1 : 1;
    const int magnitude = x < 0 ? -x : x;
    const std::uint64_t exponent = // 'e', the sign, the last two digits of the triple
        std::uint64_t{'e'} | (static_cast<std::uint64_t>(x < 0 ? '-' : '+') << 8) |
        (static_cast<std::uint64_t>(digit_triples[static_cast<std::size_t>(magnitude)] & 0xffff00u)
         << 8);
    store8(p + len, exponent); // ends at most 1 + 7 + 8 = 16 bytes into `out`
    len += 4;
    return static_cast<std::size_t>(p - out + len);
}

} // namespace general_format_detail

// format_float_general, inline.
inline std::size_t format_float_inline(float value, char* out) {
    using namespace general_format_detail;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t abs_bits = bits & 0x7fffffffu;
    const std::uint32_t biased = abs_bits >> 23;
    // Denormals, infinity and NaN go out of line.
    if (biased - 1 >= 254) [[unlikely]] {
        if (abs_bits == 0) { // "0" or "-0", common enough in scans to stay inline
            out[0] = '-';
            out[bits >> 31] = '0';
            return (bits >> 31) + 1;
        }
        return format_float_other(bits, out);
    }
    const exponent_entry exponent = exponent_table[biased];
    const int x = exponent.estimate + (abs_bits >= exponent.threshold ? 1 : 0);
    const std::uint64_t m = (abs_bits & 0x7fffffu) | 0x800000u;
    const int e = static_cast<int>(biased) - 150;
    const int pw = 5 - x;
    std::uint32_t q;
    if (static_cast<unsigned>(pw) <= 17) [[likely]] {
        // 1e-12 <= v < 1e6: v * 10^pw = m * 5^pw / 2^s, s = -(e + pw) >= 1; round half to
        // even.
        const std::uint64_t product = m * pow5_low[static_cast<std::size_t>(pw)];
        const int shift = -(e + pw);
        const std::uint64_t half_minus_one = (std::uint64_t{1} << (shift - 1)) - 1;
        q = static_cast<std::uint32_t>((product + half_minus_one + ((product >> shift) & 1)) >>
                                       shift);
    } else if (pw < 0 && pw >= -max_reciprocal && e + pw <= 0) {
        // 1e6 <= v < 2^24 and the like: v * 10^pw = m / (5^d * 2^j), d = -pw, j = d - e >= 0;
        // the quotient by 5^d is exact by reciprocal, the rest a shift, and the remainder
        // decides the rounding.
        const reciprocal r = reciprocal_table[static_cast<std::size_t>(-pw)];
        const int j = -(e + pw); // at most 10 (v >= 10^6 and m < 2^24 give e >= -4)
        const std::uint64_t whole = (m * r.multiplier) >> (r.shift + j);
        const std::uint64_t divisor = pow5_low[static_cast<std::size_t>(-pw)] << j;
        const std::uint64_t rest = m - whole * divisor;
        q = static_cast<std::uint32_t>(whole + ((2 * rest + (whole & 1)) > divisor ? 1 : 0));
    } else {
        return format_float_other(bits, out);
    }
    *out = '-';
    return write_digits(q, x, out + (bits >> 31), out);
}

} // namespace rangekit::ply
