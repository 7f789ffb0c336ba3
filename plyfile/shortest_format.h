// Doubles as the shortest decimal text that reads back (strtod) as exactly
// the same double, for coordinates that must not lose a digit.
//
// Plain notation ("637012.24", "0.000125") for magnitudes from 1e-5 to below
// 1e15, where a surveyor's coordinates lie; exponent form ("1.5e-07",
// "2.5e+15") outside that range, where plain notation would run to many
// zeros. Zero of either sign is "0"; "inf", "-inf" and "nan" as printf has
// them. The digits come from std::to_chars, which the C++ standard defines
// as the shortest round trip, in any locale.
#pragma once

#include <cstddef>

namespace rangekit::ply {

// Longest text format_double_shortest writes ("-0.000012345678901234567" and
// "-2.2250738585072014e-308" take 24).
inline constexpr std::size_t shortest_format_max = 24;

// The bytes format_double_shortest may overwrite: the leading zeros of a
// small magnitude are stored as one block.
inline constexpr std::size_t shortest_format_room = 32;

// Writes the text without a terminating zero and returns its length. `out`
// must have shortest_format_room bytes.
std::size_t format_double_shortest(double value, char* out);

} // namespace rangekit::ply
