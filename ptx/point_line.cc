#include "ptx/point_line.h"

#include "ptx/number_read.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RANGEKIT_PLAIN_LINES 1
#include <immintrin.h>
#endif

namespace rangekit::ptx {

namespace {

#if defined(RANGEKIT_PLAIN_LINES)

// Nearly every point line is seven blank-separated words, each a plain
// number: a sign, digits, at most one point, and no more than fifteen digits
// (only digits for the colours); scanners without a camera write the first
// four only, some exports the first three. Such a line is recognised from
// bit masks of its characters, found 32 at a time, and each number is read
// from where the masks put it, all side by side. Reading character by character
// would branch on the length of every field, and those change from line to
// line in a way that defeats branch prediction. Any other line is read
// number by number.
//
// This part is compiled for AVX2, BMI and POPCNT and runs only where the
// processor has them. It calls only builtins, intrinsics and functions of
// its own: an inline function shared with other files could otherwise be
// emitted with these instructions and picked by the linker for all of them.
// Clang has no target pragma; its attribute region gives every function
// declared in it the same target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,bmi,bmi2,popcnt"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt,tune=znver2")
#endif

constexpr unsigned chunk_size = 32;
constexpr unsigned window_size = 16;
// The bits of a mask.
constexpr unsigned max_line_size = 64;
constexpr unsigned max_digits = 15;

// The shuffle that gathers a number's digits from a window that starts
// with them: `integer_count` digits, then `tail` more characters, which are
// a point and tail - 1 fraction digits when tail is not 0. They land
// right-aligned in 16 bytes, zeros before them; an index with its top bit
// set gives a zero.
struct digit_gather {
    alignas(16) unsigned char index[window_size];
};

struct digit_gathers {
    digit_gather by_count[window_size + 1][window_size + 1];
};

constexpr digit_gathers make_digit_gathers() {
    digit_gathers table{};
    for (int integer_count = 0; integer_count <= 16; ++integer_count) {
        for (int tail = 0; tail <= 16; ++tail) {
            const int fraction_count = tail == 0 ? 0 : tail - 1;
            const int digits = integer_count + fraction_count;
            for (int j = 0; j < 16; ++j) {
                const int digit = j - (16 - digits);
                table.by_count[integer_count][tail].index[j] =
                    digit < 0 || digits > 16
                        ? 0x80
                        : static_cast<unsigned char>(digit < integer_count ? digit : digit + 1);
            }
        }
    }
    return table;
}

constexpr digit_gathers gathers = make_digit_gathers();

// The shuffle that puts a colour's one to four digits right-aligned into
// four bytes, by the number of digits.
constexpr std::uint32_t make_colour_gather(unsigned digits) {
    std::uint32_t index = 0;
    for (unsigned j = 0; j < 4; ++j) {
        const unsigned byte = j + digits < 4 ? 0x80u : j + digits - 4;
        index |= byte << (8 * j);
    }
    return index;
}

constexpr std::uint32_t colour_gathers[8] = {
    0x80808080u,           make_colour_gather(1), make_colour_gather(2), make_colour_gather(3),
    make_colour_gather(4), 0x80808080u,           0x80808080u,           0x80808080u};

// The signs of four numbers, bit i set for a negative number i.
struct four_signs {
    alignas(32) double factor[4];
};

struct sign_table {
    four_signs by_negatives[16];
};

constexpr sign_table make_sign_table() {
    sign_table table{};
    for (unsigned negatives = 0; negatives < 16; ++negatives) {
        for (unsigned i = 0; i < 4; ++i) {
            table.by_negatives[negatives].factor[i] = (negatives >> i & 1) != 0 ? -1.0 : 1.0;
        }
    }
    return table;
}

constexpr sign_table sign_factors = make_sign_table();
// The divisor for a number by the characters from its point on: none, the
// point alone, the point and one digit and so on.
constexpr double divisors_by_tail[] = {1e0, 1e0, 1e1,  1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                       1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

// Byte constants, kept in memory so that they are operands rather than
// built anew on every call.
struct byte_constants {
    alignas(32) unsigned char space_by_low_nibble[32];
    alignas(32) unsigned char zero_digit[32];
    alignas(32) unsigned char digit_span[32];
    alignas(32) unsigned char point[32];
    alignas(32) unsigned char minus[32];
    alignas(32) unsigned char plus[32];
};

constexpr byte_constants make_byte_constants() {
    byte_constants c{};
    for (unsigned i = 0; i < 32; ++i) {
        // A byte is white space when it equals the entry for its low four
        // bits: blank and \t \n \v \f \r (9 to 13). No other byte can equal
        // its entry; bytes from 0x80 on meet a zero.
        const unsigned nibble = i % 16;
        c.space_by_low_nibble[i] = nibble == 0 ? ' '
                                   : nibble >= 9 && nibble <= 13
                                       ? static_cast<unsigned char>(nibble)
                                       : 0;
        c.zero_digit[i] = '0';
        c.digit_span[i] = 9;
        c.point[i] = '.';
        c.minus[i] = '-';
        c.plus[i] = '+';
    }
    return c;
}

constexpr byte_constants bytes_of = make_byte_constants();

__m256i constant(const unsigned char (&bytes)[32]) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
}

// The byte constants through a pointer whose target the compiler cannot
// see: it then uses them as memory operands instead of building each from
// an immediate on every call.
[[gnu::always_inline]] inline const byte_constants& constants_in_memory() {
    const byte_constants* table = &bytes_of;
    asm("" : "+r"(table));
    return *table;
}

unsigned smaller(unsigned a, unsigned b) {
    return a < b ? a : b;
}

// 64 for no bits: the stop of a word that ends the longest line.
unsigned lowest_bit(std::uint64_t bits) {
    return static_cast<unsigned>(_tzcnt_u64(bits));
}

// The characters below position `count`, for count 0 to 64.
std::uint64_t bits_below(unsigned count) {
    return _bzhi_u64(~std::uint64_t{0}, count);
}

// Bit i of each mask stands for character i of the line.
struct line_classes {
    std::uint64_t space = 0;
    std::uint64_t known = 0; // blanks, digits, points and signs
    std::uint64_t point = 0;
    std::uint64_t sign = 0;
    std::uint64_t minus = 0;
};

// Classifies the 32 characters at `offset` into the masks.
[[gnu::always_inline]] inline void classify_chunk(const char* text, unsigned offset,
                                                  const byte_constants& k, line_classes& c) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + offset));
    const auto equal = [bytes](const unsigned char(&ch)[32]) {
        return _mm256_cmpeq_epi8(bytes, constant(ch));
    };
    const auto bits = [offset](__m256i matches) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(matches)))
               << offset;
    };
    const __m256i space =
        _mm256_cmpeq_epi8(_mm256_shuffle_epi8(constant(k.space_by_low_nibble), bytes), bytes);
    // Bytes from '0' to '9': the difference wraps around below.
    const __m256i above = _mm256_sub_epi8(bytes, constant(k.zero_digit));
    const __m256i digit = _mm256_cmpeq_epi8(_mm256_min_epu8(above, constant(k.digit_span)), above);
    const __m256i point = equal(k.point);
    const __m256i minus = equal(k.minus);
    const __m256i sign = _mm256_or_si256(minus, equal(k.plus));
    c.space |= bits(space);
    c.known |= bits(_mm256_or_si256(_mm256_or_si256(space, digit), _mm256_or_si256(point, sign)));
    c.point |= bits(point);
    c.sign |= bits(sign);
    c.minus |= bits(minus);
}

