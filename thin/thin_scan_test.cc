/*
 * Checks the step and count arithmetic and the thinning of whole inputs, by output bytes, messages
 * and where reading stopped. thin_stream() runs an input through standard streams and thin_fast()
 * runs it through the block reader and the file writer, both giving a thin_run. Written-out cases
 * pin down the stream way, which then serves as the reference for the fast way on random inputs.
 * Messages are caught by swapping the buffer of std::cerr, so it must be put back after each run.
 */
#include "thin/thin_scan.h"

#include "ptx/file_source.h"
#include "ptx/line_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <unistd.h>

namespace rangekit::thin {
namespace {

TEST(StepFromValue, FactorsUseTheDoubleReciprocalTruncated) {
    const struct {
        float factor;
        std::uint32_t step;
    } cases[] = {
        {1.0f, 1},
        {0.9f, 1},
        {0.75f, 1},
        {0.5f, 2},
        {0.4f, 2},
        {0.3333f, 3},
        {0.3f, 3},
        {0.25f, 4},
        {0.2f, 4},
        {0.125f, 8},
        {0.1f, 9},
        {0.05f, 19},
        {0.02f, 50},
        {0.01f, 100},
        {2.3283064e-10f, 4294967295u}, // 2^-32: the reciprocal does not fit
        {1e-30f, 4294967295u},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(step_from_value(c.factor, false), c.step) << "factor " << c.factor;
    }
}

// Near 2^32 single precision moves in steps of 256 or more, so the patterns of -1 and -7 both
// round to 4294967296, one past the largest step, and are clamped.
TEST(StepFromValue, SkipsAreTheStepClampedToUnsigned32) {
    EXPECT_EQ(step_from_value(1.0f, true), 1u);
    EXPECT_EQ(step_from_value(16777216.0f, true), 16777216u);
    // A negative skip arrives as its unsigned pattern in single precision.
    EXPECT_EQ(step_from_value(static_cast<float>(static_cast<std::uint32_t>(-1)), true),
              4294967295u);
    EXPECT_EQ(step_from_value(static_cast<float>(static_cast<std::uint32_t>(-7)), true),
              4294967295u);
}

TEST(ThinnedCount, IsExactForEveryCount) {
    // (10 + 3) / 4 is 3, for the indices 0, 4 and 8.
    EXPECT_EQ(thinned_count(10, 4), 3u);
    EXPECT_EQ(thinned_count(7, 3), 3u);
    EXPECT_EQ(thinned_count(5, 100), 1u);
    EXPECT_EQ(thinned_count(2147483647, 1), 2147483647u);
    // The sum before the division is 6442450941, which needs 64 bits; wrapped to 32 bits it would
    // give 0.
    EXPECT_EQ(thinned_count(2147483647, 4294967295u), 1u);
    EXPECT_EQ(thinned_count(16777217, 2), 8388609u); // single precision would round this
}

// The messages name the input as they are given it, blanks and all.
const std::string input_name = "scans/site 1.ptx";

struct thin_run {
    std::string output;
    std::string messages;
    // Tells whether the input was used up when the loop stopped. thin_file() discards the output
    // when it was not.
    bool at_end = false;
};

// Thins a whole input the way the per-file loop does, on streams.
thin_run thin_stream(const std::string& input, float row, float col, bool skips) {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream messages;
    // The buffer belongs to a local stream, so std::cerr must have its own back before this
    // function returns.
    std::streambuf* saved = std::cerr.rdbuf(messages.rdbuf());
    while (thin_scan(in, out, row, col, skips, input_name)) {
    }
    std::cerr.rdbuf(saved);
    return {out.str(), messages.str(), in.eof()};
}

// Four pose lines of three numbers, then four matrix lines of four, in the order thin_scan() reads
// them.
const std::string header = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
// Each point is named by its first and second index, so an output shows which positions were kept:
// p21 is index 2 along the first count and 1 along the second.
const std::string grid_3x2 = "3\n2\n" + header + "p00\np01\np10\np11\np20\np21\n";
// Ends every run over complete scans: the loop asks for one scan more, and thin_scan() warns when
// it finds no count.
const std::string end_warning = "WARNING: could not find rows count in file scans/site 1.ptx\n";

TEST(ThinScan, KeepsEveryStepthPositionOfBothCounts) {
    const struct {
        const char* name;
        std::string input;
        // The row value acts along the second count and the column value along the first. A column
        // factor of 0.5 on 3 by 2 points has step 2, keeps the outer indices 0 and 2, and writes
        // the counts 2 and 2.
        float row, col;
        bool skips;
        std::string output;
    } cases[] = {
        {"copy", grid_3x2, 1, 1, false, grid_3x2},
        {"column factor thins the first count and outer index", grid_3x2, 1, 0.5f, false,
         "2\n2\n" + header + "p00\np01\np20\np21\n"},
        {"row factor thins the second count and inner index", grid_3x2, 0.5f, 1, false,
         "3\n1\n" + header + "p00\np10\np20\n"},
        {"both", grid_3x2, 0.5f, 0.5f, false, "2\n1\n" + header + "p00\np20\n"},
        {"skip larger than the count keeps index 0", grid_3x2, 5, 5, true,
         "1\n1\n" + header + "p00\n"},
        {"negative skip keeps index 0", grid_3x2, 4294967296.0f, 1, true,
         "3\n1\n" + header + "p00\np10\np20\n"},
        {"counts are rewritten plainly", "  003\t\n2\n" + header + "a\nb\nc\nd\ne\nf\n", 1, 1,
         false, "3\n2\n" + header + "a\nb\nc\nd\ne\nf\n"},
        {"lines before a count are not copied", "junk\n0\n1 2\n1\n1\n" + header + "p\n", 1, 1,
         false, "1\n1\n" + header + "p\n"},
        {"two scans back to back", grid_3x2 + grid_3x2, 1, 0.5f, false,
         "2\n2\n" + header + "p00\np01\np20\np21\n" + "2\n2\n" + header + "p00\np01\np20\np21\n"},
        {"CRLF reads like LF",
         "3\r\n1\r\n0 0 0\r\n1 0 0\r\n0 1 0\r\n0 0 1\r\n1 0 0 0\r\n0 1 0 0\r\n"
         "0 0 1 0\r\n0 0 0 1\r\na\r\nb\r\nc\r\n",
         1, 1, false, "3\n1\n" + header + "a\nb\nc\n"},
        {"'#' lines are passed over", "#c\n1\n#c\n2\n" + header + "#c\nx\n#c\ny\n", 1, 1, false,
         "1\n2\n" + header + "x\ny\n"},
        {"last point line without a line feed", "1\n2\n" + header + "x\ny", 1, 1, false,
         "1\n2\n" + header + "x\ny\n"},
    };
    for (const auto& c : cases) {
        const thin_run run = thin_stream(c.input, c.row, c.col, c.skips);
        EXPECT_EQ(run.output, c.output) << c.name;
        // Compared whole, so an unexpected extra message fails the case as well.
        EXPECT_EQ(run.messages, end_warning) << c.name;
        EXPECT_TRUE(run.at_end) << c.name;
    }
}

// The expected outputs show how far writing gets before a scan breaks. Counts and pose lines are
// written as soon as each is accepted, but the matrix only once all four lines are read, so a bad
// third matrix line leaves no matrix line behind.
TEST(ThinScan, ReportsBrokenScansAndWhereTheInputStopped) {
    const std::string pose = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
    const struct {
        const char* name;
        std::string input;
        std::string output;
        std::string messages;
        bool at_end;
    } cases[] = {
        {"file ends after the first count", "3\n", "3\n",
         "ERROR: could not find columns count in file scans/site 1.ptx\n", true},
        {"empty line instead of the second count", "3\n\n3\n", "3\n",
         "ERROR: could not find columns count in file scans/site 1.ptx\n", false},
        {"second pose line holds text", "1\n1\n0 0 0\nabc\n" + header, "1\n1\n0 0 0\n",
         "ERROR: could not find trasformation in file scans/site 1.ptx\n", false},
        {"third matrix line with three numbers",
         "1\n1\n" + pose + "1 0 0 0\n0 1 0 0\n0 0 1\n0 0 0 1\np\n", "1\n1\n" + pose,
         "ERROR: could not find affine map in file scans/site 1.ptx\n", false},
        {"matrix missing at the end", "1\n1\n" + pose + "1 0 0 0\n", "1\n1\n" + pose,
         "ERROR: could not find affine map in file scans/site 1.ptx\n", true},
        {"input ends among the point lines", "2\n2\n" + header + "a\nb\nc\n",
         "2\n2\n" + header + "a\nb\nc\n", "ERROR: found incomplete scan in file scans/site 1.ptx\n",
         true},
        {"blank lines after the last scan end the file", grid_3x2 + "\n  \n\t\r\n\n", grid_3x2,
         end_warning, true},
        {"an empty line with more text behind it", grid_3x2 + "\n\ntext\n", grid_3x2, end_warning,
         false},
        {"a '#' line is not blank", grid_3x2 + "\n#x\n", grid_3x2, end_warning, false},
        {"empty input", "", "", end_warning, true},
    };
    for (const auto& c : cases) {
        // Both steps are 1, so the point lines take the branch of copy_point_lines() that passes
        // the whole scan at once.
        const thin_run run = thin_stream(c.input, 1, 1, false);
        EXPECT_EQ(run.output, c.output) << c.name;
        EXPECT_EQ(run.messages, c.messages) << c.name;
        EXPECT_EQ(run.at_end, c.at_end) << c.name;
    }
}

// The same run through the block reader and the buffered file writer.
thin_run thin_fast(const std::string& input, float row, float col, bool skips, std::size_t capacity,
                   std::size_t sink_capacity, ptx::window_scanner scanner) {
    std::FILE* in_file = std::tmpfile();
    std::FILE* out_file = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in_file);
    // The source reads from the descriptor and does not see the buffer of the FILE, so the text
    // must be flushed and the offset set back first.
    std::fflush(in_file);
    std::rewind(in_file);
    ptx::file_source source(fileno(in_file), capacity, scanner);
    // The sink gets a duplicate, so out_file stays usable after the sink is closed.
    ptx::file_sink sink(::dup(fileno(out_file)), sink_capacity);
    std::ostringstream messages;
    std::streambuf* saved = std::cerr.rdbuf(messages.rdbuf());
    while (thin_scan(source, sink, row, col, skips, input_name)) {
    }
    std::cerr.rdbuf(saved);
    // Closing comes before reading back, since the sink may still hold buffered output.
    EXPECT_TRUE(sink.close());
    thin_run run{"", messages.str(), source.at_end()};
    // The duplicate shares its offset with out_file, so the writing has left it behind the last
    // byte.
    std::rewind(out_file);
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, out_file)) > 0;) {
        run.output.append(chunk, got);
    }
    std::fclose(in_file);
    std::fclose(out_file);
    return run;
}

