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

// The numbers 0..999 as three ASCII digits, for the first and for the second half of six
// digits: bytes 0-2 of digits_high, bytes 3-5 of digits_low. Each entry also marks how many
// digits of the six are significant (up to the last non-zero one) by the group: bit 56 + c
// with c = 1..3 for the first half, c = 4..6 for the second, none for 000. The two entries of
// q / 1000 and q % 1000 or-ed together hold the six digits and, in their highest set bit,
// the count for q.
extern const std::array<std::uint64_t, 1000> digits_high;
extern const std::array<std::uint64_t, 1000> digits_low;
inline constexpr int digit_count_bit = 56;

// Per biased exponent whose floats all lie in [1e-4, 1e6) (both candidates for the decimal
// exponent X from -4 to 5, the range of fixed notation): the threshold from which X is
// `lower` + 1, and for each candidate the multiplier 5^P * 2^(fixed_shift - s), P = 5 - X,
// s = -(e + P), that turns the 24-bit significand m into v * 10^P * 2^fixed_shift exactly.
// The multipliers are 0 for the other exponents (zero, denormals, infinity and NaN included).
inline constexpr int fixed_shift = 44; // v * 10^P < 10^6 keeps the product below 2^64
struct fixed_entry {
    std::array<std::uint64_t, 2> multiplier;
    std::uint32_t threshold;
    std::int32_t lower;
};
extern const std::array<fixed_entry, 256> fixed_table;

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

// Fixed notation, -4 <= x <= 5, for the six digits (first in the lowest byte) of which n
// are significant. Branches on the sign of x measured faster than a branch-free choice of
// the layout: the text is then stored without waiting for the choice.
inline std::size_t layout_fixed(std::uint64_t digits, int n, int x, char* p, const char* out) {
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

// Writes q (in [10^5, 10^6]) with decimal exponent x at p as "%g" does; p is out or out + 1
// (after a sign). Returns the length from out.
inline std::size_t write_digits(std::uint32_t q, int x, char* p, const char* out) {
    if (q == 1000000) [[unlikely]] { // rounding carried into the next decade
        q = 100000;
        ++x;
    }
    // The six digits, first in the lowest byte (byte 7 holds the count mark and is never
    // in the text), and how many are significant: the first digit is never zero, so the
    // word is not zero either.
    const std::uint64_t digits = digits_high[q / 1000] | digits_low[q % 1000];
    const int n = (63 - __builtin_clzll(digits)) - digit_count_bit;

    if (static_cast<unsigned>(x + 4) < 10) [[likely]] { // fixed notation
        return layout_fixed(digits, n, x, p, out);
    }
    // d0 '.' d1..d5, then e±XX after the last significant digit; |X| <= 45.
    store8(p,
           (digits & 0xffu) | (std::uint64_t{'.'} << 8) | ((digits & ~std::uint64_t{0xff}) << 8));
    int len = n > 1 ? n + 1 : 1;
    const int magnitude = x < 0 ? -x : x;
    const std::uint64_t exponent = // 'e', the sign, the last two digits of the triple
        std::uint64_t{'e'} | (static_cast<std::uint64_t>(x < 0 ? '-' : '+') << 8) |
        ((digits_high[static_cast<std::size_t>(magnitude)] & 0xffff00u) << 8);
    store8(p + len, exponent); // ends at most 1 + 7 + 8 = 16 bytes into `out`
    len += 4;
    return static_cast<std::size_t>(p - out + len);
}

// write_digits for -4 <= x <= 5 (fixed notation, unless rounding carries into 10^6).
inline std::size_t write_fixed(std::uint32_t q, int x, char* p, const char* out) {
    if (q == 1000000) [[unlikely]] {
        return write_digits(q, x, p, out);
    }
    const std::uint64_t digits = digits_high[q / 1000] | digits_low[q % 1000];
    const int n = (63 - __builtin_clzll(digits)) - digit_count_bit;
    return layout_fixed(digits, n, x, p, out);
}

// Every float by the exponent table: normal values from 1e-12 up to 2^24 (and 10^6) here, the
// others out of line.
inline std::size_t format_float_by_exponent(std::uint32_t bits, char* out) {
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

// format_float_by_exponent, out of line.
std::size_t format_float_wide(std::uint32_t bits, char* out);

} // namespace general_format_detail

// format_float_general, inline.
inline std::size_t format_float_inline(float value, char* out) {
    using namespace general_format_detail;
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    const std::uint32_t abs_bits = bits & 0x7fffffffu;
    const fixed_entry& entry = fixed_table[abs_bits >> 23];
    if (entry.multiplier[0] == 0) [[unlikely]] {
        if (abs_bits == 0) { // "0" or "-0", common enough in scans to stay inline
            out[0] = '-';
            out[bits >> 31] = '0';
            return (bits >> 31) + 1;
        }
        return format_float_wide(bits, out);
    }
    // 1e-4 <= v < 1e6: q = round-half-even(v * 10^P), from one product with the rounding bit
    // at a fixed place.
    const bool upper = abs_bits >= entry.threshold;
    const int x = entry.lower + (upper ? 1 : 0);
    const std::uint64_t m = (abs_bits & 0x7fffffu) | 0x800000u;
    const std::uint64_t product = m * entry.multiplier[upper ? 1 : 0];
    constexpr std::uint64_t half_minus_one = (std::uint64_t{1} << (fixed_shift - 1)) - 1;
    const auto q = static_cast<std::uint32_t>(
        (product + half_minus_one + ((product >> fixed_shift) & 1)) >> fixed_shift);
    *out = '-';
    return write_fixed(q, x, out + (bits >> 31), out);
}

} // namespace rangekit::ply