// A text of at least 32 characters: the line itself or a copy of it.
struct loadable_text {
    const char* data;
    unsigned last_window; // the last place where 16 characters can be loaded
};

// What reading a double's digits takes: 16 characters from where they
// start and the shuffle that gathers them right-aligned (zeros before them).
struct double_digits {
    __m128i window;
    __m128i gather;
};

// The digits of a word whose digits start at `first` and that ends before
// `stop`, with its point, if any, at `anchor` (else anchor is stop), and
// 16 characters from `first` on in the text.
[[gnu::always_inline]] inline double_digits find_digits(loadable_text text, unsigned first,
                                                        unsigned anchor, unsigned stop) {
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + first)),
            _mm_load_si128(reinterpret_cast<const __m128i*>(
                gathers.by_count[anchor - first][stop - anchor].index))};
}

// The same for a word that may end the text: near the end the window is
// loaded from further back, and the gather reaches that much further into
// it.
[[gnu::always_inline]] inline double_digits find_last_digits(loadable_text text, unsigned first,
                                                             unsigned anchor, unsigned stop) {
    const unsigned from = smaller(first, text.last_window);
    return {_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + from)),
            _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(
                             gathers.by_count[anchor - first][stop - anchor].index)),
                         _mm_set1_epi8(static_cast<char>(first - from)))};
}

