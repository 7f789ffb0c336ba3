// Whole-program tests of rangeconv's coordinates: -double keeps every digit of the
// doubles the conversion computes, in both formats, at every thread count; the default
// output warns where it loses digits; -nocolor leaves out the colours.

#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;

using rangekit_test::program_result;
using words = std::vector<std::string>;
using position = std::array<double, 3>;

class sandbox : public rangekit_test::sandbox {
  public:
    program_result conv(const words& args) const { return run(RANGECONV_PATH, "rangeconv", args); }
};

// A registration into a map grid: turned by 30 degrees about z, moved to a UTM-like
// easting and northing.
const double turn_cos = 0.86602540378443871;
const double turn_sin = 0.5;
// The matrix is laid out for row vectors, so the translation is the fourth row, as in the text
// that matrix_text writes. The point (1, 2, 3) goes to x = 0.866 - 1 + 637012.24 = 637012.106, y =
// 0.5 + 1.732 + 5412345.67 = 5412347.902 and z = 315.5.
const double grid_matrix[4][4] = {{turn_cos, turn_sin, 0, 0},
                                  {-turn_sin, turn_cos, 0, 0},
                                  {0, 0, 1, 0},
                                  {637012.24, 5412345.67, 312.5, 1}};
const double identity_matrix[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};

// Prints one matrix row per line with 17 significant digits, enough for any double to read back
// unchanged. The program reads this text while moved() uses the array itself, so fewer digits
// would give the two different matrices and break the bit-for-bit comparison.
std::string matrix_text(const double (&m)[4][4]) {
    std::string text;
    for (const auto& row : m) {
        char line[128];
        std::snprintf(line, sizeof line, "%.17g %.17g %.17g %.17g\n", row[0], row[1], row[2],
                      row[3]);
        text += line;
    }
    return text;
}

// The reference: the numbers of the line read with strtod, then the row vector
// (x, y, z, 1) times the matrix, each sum from left to right.
position moved(const position& p, const double (&m)[4][4]) {
    const double w = 1.0;
    position result;
    for (int j = 0; j < 3; ++j) {
        // Floating-point addition is not associative: grouping or reordering these terms can
        // change the last bit of a sum, and the test compares bits. Multiplying by w = 1.0 leaves
        // the translation exact.
        result[static_cast<std::size_t>(j)] =
            p[0] * m[0][j] + p[1] * m[1][j] + p[2] * m[2][j] + w * m[3][j];
    }
    return result;
}

// The two vectors run in step: entry k of each belongs to point line k of the scan, counted after
// the header. Whatever adds a line to ptx must add one entry to both.
struct generated_scan {
    std::string ptx;
    std::vector<position> read; // as read from each point line
    std::vector<bool> zero;     // a no-return point
};

// 176 x 60 points (three chunks for the threads): coordinates of 2 to 9 decimals at
// magnitudes from 1e-3 to 1e7 (local,
// UTM eastings and northings, geocentric), a few no-return points among them.
generated_scan coordinate_scan(const double (&m)[4][4]) {
    const int first = 176;
    const int second = 60;
    generated_scan scan;
    scan.ptx =
        std::to_string(first) + "\n" + std::to_string(second) + "\n" + poses + matrix_text(m);
    // The fixed seed makes every run with the same standard library build the same scan. No
    // expectation holds a generated number; they are all worked out from `read` and `zero`.
    std::mt19937_64 random(1234);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int k = 0; k < first * second; ++k) {
        if (k % 37 == 5) {
            scan.ptx += "0 0 0 0.25 10 20 30\n";
            scan.read.push_back({0, 0, 0});
            scan.zero.push_back(true);
            continue;
        }
        // The decimals change with every point and the magnitude with every eighth, so 88 points
        // in a row go through all pairs of the two. Point 21 gets 2 + 5 = 7 decimals and, as 21 /
        // 8 is 2, the magnitude 10^-1.
        const int decimals = 2 + k % 8;
        const double magnitude = std::pow(10.0, -3 + (k / 8) % 11);
        std::string line;
        position p;
        for (double& value : p) {
            char number[64];
            // The expected value is the printed decimal read back, not the random number behind
            // it: the program sees only the text, and rounding to a few decimals has already
            // changed the value.
            std::snprintf(number, sizeof number, "%.*f ", decimals, unit(random) * magnitude);
            value = std::strtod(number, nullptr);
            line += number;
        }
        scan.ptx += line + "0.25 10 20 30\n";
        scan.read.push_back(p);
        // A small magnitude with few decimals can give "0.00 -0.00 0.00": no return too.
        scan.zero.push_back(p[0] == 0.0 && p[1] == 0.0 && p[2] == 0.0);
    }
    return scan;
}

