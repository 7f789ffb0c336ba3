/*
 * Tests read_affine_map() on text held in memory and scan_output_base() on plain names. The matrix
 * tests check the outcome and, in most cases, where the stream stands afterwards, since a reader
 * goes on from there. The name tests run a table of inputs and compare whole results.
 */
#include "ptx/affine_map.h"
#include "ptx/scan_name.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using rangekit::ptx::scan_output_base;
namespace ptx = rangekit::ptx;

TEST(ReadAffineMap, ReadsSixteenNumbersRowMajorInFileOrder) {
    // Text after the fourth number, be it a word or a fifth number, must not disturb the reading.
    std::istringstream in("1 2 3 4\n5 6 7 8 ignored\n9 10 11 12 13\n-1.5e2 0.25 +3 4\nnext\n");
    rangekit::ptx::stream_source source(in);
    ptx::affine_map map;
    ASSERT_TRUE(ptx::read_affine_map(source, map));
    const double expected[4][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}, {-150, 0.25, 3, 4}};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(map.m[i][j], expected[i][j]) << i << "," << j;
        }
    }
    EXPECT_EQ(source.next_line(), "next");
}

TEST(ReadAffineMap, ALineWithoutFourNumbersFailsAndLaterLinesStay) {
    struct map_case {
        std::string text;
        std::string next_line; // what follows the failed read
    };
    // The failing line is consumed and the one after it is not: with "1 0 0" first, "0 1 0 0"
    // comes next. An unfinished exponent, "inf" and an empty line count as a missing number.
    const map_case cases[] = {
        {"1 0 0\n0 1 0 0\nrest\n", "0 1 0 0"},
        {"1 0 0 0\n0 1 x 0\nrest\n", "rest"},
        {"1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1e\nrest\n", "rest"},
        {"1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 inf\nrest\n", "rest"},
        {"1 0 0 0\n\n0 0 1 0\n", "0 0 1 0"},
        {"1 0 0 0\n0 1 0 0\n", ""},
    };
    for (const map_case& c : cases) {
        SCOPED_TRACE(c.text);
        std::istringstream in(c.text);
        rangekit::ptx::stream_source source(in);
        ptx::affine_map map;
        EXPECT_FALSE(ptx::read_affine_map(source, map));
        EXPECT_EQ(source.next_line(), c.next_line);
    }
}

TEST(ReadAffineMap, LastLineMayEndTheInputWithoutALineFeed) {
    std::istringstream in("1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1");
    rangekit::ptx::stream_source source(in);
    ptx::affine_map map;
    EXPECT_TRUE(ptx::read_affine_map(source, map));
    EXPECT_EQ(map.m[3][3], 1.0);
}

TEST(ScanOutputBase, LastFourCharactersAfterTheLastSlashGiveWayToTheNumber) {
    struct name_case {
        std::string input;
        unsigned scan;
        std::string base;
    };
    // Four characters go whatever they are: "noext" leaves "n" and "abcd" nothing, while "abc" is
    // too short and stays whole.
    const name_case cases[] = {
        {"site3.ptx", 0, "site3_0"},
        {"scans/site3.ptx", 12, "site3_12"},
        {"/abs/path/x.PTX", 1, "x_1"},
        {"noext", 0, "n_0"},
        {"abcd", 2, "_2"},
        {"abc", 0, "abc_0"},
        {"", 0, "_0"},
        {"dir/", 0, "_0"},
        {"D:\\data\\site3.ptx", 0, "D:\\data\\site3_0"},
        {"a.b/c.ptx.ptx", 4294967295u, "c.ptx_4294967295"},
    };
    for (const name_case& c : cases) {
        EXPECT_EQ(scan_output_base(c.input, c.scan), c.base) << c.input;
    }
}

} // namespace