// The four doubles of a line, two to a vector: after the gather, three
// rounds of multiply-add join digits into pairs, fours and eights; the
// eights are joined in double precision, exactly, below 2^53. One division
// by an exact power of ten then rounds each correctly, as strtod does, and
// the sign is multiplied in (zero times -1 is -0, as strtod reads "-0").
[[gnu::always_inline]] inline __m256d four_doubles(const double_digits* d, __m256d divisors,
                                                   unsigned negative_ones,
                                                   const byte_constants& k) {
    const __m256i zero_digits = constant(k.zero_digit);
    const auto fours = [zero_digits](double_digits low, double_digits high) {
        const __m256i windows =
            _mm256_sub_epi8(_mm256_set_m128i(high.window, low.window), zero_digits);
        const __m256i digits =
            _mm256_shuffle_epi8(windows, _mm256_set_m128i(high.gather, low.gather));
        return _mm256_madd_epi16(_mm256_maddubs_epi16(digits, _mm256_set1_epi16(0x010a)),
                                 _mm256_set1_epi32(0x00010064));
    };
    // x and z go to the low and high lane of one vector, y and the
    // intensity to those of another; packing the two then gives each lane
    // the eights of [x, y] and [z, intensity].
    const __m256i eights = _mm256_madd_epi16(
        _mm256_packs_epi32(fours(d[0], d[2]), fours(d[1], d[3])), _mm256_set1_epi32(0x00012710));
    // The first eight digits of each number, then the second eight, in
    // the order x, y, z, intensity.
    const __m256i ordered = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi32(eights, _MM_SHUFFLE(3, 1, 2, 0)), _MM_SHUFFLE(3, 1, 2, 0));
    const __m256d mantissas = _mm256_add_pd(
        _mm256_mul_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(ordered)), _mm256_set1_pd(1e8)),
        _mm256_cvtepi32_pd(_mm256_extracti128_si256(ordered, 1)));
    return _mm256_mul_pd(_mm256_div_pd(mantissas, divisors),
                         _mm256_load_pd(sign_factors.by_negatives[negative_ones].factor));
}

