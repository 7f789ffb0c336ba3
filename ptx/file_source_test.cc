// The fast reader must read every input exactly as next_line on a stream
// does; these tests run both over the same generated inputs.
#include "ptx/file_source.h"

#include "ptx/ptx_read.h"
#include "ptx/temp_input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <sstream>
#include <unistd.h>

namespace rangekit::ptx {
namespace {

// Everything written to a file_sink, read back.
class temp_output {
  public:
    temp_output() : file_(std::tmpfile()), sink_(::dup(fileno(file_))) {}
    ~temp_output() { std::fclose(file_); }
    file_sink& sink() { return sink_; }
    std::string text() {
        sink_.flush();
        std::string out;
        std::rewind(file_);
        char chunk[4096];
        for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
            out.append(chunk, got);
        }
        return out;
    }

  private:
    std::FILE* file_;
    file_sink sink_;
};

// Inputs full of what a block reader can get wrong: CRLF ends, '#' lines and
// '#' inside lines, empty and blank lines, NUL bytes, lines longer than the
// buffer, carriage returns at block and buffer edges, a missing last line feed.
std::string odd_input(std::mt19937& rng) {
    static const std::string pieces[] = {
        "0 0 0 0.5 0 0 0\r\n",
        "#comment\n",
        "#\r\n",
        "a#b\n",
        "\n",
        "\r\n",
        "  \t\n",
        "\r\r\n",
        "x\ry\n",
        std::string("nul\0byte\n", 9),
        "12\n",
        "  7\t\n",
    };
    std::string text;
    // Dense oddities exercise the line-by-line paths; sparse ones leave long
    // clean stretches for the block paths in between, of LF lines, of CR LF
    // lines or of both mixed.
    const bool sparse = rng() % 2 == 0;
    const auto clean_ends = rng() % 3;
    auto line_end = [&rng](std::uint_fast32_t ends) {
        return ends == 0 || (ends == 2 && rng() % 2 == 0) ? "\n" : "\r\n";
    };
    const int lines = static_cast<int>(rng() % (sparse ? 3000 : 400));
    for (int i = 0; i < lines; ++i) {
        const auto kind = sparse && rng() % 50 != 0 ? 0 : rng() % 16;
        if (kind == 0) {
            // Two lengths, so that CR LF runs put line ends at every place of a block.
            text += rng() % 2 ? "1.5 2 3 0.5 10 20 30" : "-0.25 1 2 0.125 7 8 9";
            text += line_end(clean_ends);
        } else if (kind < 13) {
            text += pieces[kind - 1];
        } else if (kind == 13) {
            text += std::string(rng() % 300, static_cast<char>('a' + rng() % 26)) + line_end(2);
        } else if (kind == 14) {
            text += std::string(rng() % 70, ' ') + "\r\n";
        } else {
            text += '#';
            text.append(rng() % 200, 'c');
            text += rng() % 2 ? "\r\n" : "\n";
        }
    }
    switch (rng() % 4) {
    case 0:
        text += "tail";
        break;
    case 1:
        text += "tail\r";
        break;
    case 2:
        text += "#tail";
        break;
    default:
        break;
    }
    return text;
}

TEST(FileSource, ReadsEveryInputLikeTheStreamReader) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        const std::string text = odd_input(rng);
        const std::size_t capacity = std::size_t{64} << (rng() % 12);
        SCOPED_TRACE("round " + std::to_string(round) + ", capacity " + std::to_string(capacity));

        std::istringstream stream(text);
        stream_source plain(stream);
        std::ostringstream plain_out;
        ostream_sink plain_sink(plain_out);

        temp_input input(text);
        // Both builds of the inner loop, where the processor runs both.
        file_source fast(input.fd(), capacity, round % 2 ? baseline::scan_window : nullptr);
        temp_output fast_out;
        // In a third of the rounds the rest is read ahead, from some op on,
        // in blocks of a few bytes up to more than the buffer.
        const int ahead_from = round % 3 == 2 ? static_cast<int>(rng() % 8) : -1;
        const std::size_t ahead_block = std::size_t{16} << (rng() % 13);
        const int helpers = 1 + static_cast<int>(rng() % 3);
        SCOPED_TRACE("read ahead from op " + std::to_string(ahead_from) + " in blocks of " +
                     std::to_string(ahead_block));

