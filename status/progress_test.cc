// The status line's text: what it shows, and that it never outgrows the
// terminal's width, which would wrap it onto a second row that no carriage
// return erases.
#include "status/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace rangekit::status {
namespace {

TEST(StatusText, ShowsShareRateAndTimeLeft) {
    struct row {
        const char* name;
        std::uint64_t bytes_read, size;
        double seconds;
        unsigned columns;
        const char* expected;
    };
    const row rows[] = {
        {"scans/big.ptx", 450'000'000, 1'000'000'000, 10, 80,
         "scans/big.ptx   45%  45.0 MB/s  0:13 left"},
        {"big.ptx", 1'000'000'000, 1'000'000'000'000, 10, 80,
         "big.ptx    0%  100 MB/s  2:46:30 left"},
        {"big.ptx", 999'000'000'000, 1'000'000'000'000, 10, 80,
         "big.ptx   99%  99.9 GB/s  0:01 left"},
        // The size is not known (a pipe), or the file grew while read.
        {"-", 1'500'000'000, 0, 3, 80, "-  1.50 GB  500 MB/s"},
        {"grown.ptx", 2'000, 1'000, 1, 80, "grown.ptx  2.00 kB  2.00 kB/s"},
        // Narrow terminals: the rate goes first, then the time left, then
        // the name; the name is cut from the front.
        {"a_folder_with_a_long_name/scan.ptx", 450, 1000, 10, 30, ".../scan.ptx   45%  0:13 left"},
        {"a_folder_with_a_long_name/scan.ptx", 450, 1000, 10, 24, "..._name/scan.ptx   45%"},
        {"a_folder_with_a_long_name/scan.ptx", 450, 1000, 10, 8, "45%"},
        {"a_folder_with_a_long_name/scan.ptx", 450, 1000, 10, 1, ""},
        // Control characters would move the cursor.
        {"a\tb\x1b[2J\n.ptx", 1, 2, 1, 80, "a?b?[2J?.ptx   50%  1 B/s  0:01 left"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(status_text(r.name, r.bytes_read, r.size, r.seconds, r.columns), r.expected)
            << r.name << " in " << r.columns << " columns";
    }
}

TEST(StatusText, FitsEveryWidth) {
    const std::string names[] = {"s.ptx", std::string(300, 'n') + ".ptx",
                                 "\xc3\xbc"
                                 "berlanger_Dateiname_f\xc3\xbcr_den_Scan.ptx"};
    for (const std::string& name : names) {
        for (unsigned columns = 1; columns <= 120; ++columns) {
            for (const std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1} << 40}) {
                const std::string text = status_text(name, 123'456'789, size, 7.5, columns);
                EXPECT_LE(text.size(), columns - 1) << name << " in " << columns << " columns";
                // Not cut inside a UTF-8 character.
                const std::size_t dots = text.rfind("...", 0) == 0 ? 3 : 0;
                if (text.size() > dots) {
                    EXPECT_NE(static_cast<unsigned char>(text[dots]) & 0xc0, 0x80) << text;
                }
            }
        }
    }
}

} // namespace
} // namespace rangekit::status
