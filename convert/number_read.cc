#include "convert/number_read.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rangekit::convert {

namespace {

// The classic locale's white space: blank and \t \n \v \f \r (9 to 13).
bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// 0 to 9 for a decimal digit, 10 or more for any other byte.
unsigned digit_value(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - '0';
}

const char* skip_space(const char* p, const char* end) {
    while (p != end && is_space(*p)) {
        ++p;
    }
    return p;
}

bool is_sign(char c) {
    return c == '-' || c == '+';
}

// Every power of ten up to 10^22 is a double exactly; so is every integer up
// to 2^53. The product or quotient of two exact doubles is correctly rounded,
// which makes it the value the C library's strtod gives for the same text.
constexpr double exact_powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                          1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                          1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::ptrdiff_t max_exact_power = 22;
constexpr std::uint64_t max_exact_mantissa = std::uint64_t{1} << 53;
// Any 19 digits fit into the 64-bit mantissa; more may wrap it around.
constexpr std::ptrdiff_t max_gathered_digits = 19;
// Written exponents from this one up are left to the slow path, which reads
// the text itself; the fast path only has to know they are out of its reach,
// whatever the number of fraction digits.
constexpr std::ptrdiff_t exponent_ceiling = 100000;

locale_t c_locale() {
    static const locale_t locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

// The stream hands the text it gathered to strtod in the C locale and fails
// when strtod stops short or overflows to an infinity; an underflow is read
// as strtod rounds it. `token` has the stream's number grammar.
[[gnu::noinline, gnu::cold]] bool convert_slowly(const char* token, const char* token_end,
                                                 double& value) {
    // from_chars is much faster and rounds alike, but takes no plus sign and
    // gives up on results that underflow or overflow; strtod settles those.
    const char* const unsigned_token = *token == '+' ? token + 1 : token;
    double result = 0.0;
    const auto [stop, error] = std::from_chars(unsigned_token, token_end, result);
    if (error == std::errc{} && stop == token_end) {
        value = result;
        return true;
    }
    const std::string text(token, token_end);
    char* text_stop = nullptr;
    result = ::strtod_l(text.c_str(), &text_stop, c_locale());
    if (text_stop != text.c_str() + text.size() || std::isinf(result)) {
        return false;
    }
    value = result;
    return true;
}

// Appends the decimal digits from p on to `number` (modulo 2^64) and returns
// the end of the digits.
const char* gather_digits(const char* p, const char* end, std::uint64_t& number) {
    for (unsigned digit = 0; p != end && (digit = digit_value(*p)) < 10; ++p) {
        number = number * 10 + digit;
    }
    return p;
}

// The stream's scanner takes a sign, digits with at most one decimal point,
// then, once a digit has been seen, an 'e' or 'E' with an optional sign and
// digits. Without a mantissa digit, or with an exponent mark but no exponent
// digit, the gathered text does not convert and the read fails.
[[gnu::noinline]] bool read_any_double(const char*& cursor, const char* end, double& value) {
    const char* p = skip_space(cursor, end);
    const char* const token = p;
    bool negative = false;
    if (p != end && is_sign(*p)) {
        negative = *p == '-';
        ++p;
    }

    std::uint64_t mantissa = 0;
    const char* const integer_digits = p;
    p = gather_digits(p, end, mantissa);
    std::ptrdiff_t digit_count = p - integer_digits;
    std::ptrdiff_t exponent = 0;
    if (p != end && *p == '.') {
        ++p;
        const char* const fraction_digits = p;
        p = gather_digits(p, end, mantissa);
        exponent = fraction_digits - p;
        digit_count -= exponent;
    }
    if (digit_count == 0) {
        return false;
    }
    if (p != end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool exponent_negative = false;
        if (p != end && is_sign(*p)) {
            exponent_negative = *p == '-';
            ++p;
        }
        const char* const exponent_digits = p;
        std::ptrdiff_t written_exponent = 0;
        for (unsigned digit = 0; p != end && (digit = digit_value(*p)) < 10; ++p) {
            written_exponent = std::min(written_exponent * 10 + static_cast<std::ptrdiff_t>(digit),
                                        exponent_ceiling);
        }
        if (p == exponent_digits) {
            return false;
        }
        exponent = written_exponent == exponent_ceiling
                       ? exponent_ceiling
                       : exponent + (exponent_negative ? -written_exponent : written_exponent);
    }

    // Leading zeros count as digits here: numbers that have them and many
    // more digits are rare enough to be left to the slow path.
    if (digit_count <= max_gathered_digits && mantissa <= max_exact_mantissa) {
        if (mantissa == 0) {
            // Zero whatever the exponent, and strtod keeps the sign.
            value = negative ? -0.0 : 0.0;
            cursor = p;
            return true;
        }
        if (exponent >= -max_exact_power && exponent <= max_exact_power) {
            // Converted as signed: one instruction, and exact below 2^63.
            const double whole = static_cast<double>(static_cast<std::int64_t>(mantissa));
            const double magnitude = exponent < 0 ? whole / exact_powers_of_ten[-exponent]
                                                  : whole * exact_powers_of_ten[exponent];
            value = negative ? -magnitude : magnitude;
            cursor = p;
            return true;
        }
    }
    if (!convert_slowly(token, p, value)) {
        return false;
    }
    cursor = p;
    return true;
}

// The stream reads a long (a sign, then decimal digits) and fails when it lies
// outside the short's range; digits past the range are still consumed.
[[gnu::noinline]] bool read_any_short(const char*& cursor, const char* end, std::int16_t& value) {
    const char* p = skip_space(cursor, end);
    bool negative = false;
    if (p != end && is_sign(*p)) {
        negative = *p == '-';
        ++p;
    }
    // Once out of range the magnitude only has to stay out of it.
    constexpr std::uint32_t out_of_range = 100000;
    std::uint32_t magnitude = 0;
    unsigned digit = 0;
    const char* const digits = p;
    for (; p != end && (digit = digit_value(*p)) < 10; ++p) {
        magnitude = std::min(magnitude * 10 + digit, out_of_range);
    }
    if (p == digits || magnitude > (negative ? 32768u : 32767u)) {
        return false;
    }
    const auto signed_magnitude = static_cast<std::int32_t>(magnitude);
    value = static_cast<std::int16_t>(negative ? -signed_magnitude : signed_magnitude);
    cursor = p;
    return true;
}

#if defined(__SSE2__)

// The common numbers of point lines (a few blanks, a sign, up to eight
// digits on each side of a point) are read from a window of 16 bytes whose
// characters are classified all at once. Where the digits end is then found
// from bit masks: branching on each character would guess wrong whenever
// the length of a field changes from one line to the next.
constexpr std::ptrdiff_t window_size = 16;

// Bit i of each mask stands for byte i of the window.
struct window_classes {
    unsigned space;
    unsigned digit;
    unsigned point;
    unsigned minus;
    unsigned plus;
    unsigned exponent_mark;
};

window_classes classify_window(__m128i bytes) {
    const auto mask = [](__m128i matches) {
        return static_cast<unsigned>(_mm_movemask_epi8(matches));
    };
    const auto equal = [bytes](char c) { return _mm_cmpeq_epi8(bytes, _mm_set1_epi8(c)); };
    // Bytes from `low` to `low + span`: the difference wraps around below.
    const auto within = [bytes](char low, char span) {
        const __m128i offset = _mm_sub_epi8(bytes, _mm_set1_epi8(low));
        return _mm_cmpeq_epi8(_mm_min_epu8(offset, _mm_set1_epi8(span)), offset);
    };
    const __m128i lower_case = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
    return {mask(_mm_or_si128(equal(' '), within('\t', '\r' - '\t'))),
            mask(within('0', 9)),
            mask(equal('.')),
            mask(equal('-')),
            mask(equal('+')),
            mask(_mm_cmpeq_epi8(lower_case, _mm_set1_epi8('e')))};
}

// Number of set bits from bit 0 up, below the first clear one.
unsigned run_length(unsigned bits) {
    return static_cast<unsigned>(std::countr_one(bits));
}

constexpr std::uint64_t integer_powers_of_ten[] = {1,      10,      100,      1000,     10000,
                                                   100000, 1000000, 10000000, 100000000};

constexpr std::uint64_t every_byte(std::uint8_t byte) {
    return std::uint64_t{0x0101010101010101} * byte;
}

// The eight digit values in the bytes of `digits`, the first one in the
// lowest byte, as one number: adjacent digits are joined into pairs, then
// the four pairs into one by two multiplications.
std::uint64_t eight_digits_value(std::uint64_t digits) {
    const std::uint64_t pairs = digits * 10 + (digits >> 8);
    const std::uint64_t pair_0_and_2 = pairs & 0x000000ff000000ff;
    const std::uint64_t pair_1_and_3 = (pairs >> 16) & 0x000000ff000000ff;
    return (pair_0_and_2 * (100 + (std::uint64_t{1000000} << 32)) +
            pair_1_and_3 * (1 + (std::uint64_t{10000} << 32))) >>
           32;
}

using window_bits = unsigned __int128;

// The value of the `count` (0 to 8) digit characters at byte `first` of the
// window. What follows them in the window is shifted out unlooked at.
std::uint64_t digits_value(window_bits window, unsigned first, unsigned count) {
    const auto bytes = static_cast<std::uint64_t>(window >> (8 * first));
    // Subtracting can borrow only from a byte that holds no digit into the
    // bytes after it.
    const std::uint64_t values = bytes - every_byte('0');
    // The digits moved to the top, zeros below them as leading digits.
    return count == 0 ? 0 : eight_digits_value(values << (64 - 8 * count));
}

// Byte i of the window in bits 8i to 8i+7 (this processor is little-endian).
window_bits load_window(const char* p) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    std::memcpy(&low, p, sizeof low);
    std::memcpy(&high, p + sizeof low, sizeof high);
    return window_bits{high} << 64 | low;
}

// Reads a number of the common kind from the 16 bytes at cursor. False when
// the number is of another kind, or more than blanks come before it.
bool read_common_double(const char*& cursor, double& value) {
    const window_classes c =
        classify_window(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor)));
    const unsigned blanks = run_length(c.space);
    const unsigned negative = (c.minus >> blanks) & 1;
    const unsigned first = blanks + (((c.minus | c.plus) >> blanks) & 1);
    const unsigned length = run_length((c.digit | c.point) >> first);
    const unsigned stop = first + length;
    const unsigned points = (c.point >> first) & ((1u << length) - 1);
    // What stops the digits must lie in the window, and must not carry on
    // the number as an exponent or as digits after a second point.
    if (stop >= window_size || ((c.exponent_mark >> stop) & 1) != 0 ||
        (points & (points - 1)) != 0) {
        return false;
    }
    const unsigned integer_count =
        points != 0 ? static_cast<unsigned>(std::countr_zero(points)) : length;
    const unsigned fraction_count = length - integer_count - (points != 0 ? 1 : 0);
    if (integer_count > 8 || fraction_count > 8 || integer_count + fraction_count == 0) {
        return false;
    }
    // At most fifteen digits: the mantissa is exact, and one division by
    // an exact power of ten rounds it correctly.
    const window_bits window = load_window(cursor);
    const std::uint64_t mantissa =
        digits_value(window, first, integer_count) * integer_powers_of_ten[fraction_count] +
        digits_value(window, stop - fraction_count, fraction_count);
    const double magnitude = static_cast<double>(static_cast<std::int64_t>(mantissa)) /
                             exact_powers_of_ten[fraction_count];
    value = negative != 0 ? -magnitude : magnitude;
    cursor += stop;
    return true;
}