        for (int op = 0; op < 200 && !plain.exhausted(); ++op) {
            if (op == ahead_from) {
                fast.start_read_ahead(helpers, ahead_block);
            }
            const auto kind = static_cast<unsigned>(rng() % 9);
            if (kind < 3) {
                const std::string expected(plain.next_line());
                ASSERT_EQ(std::string(fast.next_line()), expected) << "op " << op;
            } else if (kind == 8) {
                // Whole lines at once, as that many next_line() calls give them.
                const std::uint64_t n = rng() % 100;
                const std::size_t max_bytes = rng() % 2 ? 1 + rng() % 500 : 1u << 20;
                std::string taken = "kept";
                const std::uint64_t count = fast.take_whole_lines(n, max_bytes, taken);
                ASSERT_LE(count, n);
                std::string expected = "kept";
                for (std::uint64_t i = 0; i < count; ++i) {
                    expected += std::string(plain.next_line()) + "\n";
                }
                ASSERT_FALSE(plain.exhausted()) << "op " << op;
                ASSERT_TRUE(taken == expected) << "op " << op << " n " << n;
            } else if (kind == 3) {
                plain.skip_blank_rest();
                fast.skip_blank_rest();
            } else {
                const std::uint64_t n = rng() % (rng() % 4 == 0 ? 3000 : 60);
                const auto step = static_cast<std::uint32_t>(1 + rng() % 4);
                const bool keep = kind != 4;
                const std::uint64_t expected =
                    plain.pass_lines(n, step, keep ? &plain_sink : nullptr);
                ASSERT_EQ(fast.pass_lines(n, step, keep ? &fast_out.sink() : nullptr), expected)
                    << "op " << op << " n " << n << " step " << step;
            }
            ASSERT_EQ(fast.at_end(), plain.at_end()) << "op " << op;
            ASSERT_EQ(fast.exhausted(), plain.exhausted()) << "op " << op;
        }
        // Compared as a whole, reported by position: the texts are long.
        const std::string fast_text = fast_out.text();
        const std::string plain_text = plain_out.str();
        ASSERT_TRUE(fast_text == plain_text) << "outputs differ first at byte "
                                             << std::mismatch(fast_text.begin(), fast_text.end(),
                                                              plain_text.begin(), plain_text.end())
                                                        .first -
                                                    fast_text.begin();
        EXPECT_FALSE(fast.read_error());
    }
}

// Copied runs of CR LF lines leave out the carriage returns that end lines,
// and only those, wherever they fall: in a block, just before one, at the
// edge of a read, a chunk or a piece of a line longer than the buffer.
TEST(FileSource, CopiesCrlfRunsAsTheLineReaderReadsThem) {
    auto crlf = [](const std::string& text) {
        std::string out;
        for (const char c : text) {
            out += c == '\n' ? "\r\n" : std::string(1, c);
        }
        return out;
    };
    std::string growing; // a line end at every place of a 64-byte block
    for (std::size_t i = 0; i < 150; ++i) {
        growing += std::string(i, static_cast<char>('a' + i % 26)) + "\r\n";
    }
    std::string clean; // whole chunks of LF lines
    for (int i = 0; i < 150; ++i) {
        clean += std::to_string(i) + " 0.5 1.25 2 3 4 5\n";
    }
    std::string shifting; // CR LF lines that end at every place just before such chunks
    for (std::size_t i = 0; i < 70; ++i) {
        shifting += std::string(i, 'b') + "\r\n" + clean;
    }
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"CR LF lines of every length", growing},
        {"lone carriage returns", "a\rb\r\n\rc\n\r\n\r\rd\r\n" + growing + "e\r\rf\n" + growing},
        {"CR CR LF", growing + "x\r\r\n\r\r\n" + growing + "\r\r\n"},
        {"a carriage return ending the input", growing + "last\r"},
        {"LF and CR LF stretches", clean + growing + clean + crlf(clean) + shifting},
        // After the 37 lines of the first pass, a 2048-byte chunk that ends
        // in a carriage return, then clean ones.
        {"a carriage return ending a chunk",
         std::string(37, '\n') + std::string(2047, 'z') + "\r\n" + clean},
        {"long CR LF lines", std::string(5000, '7') + "\r\n" + growing + std::string(70000, '8') +
                                 "\r\r\n" + std::string(4095, '9') + "\r\nend\r\n"},
        {"'#' lines between", growing + "#c\r\n" + growing + "#\r\n#d\n" + crlf(clean)},
    };
    for (const auto& c : cases) {
        for (const std::size_t capacity :
             {std::size_t{64}, std::size_t{65}, std::size_t{127}, std::size_t{1000},
              std::size_t{4096}, file_source::default_capacity}) {
            // Both builds of the inner loop, where the processor runs both.
            for (const window_scanner scanner : {baseline::scan_window, select_window_scanner()}) {
                SCOPED_TRACE(std::string(c.name) + ", capacity " + std::to_string(capacity) +
                             (scanner == baseline::scan_window ? ", baseline" : ", best"));
                std::istringstream stream(c.text);
                stream_source plain(stream);
                std::ostringstream plain_out;
                ostream_sink plain_sink(plain_out);
                temp_input input(c.text);
                file_source fast(input.fd(), capacity, scanner);
                temp_output fast_out;
                // In passes of a few lines too, so that passes end inside blocks.
                for (const std::uint64_t n : {std::uint64_t{37}, std::uint64_t{1} << 40}) {
                    ASSERT_EQ(fast.pass_lines(n, 1, &fast_out.sink()),
                              plain.pass_lines(n, 1, &plain_sink));
                }
                ASSERT_TRUE(fast.exhausted());
                ASSERT_TRUE(fast_out.text() == plain_out.str()) << "outputs differ";
            }
        }
    }
}