// The significant digits of a decimal text (sign, point, exponent, leading and trailing
// zeros left out), and the fewest that printf's %.*e needs for the value to read back.
int significant_digits(const std::string& text) {
    // Without an exponent, find gives npos and substr takes the whole text. Zeros at the end go
    // even when they stand before the point, so "1500" counts 2 digits, just as 1.5e+03 does;
    // "-0.00120" counts 2 and "637012.24" counts 8. A zero counts 0.
    const std::string mantissa = text.substr(0, text.find('e'));
    std::string digits;
    for (const char c : mantissa) {
        if (c >= '0' && c <= '9' && !(digits.empty() && c == '0')) {
            digits += c;
        }
    }
    while (!digits.empty() && digits.back() == '0') {
        digits.pop_back();
    }
    return static_cast<int>(digits.size());
}
int fewest_digits(double value) {
    // Tries precisions from one digit up until the text reads back as the same double; 17 digits
    // are enough for any double, so that needs no trial. 0.5 needs one digit ("5e-01"). 637012.24
    // needs eight, as seven give 637012.2. The result for 0.0 is 1, where significant_digits gives
    // 0, so the caller treats zero apart.
    for (int digits = 1; digits < 17; ++digits) {
        char text[64];
        std::snprintf(text, sizeof text, "%.*e", digits - 1, value);
        if (std::strtod(text, nullptr) == value) {
            return digits;
        }
    }
    return 17;
}

// Vertex v has the same index in both vectors. For a binary file `texts` stays empty, so it must
// not be indexed there.
struct ply_vertices {
    std::string header;
    std::vector<position> positions;
    std::vector<std::array<std::string, 3>> texts; // ascii only
};

// The vertices of a -double file (x, y, z doubles, then colour, alpha and quality).
ply_vertices read_double_ply(const std::string& bytes, bool binary) {
    ply_vertices result;
    const std::size_t end = bytes.find("end_header\n");
    if (end == std::string::npos) {
        ADD_FAILURE() << "no header";
        return result;
    }
    // "end_header\n" is 11 bytes long, so the header is kept with its line end and the vertex data
    // starts right behind it.
    result.header = bytes.substr(0, end + 11);
    std::size_t at = end + 11;
    if (binary) {
        // A vertex takes 3 doubles, 4 colour and alpha bytes and a float quality: 24 + 4 + 4 = 32
        // bytes. Only the 24 bytes of the position are copied, so colours and quality are not
        // compared in binary. The loop stops before a partial vertex, which the check after it
        // then reports.
        for (; at + 32 <= bytes.size(); at += 32) {
            position p;
            std::memcpy(p.data(), bytes.data() + at, 24);
            result.positions.push_back(p);
        }
        EXPECT_EQ(at, bytes.size()) << "not 32 bytes a vertex";
        return result;
    }
    while (at < bytes.size()) {
        const std::size_t line_end = bytes.find('\n', at);
        const std::string line = bytes.substr(at, line_end - at);
        at = line_end + 1;
        std::array<std::string, 3> texts;
        position p;
        std::size_t word = 0;
        // Each turn cuts one word and moves `word` past the blank behind it. After three turns it
        // stands at the red value, so the rest of the line, with its trailing blank, can be
        // compared as one string.
        for (std::size_t i = 0; i < 3; ++i) {
            const std::size_t blank = line.find(' ', word);
            texts[i] = line.substr(word, blank - word);
            p[i] = std::strtod(texts[i].c_str(), nullptr);
            word = blank + 1;
        }
        EXPECT_EQ(line.substr(word), "10 20 30 255 0.25 ");
        result.texts.push_back(texts);
        result.positions.push_back(p);
    }
    return result;
}

