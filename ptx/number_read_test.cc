/*
 * Holds the number and line readers to the standard stream: both read the same text and must agree
 * on the values, bit for bit. reads_like_stream() does this for successive single values, with
 * stream_reads() as the expected side, and also compares where each read stops.
 * line_reads_like_stream() does it for whole point lines, against stream_point_line() and
 * stream_line_damaged(). The tests with tables of values also pin down what the stream itself
 * gives; the others feed texts at the limits, or generated ones, to these two checkers. Both
 * checkers start from known earlier values, so that a wrongly stored or wrongly skipped value
 * shows.
 */
#include "ptx/generated_text.h"
#include "ptx/number_read.h"
#include "ptx/point_line.h"
#include "ptx/point_line_reference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace rangekit::ptx {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Bit for bit: 0.0 and -0.0 differ.
bool same(double a, double b) {
    // With == a NaN would differ even from itself. untouched_double is one (all exponent bits set,
    // fraction not zero), so a failed read that rightly left it alone would look as if it had
    // stored something.
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same(std::int16_t a, std::int16_t b) {
    return a == b;
}

// The text with every byte that is no printable ASCII written as \xNN.
std::string shown(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        // Backslash and quote are escaped as well: otherwise a text with the four characters \x09
        // in it would be shown just like a text with a tab.
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out += c;
        } else {
            char escaped[8];
            // Where char is signed, a byte such as 0x80 would reach printf as a negative int and
            // come out as ffffff80; through unsigned char it stays at two digits, and the escape
            // at four characters and a terminator.
            std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
            out += escaped;
        }
    }
    return out + "\"";
}

std::string shown(double value) {
    char text[64];
    // 17 significant digits tell any two finite doubles apart, and %a shows the exact bits, so
    // values that differ only in the last place do not look alike in a failure message.
    std::snprintf(text, sizeof text, "%.17g (%a)", value, value);
    return text;
}
std::string shown(std::int16_t value) {
    return std::to_string(value);
}

// One value read and the offset just after the text it consumed.
template <class T> struct value_read {
    T value;
    std::size_t end;
};

// The limit for stream_reads() and for the loop in reads_like_stream(), which must stop at the
// same count. In a text of 20 numbers the stream gives 16, and the reader must not be expected to
// fail at the 17th, since the stream was never asked for it.
constexpr std::size_t max_reads = 16;

// The values that successive `stream >> value` read from the text, up to the
// first that fails.
template <class T> std::vector<value_read<T>> stream_reads(std::string_view text) {
    std::istringstream in{std::string(text)};
    // A new stream takes the global locale, which might have another decimal point or group
    // digits; the readers promise what the classic locale gives.
    in.imbue(std::locale::classic());
    std::vector<value_read<T>> reads;
    for (T value{}; reads.size() < max_reads && in >> value;) {
        // tellg reports nothing once the stream has hit the end of the text.
        const std::size_t end = in.eof() ? text.size() : static_cast<std::size_t>(in.tellg());
        // For "1.5.3" this gathers {1.5, 3} and {0.3, 5}: the second point ends the first number
        // and starts the next one. For "12abc" it is {12, 2} alone, since the read at 'a' fails
        // and ends the loop.
        reads.push_back({value, end});
    }
    return reads;
}

template <class T> using reader = bool (*)(const char*&, const char*, T&);

