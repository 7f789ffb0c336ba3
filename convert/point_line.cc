#include "convert/point_line.h"

#include "convert/number_read.h"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define RANGEKIT_PLAIN_LINES 1
#include <immintrin.h>
#endif

namespace rangekit::convert {

namespace {

// Each read is tried only after the one before it succeeded, as on a stream
// whose fail flag stops every later extraction.
void read_values_one_by_one(std::string_view line, point_values& values) {
    const char* cursor = line.data();
    const char* const end = cursor + line.size();
    if (read_double(cursor, end, values.x) && read_double(cursor, end, values.y) &&
        read_double(cursor, end, values.z) && read_double(cursor, end, values.intensity) &&
        read_short(cursor, end, values.red) && read_short(cursor, end, values.green)) {
        read_short(cursor, end, values.blue);
    }
}

#if defined(RANGEKIT_PLAIN_LINES)

// Nearly every point line is seven blank-separated words, each a plain
// number: a sign, digits, at most one point, and no more than fifteen digits
// (only digits for the colours). Such a line is recognised from bit masks of
// its characters, found 32 at a time, and each number is read from where the
// masks put it, all seven side by side. Reading character by character
// would branch on the length of every field, and those change from line to
// line in a way that defeats branch prediction. Any other line is read
// number by number.
//
// The code is compiled for AVX2 and BMI alone, and runs where the processor
// has them. It calls only builtins, intrinsics and functions of its own: an
// inline function shared with other files could otherwise be emitted with
// these instructions and picked by the linker for all of them.
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2")

constexpr unsigned chunk_size = 32;
constexpr unsigned window_size = 16;
// One less than the bits of a mask: a word always ends below the top bit.
constexpr unsigned max_line_size = 63;
constexpr unsigned max_digits = 15;

// The shuffle that gathers a number's digits from a window that starts
// with them: `integer_count` digits, a point, `fraction_count` digits. They
// land right-aligned in 16 bytes, zeros before them; an index with its top
// bit set gives a zero.
struct digit_gather {
    alignas(16) unsigned char index[window_size];
};

struct digit_gathers {
    digit_gather by_count[window_size + 1][window_size];
};

constexpr digit_gathers make_digit_gathers() {
    digit_gathers table{};
    for (int integer_count = 0; integer_count <= 16; ++integer_count) {
        for (int fraction_count = 0; fraction_count < 16; ++fraction_count) {
            const int digits = integer_count + fraction_count;
            for (int j = 0; j < 16; ++j) {
                const int digit = j - (16 - digits);
                table.by_count[integer_count][fraction_count].index[j] =
                    digit < 0 || digits > 16
                        ? 0x80
                        : static_cast<unsigned char>(digit < integer_count ? digit : digit + 1);
            }
        }
    }
    return table;
}

constexpr digit_gathers gathers = make_digit_gathers();

constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

unsigned smaller(unsigned a, unsigned b) {
    return a < b ? a : b;
}

unsigned lowest_bit(std::uint64_t bits) {
    return static_cast<unsigned>(__builtin_ctzll(bits));
}

// The characters below position `count`, for count 0 to 63.
std::uint64_t bits_below(unsigned count) {
    return _bzhi_u64(~std::uint64_t{0}, count);
}

// Bit i of each mask stands for character i of the line.
struct line_classes {
    std::uint64_t space = 0;
    std::uint64_t digit = 0;
    std::uint64_t point = 0;
    std::uint64_t sign = 0;
};

// Classifies the 32 characters at `offset` into the masks.
[[gnu::always_inline]] inline void classify_chunk(const char* text, unsigned offset,
                                                  line_classes& c) {
    const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(text + offset));
    const auto equal = [bytes](char ch) { return _mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(ch)); };
    // Bytes from `low` to `low + span`: the difference wraps around below.
    const auto within = [bytes](char low, char span) {
        const __m256i above = _mm256_sub_epi8(bytes, _mm256_set1_epi8(low));
        return _mm256_cmpeq_epi8(_mm256_min_epu8(above, _mm256_set1_epi8(span)), above);
    };
    const auto bits = [offset](__m256i matches) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm256_movemask_epi8(matches)))
               << offset;
    };
    // The classic locale's white space: blank and \t \n \v \f \r.
    c.space |= bits(_mm256_or_si256(equal(' '), within('\t', '\r' - '\t')));
    c.digit |= bits(within('0', 9));
    c.point |= bits(equal('.'));
    c.sign |= bits(_mm256_or_si256(equal('-'), equal('+')));
}

// A text of at least 32 characters: the line itself or a copy of it.
struct loadable_text {
    const char* data;
    unsigned last_window; // the last place where 16 characters can be loaded
};

// The value of a number's digits: `integer_count` of them from place
// `first`, then, after one character for the point, `fraction_count` more;
// at most fifteen in all, within 16 characters. A shuffle gathers them into
// one vector, and three rounds of multiply-add join digits into pairs, fours
// and eights.
[[gnu::always_inline]] inline std::uint64_t
digits_value(loadable_text text, unsigned first, unsigned integer_count, unsigned fraction_count) {
    // Near the end the window is loaded from further back, and the shuffle
    // reaches that much further into it.
    const unsigned from = smaller(first, text.last_window);
    const __m128i window = _mm_sub_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + from)), _mm_set1_epi8('0'));
    const __m128i index = _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(
                                           gathers.by_count[integer_count][fraction_count].index)),
                                       _mm_set1_epi8(static_cast<char>(first - from)));
    const __m128i digits = _mm_shuffle_epi8(window, index);

    const __m128i pairs = _mm_maddubs_epi16(digits, _mm_set1_epi16(0x010a));
    const __m128i fours = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00010064));
    const __m128i eights =
        _mm_madd_epi16(_mm_packs_epi32(fours, fours), _mm_set1_epi32(0x00012710));
    const auto both = static_cast<std::uint64_t>(_mm_cvtsi128_si64(eights));
    return (both & 0xffffffff) * 100000000 + (both >> 32);
}