// Reads the values of a line of plain numbers into `values`, `count` of
// them: 7 from a line of seven words or more (what follows the seventh is
// never read), 4 or 3 from a line of exactly that many words, the stream's
// next read then failing at the end of the line. False, with `values`
// untouched, when the words are not such numbers. The doubles are read as
// soon as their words are known, the colours after them, so that few word
// bounds are live at a time.
template <unsigned count>
[[gnu::always_inline]] inline bool read_plain_words(loadable_text text, const line_classes& c,
                                                    std::uint64_t words, std::uint64_t starts,
                                                    const byte_constants& k, point_values& values) {
    constexpr unsigned double_count = count < 4 ? count : 4;
    // A word's digits start after its sign, if any; a word's stop is the
    // place just after it.
    std::uint64_t firsts = starts + (starts & c.sign);
    const std::uint64_t all_stops = (words << 1) & ~words;
    std::uint64_t stops = all_stops;
    unsigned first[4];
    unsigned stop[4];
    for (unsigned i = 0; i < double_count; ++i) {
        first[i] = lowest_bit(firsts);
        stop[i] = lowest_bit(stops);
        firsts = _blsr_u64(firsts);
        stops = _blsr_u64(stops);
    }
    // The last word of a shorter line has to end before the 64th
    // character: a stop at 64 is in no mask, and the anchors below need
    // it.
    if (count < 7 && stop[double_count - 1] >= max_line_size) {
        return false;
    }
    const unsigned red_first = count == 7 ? lowest_bit(firsts) : max_line_size;

    // Each double gets one anchor: its point, or its stop when it has no
    // point. Adding the points to the words carries out of every word with
    // a point into its stop, so the stops without a carry are those of
    // words without a point. More anchors than doubles mean a word with
    // two points.
    const std::uint64_t double_part = bits_below(red_first);
    const std::uint64_t double_points = c.point & double_part;
    const std::uint64_t carries = (words + double_points) & ~words;
    std::uint64_t anchors = double_points | (all_stops & double_part & ~carries);
    if (__builtin_popcountll(anchors) != double_count) {
        return false;
    }
    unsigned anchor[4];
    for (unsigned i = 0; i < double_count; ++i) {
        anchor[i] = lowest_bit(anchors);
        anchors = _blsr_u64(anchors);
    }
    // One to fifteen digits, so that the mantissa is below 2^53 and exact,
    // all within one window; a window from the first digit of each double
    // before `near_end` (only a line with these in its last 16 characters
    // has none, and a short line always has one). The later ones may end
    // the text.
    for (unsigned i = 0; i < double_count; ++i) {
        const unsigned digits = stop[i] - first[i] - (anchor[i] < stop[i] ? 1u : 0u);
        if (digits - 1 >= max_digits) {
            return false;
        }
    }
    constexpr unsigned near_end = count == 7 ? 3 : 2;
    if (first[near_end - 1] > text.last_window) {
        return false;
    }

    // Bit i: the character before i is a minus.
    const std::uint64_t after_minus = c.minus << 1;
    const auto negative = [after_minus](unsigned at) {
        return static_cast<unsigned>(after_minus >> at) & 1u;
    };
    double_digits digits[4];
    for (unsigned i = 0; i < near_end; ++i) {
        digits[i] = find_digits(text, first[i], anchor[i], stop[i]);
    }
    for (unsigned i = near_end; i < double_count; ++i) {
        digits[i] = find_last_digits(text, first[i], anchor[i], stop[i]);
    }
    unsigned negative_ones = negative(first[0]) | negative(first[1]) << 1 | negative(first[2]) << 2;
    if constexpr (double_count == 4) {
        negative_ones |= negative(first[3]) << 3;
    } else {
        // Without an intensity its lane reads z once more, unused.
        digits[3] = digits[2];
        anchor[3] = anchor[2];
        stop[3] = stop[2];
    }
    const __m256d divisors = _mm256_setr_pd(
        divisors_by_tail[stop[0] - anchor[0]], divisors_by_tail[stop[1] - anchor[1]],
        divisors_by_tail[stop[2] - anchor[2]], divisors_by_tail[stop[3] - anchor[3]]);
    // Done here, while the bounds of the doubles are at hand: the compiler
    // would otherwise keep them all, on the stack, until the stores.
    __m256d doubles = four_doubles(digits, divisors, negative_ones, k);
    asm volatile("" : "+x"(doubles));

    if constexpr (count < 7) {
        // Up to the end of the last word only blanks, digits, points and
        // signs, signs only where words start; blanks after it.
        const std::uint64_t read_part = bits_below(stop[double_count - 1]);
        if ((read_part & (~c.known | (c.sign & ~starts))) != 0) {
            return false;
        }
        alignas(32) double stored[4];
        _mm256_store_pd(stored, doubles);
        values.x = stored[0];
        values.y = stored[1];
        values.z = stored[2];
        if constexpr (count == 4) {
            values.intensity = stored[3];
        }
        return true;
    } else {
        // The colours: one to four digits each (which keeps them in range),
        // within the window that starts just before the first of them.
        const unsigned green_first = lowest_bit(_blsr_u64(firsts));
        const unsigned blue_first = lowest_bit(_blsr_u64(_blsr_u64(firsts)));
        const unsigned red_stop = lowest_bit(stops);
        const unsigned green_stop = lowest_bit(_blsr_u64(stops));
        const unsigned blue_stop = lowest_bit(_blsr_u64(_blsr_u64(stops)));
        const unsigned from = smaller(red_first - 1, text.last_window);
        if (((red_stop - red_first - 1) | (green_stop - green_first - 1) |
             (blue_stop - blue_first - 1)) >= 4 ||
            blue_stop - from > window_size) {
            return false;
        }
        // Up to the end of the seventh word (what follows is never read),
        // only blanks, digits, points and signs, signs only where words
        // start, and no points in the colours.
        const std::uint64_t read_part = bits_below(blue_stop);
        if ((read_part & (~c.known | (c.sign & ~starts) | (c.point & ~double_part))) != 0) {
            return false;
        }

        // One shuffle gives each colour four bytes, its digits right-aligned
        // in them, and the last four bytes the characters before the
        // colours, where their signs are.
        const unsigned red_at = red_first - from;
        const unsigned green_at = green_first - from;
        const unsigned blue_at = blue_first - from;
        const __m128i window =
            _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + from)),
                         _mm_set1_epi8('0'));
        const __m128i gathered = _mm_shuffle_epi8(
            window,
            _mm_setr_epi32(
                static_cast<int>(colour_gathers[red_stop - red_first] + red_at * 0x01010101u),
                static_cast<int>(colour_gathers[green_stop - green_first] + green_at * 0x01010101u),
                static_cast<int>(colour_gathers[blue_stop - blue_first] + blue_at * 0x01010101u),
                static_cast<int>(red_at + (green_at << 8) + (blue_at << 16) +
                                 (0x80000000u - 0x00010101u))));
        const __m128i magnitudes = _mm_madd_epi16(
            _mm_maddubs_epi16(gathered, _mm_set1_epi16(0x010a)), _mm_set1_epi32(0x00010064));
        // -1 in the colours after a minus, else 0.
        const __m128i minus_ones = _mm_cvtepi8_epi32(
            _mm_srli_si128(_mm_cmpeq_epi8(gathered, _mm_set1_epi8('-' - '0')), 12));
        const __m128i colours = _mm_packs_epi32(
            _mm_sub_epi32(_mm_xor_si128(magnitudes, minus_ones), minus_ones), _mm_setzero_si128());

        alignas(32) double stored[4];
        _mm256_store_pd(stored, doubles);
        // Member by member: the type's own assignment is shared with other
        // files.
        values.x = stored[0];
        values.y = stored[1];
        values.z = stored[2];
        values.intensity = stored[3];
        values.red = static_cast<std::int16_t>(_mm_extract_epi16(colours, 0));
        values.green = static_cast<std::int16_t>(_mm_extract_epi16(colours, 1));
        values.blue = static_cast<std::int16_t>(_mm_extract_epi16(colours, 2));
        return true;
    }
}