// The same with a reader. The text is copied into a buffer of exactly its
// size, so that the sanitizers catch any look beyond its end.
template <class T>
testing::AssertionResult reads_like_stream(std::string_view text, reader<T> read, T untouched) {
    // No terminator is added, so a reader that relies on one instead of `end` looks outside the
    // array. An empty text gives an array of no elements: cursor equals end, and not even the
    // first byte may be looked at.
    const std::unique_ptr<char[]> copy(new char[text.size()]);
    std::copy(text.begin(), text.end(), copy.get());
    const char* cursor = copy.get();
    const char* const end = copy.get() + text.size();

    const std::vector<value_read<T>> expected = stream_reads<T>(text);
    // Goes one round beyond the stream's reads, for the read that has to fail. For "1-2+3" rounds
    // 0 to 2 compare 1, -2 and 3, and round 3 expects a failure at the end of the text.
    for (std::size_t i = 0; i <= expected.size() && i < max_reads; ++i) {
        // Set afresh in each round: a value left from the round before could pass for one that
        // this read stored.
        T value = untouched;
        // The cursor carries over from round to round, so each read starts where the reader itself
        // left off, as the stream's next read does.
        const bool ok = read(cursor, end, value);
        // A failed read is compared with `untouched`, not with the stream, because >> stores 0 or
        // a limit where the readers store nothing. The cursor is not looked at here: after a
        // failure its place is unspecified.
        if (i == expected.size()) {
            if (ok) {
                return testing::AssertionFailure()
                       << "in " << shown(text) << " read " << i << " gave " << shown(value)
                       << " where the stream fails";
            }
            if (!same(value, untouched)) {
                return testing::AssertionFailure() << "in " << shown(text) << " failed read " << i
                                                   << " stored " << shown(value);
            }
            break;
        }
        if (!ok) {
            return testing::AssertionFailure()
                   << "in " << shown(text) << " read " << i << " failed where the stream gives "
                   << shown(expected[i].value);
        }
        const auto offset = static_cast<std::size_t>(cursor - copy.get());
        // The right value alone is not enough. "1.5e3e4" gives 1500 and must leave the cursor at
        // offset 5, before the second 'e'; a different stop would make the next value on a line
        // start in the wrong place.
        if (!same(value, expected[i].value) || offset != expected[i].end) {
            return testing::AssertionFailure()
                   << "in " << shown(text) << " read " << i << " gave " << shown(value) << " up to "
                   << offset << " where the stream gives " << shown(expected[i].value) << " up to "
                   << expected[i].end;
        }
    }
    return testing::AssertionSuccess();
}

