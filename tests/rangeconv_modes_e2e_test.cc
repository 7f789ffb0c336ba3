// Whole-program tests of rangeconv's output modes: binary PLY (-binary), no vertex for
// no-return points (-nozero), and both with and without -transf. Every file is compared
// byte for byte with the plain conversion, and the modes' files with each other.

#include "tests/conversion_reference.h"
#include "tests/damaged_lines.h"
#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;

namespace fs = std::filesystem;
using rangekit_test::program_result;
using rangekit_test::reference_modes;
using words = std::vector<std::string>;
using file_set = std::set<std::string>;

// Same shape as the base, plus the call that runs rangeconv, so the tests can use the plain name
// for both.
class sandbox : public rangekit_test::sandbox {
  public:
    program_result conv(const words& args, const rangekit_test::run_limits& limits = {}) const {
        return run(RANGECONV_PATH, "rangeconv", args, limits);
    }
};

// A point line of scan s at position k: mostly plain points, and every kind of line
// that is, or only looks like, a no-return point.
std::string generated_point_line(int s, int k) {
    // The tests run from top to bottom and the first match wins: k = 20 fits the first two and
    // gives the plain zero line. Positions 0 to 8 already meet every special kind but the empty
    // line, which first comes at k = 34, so even the smaller scan covers them all.
    if (k % 5 == 0) {
        return "0 0 0 0.500000 0 0 0";
    }
    if (k % 17 == 3) {
        return "-0 0.0 0e3 0.25 9 8 7"; // -0 counts as 0
    }
    if (k % 23 == 4) {
        return "0 0 0"; // intensity and colour carry over
    }
    if (k % 29 == 5) {
        return ""; // the previous point again, zero or not
    }
    if (k % 31 == 6) {
        return "1.5 -2 3"; // not zero, intensity and colour carry over
    }
    if (k % 37 == 7) {
        return "0 0 1e-300 0.1 1 2 3"; // read as not zero, written as 0 0 0
    }
    if (k % 41 == 8) {
        return "0 0 0 0.5 1 2 3\r";
    }
    // The scan number shifts the sequence, so the scans differ: at k = 0 the first starts from 0
    // and the second from 104729 % 100003 = 4726. The middle colour runs from -20 to 279 and so
    // leaves the range of a byte on both sides.
    const int a = (k * 7919 + s * 104729) % 100003;
    return std::to_string(a / 1000.0 - 50) + " " + std::to_string(-a / 77.0) + " " +
           std::to_string(a % 9 - 4.5) + " 0." + std::to_string(a % 1000) + " " +
           std::to_string(a % 256) + " " + std::to_string(a % 300 - 20) + " " +
           std::to_string(a % 17);
}

// Two scans, the second station turned and moved.
std::string generated_two_scans() {
    const std::string matrices[] = {
        identity,
        "0.36 0.48 -0.8 0\n-0.8 0.6 0 0\n0.48 0.64 0.6 0\n1234.5 -77.25 3.125 1\n",
    };
    // 600 and 187 points. Their counts have three digits, so dropping zero points can leave a
    // count that needs a leading zero.
    const int sizes[][2] = {{30, 20}, {17, 11}};
    std::string text;
    for (int s = 0; s < 2; ++s) {
        // k restarts with each scan, so the pattern of special lines is the same in both while the
        // plain values are not.
        text += ptx_header(sizes[s][0], sizes[s][1], matrices[s]);
        for (int k = 0; k < sizes[s][0] * sizes[s][1]; ++k) {
            text += generated_point_line(s, k) + "\n";
        }
    }
    return text;
}

// A scanner without a camera: point lines of x, y, z and intensity, now and then one
// with colours, which carry over to the lines after it, one without intensity, CR LF
// ends and odd blanks. The first scan is larger than a chunk of the threaded conversion.
std::string generated_intensity_only() {
    // 4480 and 187 points.
    const int sizes[][2] = {{70, 64}, {17, 11}};
    std::string text;
    for (int s = 0; s < 2; ++s) {
        text += ptx_header(sizes[s][0], sizes[s][1],
                           s == 0 ? identity
                                  : "0.36 0.48 -0.8 0\n-0.8 0.6 0 0\n0.48 0.64 0.6 0\n1 2 3 1\n");
        for (int k = 0; k < sizes[s][0] * sizes[s][1]; ++k) {
            const int a = (k * 7919 + s * 104729) % 100003;
            std::string line = std::to_string(a / 1000.0 - 50) + " " + std::to_string(-a / 77.0) +
                               " " + std::to_string(a % 9 - 4.5) + " 0." + std::to_string(a % 1000);
            // The branches exclude each other and the order decides: a line that gets colours is
            // never replaced by a zero or a short one. Colours first appear at k = 500, so the
            // lines before it use the starting colour and the later ones what was read last.
            if (k % 997 == 500) {
                line += " " + std::to_string(a % 256) + " " + std::to_string(a % 300 - 20) + " " +
                        std::to_string(a % 17);
            } else if (k % 13 == 0) {
                line = "0 0 0 0.500000";
            } else if (k % 101 == 7) {
                line = "1.5 -2 3";
            } else if (k % 19 == 3) {
                line = "\t" + line + " \t";
            } else if (k % 23 == 4) {
                // Two more blanks at the first gap, so x and y stand three blanks apart.
                line.insert(line.find(' '), "  ");
            }
            // Chosen apart from the branches above, so CR LF ends fall on all sorts of lines.
            text += line + (k % 7 == 2 ? "\r\n" : "\n");
        }
    }
    return text;
}

