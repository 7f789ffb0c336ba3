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

#include <cstddef>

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

} // namespace rangekit::ply