// A value no stream read gives: a failed read that stores anything shows.
const double untouched_double = std::bit_cast<double>(std::uint64_t{0x7ff4'0000'dead'beef});
// Any short can be read; a failed read must leave this one all the same.
constexpr std::int16_t untouched_short = -12345;

testing::AssertionResult doubles_read_like_stream(std::string_view text) {
    return reads_like_stream<double>(text, read_double, untouched_double);
}
testing::AssertionResult shorts_read_like_stream(std::string_view text) {
    return reads_like_stream<std::int16_t>(text, read_short, untouched_short);
}

TEST(ReadDouble, GivesTheStreamsValuesForKnownTraps) {
    // The smallest double above zero is about 4.94e-324, and half of it lies between
    // 2.4703282292062327e-324 and 2.4703282292062328e-324. So the first of these two texts rounds
    // to zero and the second up to denormal_min. In the same way 1.7976931348623158e308 still
    // rounds to the largest double, while a final 9 overflows and the read fails.
    const double denormal_min = std::numeric_limits<double>::denorm_min();
    const double largest = std::numeric_limits<double>::max();
    const struct {
        // A std::string and not a plain pointer, so that a text can hold a zero byte and go on
        // after it.
        std::string text;
        // What successive reads give before the first failure. "1.5.3" has two values; "0x1p3" has
        // one, because the read stops after the 0 and the next one fails at 'x'. An empty list
        // means that the very first read fails.
        std::vector<double> values;
    } cases[] = {
        {"", {}},
        {" \t\n\v\f\r", {}},
        {"+5", {5.0}},
        {"-0", {-0.0}},
        {"-0.000e12", {-0.0}},
        {"0e999999999999999999999", {0.0}},
        {".5", {0.5}},
        {"5.", {5.0}},
        {"-.5e-3", {-0.0005}},
        {"00012", {12.0}},
        {".", {}},
        {"-", {}},
        {"+-5", {}},
        {"1e", {}},
        {"1e+", {}},
        {"1E-", {}},
        {"1e5", {1e5}},
        {"1E+05", {1e5}},
        {".e5", {}},
        {"1e.5", {}},
        {"1.5.3", {1.5, 0.3}},
        {"1.5e3e4", {1500.0}},
        {"12abc", {12.0}},
        {"1-2", {1.0, -2.0}},
        {"inf", {}},
        {"-infinity", {}},
        {"nan", {}},
        {"0x1p3", {0.0}},
        {"1,5", {1.0}},
        {"1e400", {}},
        {"-1e400", {}},
        {"1.7976931348623157e308", {largest}},
        {"1.7976931348623158e308", {largest}},
        {"1.7976931348623159e308", {}},
        {"1e-400", {0.0}},
        {"-1e-400", {-0.0}},
        {"4.9406564584124654e-324", {denormal_min}},
        {"2.4703282292062328e-324", {denormal_min}},
        {"2.4703282292062327e-324", {0.0}},
        {"9007199254740993", {9007199254740992.0}},
        {"9007199254740995", {9007199254740996.0}},
        {"1234567890123456789012345678901234567890", {1.2345678901234568e39}},
        // Halfway between two doubles: the even one; a little above: the upper one.
        {"0.100000000000000012490009027033011079765856266021728515625", {0.1}},
        {"0.1000000000000000124900090270330110797658562660217285156251", {0.10000000000000002}},
        {"1 2\0 3"s, {1.0, 2.0}},
        {"1\r2", {1.0, 2.0}},
    };
    for (const auto& c : cases) {
        const std::vector<value_read<double>> reads = stream_reads<double>(c.text);
        // Fatal, because the loop below uses the index of `reads` for c.values too and would run
        // past its end if the stream gave more values than are listed.
        ASSERT_EQ(reads.size(), c.values.size()) << shown(c.text);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            // Checks the stream against the table, not the reader: should a library read one of
            // these texts differently, this tells it apart from a fault in read_double(), which is
            // compared with the stream further down.
            EXPECT_TRUE(same(reads[i].value, c.values[i]))
                << shown(c.text) << " value " << i << " is " << shown(reads[i].value);
        }
        EXPECT_TRUE(doubles_read_like_stream(c.text));
    }
}

TEST(ReadDouble, MatchesTheStreamOnTrickyWords) {
    // Some literals are split in two because a hexadecimal escape takes in every hexadecimal digit
    // after it: "\xa0" followed directly by 1 would be a single escape. The s suffix, which
    // applies to the joined literal, keeps the zero bytes inside the string.
    const std::string words[] = {
        "0",
        "-0.",
        "+.0",
        "000.000",
        "-1.234567",
        "0.501961",
        "128",
        "  \t -1.609801e+00x",
        "1e-0",
        "1e+0000000000000000000000000000000000022",
        "1e22",
        "1e23",
        "9007199254740992e22",
        "9007199254740993e-22",
        "123456789012345678e-5",
        "1234567890123456789",
        "12345678901234567890",
        "0.00000000000000000000000000000000000001234",
        "100000000000000000000000000000000000000000",
        "2.2250738585072011e-308",
        "2.2250738585072012e-308",
        "2.225073858507201136057409796709131975934819546351645648e-308",
        "4.9406564584124654417656879286822137236505980e-324",
        "1e-320",
        "-1e-310",
        "1e-323",
        "1e-324",
        "1e308",
        "1e309",
        "179769313486231580793728971405301e276",
        "179769313486231580793728971405302e276",
        "0.000000000000000000000000000000000000000000000000000000001e60",
        "3.14159265358979323846264338327950288419716939937510582097494459",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "7.2057594037927933e16",
        "5e-1 5e-2 5e-3",
        "-.5e-3.5",
        "1.e5",
        "1.e",
        "e5",
        "-e5",
        "+",
        "++1",
        "1..2",
        "1e5.5",
        "1e--5",
        "1e+-5",
        "0x10",
        "0X1P-3",
        "1\x80",
        "\xa0"
        "1",
        "\x1c"
        "1",
        "1\x00"
        "2"s,
        "\x00"
        "1"s,
        "1 \r\n",
        "1\r\n2",
        "1e99999999999999999999999999",
        "1e-99999999999999999999999999",
        "0.0e-99999999999999999999999999",
        "18446744073709551617",
        "18446744073709551616e-3",
        "-1844674407370955161.7",
        std::string(300, '9'),
        std::string("0.").append(109, '0').append("1e110"),
        std::string("0.").append(100009, '0').append("1e100010"),
        std::string("-0.").append(99999, '0').append("5e+100000"),
        std::string("0.").append(400, '0').append("1e400"),
        std::string("1").append(400, '0').append("e-400"),
    };
    // Several words sit on either side of the fast path's limits: 1e22 is within the exact powers
    // and 1e23 is not. 18446744073709551617 is 2^64 + 1, so its gathered mantissa wraps around to
    // 1, and only the count of 20 digits sends it to the slow path. The word with 100009 zeros
    // after the point and the exponent 100010 stands for 1; its exponent is counted as 100000 -
    // 100010 = -10, which would give 1e-10 if the digit count did not rule out the fast path.
    for (const std::string& word : words) {
        EXPECT_TRUE(doubles_read_like_stream(word));
    }
}

// The limit depends on the sign: -32768 is read and 32768 is not. A point or an 'e' only ends the
// number, so "1.5" gives 1 and the next read fails at the point. In "1-2+3" each sign starts a new
// value without any blank between them.
TEST(ReadShort, GivesTheStreamsValuesForKnownTraps) {
    const struct {
        std::string text;
        std::vector<std::int16_t> values;
    } cases[] = {
        {"", {}},
        {"128", {128}},
        {"+7", {7}},
        {"-0", {0}},
        {"00012", {12}},
        {"32767", {32767}},
        {"32768", {}},
        {"-32768", {-32768}},
        {"-32769", {}},
        {"99999999999999999999999", {}},
        {"- 5", {}},
        {"1.5", {1}},
        {"0x10", {0}},
        {"1e2", {1}},
        {"12abc", {12}},
        {"1-2+3", {1, -2, 3}},
        {"\v\f\r 255", {255}},
    };
    for (const auto& c : cases) {
        const std::vector<value_read<std::int16_t>> reads = stream_reads<std::int16_t>(c.text);
        // Fatal for the same reason as in the test for doubles: c.values is indexed up to the
        // number of stream reads.
        ASSERT_EQ(reads.size(), c.values.size()) << shown(c.text);
        for (std::size_t i = 0; i < reads.size(); ++i) {
            EXPECT_EQ(reads[i].value, c.values[i]) << shown(c.text) << " value " << i;
        }
        EXPECT_TRUE(shorts_read_like_stream(c.text));
    }
}

TEST(ReadShort, MatchesTheStreamOnTrickyWords) {
    // 65536, 4294967296 and 18446744073709551616 are 2^16, 2^32 and 2^64: each would come out as
    // 0, a valid short, if the magnitude wrapped around at that width. read_short() holds it at
    // 100000 instead, which is outside the range for either sign. The long runs of zeros make sure
    // that the value counts and not the number of digits.
    const std::string words[] = {
        "0",
        "-",
        "+",
        "--1",
        "000000000000000000000000000000032767",
        "-000000000000000000000000000000032768",
        "100000",
        "65536",
        "4294967296",
        "9223372036854775807",
        "9223372036854775808",
        "-9223372036854775808",
        "-9223372036854775809",
        "18446744073709551616",
        ".5",
        "5.",
        "\x00"
        "5"s,
        "5\x00"
        "6"s,
        "7\r8",
        "255 255 255",
    };
    for (const std::string& word : words) {
        EXPECT_TRUE(shorts_read_like_stream(word));
    }
}

// Texts built from the pieces that numbers, their traps and their
// surroundings are made of. The seed is fixed: a failure repeats.
TEST(ReadDouble, MatchesTheStreamOnGeneratedTexts) {
    text_maker make;
    for (int i = 0; i < 40000; ++i) {
        // Fatal, unlike the checks on listed words: the test ends at the first text that differs
        // instead of printing up to 120000 messages with the same cause.
        ASSERT_TRUE(doubles_read_like_stream(make.number_word()));
        ASSERT_TRUE(doubles_read_like_stream(make.printed_double()));
        ASSERT_TRUE(doubles_read_like_stream(make.random_bytes()));
    }
}

TEST(ReadShort, MatchesTheStreamOnGeneratedTexts) {
    text_maker make;
    for (int i = 0; i < 20000; ++i) {
        ASSERT_TRUE(shorts_read_like_stream(make.short_word()));
        ASSERT_TRUE(shorts_read_like_stream(make.random_bytes()));
    }
}

// Coordinates and intensity go through the overload for doubles, so a -0.0 that was read as 0.0 is
// a difference. The colours are integers without such twins, and == is enough.
bool same(const point_values& a, const point_values& b) {
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z) && same(a.intensity, b.intensity) &&
           a.red == b.red && a.green == b.green && a.blue == b.blue;
}