std::string double_header(std::size_t count, bool binary, std::size_t count_width) {
    std::string count_text = std::to_string(count);
    // Pads the count with zeros on the left up to count_width: 42 in a width of 5 becomes 00042. A
    // width of 0 leaves the number as it is. The comparison comes before the subtraction because
    // the sizes are unsigned and would wrap around.
    count_text.insert(0, count_width > count_text.size() ? count_width - count_text.size() : 0,
                      '0');
    return std::string("ply\n") +
           (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n") +
           "element vertex " + count_text +
           "\nproperty double x\nproperty double y\nproperty double z\nproperty uchar "
           "red\nproperty uchar green\nproperty uchar blue\nproperty uchar alpha\nproperty "
           "float quality\nend_header\n";
}

// Every -double coordinate is the reference's double, bit for bit, in both formats; the
// ascii text is the shortest that reads back, plain from 1e-5 to below 1e15; the files are
// the same at every thread count; -nozero leaves out the no-return points only.
TEST(rangeconv_e2e_precision, double_coordinates_are_the_computed_doubles) {
    struct input {
        const char* name;
        const double (*matrix)[4][4];
    };
    const input inputs[] = {{"local.ptx", &identity_matrix}, {"grid.ptx", &grid_matrix}};
    sandbox box;
    for (const input& in : inputs) {
        const generated_scan scan = coordinate_scan(*in.matrix);
        box.write(in.name, scan.ptx);
        for (const bool transf : {false, true}) {
            for (const bool binary : {false, true}) {
                for (const bool nozero : {false, true}) {
                    // Starts empty for each combination of input and flags. The run on one thread
                    // has to come first: it fills this string and goes through the full check,
                    // while the later runs are only compared with its bytes.
                    std::string one_thread;
                    for (const char* threads : {"1", "3", "8"}) {
                        const std::string mode = std::string(in.name) + (transf ? " -transf" : "") +
                                                 (binary ? " -binary" : "") +
                                                 (nozero ? " -nozero" : "") + " -threads " +
                                                 threads;
                        SCOPED_TRACE(mode);
                        words args = {"-in", in.name, "-double", "-threads", threads};
                        if (transf) {
                            args.push_back("-transf");
                        }
                        if (binary) {
                            args.push_back("-binary");
                        }
                        if (nozero) {
                            args.push_back("-nozero");
                        }
                        const program_result r = box.conv(args);
                        ASSERT_EQ(r.exit_status, 0);
                        // The standard error must be the announcement and nothing more. As the
                        // coordinates reach well past 10000 and 131072, this also shows that
                        // -double gives no warning about lost digits.
                        ASSERT_EQ(r.err, transf ? applied : not_applied);
                        const std::string name = in.name;
                        const std::string bytes =
                            box.read(name.substr(0, name.size() - 4) + "_0.ply");
                        if (one_thread.empty()) {
                            one_thread = bytes;
                        } else {
                            ASSERT_TRUE(bytes == one_thread) << "other bytes than one thread";
                            continue;
                        }
                        const ply_vertices got = read_double_ply(bytes, binary);
                        std::size_t kept = 0;
                        for (std::size_t k = 0; k < scan.read.size(); ++k) {
                            kept += nozero && scan.zero[k] ? 0u : 1u;
                        }
                        // With -nozero the vertex count is expected in as many digits as the
                        // number of all points has, here five for 10560; without it the count is
                        // not padded.
                        const std::size_t width =
                            nozero ? std::to_string(scan.read.size()).size() : 0;
                        ASSERT_EQ(got.header, double_header(kept, binary, width));
                        ASSERT_EQ(got.positions.size(), kept);
                        // k runs over the point lines and v over the vertices written. v moves on
                        // only for a line that was kept, so the two part at the first point that
                        // -nozero leaves out.
                        std::size_t v = 0;
                        for (std::size_t k = 0; k < scan.read.size(); ++k) {
                            if (nozero && scan.zero[k]) {
                                continue;
                            }
                            // A no-return point that is kept goes through the matrix like any
                            // other: with -transf and the grid matrix it is expected at the
                            // translation (637012.24, 5412345.67, 312.5). Whether it is one
                            // depends on the coordinates as read, not on the moved ones.
                            const position want =
                                moved(scan.read[k], transf ? *in.matrix : identity_matrix);
                            for (std::size_t i = 0; i < 3; ++i) {
                                const double value = got.positions[v][i];
                                // Comparing the bits tells -0.0 from 0.0, which == would not. A
                                // computed zero of either sign is expected as positive zero, hence
                                // the replacement on the right.
                                ASSERT_EQ(
                                    std::bit_cast<std::uint64_t>(value),
                                    std::bit_cast<std::uint64_t>(want[i] == 0.0 ? 0.0 : want[i]))
                                    << "point line " << k << ", coordinate " << i;
                                if (binary) {
                                    continue;
                                }
                                const std::string& text = got.texts[v][i];
                                const double magnitude = std::fabs(value);
                                // 0.00001 is still expected without an exponent and 0.000009 with
                                // one. The coordinates of this test stay far below the upper
                                // limit, so only the lower one is put to use here.
                                const bool plain =
                                    magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e15);
                                ASSERT_EQ(text.find('e') == std::string::npos, plain) << text;
                                if (value != 0.0) {
                                    ASSERT_EQ(significant_digits(text), fewest_digits(value))
                                        << text;
                                } else {
                                    ASSERT_EQ(text, "0");
                                }
                            }
                            ++v;
                        }
                    }
                }
            }
        }
    }
}

