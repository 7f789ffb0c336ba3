// The threaded conversion against the one-thread conversion: the same files,
// byte for byte, and the same messages in the same order, for every mode,
// thread counts 2 to 8 and chunks down to a single line.
#include "convert/convert_file.h"
#include "ptx/generated_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace rangekit::convert {
namespace {

namespace fs = std::filesystem;
using ptx::text_maker;

// A fresh working directory for the duration of a test.
class scratch_directory {
  public:
    scratch_directory() {
        std::string pattern = ::testing::TempDir() + "parallel_scan_XXXXXX";
        path_ = ::mkdtemp(pattern.data());
        previous_ = fs::current_path();
        fs::current_path(path_);
    }
    ~scratch_directory() {
        fs::current_path(previous_);
        fs::remove_all(path_);
    }
    scratch_directory(const scratch_directory&) = delete;
    scratch_directory& operator=(const scratch_directory&) = delete;

  private:
    fs::path path_;
    fs::path previous_;
};

void write_file(const std::string& name, const std::string& bytes) {
    std::ofstream(name, std::ios::binary) << bytes;
}

// What a conversion left: every file but the input, and standard error.
struct conversion_result {
    std::map<std::string, std::string> files;
    std::string messages;
    bool operator==(const conversion_result&) const = default;
};

conversion_result convert(const std::string& input, const conversion_options& options) {
    for (const auto& entry : fs::directory_iterator(".")) {
        fs::remove_all(entry.path());
    }
    write_file("in.ptx", input);
    ::testing::internal::CaptureStderr();
    convert_ptx_file("in.ptx", options);
    conversion_result result;
    result.messages = ::testing::internal::GetCapturedStderr();
    for (const auto& entry : fs::directory_iterator(".")) {
        const std::string name = entry.path().filename().string();
        if (name != "in.ptx") {
            std::ifstream in(entry.path(), std::ios::binary);
            std::ostringstream bytes;
            bytes << in.rdbuf();
            result.files[name] = bytes.str();
        }
    }
    return result;
}

std::string mode_name(const conversion_options& o) {
    return std::string(o.apply_transform ? " -transf" : "") + (o.binary_output ? " -binary" : "") +
           (o.skip_zero_points ? " -nozero" : "");
}

// Every mode, each at one thread and then at several with chunks of at most
// max_chunk_lines lines. A scan that fits one chunk is converted on the
// calling thread, so inputs mix both ways.
void expect_same_as_one_thread(const std::string& input, text_maker& random,
                               const std::string& what, std::size_t max_chunk_lines = 40) {
    for (int mode = 0; mode < 8; ++mode) {
        conversion_options one;
        one.apply_transform = (mode & 1) != 0;
        one.binary_output = (mode & 2) != 0;
        one.skip_zero_points = (mode & 4) != 0;
        const conversion_result expected = convert(input, one);
        for (int run = 0; run < 2; ++run) {
            conversion_options threaded = one;
            threaded.thread_count = 2 + static_cast<int>(random.below(7));
            threaded.chunks.lines =
                random.chance(30) ? 1 : 1 + static_cast<int>(random.below(max_chunk_lines));
            threaded.chunks.bytes =
                random.chance(50) ? 1 + random.below(4000) : std::size_t{1} << 18;
            const conversion_result got = convert(input, threaded);
            EXPECT_TRUE(got == expected)
                << what << mode_name(one) << ", " << threaded.thread_count << " threads, chunks of "
                << threaded.chunks.lines << " lines or " << threaded.chunks.bytes << " bytes\n"
                << "messages: " << got.messages << "expected: " << expected.messages
                << "files: " << got.files.size() << " expected: " << expected.files.size();
        }
    }
}

const std::string poses = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
const std::string turned =
    "0.36 0.48 -0.8 0\n-0.8 0.6 0 0\n0.48 0.64 0.6 0\n1234.5 -77.25 3.125 1\n";
const std::string identity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

std::string header(int first, int second, const std::string& matrix = turned) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n" + poses + matrix;
}

// A point line of every kind the readers know: plain seven-value lines,
// the odd lines of the reader tests, lines that supply only some values,
// zero points, empty and '#' lines.
std::string any_point_line(text_maker& random) {
    switch (random.below(12)) {
    case 0:
        return random.point_line();
    case 1:
        return random.pick({"", "0 0 0", "0 0 0 0.5 0 0 0", "-0 0 0 1 2 3 4", "1 2 3", "1 2 3 4",
                            "1 2 3 0.5 300 -1", "# a comment", "x", "0 0 0\r", "1 2 3 4 5 6 7\r"});
    case 2:
        return random.plain_line();
    default: {
        const std::size_t a = random.below(100003);
        return std::to_string(static_cast<double>(a) / 1000.0 - 50) + " " +
               std::to_string(-static_cast<double>(a) / 77.0) + " 1.5 0." +
               std::to_string(a % 1000) + " " + std::to_string(a % 256) + " " +
               std::to_string(a % 300) + " " + std::to_string(a % 17);
    }
    }
}