std::string shown(const point_values& v) {
    return shown(v.x) + " " + shown(v.y) + " " + shown(v.z) + " " + shown(v.intensity) + " " +
           shown(v.red) + " " + shown(v.green) + " " + shown(v.blue);
}

// Two earlier states that differ in every value: a value that was read
// comes out the same from both, one that was not keeps its earlier value.
const point_values earlier_a{-1.5, -2.5, -3.5, -4.5, -1, -2, -3};
const point_values earlier_b{7.25, 8.25, 9.25, 10.25, 17, 18, 19};

// Reads the line through both overloads of read_point_line(), with and without the damage flag,
// and expects the same values and the same count from each. As in reads_like_stream(), the copy
// has exactly the line's size, so a look beyond its end can be caught.
testing::AssertionResult line_reads_like_stream(std::string_view line) {
    const std::unique_ptr<char[]> copy(new char[line.size()]);
    std::copy(line.begin(), line.end(), copy.get());
    // One state would not do: on the line "-1.5 2", x is -1.5 after starting from earlier_a
    // whether it was read or skipped. Starting from earlier_b it has to change from 7.25 to -1.5.
    for (const point_values& earlier : {earlier_a, earlier_b}) {
        point_values values = earlier;
        // The size is given because the copy has no terminator at which a view made from the
        // pointer alone could stop.
        const int supplied = read_point_line(std::string_view(copy.get(), line.size()), values);
        int expected_supplied = 0;
        const point_values expected = stream_point_line(line, earlier, &expected_supplied);
        if (!same(values, expected) || supplied != expected_supplied) {
            return testing::AssertionFailure()
                   << "line " << shown(line) << " gave " << shown(values) << " (" << supplied
                   << " values) where the stream gives " << shown(expected) << " ("
                   << expected_supplied << ")";
        }
        // The same values when damage is told too, and the damage as the
        // stream sees it.
        point_values checked = earlier;
        bool damaged = false;
        const int checked_supplied =
            read_point_line(std::string_view(copy.get(), line.size()), checked, damaged);
        const bool expected_damaged = stream_line_damaged(line);
        // Asking for the damage must change neither the values nor the count, so these are
        // compared with the same expected ones as in the call without the flag.
        if (!same(checked, expected) || checked_supplied != expected_supplied ||
            damaged != expected_damaged) {
            return testing::AssertionFailure()
                   << "line " << shown(line) << " told damaged " << damaged << " with "
                   << checked_supplied << " values, the stream says " << expected_damaged
                   << " with " << expected_supplied;
        }
    }
    return testing::AssertionSuccess();
}

