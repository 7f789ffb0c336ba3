/*
 * Checks the line and number readers of ptx_read.h on fixed texts held in memory. The parsers go
 * through tables of lines and expected results, and a failure prints the line at fault. The tests
 * of next_line and read_count use a string stream instead, because the position or flags they
 * leave behind are part of their contract. Calls on one stream build on each other: each goes on
 * where the one before stopped, so their order matters.
 */
#include "ptx/ptx_read.h"

#include <gtest/gtest.h>

#include <sstream>

namespace rangekit::ptx {
namespace {

// Zero and failure are different answers: "000" gives 0, while text that is no count gives -1.
// "2147483648" passes the digit check and fails only when it is extracted into an int.
TEST(ParseCount, AcceptsOnlyTrimmedDigitLines) {
    const struct {
        const char* line;
        int expected;
    } cases[] = {
        {"640", 640},       {"  640\t", 640},
        {"\n640\n", 640},   {"7", 7},
        {"0", 0},           {"000", 0},
        {"0012", 12},       {"2147483647", 2147483647},
        {"2147483648", -1}, {"99999999999999999999", -1},
        {"-5", -1},         {"+5", -1},
        {"6.0", -1},        {"640 480", -1},
        {"12a", -1},        {"640\r", -1}, // a carriage return is not trimmed
        {"\v640", -1},      {"", -1},
        {"   ", -1},        {" \t\n", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_count(c.line), c.expected) << "line \"" << c.line << "\"";
    }
}

// An empty line ends the search but is itself consumed, so "\n640\n" leaves "640\n". In "0\n0\n"
// both lines parse, yet neither is positive, and the search runs to the end.
TEST(ReadCount, PassesOverNonCountLinesAndStopsAtEmptyOrEnd) {
    const struct {
        const char* input;
        int expected;
        const char* rest; // what is left in the stream afterwards
    } cases[] = {
        {"scan\n0\n640\nnext\n", 640, "next\n"},
        {"\n640\n", -1, "640\n"},
        {"", -1, ""},
        {"abc", -1, ""},
        {"640 480\n-3\n12\n", 12, ""},
        {"# comment\n5\n", 5, ""},
        {"5\r\nx", 5, "x"},
        {"0\n0\n", -1, ""},
        {"text\n\n7\n", -1, "7\n"},
    };
    for (const auto& c : cases) {
        std::istringstream in(c.input);
        EXPECT_EQ(read_count(in), c.expected) << "input \"" << c.input << "\"";
        std::string rest;
        // The search may end with eof or fail set, and a stream in that state gives no more text.
        in.clear();
        // No input holds a NUL, so with it as delimiter getline takes everything left, line feeds
        // included.
        std::getline(in, rest, '\0');
        EXPECT_EQ(rest, c.rest) << "input \"" << c.input << "\"";
    }
}

TEST(NextLine, LineEndsCommentsAndEndOfInput) {
    std::istringstream in("a b\r\n#skipped\n#also\n\nc\r\r\nlast\r");
    EXPECT_EQ(next_line(in), "a b");
    EXPECT_EQ(next_line(in), ""); // the '#' lines are passed over, the empty line is read
    EXPECT_FALSE(in.eof());
    EXPECT_EQ(next_line(in), "c\r");    // one carriage return belongs to the line end
    EXPECT_EQ(next_line(in), "last\r"); // no line feed: nothing is a line end
    EXPECT_TRUE(in.eof());
    // Reading the last line sets eof alone; fail comes only with the next call, which finds no
    // line.
    EXPECT_FALSE(in.fail());
    EXPECT_EQ(next_line(in), "");
    EXPECT_TRUE(in.fail());
}

TEST(NextLine, FinalLineWithoutLineFeedSetsEof) {
    std::istringstream in("1 2 3");
    EXPECT_EQ(next_line(in), "1 2 3");
    EXPECT_TRUE(in.eof());
    EXPECT_EQ(next_line(in), "");
}

TEST(NextLine, CommentAsLastLineEndsTheInput) {
    std::istringstream in("#x");
    EXPECT_EQ(next_line(in), "");
    EXPECT_TRUE(in.eof());
    EXPECT_TRUE(in.fail());
}

TEST(ParseThreeNumbers, ReadsThreeLeadingNumbers) {
    const struct {
        const char* line;
        bool ok;
        double x;
    } cases[] = {
        {"1 2 3", true, 1.0},
        {" -1.5e3\t2 3 more text", true, -1500.0},
        {"0 0 0 extra words", true, 0.0},
        {".5 1 1", true, 0.5},
        {"+2 1 1", true, 2.0},
        {"1 2", false, 0},
        {"1,2,3", false, 0},
        {"", false, 0},
        {"1 2 1e", false, 0}, // a dangling exponent fails
        {"1 2 1e+", false, 0},
        {"1 2 -", false, 0},
        {"1 2 .", false, 0},
        {"1 2 0x10", true, 1.0}, // reads the 0, the rest is not looked at
        {"1 2 inf", false, 0},
        {"1 2 nan", false, 0},
        {"1 2 1e39", false, 0}, // out of single-precision range
    };
    for (const auto& c : cases) {
        const parsed_point p = parse_three_numbers(c.line);
        EXPECT_EQ(p.ok, c.ok) << "line \"" << c.line << "\"";
        // A failed parse keeps what it had read, x being 1 for "1 2", so the coordinates are
        // compared only on success.
        if (c.ok) {
            EXPECT_EQ(p.x, c.x) << "line \"" << c.line << "\"";
            EXPECT_EQ(p.w, 1.0);
        }
    }
}

TEST(ParseThreeNumbers, WidensFromSinglePrecision) {
    const parsed_point p = parse_three_numbers("0.1 0.2 0.3");
    EXPECT_EQ(p.x, static_cast<double>(0.1f));
    EXPECT_EQ(p.z, static_cast<double>(0.3f));
}

TEST(ParseFourNumbers, NeedsFourNumbers) {
    double v[4];
    EXPECT_TRUE(parse_four_numbers("1 0 0 0 5", v));
    EXPECT_EQ(v[0], 1.0);
    EXPECT_TRUE(parse_four_numbers("0.1 2 3 4", v));
    EXPECT_EQ(v[0], 0.1); // double precision, unlike pose lines
    EXPECT_FALSE(parse_four_numbers("1 0 0", v));
    EXPECT_FALSE(parse_four_numbers("", nullptr));
}

} // namespace
} // namespace rangekit::ptx
