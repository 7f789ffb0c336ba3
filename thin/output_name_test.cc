/*
 * Pins the text that goes into output names against literal tables: one test for how stem, row,
 * column and index are joined, one for how numbers print. No file is touched.
 */
#include "thin/output_name.h"

#include <gtest/gtest.h>

namespace rangekit::thin {
namespace {

// A '.' counts even when it stands in a directory: "data.d/scan" gives "scan_2X2.ptx" without the
// index, while "data/scan" falls to the indexed "subs_" form.
TEST(OutputName, StemAfterLastSlashBeforeLastDot) {
    const struct {
        const char* input;
        std::size_t index;
        const char* row;
        const char* col;
        const char* expected;
    } cases[] = {
        {"scans/site1.ptx", 0, "0.5", "0.25", "site1_0.5X0.25.ptx"},
        {"site1.ptx", 0, "2", "3", "site1_2X3.ptx"},
        {"a.b/scan.old.ptx", 0, "4", "4", "scan.old_4X4.ptx"},
        {"data/scan", 2, "0.5", "0.5", "subs_0.5X0.5_2.ptx"},
        {"data.d/scan", 0, "2", "2", "scan_2X2.ptx"},
        {"D:\\data\\site1.ptx", 0, "1", "0.5", "D:\\data\\site1_1X0.5.ptx"},
        {"scan.txt", 5, "-3", "2", "scan_-3X2.ptx"},
        {".ptx", 0, "1", "1", "_1X1.ptx"},
        {"dir/", 0, "1", "1", "subs_1X1_0.ptx"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(derive_output_name(c.input, c.index, c.row, c.col), c.expected) << c.input;
    }
}

TEST(OutputName, ValuesAsAStreamWritesThem) {
    EXPECT_EQ(value_text(0.5f), "0.5");
    EXPECT_EQ(value_text(1.0f), "1");
    EXPECT_EQ(value_text(0.3333333f), "0.333333");
    EXPECT_EQ(value_text(0.1f), "0.1");
    EXPECT_EQ(value_text(0.00001f), "1e-05");
    EXPECT_EQ(value_text(-4), "-4");
}

} // namespace
} // namespace rangekit::thin