// The first read that fails ends the line: its value and all after it stay as they were. "1 2 3
// 0.5 10.5 20 30" gives red 10, then green fails at ".5", so green and blue keep -2 and -3
// although 20 and 30 follow. In "1.5.3 2 3 4 5 6" the first word supplies both x and y, so six
// words fill all seven values.
TEST(ReadPointLine, KeepsTheEarlierValuesFromTheFirstFailedRead) {
    const point_values& e = earlier_a;
    const struct {
        std::string line;
        point_values values;
    } cases[] = {
        {"", e},
        {"0 0 0 0.500000 0 0 0", {0, 0, 0, 0.5, 0, 0, 0}},
        {"0.929419 0.000000 -1.609801 0.316248 93 155 0",
         {0.929419, 0, -1.609801, 0.316248, 93, 155, 0}},
        {"1 2 3 0.5 10 20 30 40 extra", {1, 2, 3, 0.5, 10, 20, 30}},
        {"1 2 3", {1, 2, 3, e.intensity, e.red, e.green, e.blue}},
        {"1 2 3 0.5 10 20", {1, 2, 3, 0.5, 10, 20, e.blue}},
        {"1 2 3 0.5 32768 20 30", {1, 2, 3, 0.5, e.red, e.green, e.blue}},
        {"1 2 3 0.5 -32769 20 30", {1, 2, 3, 0.5, e.red, e.green, e.blue}},
        {"1 2 3 0.5 10.5 20 30", {1, 2, 3, 0.5, 10, e.green, e.blue}},
        {"1 2 3 1e400 5 6 7", {1, 2, 3, e.intensity, e.red, e.green, e.blue}},
        {"1e 2 3 4 5 6 7", e},
        {"1.5.3 2 3 4 5 6", {1.5, 0.3, 2, 3, 4, 5, 6}},
        {"12abc 1 2 3 4 5 6", {12, e.y, e.z, e.intensity, e.red, e.green, e.blue}},
        {"1,2,3,4,5,6,7", {1, e.y, e.z, e.intensity, e.red, e.green, e.blue}},
        {"-0 -0 -0 -0 -0 -0 -0", {-0.0, -0.0, -0.0, -0.0, 0, 0, 0}},
        {"+1 +2 +3 +4 +5 +6 +7", {1, 2, 3, 4, 5, 6, 7}},
        {"1\r2 3\r4 5 6 7\r", {1, 2, 3, 4, 5, 6, 7}},
        {"1 2\0 3 4 5 6 7"s, {1, 2, e.z, e.intensity, e.red, e.green, e.blue}},
        {"\t\v\f 1 \n 2\r\n3 4 5 6 7", {1, 2, 3, 4, 5, 6, 7}},
        {"1e-400 4.9e-324 -1e-400 5e-1 1 2 3",
         {0.0, std::numeric_limits<double>::denorm_min(), -0.0, 0.5, 1, 2, 3}},
        // Without colour, or without intensity: the rest stays.
        {"0.929419 0.000000 -1.609801 0.316248",
         {0.929419, 0, -1.609801, 0.316248, e.red, e.green, e.blue}},
        {"-1.5 +2.25 -3.125 .5\r", {-1.5, 2.25, -3.125, 0.5, e.red, e.green, e.blue}},
        {"\v1\f2\r3\n4\t ", {1, 2, 3, 4, e.red, e.green, e.blue}},
        {"-12.345678 -0 5.", {-12.345678, -0.0, 5, e.intensity, e.red, e.green, e.blue}},
        {"1 2 3 0.5x", {1, 2, 3, 0.5, e.red, e.green, e.blue}},
        {"1 2 3 0.5.5", {1, 2, 3, 0.5, e.red, e.green, e.blue}},
    };
    for (const auto& c : cases) {
        point_values values = e;
        // The returned count is not needed here; line_reads_like_stream() compares it below.
        read_point_line(c.line, values);
        EXPECT_TRUE(same(values, c.values)) << shown(c.line) << " gave " << shown(values);
        EXPECT_TRUE(line_reads_like_stream(c.line));
    }
}