TEST(ParallelScan, GeneratedInputsGiveTheOneThreadBytes) {
    text_maker random(77);
    scratch_directory dir;
    for (int input = 0; input < 30; ++input) {
        std::string text;
        const int scans = 1 + static_cast<int>(random.below(3));
        for (int s = 0; s < scans; ++s) {
            const int first = 1 + static_cast<int>(random.below(12));
            const int second = 1 + static_cast<int>(random.below(25));
            text += header(first, second, random.chance(50) ? turned : identity);
            for (int k = 0; k < first * second; ++k) {
                text += any_point_line(random) + (random.chance(10) ? "\r\n" : "\n");
            }
        }
        // Now and then the last scan is cut short, or the last line has no line feed.
        if (random.chance(30)) {
            text.resize(text.size() - random.below(text.size() / 4));
        }
        expect_same_as_one_thread(text, random, "input " + std::to_string(input));
    }
}

TEST(ParallelScan, CarriedValuesAcrossChunksAndScans) {
    text_maker random(5);
    scratch_directory dir;
    const struct {
        std::string name;
        std::string input;
    } cases[] = {
        // With chunks of three lines, the short lines after the full one run
        // over the chunk boundary and take its colours and intensity.
        {"short lines after a full line cross a chunk",
         header(3, 3) + "1 2 3 0.5 10 20 30\n4 5 6\n7 8 9\n10 11 12\n13 14 15 0.25\n16 17 18\n" +
             "19 20 21 0.75 40\n22 23 24\n25 26 27 1 50 60 70\n"},
        // The first scan ends inside a chunk; the next scan's first lines take
        // the values the first left.
        {"a scan ends inside a chunk", header(1, 2) + "1 2 3 0.5 10 20 30\n4 5 6 0.25\n" +
                                           header(2, 2) + "7 8 9\n\n0 0 0\n1 1 1 1 1 1 1\n"},
        {"every line short", header(4, 4) + "1 2 3\n4 5\n6\n\n7 8 9\n" +
                                 "1 2 3 4\n0 0 0\n"
                                 "5 6 7 8 9\n\n\n\n\n"
                                 "1\n2\n3\n4\n5\n"},
        {"lines longer than any buffer",
         header(2, 2) + "1 2 3 0.5 1 2 3" + std::string(3u << 20, ' ') + "9\n" +
             std::string(2u << 20, ' ') + "4 5 6\n7 8 9 1 2 3 4\n\n"},
        {"zero points with colours carried", header(2, 3) + "0 0 0 0.5 1 2 3\n0 0 0\n-0 -0 -0\n"
                                                            "1 0 0\n0 0 0 0.25\n0 0 1e-300\n"},
        // Lines without colour after one with it: every chunk after the
        // first takes its colours from before it.
        {"four values after seven", header(3, 4) + "1 2 3 0.5 10 20 30\n" +
                                        "4 5 6 0.25\n7 8 9 0.75\n-1.5 2.5 -3.5 0.125\n"
                                        "0 0 0 0.5\n1.25 -2.25 3.25 1\n4 5 6 0\n"
                                        "7 8 9 0.5\n0 0 0 0.5\n1 1 1 1\n2 2 2 2\n3 3 3 3\n"},
        {"four and seven values in turn",
         header(4, 3) + "1 2 3 0.5\n4 5 6 0.25 10 20 30\n7 8 9 0.75\n1 2 3 4\n"
                        "5 6 7 8 40 50 60\n9 8 7 6\n5 4 3\n2 1 0 1 70 80 90\n0 0 0 0.5\n"
                        "1 2 3 4\r\n\t5 6 7 8 \r\n9 10 11 12 100 110 120\n"},
        {"a scan of four values after one with colours",
         header(1, 2) + "1 2 3 0.5 10 20 30\n4 5 6 0.25 40 50 60\n" + header(3, 3) +
             "1 2 3 4\n5 6 7 8\n9 10 11 12\n0 0 0 0.5\n\n1 2 3\n4 5 6 7\n8 9 10 11\n"
             "12 13 14 15\n"},
    };
    for (const auto& c : cases) {
        expect_same_as_one_thread(c.input, random, c.name, 4);
    }
}