// The vertex lines of a binary file of the converter's layout, each float printed with
// "%g" as the ascii file prints it.
std::string binary_as_text(const std::string& file) {
    // A file that does not have the expected form yields a short phrase instead of a failure here.
    // The phrase cannot equal an ascii file, so the comparison in the caller fails.
    const std::string end = "end_header\n";
    const std::size_t start = file.find(end);
    if (start == std::string::npos) {
        return "no header";
    }
    std::string text = file.substr(0, start + end.size());
    const std::string format = "format binary_little_endian 1.0\n";
    const std::size_t format_at = text.find(format);
    if (format_at == std::string::npos) {
        return "not binary";
    }
    // With the format line exchanged, the header must equal that of the ascii file byte for byte,
    // including the digits of the count.
    text.replace(format_at, format.size(), "format ascii 1.0\n");
    const std::string body = file.substr(start + end.size());
    // A vertex takes 20 bytes: three floats at 0, 4 and 8, four colour bytes from 12 to 15 and the
    // intensity as a float at 16.
    if (body.size() % 20 != 0) {
        return "cut vertex";
    }
    const auto value = [&body](std::size_t at) {
        std::uint32_t bits = 0;
        // Goes from the last byte to the first, because the lowest comes first in the file; the
        // result does not depend on the byte order of the machine. The bytes 00 00 80 3f become
        // 0x3f800000, which is 1.
        for (int i = 3; i >= 0; --i) {
            bits = bits << 8 | static_cast<unsigned char>(body[at + static_cast<std::size_t>(i)]);
        }
        return static_cast<double>(std::bit_cast<float>(bits));
    };
    for (std::size_t at = 0; at < body.size(); at += 20) {
        char line[200];
        std::snprintf(line, sizeof line, "%g %g %g %u %u %u %u %g \n", value(at), value(at + 4),
                      value(at + 8), static_cast<unsigned char>(body[at + 12]),
                      static_cast<unsigned char>(body[at + 13]),
                      static_cast<unsigned char>(body[at + 14]),
                      static_cast<unsigned char>(body[at + 15]), value(at + 16));
        text += line;
    }
    return text;
}

// The ascii file without the vertex lines of zero points, the count mended as -nozero
// writes it.
std::string without_zero_lines(const std::string& file, const rangekit_test::reference_scan& scan) {
    // Walks the lines and the reference vertices side by side, so the file must have one line for
    // each vertex, as it does without -nozero. The zero flag decides and not the printed text: a
    // point read as 0 0 1e-300 prints as 0 0 0 and must still stay.
    std::string vertices;
    std::uint64_t count = 0;
    // 11 is the length of "end_header\n", so this is the start of the first vertex line.
    std::size_t at = file.find("end_header\n") + 11;
    for (const rangekit_test::reference_vertex& v : scan.vertices) {
        const std::size_t end = file.find('\n', at) + 1;
        if (!v.zero) {
            vertices += file.substr(at, end - at);
            ++count;
        }
        at = end;
    }
    // The count is padded to the digits of the full grid: of a grid of 600 points, 95 left over
    // would be written as 095.
    return ply(count, vertices, false, std::to_string(scan.grid).size());
}