TEST(FileSource, CopiesLargeCleanBlocksUnchanged) {
    std::string text;
    for (int i = 0; i < 100000; ++i) {
        text += std::to_string(i) + " 0.5 1.25 2 3 4 5\n";
    }
    temp_input input(text);
    file_source fast(input.fd());
    temp_output out;
    EXPECT_EQ(fast.pass_lines(100000, 1, &out.sink()), 100000u);
    EXPECT_FALSE(fast.at_end());
    EXPECT_EQ(fast.pass_lines(1, 1, &out.sink()), 0u);
    EXPECT_TRUE(fast.exhausted());
    EXPECT_EQ(out.text(), text);
}

TEST(FileSource, BoundsWhatItHoldsOfAVeryLongLine) {
    constexpr std::size_t max = file_source::max_line_length;
    for (const std::size_t length : {max - 1, max, max + 1, 3 * max + 7}) {
        for (const std::string end : {"\n", "\r\n", ""}) {
            // Read as it comes, and read ahead in blocks larger than the buffer.
            for (const bool ahead : {false, true}) {
                SCOPED_TRACE("length " + std::to_string(length) + ", end " +
                             std::to_string(end.size()) + (ahead ? ", read ahead" : ""));
                std::string line(length, '7');
                line[0] = '1';
                line[length / 2] = '\r'; // a carriage return inside the line stays
                const std::string tail = end.empty() ? "" : "next\n";
                temp_input input(line + end + tail);

                // Read: the first max bytes, the rest consumed unread.
                ::lseek(input.fd(), 0, SEEK_SET);
                file_source reader(input.fd(), 4096);
                if (ahead) {
                    reader.start_read_ahead(2, 3 * 4096 + 5);
                }
                EXPECT_TRUE(reader.next_line() == std::string_view(line).substr(0, max));
                EXPECT_EQ(reader.next_line(), end.empty() ? "" : "next");

                // Copied: the whole line, in pieces, and the line after it.
                ::lseek(input.fd(), 0, SEEK_SET);
                file_source copier(input.fd(), 4096);
                if (ahead) {
                    copier.start_read_ahead(2, 3 * 4096 + 5);
                }
                temp_output out;
                EXPECT_EQ(copier.pass_lines(2, 1, &out.sink()), end.empty() ? 1u : 2u);
                EXPECT_TRUE(out.text() == line + "\n" + tail);
            }
        }
    }
}

TEST(FileSource, ReportsAFailingRead) {
    // Reading a directory fails with EISDIR: the input ends there, marked.
    std::FILE* dir = std::fopen(".", "r");
    ASSERT_NE(dir, nullptr);
    file_source source(fileno(dir));
    EXPECT_EQ(source.next_line(), "");
    EXPECT_TRUE(source.exhausted());
    EXPECT_TRUE(source.read_error());
    std::fclose(dir);
}

} // namespace
} // namespace rangekit::ptx