// Files without colour, now and then a line with it or without intensity,
// through chunks of every size.
TEST(ParallelScan, GeneratedInputsWithoutColourGiveTheOneThreadBytes) {
    text_maker random(91);
    scratch_directory dir;
    for (int input = 0; input < 12; ++input) {
        std::string text;
        const int scans = 1 + static_cast<int>(random.below(2));
        for (int s = 0; s < scans; ++s) {
            const int first = 1 + static_cast<int>(random.below(12));
            const int second = 1 + static_cast<int>(random.below(25));
            text += header(first, second, random.chance(50) ? turned : identity);
            for (int k = 0; k < first * second; ++k) {
                const std::size_t kind = random.below(20);
                const std::string line = kind == 0   ? random.plain_line()
                                         : kind == 1 ? random.plain_line(3)
                                         : kind == 2 ? any_point_line(random)
                                                     : random.plain_line(4);
                text += line + (random.chance(10) ? "\r\n" : "\n");
            }
        }
        expect_same_as_one_thread(text, random, "input " + std::to_string(input));
    }
}

// With normals: every combination of the other options, thread counts 2 to
// 8 and chunks from one grid line up, on scans of surfaces (whose normals
// are mostly not zero) and of lines of every kind.
TEST(ParallelScan, NormalsGiveTheOneThreadBytes) {
    text_maker random(23);
    scratch_directory dir;
    for (int input = 0; input < 16; ++input) {
        std::string text;
        const int scans = 1 + static_cast<int>(random.below(3));
        for (int s = 0; s < scans; ++s) {
            const int first = 1 + static_cast<int>(random.below(14));
            const int second = 1 + static_cast<int>(random.below(30));
            text += header(first, second, random.chance(50) ? turned : identity);
            for (int i = 0; i < first; ++i) {
                for (int j = 0; j < second; ++j) {
                    if (random.chance(85)) {
                        // A wavy wall, with some points of no return.
                        const double z = 2.0 + 0.1 * static_cast<double>((i * 7 + j * 3) % 5);
                        text += random.chance(5)
                                    ? std::string("0 0 0 0.5 0 0 0")
                                    : std::to_string(0.01 * i) + " " + std::to_string(0.01 * j) +
                                          " " + std::to_string(z) + " 0.5 1 2 3";
                    } else {
                        text += any_point_line(random);
                    }
                    text += random.chance(10) ? "\r\n" : "\n";
                }
            }
        }
        if (random.chance(30)) {
            text.resize(text.size() - random.below(text.size() / 4));
        }
        for (int mode = 0; mode < 32; mode += 1 + static_cast<int>(random.below(4))) {
            conversion_options one;
            one.vertex.normals = true;
            one.apply_transform = (mode & 1) != 0;
            one.binary_output = (mode & 2) != 0;
            one.skip_zero_points = (mode & 4) != 0;
            one.vertex.double_coordinates = (mode & 8) != 0;
            one.vertex.no_color = (mode & 16) != 0;
            const conversion_result expected = convert(text, one);
            for (int threads = 2; threads <= 8; threads += 3) {
                conversion_options threaded = one;
                threaded.thread_count = threads + static_cast<int>(random.below(2));
                threaded.chunks.lines =
                    random.chance(40) ? 1 : 1 + static_cast<int>(random.below(90));
                threaded.chunks.bytes =
                    random.chance(50) ? 1 + random.below(4000) : std::size_t{1} << 18;
                const conversion_result got = convert(text, threaded);
                EXPECT_TRUE(got == expected)
                    << "input " << input << " -normals" << mode_name(one)
                    << (one.vertex.double_coordinates ? " -double" : "")
                    << (one.vertex.no_color ? " -nocolor" : "") << ", " << threaded.thread_count
                    << " threads, chunks of " << threaded.chunks.lines << " lines or "
                    << threaded.chunks.bytes << " bytes";
            }
        }
    }
}

TEST(ParallelScan, IncompleteScansAndBrokenHeadersGiveTheOneThreadMessages) {
    text_maker random(11);
    scratch_directory dir;
    const std::string full =
        header(2, 3) + "1 2 3 0.5 1 2 3\n4 5 6\n7 8 9 1\n\n1 1 1\n2 2 2 2 2 2 2\n";
    const std::string cases[] = {
        full + header(40000, 50000) + "0 0 0\n1 2 3\n",
        full + header(65536, 32768) + "1 2 3\n",
        full + "2\n\n",
        full + "1\n1\n0 0\n",
        full + "\n" + full,
        full.substr(0, full.size() - 9),
        header(3, 3),
        "",
    };
    for (const std::string& input : cases) {
        expect_same_as_one_thread(input, random, input.substr(0, 40), 3);
    }
}

} // namespace
} // namespace rangekit::convert