TEST(rangeconv_e2e_modes, every_combination_matches_the_plain_conversion) {
    const std::string sample =
        rangekit_test::read_bytes(fs::path(RANGEKIT_EXAMPLES_DIR) / "sample.ptx");
    const std::string generated = generated_two_scans();
    const std::string intensity_only = generated_intensity_only();
    for (const std::string* input : {&sample, &generated, &intensity_only}) {
        // The generated scans hold damaged lines (lines of three values and empty ones),
        // told once after the last scan whatever the mode.
        const rangekit_test::line_damage damage = rangekit_test::damage_of(*input);
        EXPECT_EQ(damage.lines > 0, input != &sample);
        const std::string damage_err =
            damage.lines > 0 ? damaged_warning(damage.lines, damage.first, "in.ptx") : "";
        for (const bool transform : {false, true}) {
            const std::vector<rangekit_test::reference_scan> scans =
                rangekit_test::reference_conversion(*input, transform);
            ASSERT_EQ(scans.size(), 2u);
            // Outputs of each mode, by scan: ascii, ascii -nozero, binary, binary -nozero.
            std::vector<std::string> outputs[2][2];
            for (const bool binary : {false, true}) {
                for (const bool skip_zero : {false, true}) {
                    words args{"-in", "in.ptx"};
                    std::string mode;
                    for (const auto& [on, flag] :
                         {std::pair{transform, "-transf"}, std::pair{binary, "-binary"},
                          std::pair{skip_zero, "-nozero"}}) {
                        if (on) {
                            args.push_back(flag);
                            mode += std::string(" ") + flag;
                        }
                    }
                    SCOPED_TRACE((input == &sample      ? "sample"
                                  : input == &generated ? "generated"
                                                        : "intensity only") +
                                 mode);
                    sandbox box;
                    box.write("in.ptx", *input);
                    program_result r = box.conv(args);
                    EXPECT_EQ(r.exit_status, 0);
                    EXPECT_EQ(r.err, (transform ? applied : not_applied) + damage_err);
                    EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_0.ply", "in_1.ply"}));
                    for (std::size_t k = 0; k < scans.size(); ++k) {
                        const std::string got = box.read("in_" + std::to_string(k) + ".ply");
                        EXPECT_TRUE(got == rangekit_test::reference_ply(
                                               scans[k], reference_modes{binary, skip_zero}))
                            << "scan " << k;
                        outputs[binary][skip_zero].push_back(got);
                    }
                }
            }
            for (std::size_t k = 0; k < scans.size(); ++k) {
                for (const bool skip_zero : {false, true}) {
                    EXPECT_TRUE(binary_as_text(outputs[1][skip_zero][k]) ==
                                outputs[0][skip_zero][k])
                        << "scan " << k << (skip_zero ? " -nozero" : "");
                }
                EXPECT_TRUE(without_zero_lines(outputs[0][0][k], scans[k]) == outputs[0][1][k])
                    << "scan " << k;
            }
        }
    }
}

// The bytes of point lines, as the converter writes them in either format.
std::string vertices_of(const std::vector<std::string>& lines, bool binary) {
    // Each line becomes a one-point scan of its own, so nothing carries over from the line before.
    // Callers must therefore pass lines with all seven values, or a missing one would start at
    // zero here but not in the tested scan.
    std::string text;
    for (const std::string& line : lines) {
        std::string ptx = ptx_header(1, 1) + line + "\n";
        const auto scans = rangekit_test::reference_conversion(ptx, false);
        const auto& v = scans.at(0).vertices.at(0);
        text += binary ? rangekit_test::reference_vertex_bytes(v)
                       : rangekit_test::reference_vertex_line(v);
    }
    return text;
}

TEST(rangeconv_e2e_modes, short_scans_and_scans_without_any_point) {
    const std::string zero = "0 0 0 0.5 0 0 0";
    const std::string point = "1 2 3 0.25 4 5 6";
    const struct {
        std::string name;
        words flags;
        std::string input;
        std::string err;
        std::vector<std::string> outputs;
    } cases[] = {
        {"incomplete, ascii -nozero",
         {"-nozero"},
         ptx_header(2, 2) + point + "\n" + zero + "\n" + point + "\n",
         incomplete_error("in.ptx"),
         {ply(2, vertices_of({point, point}, false), false, 1)}},
        {"incomplete, binary",
         {"-binary"},
         ptx_header(2, 2) + point + "\n" + zero + "\n" + point,
         incomplete_error("in.ptx"),
         {ply(3, vertices_of({point, zero, point}, true), true)}},
        {"count shrinks from 10 digits to 1, ascii",
         {"-nozero"},
         ptx_header(40000, 50000) + zero + "\n" + point + "\n",
         incomplete_error("in.ptx"),
         {ply(1, vertices_of({point}, false), false, 10)}},
        {"count shrinks from 10 digits to 1, binary",
         {"-nozero", "-binary"},
         ptx_header(40000, 50000) + zero + "\n" + point + "\n",
         incomplete_error("in.ptx"),
         {ply(1, vertices_of({point}, true), true, 10)}},
        {"no point line at all, binary -nozero",
         {"-binary", "-nozero"},
         ptx_header(20, 50),
         incomplete_error("in.ptx"),
         {ply(0, "", true, 4)}},
        // Damaged: three values, none, six (lines 12 to 14).
        {"every point zero, then a scan with points",
         {"-nozero"},
         ptx_header(3, 2) + zero + "\n0 0 0\n\n-0 -0 -0 1 2 3\n" + zero + "\n" + zero + "\n" +
             ptx_header(1, 1) + point + "\n",
         damaged_warning(3, 12, "in.ptx"),
         {ply(0, "", false, 1), ply(1, vertices_of({point}, false), false, 1)}},
        {"every point zero, binary",
         {"-nozero", "-binary"},
         ptx_header(3, 4) + "0 0 0\n\n\n\n\n\n\n\n\n\n\n\n",
         damaged_warning(12, 11, "in.ptx"),
         {ply(0, "", true, 2)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.input);
        words args{"-in", "in.ptx"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, run_status(c.err, !c.outputs.empty()));
        EXPECT_EQ(r.err, not_applied + c.err);
        file_set expected{"in.ptx"};
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            const std::string name = "in_" + std::to_string(k) + ".ply";
            expected.insert(name);
            EXPECT_TRUE(box.read(name) == c.outputs[k]) << name;
        }
        EXPECT_EQ(box.entries(), expected);
    }
}