// The same for a short of up to five digits.
bool read_common_short(const char*& cursor, std::int16_t& value) {
    const window_classes c =
        classify_window(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cursor)));
    const unsigned blanks = run_length(c.space);
    const unsigned negative = (c.minus >> blanks) & 1;
    const unsigned first = blanks + (((c.minus | c.plus) >> blanks) & 1);
    const unsigned length = run_length(c.digit >> first);
    const unsigned stop = first + length;
    if (stop >= window_size || length == 0 || length > 5) {
        return false;
    }
    const auto magnitude =
        static_cast<std::int32_t>(digits_value(load_window(cursor), first, length));
    const std::int32_t number = negative != 0 ? -magnitude : magnitude;
    if (number < -32768 || number > 32767) {
        return false;
    }
    value = static_cast<std::int16_t>(number);
    cursor += stop;
    return true;
}

#else

constexpr std::ptrdiff_t window_size = 0;

bool read_common_double(const char*&, double&) {
    return false;
}
bool read_common_short(const char*&, std::int16_t&) {
    return false;
}

#endif

} // namespace

bool read_double(const char*& cursor, const char* end, double& value) {
    if (end - cursor >= window_size && read_common_double(cursor, value)) {
        return true;
    }
    return read_any_double(cursor, end, value);
}

bool read_short(const char*& cursor, const char* end, std::int16_t& value) {
    if (end - cursor >= window_size && read_common_short(cursor, value)) {
        return true;
    }
    return read_any_short(cursor, end, value);
}

} // namespace rangekit::convert