// In these cases a line is whole when all seven values were read, whatever follows them, or when
// four were read and only white space follows. So "1 2 3 0.5 10 20 30x" is whole and "1 2 3 0.5x"
// is damaged, as are lines of three, five or six values. A zero byte is not white space: "1 2 3 4"
// with one at its end is damaged.
TEST(ReadPointLine, TellsDamagedLines) {
    const struct {
        std::string line;
        bool damaged;
    } cases[] = {
        {"0.929419 0.000000 -1.609801 0.316248 93 155 0", false},
        {"1 2 3 0.5 10 20 30 junk after blue", false},
        {"1 2 3 0.5 10 20 30x", false},
        {"0.929419 0.000000 -1.609801 0.316248", false},
        {"1e0 2 3 0.5", false},
        {"1 2 3 0.5 \t\r", false},
        {"\v1\f2\r3\n4\t ", false},
        {"636896.33 GARBAGE", true},
        {"1", true},
        {"", true},
        {"   ", true},
        {"1 2 3", true},
        {"1 2 3 0.5 10", true},
        {"1 2 3 0.5 10 20", true},
        {"1 2 3 0.5 junk", true},
        {"1 2 3 0.5x", true},
        {"1 2 3 0.5 10.5 20 30", true},
        {"1 2 3 0.5 32768 20 30", true},
        {"1 2 3 4\0"s, true},
    };
    for (const auto& c : cases) {
        point_values values;
        // Starts as the opposite of the expected answer, so that a call that leaves the flag unset
        // fails in either case.
        bool damaged = !c.damaged;
        read_point_line(c.line, values, damaged);
        EXPECT_EQ(damaged, c.damaged) << shown(c.line);
        EXPECT_TRUE(line_reads_like_stream(c.line));
    }
}

TEST(ReadPointLine, MatchesTheStreamOnGeneratedLines) {
    text_maker make;
    for (int i = 0; i < 20000; ++i) {
        // Each line is read four times, from two earlier states and through two overloads, which
        // makes 240000 reads in all.
        ASSERT_TRUE(line_reads_like_stream(make.point_line()));
        ASSERT_TRUE(line_reads_like_stream(make.plain_line()));
        ASSERT_TRUE(line_reads_like_stream(make.plain_line()));
    }
}

TEST(ReadPointLine, MatchesTheStreamOnGeneratedLinesWithoutColour) {
    text_maker make(31);
    for (int i = 0; i < 20000; ++i) {
        // Four values leave the colours as they were and still make a whole line; three leave the
        // intensity too, and the line counts as damaged. Lines of both lengths are therefore tried
        // in every round.
        ASSERT_TRUE(line_reads_like_stream(make.plain_line(4)));
        ASSERT_TRUE(line_reads_like_stream(make.plain_line(3)));
    }
}