// PTX files full of what a block copy can get wrong. Dense oddities exercise
// the line-by-line paths; sparse ones leave long clean stretches between them,
// of LF lines, of CR LF lines or of both mixed.
std::string odd_ptx(std::mt19937& rng) {
    std::string text;
    const int scans = 1 + static_cast<int>(rng() % 3);
    for (int s = 0; s < scans; ++s) {
        const bool sparse = rng() % 2 == 0;
        // A sparse scan has up to 90 by 90 points, a dense one up to 9 by 9.
        const auto first = 1 + rng() % (sparse ? 90 : 9);
        const auto second = 1 + rng() % (sparse ? 90 : 9);
        const char* eol = rng() % 3 == 0 ? "\r\n" : "\n";
        // Point lines end as the header does, or either way line by line.
        const bool mixed = !sparse || rng() % 3 == 0;
        text += std::to_string(first) + eol + std::to_string(second) + eol;
        for (int i = 0; i < 4; ++i) {
            text += std::string("0 0 ") + std::to_string(i) + eol;
        }
        for (int i = 0; i < 4; ++i) {
            text += std::string("1 0 0 ") + std::to_string(i) + eol;
        }
        for (std::uint64_t k = 0; k < first * second; ++k) {
            // Five of the values drawn put an oddity before the point: 5 in 12 for dense scans, 5
            // in 600 for sparse ones, or about one every 120 points.
            switch (rng() % (sparse ? 600 : 12)) {
            case 0:
                text += "#comment";
                text += eol;
                break;
            case 1:
                text += "\r\n";
                break;
            case 2:
                // Up to 199 characters, more than the smallest buffers hold; a draw of 0 leaves an
                // empty line.
                text.append(rng() % 200, 'x');
                text += eol;
                break;
            case 3:
                // One carriage return more than a CR LF line end has.
                text += "0 0 0 0.5 0 0 0\r\r\n";
                break;
            case 4:
                // Carriage returns without a line feed, at the start, in the middle and before the
                // line end.
                text += "\r1 2\r3 0.5 4 5 6\r";
                text += eol;
                break;
            default:
                break;
            }
            // The running number tells the points of a scan apart, so a lost, repeated or
            // misplaced line changes the output.
            text += std::to_string(k) + " 1.5 -2.25 3 0.5 10 20 30";
            text += mixed ? (rng() % 2 ? "\n" : "\r\n") : eol;
        }
    }
    switch (rng() % 5) {
    case 0:
        // Cuts at most 39 bytes. Even the smallest scan has 60 bytes of counts and header, so the
        // size cannot go below zero.
        text.resize(text.size() - rng() % 40);
        break; // cut anywhere
    case 1:
        text += "\n\n  \r\n";
        break;
    case 2:
        text += "\n#x\n";
        break;
    case 3:
        // With a CR LF ending the carriage return stays as the last byte.
        if (text.back() == '\n')
            text.pop_back();
        break;
    default:
        break;
    }
    return text;
}

