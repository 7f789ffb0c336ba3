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
// This part is compiled for AVX2, BMI and POPCNT and runs only where the
// processor has them. It calls only builtins, intrinsics and functions of
// its own: an inline function shared with other files could otherwise be
// emitted with these instructions and picked by the linker for all of them.
#pragma GCC push_options
#pragma GCC target("avx2,bmi,bmi2,popcnt")

constexpr unsigned chunk_size = 32;
constexpr unsigned window_size = 16;
// The bits of a mask.
constexpr unsigned max_line_size = 64;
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
constexpr double powers_of_ten[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};

unsigned smaller(unsigned a, unsigned b) {
    return a < b ? a : b;
}

unsigned lowest_bit(std::uint64_t bits) {
    return static_cast<unsigned>(__builtin_ctzll(bits));
}

// The characters below position `count`, for count 0 to 64.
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

// Where a word starts, where its digits start (after the sign) and where it
// ends.
struct word_place {
    unsigned start;
    unsigned first;
    unsigned stop;
};

// Where the masks say the words are, taken one after the other.
struct word_walk {
    std::uint64_t starts;
    std::uint64_t ends;
    std::uint64_t signs;

    word_place next() {
        const unsigned start = lowest_bit(starts);
        const word_place place{start, start + static_cast<unsigned>((signs >> start) & 1),
                               lowest_bit(ends) + 1};
        starts = _blsr_u64(starts);
        ends = _blsr_u64(ends);
        return place;
    }
};

// What reading a double's digits takes: 16 characters from where they
// start, the shuffle that gathers them right-aligned (zeros before them),
// and the number of fraction digits.
struct double_digits {
    __m128i window;
    __m128i gather;
    unsigned fraction_count;
};

// Finds the digits of a word that holds only digits and points after its
// sign: false unless there is one point at most and one to fifteen digits,
// so that the mantissa is below 2^53 and exact, all within one window.
[[gnu::always_inline]] inline bool find_digits(loadable_text text, std::uint64_t point_bits,
                                               word_place w, double_digits& digits) {
    const unsigned length = w.stop - w.first;
    if (length - 1 >= window_size) {
        return false;
    }
    const std::uint64_t points = _bzhi_u64(point_bits >> w.first, length);
    const unsigned integer_count = lowest_bit(points | std::uint64_t{1} << length);
    // The point, if any, comes before the end.
    const unsigned fraction_count = length - integer_count - (integer_count < length ? 1 : 0);
    if (_blsr_u64(points) != 0 || integer_count + fraction_count - 1 >= max_digits) {
        return false;
    }
    // Near the end the window is loaded from further back, and the gather
    // reaches that much further into it.
    const unsigned from = smaller(w.first, text.last_window);
    digits.window = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + from));
    digits.gather = _mm_add_epi8(_mm_load_si128(reinterpret_cast<const __m128i*>(
                                     gathers.by_count[integer_count][fraction_count].index)),
                                 _mm_set1_epi8(static_cast<char>(w.first - from)));
    digits.fraction_count = fraction_count;
    return true;
}

// The four doubles of a line, two to a vector: after the gather, three
// rounds of multiply-add join digits into pairs, fours and eights; the
// eights are joined in double precision, exactly, below 2^53. One division
// by an exact power of ten then rounds each correctly, as strtod does, and
// the sign is multiplied in (zero times -1 is -0, as strtod reads "-0").
[[gnu::always_inline]] inline __m256d four_doubles(const double_digits* d, unsigned negative_ones) {
    const __m256i zero_digits = _mm256_set1_epi8('0');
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
    const __m256d powers =
        _mm256_setr_pd(powers_of_ten[d[0].fraction_count], powers_of_ten[d[1].fraction_count],
                       powers_of_ten[d[2].fraction_count], powers_of_ten[d[3].fraction_count]);
    return _mm256_mul_pd(_mm256_div_pd(mantissas, powers),
                         _mm256_load_pd(sign_factors.by_negatives[negative_ones].factor));
}

struct colour_values {
    std::int16_t red, green, blue;
};