// Reads a line of plain numbers (see read_plain_words) and returns how many
// values it supplied; 0, with `values` untouched, for any other line.
int read_plain_line(const char* line, std::size_t line_size, point_values& values) {
    const auto size = static_cast<unsigned>(line_size);
    if (line_size > max_line_size) {
        return 0;
    }
    // Lines shorter than a chunk are read from a copy with zeros after it,
    // long enough for a window from any of its characters.
    alignas(chunk_size) char short_copy[chunk_size + window_size];
    loadable_text text{line, size - window_size};
    unsigned last_chunk = size - chunk_size;
    if (size < chunk_size) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(short_copy), _mm256_setzero_si256());
        _mm_store_si128(reinterpret_cast<__m128i*>(short_copy + chunk_size), _mm_setzero_si128());
        __builtin_memcpy(short_copy, line, size);
        text = {short_copy, chunk_size};
        last_chunk = 0;
    }
    // Two chunks cover the text; they overlap when it is shorter.
    line_classes c;
    const byte_constants& k = constants_in_memory();
    classify_chunk(text.data, 0, k, c);
    classify_chunk(text.data, smaller(chunk_size, last_chunk), k, c);

    const std::uint64_t words = bits_below(size) & ~c.space;
    const std::uint64_t starts = words & ~(words << 1);
    const int word_count = __builtin_popcountll(starts);
    if (word_count >= 7) {
        return read_plain_words<7>(text, c, words, starts, k, values) ? 7 : 0;
    }
    if (word_count == 4) {
        return read_plain_words<4>(text, c, words, starts, k, values) ? 4 : 0;
    }
    if (word_count == 3) {
        return read_plain_words<3>(text, c, words, starts, k, values) ? 3 : 0;
    }
    return 0;
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