// Where a word starts, where its digits start (after the sign) and where it
// ends.
struct word_place {
    unsigned start;
    unsigned first;
    unsigned stop;
};

// The double of a word that holds only digits and points after its sign;
// `ok` is cleared unless there is one point at most and one to fifteen
// digits.
[[gnu::always_inline]] inline double plain_double(loadable_text text, std::uint64_t point_bits,
                                                  word_place w, bool& ok) {
    // Longer words are no plain numbers; the limit keeps the counts in the table.
    const unsigned length = smaller(w.stop - w.first, window_size);
    const std::uint64_t points = _bzhi_u64(point_bits >> w.first, length);
    const unsigned integer_count = lowest_bit(points | std::uint64_t{1} << length);
    const unsigned fraction_count = length - integer_count - (points != 0 ? 1 : 0);
    ok &= (w.stop - w.first <= window_size) & (_blsr_u64(points) == 0) &
          (integer_count + fraction_count - 1 < max_digits);
    // Below 2^53 the mantissa is exact, and one division by an exact power
    // of ten rounds it correctly, as strtod does.
    const std::uint64_t mantissa = digits_value(text, w.first, integer_count, fraction_count);
    const double magnitude =
        static_cast<double>(static_cast<std::int64_t>(mantissa)) / powers_of_ten[fraction_count];
    return text.data[w.start] == '-' ? -magnitude : magnitude;
}

// The short of a word that holds only digits after its sign; `ok` is
// cleared unless there are one to five and the value is in range.
[[gnu::always_inline]] inline std::int16_t plain_short(loadable_text text, word_place w, bool& ok) {
    const unsigned count = smaller(w.stop - w.first, window_size);
    const auto magnitude = static_cast<std::int32_t>(digits_value(text, w.first, count, 0));
    const std::int32_t number = text.data[w.start] == '-' ? -magnitude : magnitude;
    ok &= (w.stop - w.first - 1 < 5) & (number >= -32768) & (number <= 32767);
    return static_cast<std::int16_t>(number);
}

// Reads a line of seven plain numbers into `values`; false, with `values`
// untouched, for any other line.
bool read_plain_line(std::string_view line, point_values& values) {
    const auto size = static_cast<unsigned>(line.size());
    if (line.size() > max_line_size) {
        return false;
    }
    // Lines shorter than a chunk are read from a copy with zeros after it.
    alignas(chunk_size) char short_copy[chunk_size];
    loadable_text text{line.data(), size - window_size};
    unsigned last_chunk = size - chunk_size;
    if (size < chunk_size) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(short_copy), _mm256_setzero_si256());
        __builtin_memcpy(short_copy, line.data(), size);
        text = {short_copy, chunk_size - window_size};
        last_chunk = 0;
    }
    // Two chunks cover the text; they overlap when it is shorter.
    line_classes c;
    classify_chunk(text.data, 0, c);
    classify_chunk(text.data, smaller(chunk_size, last_chunk), c);

    const std::uint64_t words = bits_below(size) & ~c.space;
    const std::uint64_t starts = words & ~(words << 1);
    const std::uint64_t ends = words & ~(words >> 1);
    word_place places[7];
    std::uint64_t later_starts = starts;
    std::uint64_t later_ends = ends;
    for (word_place& w : places) {
        if (later_starts == 0) {
            return false;
        }
        w.start = lowest_bit(later_starts);
        w.first = w.start + static_cast<unsigned>((c.sign >> w.start) & 1);
        w.stop = lowest_bit(later_ends) + 1;
        later_starts = _blsr_u64(later_starts);
        later_ends = _blsr_u64(later_ends);
    }
    // Up to the end of the seventh word (what follows is never read), only
    // blanks, digits, points and signs, signs only where words start, and
    // no points in the colours.
    const std::uint64_t read_part = bits_below(places[6].stop);
    const std::uint64_t colours = read_part & ~bits_below(places[4].start);
    bool ok = ((read_part & ~(c.space | c.digit | c.point | c.sign)) == 0) &
              ((c.sign & read_part & ~starts) == 0) & ((c.point & colours) == 0);

    const double x = plain_double(text, c.point, places[0], ok);
    const double y = plain_double(text, c.point, places[1], ok);
    const double z = plain_double(text, c.point, places[2], ok);
    const double intensity = plain_double(text, c.point, places[3], ok);
    const std::int16_t red = plain_short(text, places[4], ok);
    const std::int16_t green = plain_short(text, places[5], ok);
    const std::int16_t blue = plain_short(text, places[6], ok);
    if (!ok) {
        return false;
    }
    values = {x, y, z, intensity, red, green, blue};
    return true;
}

#pragma GCC pop_options

bool processor_reads_plain_lines() {
    static const bool supported =
        (__builtin_cpu_init(), __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                                   __builtin_cpu_supports("bmi2"));
    return supported;
}

#else

bool processor_reads_plain_lines() {
    return false;
}
bool read_plain_line(std::string_view, point_values&) {
    return false;
}

#endif

} // namespace

void read_point_line(std::string_view line, point_values& values) {
    if (!processor_reads_plain_lines() || !read_plain_line(line, values)) {
        read_values_one_by_one(line, values);
    }
}

} // namespace rangekit::convert
