#include "plyfile/shortest_format.h"

#include "plyfile/value_encoding.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

// Header-only: the digits are the one thing taken from {fmt}, and its
// library would be one more to link for every user of this one.
#define FMT_HEADER_ONLY
#include <fmt/format.h>

namespace rangekit::ply {

namespace {

using detail::put_decimal;

// Plain notation for decimal exponents (of the first digit) from -5 to 14:
// magnitudes from 1e-5 to below 1e15.
constexpr int lowest_plain_exponent = -5;
constexpr int highest_plain_exponent = 14;

// The count digits of value at p with a decimal point after the first
// `whole` (count > whole): the fraction first, then the whole part, each
// digit stored once where it belongs.
char* put_digits_with_point(char* p, std::uint64_t value, int count, int whole) {
    char* const end = p + count + 1;
    char* q = end;
    int fraction = count - whole;
    for (; fraction >= 2; fraction -= 2) {
        q -= 2;
        std::memcpy(q, &detail::digit_pairs[value % 100 * 2], 2);
        value /= 100;
    }
    if (fraction == 1) {
        *--q = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    q[-1] = '.';
    put_decimal(p, value);
    return end;
}

// The significand's digits times 10^(exponent - count + 1), in plain notation.
char* put_plain(char* p, std::uint64_t significand, int count, int exponent) {
    if (exponent < 0) {
        std::memcpy(p, "0.00000", 8); // the leading zeros, for exponents down to -5
        p += 1 - exponent;
        put_decimal(p, significand);
        return p + count;
    }
    const int whole = exponent + 1;
    if (count <= whole) {
        put_decimal(p, significand);
        std::memset(p + count, '0', static_cast<std::size_t>(whole - count));
        return p + whole;
    }
    return put_digits_with_point(p, significand, count, whole);
}

// "d.ddde+XX", as std::to_chars writes the scientific form: at least two
// exponent digits.
char* put_scientific(char* p, std::uint64_t significand, int count, int exponent) {
    if (count > 1) {
        p = put_digits_with_point(p, significand, count, 1);
    } else {
        *p++ = static_cast<char>('0' + significand);
    }
    *p++ = 'e';
    *p++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) {
        *p++ = '0';
    }
    return std::to_chars(p, p + 3, magnitude).ptr;
}

} // namespace

std::size_t format_double_shortest(double value, char* out) {
    if (value == 0.0) {
        *out = '0';
        return 1;
    }
    if (!std::isfinite(value)) {
        return static_cast<std::size_t>(std::to_chars(out, out + shortest_format_max, value).ptr -
                                        out);
    }
    // The shortest digits that read back as the value (Dragonbox), as an
    // integer and a power of ten.
    const auto decimal = fmt::detail::dragonbox::to_decimal(value);
    const int count = detail::decimal_digits(decimal.significand);
    const int exponent = decimal.exponent + count - 1;
    // The sign without a branch: it is as often one as the other.
    *out = '-';
    char* p = out + (std::signbit(value) ? 1 : 0);
    p = exponent >= lowest_plain_exponent && exponent <= highest_plain_exponent
            ? put_plain(p, decimal.significand, count, exponent)
            : put_scientific(p, decimal.significand, count, exponent);
    return static_cast<std::size_t>(p - out);
}

} // namespace rangekit::ply