bool processor_reads_plain_lines() {
    static const bool supported =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                   __builtin_cpu_supports("bmi2") &&
                                   __builtin_cpu_supports("popcnt"));
    return supported;
}

#else

bool processor_reads_plain_lines() {
    return false;
}
int read_plain_line(const char*, std::size_t, point_values&) {
    return 0;
}

#endif

} // namespace

namespace {

// Each read is tried only after the one before it succeeded, as on a stream
// whose fail flag stops every later extraction. `after_four` is where the
// intensity ended, when there was one.
int read_one_by_one(std::string_view line, point_values& values, const char*& after_four) {
    const char* cursor = line.data();
    const char* const end = cursor + line.size();
    int supplied = 0;
    if (read_double(cursor, end, values.x) && ++supplied && read_double(cursor, end, values.y) &&
        ++supplied && read_double(cursor, end, values.z) && ++supplied &&
        read_double(cursor, end, values.intensity) && ++supplied &&
        (after_four = cursor, read_short(cursor, end, values.red)) && ++supplied &&
        read_short(cursor, end, values.green) && ++supplied &&
        read_short(cursor, end, values.blue)) {
        ++supplied;
    }
    return supplied;
}

// White space as the stream skips it.
bool blank_from(const char* cursor, const char* end) {
    for (; cursor != end; ++cursor) {
        const char c = *cursor;
        if (c != ' ' && (c < '\t' || c > '\r')) {
            return false;
        }
    }
    return true;
}

} // namespace

int read_values_one_by_one(std::string_view line, point_values& values) {
    const char* after_four = nullptr;
    return read_one_by_one(line, values, after_four);
}

int read_point_line(std::string_view line, point_values& values) {
    if (processor_reads_plain_lines()) {
        const int supplied = read_plain_line(line.data(), line.size(), values);
        if (supplied != 0) {
            return supplied;
        }
    }
    return read_values_one_by_one(line, values);
}

int read_point_line(std::string_view line, point_values& values, bool& damaged) {
    if (processor_reads_plain_lines()) {
        // Seven plain words or more, or exactly four: sound; exactly three:
        // the intensity is missing.
        const int supplied = read_plain_line(line.data(), line.size(), values);
        if (supplied != 0) {
            damaged = supplied == 3;
            return supplied;
        }
    }
    const char* after_four = nullptr;
    const int supplied = read_one_by_one(line, values, after_four);
    damaged = supplied == 4 ? !blank_from(after_four, line.data() + line.size())
                            : supplied != point_value_count;
    return supplied;
}

} // namespace rangekit::ptx