// -nozero keeps as many digits for the count as the grid's count has. At a power of ten
// that is one digit more than any smaller count takes: a scan with every point kept needs
// all of them, one with a point left out gets a leading zero. The largest grids are
// converted on threads.
TEST(rangeconv_e2e_modes, nozero_on_grids_of_a_power_of_ten_points) {
    const int grids[][2] = {{10, 1}, {4, 25}, {40, 25}, {100, 100}, {1000, 100}};
    for (const auto& grid : grids) {
        const int points = grid[0] * grid[1];
        for (const bool one_zero : {false, true}) {
            std::string input = ptx_header(grid[0], grid[1]);
            for (int k = 0; k < points; ++k) {
                input += one_zero && k == points / 2
                             ? "0 0 0 0.5 1 2 3\n"
                             : std::to_string(k % 97 + 1) + " -" + std::to_string(k % 13) +
                                   " 0.5 0.25 " + std::to_string(k % 256) + " 2 3\n";
            }
            const rangekit_test::reference_scan scan =
                rangekit_test::reference_conversion(input, false).at(0);
            for (const bool binary : {false, true}) {
                for (const char* threads : {"1", "3"}) {
                    SCOPED_TRACE(std::to_string(points) + " points" +
                                 (one_zero ? ", one of them zero" : "") +
                                 (binary ? ", binary" : "") + ", -threads " + threads);
                    sandbox box;
                    box.write("in.ptx", input);
                    words args{"-in", "in.ptx", "-nozero", "-threads", threads};
                    if (binary) {
                        args.push_back("-binary");
                    }
                    const program_result r = box.conv(args);
                    EXPECT_EQ(r.exit_status, 0);
                    EXPECT_EQ(r.err, not_applied);
                    EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_0.ply"}));
                    const std::string got = box.read("in_0.ply");
                    const std::string count_line =
                        "element vertex " +
                        (one_zero ? "0" + std::to_string(points - 1) : std::to_string(points)) +
                        "\n";
                    EXPECT_NE(got.find(count_line), std::string::npos) << count_line;
                    EXPECT_TRUE(got == rangekit_test::reference_ply(
                                           scan, rangekit_test::reference_modes{binary, true}));
                }
            }
        }
    }
}

TEST(rangeconv_e2e_modes, write_failure_removes_the_unfinished_file_in_every_mode) {
    // The first scan fits under the limit in every mode, the second in none.
    std::string small = ptx_header(2, 2), large = ptx_header(10, 10);
    for (int k = 0; k < 100; ++k) {
        const std::string line = std::to_string(k) + " 1 2 0.5 3 4 5\n";
        large += line;
        if (k < 4) {
            small += line;
        }
    }
    const long limit = 2000;
    for (const words& flags : {words{"-binary"}, words{"-nozero"}, words{"-binary", "-nozero"}}) {
        SCOPED_TRACE(flags.size() == 2 ? "-binary -nozero" : flags[0]);
        sandbox box;
        box.write("a.ptx", small + large + ptx_header(1, 1) + "1 2 3\n");
        box.write("b.ptx", small);
        words args{"-in", "a.ptx", "b.ptx"};
        args.insert(args.end(), flags.begin(), flags.end());
        program_result r = box.conv(args, {limit});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, not_applied + write_error("a_1.ply", file_too_large));
        EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_0.ply", "b.ptx", "b_0.ply"}));
        const rangekit_test::reference_modes modes{flags[0] == "-binary",
                                                   flags.back() == "-nozero"};
        const std::string expected = rangekit_test::reference_ply(
            rangekit_test::reference_conversion(small, false).at(0), modes);
        EXPECT_TRUE(box.read("a_0.ply") == expected);
        EXPECT_TRUE(box.read("b_0.ply") == expected);
    }
}

} // namespace