const std::string ascii_warning =
    "WARNING: coordinates of 10000 or more lose digits (use -double) in file ";
// 131072 is 2^17. From there on neighbouring floats, with their 24-bit significand, lie 2^-6 =
// 0.015625 apart, twice as far as just below it.
const std::string binary_warning =
    "WARNING: coordinates of 131072 or more lose digits (use -double) in file ";

// The warning comes once per input, after its last scan, exactly when a coordinate written
// to a kept file reached 10000 (ascii) or 131072 (-binary) in magnitude, and never with
// -double; the files and the exit status are those of a run without it.
TEST(rangeconv_e2e_precision, warns_where_the_default_output_loses_digits) {
    const std::string grid = matrix_text(grid_matrix);
    // `count` is the number of points the header announces and need not match the lines in
    // `points`: the case with an incomplete scan announces two and gives one.
    const auto scan = [](const std::string& points, int count,
                         const std::string& matrix = identity) {
        return ptx_header(count, 1, matrix) + points;
    };
    struct warning_case {
        const char* name;
        std::string ptx;
        words flags;
        std::string warnings; // after the announcement
        int exit_status;
    };
    // The cases stand on both sides of each limit, then separate what is read from what is
    // written: a grid matrix counts only with -transf, and a point left out by -nozero does not
    // count even though the matrix would move it past 10000. An incomplete scan still warns, after
    // its error.
    const warning_case cases[] = {
        {"local", scan("9999.99 -9999.99 12 0.5 1 2 3\n", 1), {}, "", 0},
        {"at 10000",
         scan("1 2 3 0.5 1 2 3\n10000 2 3 0.5 1 2 3\n", 2),
         {},
         ascii_warning + "in.ptx\n",
         0},
        {"negative", scan("1 -10000.5 3 0.5 1 2 3\n", 1), {}, ascii_warning + "in.ptx\n", 0},
        {"z", scan("1 2 123456 0.5 1 2 3\n", 1), {}, ascii_warning + "in.ptx\n", 0},
        {"binary below", scan("131071.9 2 3 0.5 1 2 3\n", 1), {"-binary"}, "", 0},
        {"binary at 131072",
         scan("131072 2 3 0.5 1 2 3\n", 1),
         {"-binary"},
         binary_warning + "in.ptx\n",
         0},
        {"double", scan("5412345.67 2 3 0.5 1 2 3\n", 1), {"-double"}, "", 0},
        {"double binary", scan("5412345.67 2 3 0.5 1 2 3\n", 1), {"-double", "-binary"}, "", 0},
        {"moved into the grid",
         scan("1 2 3 0.5 1 2 3\n", 1, grid),
         {"-transf"},
         ascii_warning + "in.ptx\n",
         0},
        {"grid matrix not applied", scan("1 2 3 0.5 1 2 3\n", 1, grid), {}, "", 0},
        {"nozero, zero points only",
         scan("0 0 0 0.5 1 2 3\n", 1, grid),
         {"-transf", "-nozero"},
         "",
         0},
        {"two scans, once",
         scan("20000 2 3 0.5 1 2 3\n", 1) + scan("30000 2 3 0.5 1 2 3\n", 1),
         {},
         ascii_warning + "in.ptx\n",
         0},
        {"after the last scan's error",
         scan("20000 2 3 0.5 1 2 3\n", 2),
         {},
         incomplete_error("in.ptx") + ascii_warning + "in.ptx\n",
         2},
        {"a broken scan keeps no file",
         scan("1 2 3 0.5 1 2 3\n", 1) + "1\n1\n" + poses + "1 0 0\n",
         {},
         matrix_error("in.ptx"),
         2},
    };
    for (const warning_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.ptx);
        words args = {"-in", "in.ptx"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, c.exit_status);
        // Only the first flag is looked at, so a case that uses -transf has to list it first, or
        // the wrong announcement is expected.
        const bool transf = c.flags.size() > 0 && c.flags[0] == "-transf";
        EXPECT_EQ(r.err, (transf ? applied : not_applied) + c.warnings);
    }
    // Per input, in input order, named as given.
    sandbox box;
    box.make_dir("site");
    box.write("site/far.ptx", scan("637012.24 5412345.67 312.5 0.5 1 2 3\n", 1));
    box.write("near.ptx", scan("1 2 3 0.5 1 2 3\n", 1));
    // The first scan of this input is small and only the second goes past the limit, by a negative
    // coordinate, so the warning has to take in all scans of an input. near.ptx between the two
    // far inputs must add no line.
    box.write("site/east.ptx", scan("1 2 3 0.5 1 2 3\n", 1) + scan("1 -6378137 3 0.5 1 2 3\n", 1));
    const program_result r = box.conv({"-in", "site/far.ptx", "near.ptx", "site/east.ptx"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err,
              not_applied + ascii_warning + "site/far.ptx\n" + ascii_warning + "site/east.ptx\n");
}