// The three colours, words that hold only digits after their sign, read
// with one shuffle: each gets four bytes, its digits right-aligned in them.
// False unless each has one to four digits (which keeps it in range) and
// the three words lie within 16 characters.
[[gnu::always_inline]] inline bool read_colours(loadable_text text, const word_place* w,
                                                colour_values& colours) {
    if (w[2].stop - w[0].start > window_size || w[0].stop - w[0].first - 1 >= 4 ||
        w[1].stop - w[1].first - 1 >= 4 || w[2].stop - w[2].first - 1 >= 4) {
        return false;
    }
    const unsigned from = smaller(w[0].start, text.last_window);
    // Byte t of a colour's four takes the character at stop - 4 + t,
    // which is one of its digits from first on.
    const auto every_byte_of = [](unsigned value) {
        return static_cast<int>((value & 0xff) * 0x01010101u);
    };
    const __m128i last_digit =
        _mm_setr_epi32(every_byte_of(w[0].stop - 4 - from), every_byte_of(w[1].stop - 4 - from),
                       every_byte_of(w[2].stop - 4 - from), every_byte_of(0x80));
    const __m128i first_digit =
        _mm_setr_epi32(every_byte_of(w[0].first - from), every_byte_of(w[1].first - from),
                       every_byte_of(w[2].first - from), every_byte_of(0x7f));
    const __m128i source =
        _mm_add_epi8(last_digit, _mm_setr_epi8(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 0, 0, 0));
    // Bytes before the first digit become zeros (an index with its top bit
    // set); so does the unused fourth group.
    const __m128i index = _mm_or_si128(source, _mm_cmpgt_epi8(first_digit, source));
    const __m128i window = _mm_sub_epi8(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data + from)), _mm_set1_epi8('0'));
    const __m128i digits = _mm_shuffle_epi8(window, index);
    const __m128i fours = _mm_madd_epi16(_mm_maddubs_epi16(digits, _mm_set1_epi16(0x010a)),
                                         _mm_set1_epi32(0x00010064));
    const auto with_sign = [text](int magnitude, word_place c) {
        const int negative = text.data[c.start] == '-' ? 1 : 0;
        return static_cast<std::int16_t>((magnitude ^ -negative) + negative);
    };
    colours = {with_sign(_mm_cvtsi128_si32(fours), w[0]),
               with_sign(_mm_extract_epi32(fours, 1), w[1]),
               with_sign(_mm_extract_epi32(fours, 2), w[2])};
    return true;
}

// Reads a line of seven plain numbers into `values`; false, with `values`
// untouched, for any other line.
bool read_plain_line(const char* line, std::size_t line_size, point_values& values) {
    const auto size = static_cast<unsigned>(line_size);
    if (line_size > max_line_size) {
        return false;
    }
    // Lines shorter than a chunk are read from a copy with zeros after it.
    alignas(chunk_size) char short_copy[chunk_size];
    loadable_text text{line, size - window_size};
    unsigned last_chunk = size - chunk_size;
    if (size < chunk_size) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(short_copy), _mm256_setzero_si256());
        __builtin_memcpy(short_copy, line, size);
        text = {short_copy, chunk_size - window_size};
        last_chunk = 0;
    }
    // Two chunks cover the text; they overlap when it is shorter.
    line_classes c;
    classify_chunk(text.data, 0, c);
    classify_chunk(text.data, smaller(chunk_size, last_chunk), c);

    const std::uint64_t words = bits_below(size) & ~c.space;
    const std::uint64_t starts = words & ~(words << 1);
    if (__builtin_popcountll(starts) < 7) {
        return false;
    }
    word_walk walk{starts, words & ~(words >> 1), c.sign};
    double_digits digits[4];
    unsigned negative_ones = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const word_place w = walk.next();
        if (!find_digits(text, c.point, w, digits[i])) {
            return false;
        }
        negative_ones |= (text.data[w.start] == '-' ? 1u : 0u) << i;
    }
    const word_place colour_words[3] = {walk.next(), walk.next(), walk.next()};
    colour_values colours;
    if (!read_colours(text, colour_words, colours)) {
        return false;
    }
    // Up to the end of the seventh word (what follows is never read), only
    // blanks, digits, points and signs, signs only where words start, and
    // no points in the colours.
    const std::uint64_t read_part = bits_below(colour_words[2].stop);
    const std::uint64_t colour_part = read_part & ~bits_below(colour_words[0].start);
    if ((read_part & ~(c.space | c.digit | c.point | c.sign)) != 0 ||
        (c.sign & read_part & ~starts) != 0 || (c.point & colour_part) != 0) {
        return false;
    }
    alignas(32) double doubles[4];
    _mm256_store_pd(doubles, four_doubles(digits, negative_ones));
    // Member by member: the type's own assignment is shared with other files.
    values.x = doubles[0];
    values.y = doubles[1];
    values.z = doubles[2];
    values.intensity = doubles[3];
    values.red = colours.red;
    values.green = colours.green;
    values.blue = colours.blue;
    return true;
}

#pragma GCC pop_options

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
bool read_plain_line(const char*, std::size_t, point_values&) {
    return false;
}

#endif

} // namespace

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

void read_point_line(std::string_view line, point_values& values) {
    if (!processor_reads_plain_lines() || !read_plain_line(line.data(), line.size(), values)) {
        read_values_one_by_one(line, values);
    }
}

} // namespace rangekit::convert
