#include "ptx/number_read.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <locale.h>
#include <new>
#include <string>
#include <system_error>

namespace rangekit::ptx {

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
// Written exponents are counted up to here only: the slow path reads the
// text itself, the fast path only has to know they are out of its reach
// (it takes no more than 19 fraction digits).
constexpr std::ptrdiff_t exponent_ceiling = 100000;

locale_t c_locale() {
    // Made once: a failure is thrown, not kept, and the next call tries again.
    static const locale_t locale = [] {
        const locale_t made = ::newlocale(LC_ALL_MASK, "C", locale_t{});
        if (made == locale_t{}) {
            throw std::bad_alloc();
        }
        return made;
    }();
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

} // namespace

// The stream's scanner takes a sign, digits with at most one decimal point,
// then, once a digit has been seen, an 'e' or 'E' with an optional sign and
// digits. Without a mantissa digit, or with an exponent mark but no exponent
// digit, the gathered text does not convert and the read fails.
bool read_double(const char*& cursor, const char* end, double& value) {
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
        exponent += exponent_negative ? -written_exponent : written_exponent;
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
bool read_short(const char*& cursor, const char* end, std::int16_t& value) {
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

} // namespace rangekit::ptx