// Plain lines are read from masks of up to 63 characters, with numbers of
// up to 16 characters and 15 digits, colours of up to four digits within
// 16 characters; short lines from a copy. Every limit, met and passed.
TEST(ReadPointLine, MatchesTheStreamAtTheLimitsOfPlainLines) {
    // Digits and characters are limited separately: "123456789012345." has 15 digits in 16
    // characters, "1234567890123456" has 16 of both, and "-1234567890123456" has 17 characters. A
    // word with two points supplies two values, so "1.2.3 2 3 4 5 6 7" gives x 1.2, y 0.3 and z 2,
    // and its last word is not used. Strings with a zero byte are made with their length, since
    // they would otherwise end at that byte.
    const std::string words[] = {
        "1 2 3 4 5 6 7",
        "-0.5 +1.25 .5 5. 0 -0 +0",
        "123456789012345 -.123456789012345 12345678.1234567 1234567.12345678 1 2 3",
        "1234567890123456 2 3 4 5 6 7",
        "123456789012345. 2 3 4 5 6 7",
        ".1234567890123456 2 3 4 5 6 7",
        "-1234567890123456 2 3 4 5 6 7",
        "12345678901234567 2 3 4 5 6 7",
        "9007199254740993 9007199254740993. 0.9007199254740993 1 1 2 3",
        "999999999999999 99999999.9999999 1 2 3 4 5",
        "1 2 3 4 9999 -9999 +9999",
        "1 2 3 4 10000 0 0",
        "1 2 3 4 32767 -32768 0",
        "1 2 3 4 32768 0 0",
        "1 2 3 4 0 0 -32769",
        "1 2 3 4 0000 0000 0000",
        "1 2 3 4 00001 1 1",
        "1 2 3 4 1111  2222  333",
        "1 2 3 4 1111  2222   3333",
        "1 2 3 4 - 1 2",
        "1 2 3 4 1 2 -",
        "- 2 3 4 5 6 7",
        ". 2 3 4 5 6 7",
        "-. 2 3 4 5 6 7",
        "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22 23 24 25 26 27",
        "1 2 3 4 5 6 7 junk after the colours",
        "1 2 3 4 5 6 7x",
        "1 2 3 4 5 6 7.5",
        "1 2 3 4 5 6.5 7",
        "1 2 3 4 5 6-7",
        "1-2 3 4 5 6 7 8",
        "1 2 3 4e0 5 6 7",
        "1 2 3 1.5.5 6 7 8",
        "1 2 3 4 5 6",
        "1 2 3 4 5 6 7\r",
        std::string("1 2 3 4 5 6 7\0", 14),
        std::string("1 2 3\0 4 5 6 7", 15),
        "\v1\f2\r3\n4\t5 6 7",
        "-12.345678 -12.345678 -12.345678 0.123456 255 255 255 and the rest",
        // Two points in a word, in each of the four doubles and beyond them.
        "1.2.3 2 3 4 5 6 7",
        "1 2..3 3 4 5 6 7",
        "1 2 .3. 4 5 6 7",
        "1 2 3 4.5. 5 6 7",
        "1 2 3 4.. 5 6 7",
        "1 2 3 4 5. 6 7",
        "1 2 3 4 5 6 .7",
        "1 2 3 4 5 6 7 8.9.0",
        "1.5 2.5 3.5 4.5 5 6 7 .. . 1.2.3",
        // Points and signs at the edges of words.
        "-.5 +.5 -5. +5. 1 2 3",
        ". . . . 1 2 3",
        "1 . 3 4 5 6 7",
        "1 2 3 . 5 6 7",
        "1 2 3 -. 5 6 7",
        "1 2 3 4 +5 -6 +0",
        "1 2 3 4 +-5 6 7",
        "1.000000000000000 2 3 4 5 6 7",
        "1 2 3 .000000000000001 5 6 7",
        "1 2 3 .0000000000000001 5 6 7",
        "0 0 0 0.500000 0 0 0",
        "0 0 0 0.500000 0 0 0 ",
        // x, y or z in the last 16 characters of a long line, the intensity
        // there, and the doubles of a short line far from its start.
        "-12.345678 -12.345678 1 0.5 1 2 3",
        "-12.3456789 -12.3456789 -1.5 0.5 1 2 3",
        "123456789.12345 123456789.12345 1 2 3 4 5",
        "-1.234567 -2.345678 -3.456789 0.500 1 2 3",
        "-1.234567 -2.345678 -3.456789 -0.5 -1 -2 -3",
        "1.0000000 2.000000 3 4 5 6 7",
        "1.00000 2.0000000 3.00000 4.5 5 6 7",
        "1 2 3 123456789012.12 5 6 7",
        // Colours with signs, and 15 or 16 characters from just before the
        // first of them to the end of the last.
        "1 2 3 4 -255 +255 -0",
        "1 2 3 4 -1 2 -3",
        "1 2 3 4 1111  2222 333",
        "1 2 3 4 -1111 -2222 -333",
        "1 2 3 4 -1111 -2222 -3333",
        "-12.345678 -12.345678 -12.345678 0.5 1111  2222 333",
        "-12.345678 -12.345678 -12.345678 0.5 -1111 -2222 -3333",
        // Four values (no colour) and three (no intensity either): the
        // same limits, the last word at the end of the line, and lines of
        // five or six words, which are no such lines.
        "1 2 3 4",
        "1 2 3",
        "-0.5 +1.25 .5 5.",
        "-0 -0 -0 -0",
        "123456789012345 -.123456789012345 12345678.1234567 1234567.12345678",
        "123456789012345 -.123456789012345 12345678.1234567",
        "1234567890123456 2 3 4",
        "1 2 3 1234567890123456",
        "1 2 3 .1234567890123456",
        "1 2 1234567890123456",
        "9007199254740993 1 2 0.9007199254740993",
        "1.2.3 2 3 4",
        "1 2 3 4.5.",
        "1 2 3..",
        "1 2 3 -",
        "1 2 3 +-4",
        "1 2 3 4-",
        "1 2 -3-",
        "- 2 3 4",
        ". . . .",
        "1 2 3 4x",
        "1 2 3 4e0",
        "1 2 3e0",
        "1 2 3 4,",
        std::string("1 2 3 4\0", 8),
        std::string("1 2\0 3 4", 8),
        "1 2 3 4\r",
        "1 2 3\r",
        "-12.345678 -12.345678 -12.345678 0.123456\r",
        "\v1\f2\r3\n4\t",
        "1\t\t2  3\r\r4\r\r",
        "1 2 3 4 5",
        "1 2 3 4 5 6",
        "1 2",
        // z and the intensity, or y, in the last 16 characters of a long
        // line.
        "-1234.567890 -1234.567890 1.5 0.5",
        "123456789.12345 123456789.12345 1 2",
        "       -123456789012345. -1.5 2 3",
        "       -123456789012345. -1.5 2",
        "-12.3456789012 -12.3456789012 1.5",
    };
    for (const std::string& line : words) {
        EXPECT_TRUE(line_reads_like_stream(line));
    }
    // Every line length up to 70, the numbers near either end.
    const std::string tails[] = {"1 2 3 4 5 6 7",
                                 "-1.5 2.25 -3.125 0.5 255 -1 +7",
                                 "0.929419 0.000000 -1.609801 0.316248 93 155 0",
                                 "1 2 3 4",
                                 "-1.5 2.25 -3.125 0.5",
                                 "0.929419 0.000000 -1.609801 0.316248",
                                 "1.2.3 22 33 44",
                                 "1 2 3",
                                 "1.2.3 22 33",
                                 "-12.345678 -12.345678 -12.345678"};
    // The line "1 2 3 4 5 6 7" has 13 characters, so it passes from 63 to 64 between 50 and 51
    // blanks; longer tails do so with fewer. The ten tails in three placements make 1830 lines.
    for (std::size_t padding = 0; padding <= 60; ++padding) {
        for (const std::string& tail : tails) {
            const std::string blanks(padding, ' ');
            EXPECT_TRUE(line_reads_like_stream(blanks + tail));
            EXPECT_TRUE(line_reads_like_stream(tail + blanks));
            // Puts the blanks after the first word, so that it lies at the start of the line while
            // the others move towards the end and past the reach of the masks. The copy of the
            // tail lasts until the check is done.
            EXPECT_TRUE(line_reads_like_stream(std::string(tail).insert(tail.find(' '), blanks)));
        }
    }
    // Lines of four or three words whose last word ends at or near the end
    // of the masks, after a word with two points or after plain words.
    const std::pair<std::string, std::string> ends[] = {
        {"1.2.3 22 ", "33 44"}, {"1.2.3 22", "33"}, {"1 2 3", "44"}, {"-1.5 2.5 3.5 ", "4."}};
    // Runs from three below the limit of 63 characters to three above it. The last character is at
    // offset 62 for a size of 63 and at offset 63 for the next size.
    for (std::size_t size = 60; size <= 66; ++size) {
        for (const auto& [head, last] : ends) {
            // Fills the middle so that the whole line has exactly `size` characters. Head and last
            // word together have at most 15, so the unsigned difference cannot wrap around: at
            // least 45 blanks are left.
            const std::string blanks(size - head.size() - last.size(), ' ');
            EXPECT_TRUE(line_reads_like_stream(head + blanks + last));
        }
    }
}

} // namespace
} // namespace rangekit::ptx
