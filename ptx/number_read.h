// Number reading for PTX point lines, without a stream: the values come out
// exactly as formatted extraction on a classic-locale string stream gives
// them, bit for bit, at a small fraction of its cost.
#pragma once

#include <cstdint>

namespace rangekit::ptx {

// Each reads one value as `stream >> value` reads it from a classic-locale string
// stream whose next unread character is *cursor: white space (' ', \t, \n, \v, \f, \r)
// is skipped, then the longest prefix that the stream's number scanner takes.
// On success the value is stored, *cursor moves past the consumed text, true.
// On failure false and `value` is left unchanged (unlike >>, which stores 0 or a limit);
// the cursor is then unspecified (the caller reads nothing more from that line).
// A number beyond the fast path's reach takes a copy of its text; when there
// is no memory for it, std::bad_alloc is thrown.
bool read_double(const char*& cursor, const char* end, double& value);
bool read_short(const char*& cursor, const char* end, std::int16_t& value);

} // namespace rangekit::ptx