TEST(ThinScan, BlockReaderGivesTheBytesOfTheLineReader) {
    // The seed is fixed and the draws are used without a distribution, so every run tests the same
    // inputs. All rounds share the generator: an added or removed draw changes the inputs after
    // it.
    std::mt19937 rng(2024);
    // Row value, column value, and nonzero when the two are skips.
    const float values[][3] = {{1, 1, 0},    {0.5f, 0.5f, 0}, {1, 0.3f, 0},
                               {0.2f, 1, 0}, {2, 3, 1},       {1, 5, 1}};
    for (int round = 0; round < 600; ++round) {
        const std::string input = odd_ptx(rng);
        const auto& v = values[rng() % 6];
        // Lines longer than either buffer, and kept lines longer than the
        // writer's buffer, take their own ways.
        const std::size_t capacity = std::size_t{64} << (rng() % 11);
        // Both sizes are powers of two from 64 to 65536, drawn separately.
        const std::size_t sink_capacity = std::size_t{64} << (rng() % 11);
        SCOPED_TRACE("round " + std::to_string(round) + " capacities " + std::to_string(capacity) +
                     ", " + std::to_string(sink_capacity));
        const thin_run plain = thin_stream(input, v[0], v[1], v[2] != 0);
        // Both builds of the inner loop, where the processor runs both.
        const thin_run fast = thin_fast(input, v[0], v[1], v[2] != 0, capacity, sink_capacity,
                                        round % 2 ? ptx::baseline::scan_window : nullptr);
        // Compared as a bool, so a failure does not print both outputs, which can be hundreds of
        // kilobytes long.
        ASSERT_TRUE(fast.output == plain.output) << "outputs differ";
        ASSERT_EQ(fast.messages, plain.messages);
        ASSERT_EQ(fast.at_end, plain.at_end);
    }
}

} // namespace
} // namespace rangekit::thin