// Appends the values as they lie in memory, without padding between them. This matches the
// binary_little_endian files on a little-endian machine.
std::string float_bytes(std::initializer_list<float> values) {
    std::string bytes;
    for (const float value : values) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}
std::string double_bytes(std::initializer_list<double> values) {
    std::string bytes;
    for (const double value : values) {
        bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    return bytes;
}

// -nocolor: x, y, z and quality only, alone and with -double, in both formats.
TEST(rangeconv_e2e_precision, no_color_leaves_out_the_colours) {
    // The first point is exact in every format. The second shows the loss: the default ascii
    // output gives 637012 and 5.41235e+06, while -double keeps 637012.24 and 5412345.67.
    const std::string points = "1.5 -2 3 0.25 10 20 30\n637012.24 5412345.67 -0.125 1 40 50 60\n";
    const std::string float_header = "property float x\nproperty float y\nproperty float z\n";
    const std::string double_header = "property double x\nproperty double y\nproperty double z\n";
    const std::string quality = "property float quality\nend_header\n";
    struct colourless_case {
        words flags;
        std::string file;
    };
    // Quality stays a float with -double too, so a binary vertex has 3 * 8 + 4 = 28 bytes there
    // and 4 * 4 = 16 without it. That is why the last case switches between double_bytes and
    // float_bytes.
    const colourless_case cases[] = {
        {{"-nocolor"},
         "ply\nformat ascii 1.0\nelement vertex 2\n" + float_header + quality +
             "1.5 -2 3 0.25 \n637012 5.41235e+06 -0.125 1 \n"},
        {{"-nocolor", "-double"},
         "ply\nformat ascii 1.0\nelement vertex 2\n" + double_header + quality +
             "1.5 -2 3 0.25 \n637012.24 5412345.67 -0.125 1 \n"},
        {{"-nocolor", "-binary"},
         "ply\nformat binary_little_endian 1.0\nelement vertex 2\n" + float_header + quality +
             float_bytes({1.5f, -2.0f, 3.0f, 0.25f, 637012.24f, 5412345.67f, -0.125f, 1.0f})},
        {{"-nocolor", "-double", "-binary"},
         "ply\nformat binary_little_endian 1.0\nelement vertex 2\n" + double_header + quality +
             double_bytes({1.5, -2.0, 3.0}) + float_bytes({0.25f}) +
             double_bytes({637012.24, 5412345.67, -0.125}) + float_bytes({1.0f})},
    };
    for (const colourless_case& c : cases) {
        std::string mode;
        for (const std::string& flag : c.flags) {
            mode += flag + " ";
        }
        SCOPED_TRACE(mode);
        sandbox box;
        box.write("in.ptx", ptx_header(2, 1) + points);
        words args = {"-in", "in.ptx"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, 0);
        // This relies on the order of the flags in the cases: -double has to be the second one.
        // When digits are lost, two flags can then only mean -nocolor with -binary, which picks
        // the binary warning; -nocolor alone gets the ascii one.
        const bool loses = c.flags.size() < 2 || c.flags[1] != "-double";
        EXPECT_EQ(
            r.err,
            not_applied +
                (loses ? (c.flags.size() == 2 ? binary_warning : ascii_warning) + "in.ptx\n" : ""));
        EXPECT_TRUE(box.read("in_0.ply") == c.file);
    }
}

} // namespace
