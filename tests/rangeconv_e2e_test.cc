// Whole-program tests of rangeconv: each case runs the built program in a fresh directory
// and compares its exit status, every byte of its standard error and every file it leaves.

#include "tests/conversion_reference.h"
#include "tests/damaged_lines.h"
#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;

namespace fs = std::filesystem;
using rangekit_test::program_result;
using rangekit_test::read_bytes;
using words = std::vector<std::string>;
using file_set = std::set<std::string>;

// The blank lines at the end belong to the message: the tests compare standard error whole, so the
// usage text must follow after exactly these line feeds.
const std::string params_error = "ERROR: while parsing params\n\n\n";
const std::string threads_error = "ERROR: thread_count must be between 1 and 256\n\n";

// This is matched byte for byte, including the blank after "is:" and the tabs. The tests look for
// it on standard error, for -h as well as after a refused command line, so a new or renamed flag
// must be entered here too.
const std::string usage = "Usage: rangeconv ARGS\n"
                          "Convert .ptx file into .ply format\n"
                          "\n"
                          "The list of possible argument is: \n"
                          "\t-binary\tbinary_output\n"
                          "\t-double\tdouble_coordinates\n"
                          "\t-h\thelp\n"
                          "\t-in\tinput_names\n"
                          "\t-nocolor\tno_color\n"
                          "\t-noprogress\tno_progress\n"
                          "\t-normals\tcompute_normals\n"
                          "\t-nozero\tskip_zero_points\n"
                          "\t-outdir\toutput_dir\n"
                          "\t-threads\tthread_count\n"
                          "\t-transf\tapply_transform\n";

// It hides the shared sandbox of the same name within this file, so a test that declares a
// `sandbox` gets the shared functions for files and directories together with conv().
class sandbox : public rangekit_test::sandbox {
  public:
    // `args` holds the words after the program's name. The default `limits` is a value-initialised
    // run_limits; only the write-failure tests pass their own.
    program_result conv(const words& args, const rangekit_test::run_limits& limits = {}) const {
        return run(RANGECONV_PATH, "tools/rangeconv", args, limits);
    }
};

// A grid whose point (i, j) lies at (i, j, 0.5) with colour i, j, 7 and intensity 0.25.
std::string grid(int first, int second) {
    // The second index runs fastest, and grid_vertices() must keep the same order. grid(1, 2) is
    // the ten header lines followed by "0 0 0.5 0.25 0 0 7" and "0 1 0.5 0.25 0 1 7".
    std::string text = ptx_header(first, second);
    for (int i = 0; i < first; ++i) {
        for (int j = 0; j < second; ++j) {
            // Appended, not added up: a chain of + here draws a false -Wrestrict from g++ 12.
            const std::string ij = std::to_string(i).append(" ").append(std::to_string(j));
            text.append(ij).append(" 0.5 0.25 ").append(ij).append(" 7\n");
        }
    }
    return text;
}
// The vertices rangeconv should write for grid() of the same sizes. The intensity moves from
// fourth place to the end, after an alpha of 255, and a blank stands before the line feed. The
// indices are written as colours without cutting them to a byte, so the text is right only for
// indices up to 255.
std::string grid_vertices(int first, int second) {
    std::string text;
    for (int i = 0; i < first; ++i) {
        for (int j = 0; j < second; ++j) {
            const std::string ij = std::to_string(i).append(" ").append(std::to_string(j));
            text.append(ij).append(" 0.5 ").append(ij).append(" 7 255 0.25 \n");
        }
    }
    return text;
}

// The whole file expected for a complete grid() scan: grid_ply(1, 2) declares "element vertex 2"
// and holds two vertex lines.
std::string grid_ply(int first, int second) {
    return ply(static_cast<std::uint64_t>(first * second), grid_vertices(first, second));
}

// One PLY text per scan, in the order of the scans, so element k is what in_k.ply should hold. The
// inner call needs its namespace: without it the name would mean this function itself.
std::vector<std::string> reference_conversion(const std::string& ptx, bool apply_transform) {
    std::vector<std::string> files;
    for (const rangekit_test::reference_scan& scan :
         rangekit_test::reference_conversion(ptx, apply_transform)) {
        files.push_back(rangekit_test::reference_ply(scan, {}));
    }
    return files;
}

// The table also fixes which check comes first. -h wins even over a bad thread count; a missing
// -in is reported before the thread count is looked at ("-threads 0" alone gives the params
// error); only then does the range of 1 to 256 count. An -in without names is accepted and gives
// status 0 with nothing but the announcement.
TEST(rangeconv_e2e_command_line, usage_and_announcement) {
    struct command_case {
        words args;
        int exit_status;
        std::string err;
    };
    // "-3" is taken as the value of -threads and not as a flag, and 99999999999, too large for 32
    // bits, must end in the same message as 257 and not wrap round to an acceptable number.
    const command_case cases[] = {
        {{}, 1, params_error + usage},
        {{"-transf"}, 1, params_error + usage},
        {{"a.ptx"}, 1, ignored_word("a.ptx") + params_error + usage},
        {{"-h"}, 0, usage},
        {{"-in", "a.ptx", "-h"}, 0, usage},
        {{"-h", "-in", "a.ptx", "-transf"}, 0, usage},
        {{"-in"}, 0, not_applied},
        {{"-in", "-transf"}, 0, applied},
        {{"-transf", "-in"}, 0, applied},
        {{"-in", "a.ptx", "-threads", "0"}, 1, threads_error + usage},
        {{"-threads", "-3", "-in", "a.ptx"}, 1, threads_error + usage},
        {{"-in", "a.ptx", "-threads", "two"}, 1, threads_error + usage},
        {{"-in", "a.ptx", "-threads", "257"}, 1, threads_error + usage},
        {{"-in", "a.ptx", "-threads", "100000"}, 1, threads_error + usage},
        {{"-in", "a.ptx", "-threads", "99999999999"}, 1, threads_error + usage},
        {{"-in", "-threads", "256"}, 0, not_applied},
        {{"-threads", "0"}, 1, params_error + usage},
        {{"-h", "-threads", "0"}, 0, usage},
        {{"-in", "-threads", "3"}, 0, not_applied},
    };
    for (const command_case& c : cases) {
        std::string line;
        for (const std::string& w : c.args) {
            line += " " + w;
        }
        SCOPED_TRACE("arguments:" + line);
        sandbox box;
        // The input exists and is sound, so a case that names it and still leaves no output was
        // stopped by its command line and not by a missing file.
        box.write("a.ptx", grid(1, 1));
        program_result r = box.conv(c.args);
        EXPECT_EQ(r.exit_status, c.exit_status);
        EXPECT_EQ(r.err, c.err);
        // None of these command lines may convert anything: a.ptx has to be the only entry even
        // where it was named after -in.
        EXPECT_EQ(box.entries(), file_set{"a.ptx"});
    }
}

TEST(rangeconv_e2e_vertices, values_carry_over_and_are_written_as_printf_writes_them) {
    // Coordinates and intensity come out with six significant digits (1234.5678 as 1234.57).
    // Colours are read as shorts and cut to a byte, so 300 gives 44 and -1 gives 255. A number
    // ends where it can go no further: "1.5.25 3e2 1e40" is read as 1.5, 0.25, 300 and an infinite
    // intensity.
    struct line_case {
        std::string point_line;
        std::string vertex_line;
    };
    // Each point line is read on top of the values the line before left. Damaged (fewer
    // than four values, five or six, or four and more than blanks): the table's lines 1, 5,
    // 6, 7, 10, 11 and 12, lines 11, 15, 16, 17, 20, 21 and 22 of the input.
    const line_case cases[] = {
        {"1 2 3", "1 2 3 0 0 0 255 0 \n"}, // values start at zero
        {"1.5 2 -3 0.5 255 128 0", "1.5 2 -3 255 128 0 255 0.5 \n"},
        {"1234.5678 100000 0.0001 0.25 300 -1 128", "1234.57 100000 0.0001 44 255 128 255 0.25 \n"},
        {"4 5 6 0.75", "4 5 6 44 255 128 255 0.75 \n"},
        {"", "4 5 6 44 255 128 255 0.75 \n"},
        {"no number here", "4 5 6 44 255 128 255 0.75 \n"},
        {"7 8 9 1 32768 5 5", "7 8 9 44 255 128 255 1 \n"}, // 32768 is no short: blue stays too
        {"7 8 9 1 -32768 32767 5 extra", "7 8 9 0 255 5 255 1 \n"},
        {"-0 1e-5 1e6 2", "0 1e-05 1e+06 0 255 5 255 2 \n"}, // -0 + 0 is 0
        {"+1 1e 3 4", "1 1e-05 1e+06 0 255 5 255 2 \n"},     // "1e" is no number
        {"nan 1 2 3", "1 1e-05 1e+06 0 255 5 255 2 \n"},
        {"1.5.25 3e2 1e40 99999.95", "1.5 0.25 300 0 255 5 255 inf \n"}, // 99999 is no short
        {"99999.95 3.4e38 1e-40 123456789 1 2 3",
         "100000 3.4e+38 9.99995e-41 1 2 3 255 1.23457e+08 \n"},
        {"\t 5\t6 \r 7 8 9 10 11\r", "5 6 7 9 10 11 255 8 \n"},
    };
    // All rows go into one scan in the table's order. A row's vertex depends on what the rows
    // above it left behind, so moving, adding or removing a row changes the vertices expected
    // after it.
    std::string points, vertices;
    for (const line_case& c : cases) {
        points += c.point_line + "\n";
        vertices += c.vertex_line;
    }
    const int count = static_cast<int>(std::size(cases));
    sandbox box;
    box.write("in.ptx", ptx_header(count, 1) + points);
    program_result r = box.conv({"-in", "in.ptx"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, not_applied + damaged_warning(7, 11, "in.ptx") +
                         "WARNING: coordinates of 10000 or more lose digits (use "
                         "-double) in file in.ptx\n");
    EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_0.ply"}));
    const std::string expected = ply(count, vertices);
    const std::string got = box.read("in_0.ply");
    EXPECT_EQ(got, expected);
    // Line by line, to tell which case differs.
    std::istringstream got_lines(got), expected_lines(expected);
    // The loop follows the expected lines, so surplus lines in the output are caught only by the
    // comparison of the whole texts above.
    for (std::string g, e; std::getline(expected_lines, e);) {
        std::getline(got_lines, g);
        EXPECT_EQ(g, e);
    }
}

// A point line of each kind after 4096 sound ones, the first line of the threads' second
// chunk: damaged or not, its vertex is what it was before damaged lines were told, on
// the plain path and on the threads.
TEST(rangeconv_e2e_damaged_lines, each_kind_of_point_line_with_its_warning) {
    // These values are what the last line inherits: wherever it gives no value of its own, its
    // vertex must show 1 2 3, colours 10 20 30 or intensity 0.5.
    const std::string sound = "1 2 3 0.5 10 20 30\n";
    const int sound_lines = 4096;
    std::string sound_vertices;
    for (int k = 0; k < sound_lines; ++k) {
        sound_vertices += "1 2 3 10 20 30 255 0.5 \n";
    }
    // Reading a line stops at the first thing that is not a fitting number, and numbers after it
    // are lost: "4 5 6 0.25 x 50 60" sets four values and keeps the colours 10 20 30. With seven
    // values read, whatever follows does no harm; with exactly four, only blanks may follow.
    struct line_case {
        std::string line; // the scan's last point line, with its line end
        bool damaged;
        std::string vertex;
    };
    const line_case cases[] = {
        {"636896.33 GARBAGE\n", true, "636896 2 3 10 20 30 255 0.5 \n"},
        {"1", true, "1 2 3 10 20 30 255 0.5 \n"}, // the input's last line, cut
        {"4 5 6\n", true, "4 5 6 10 20 30 255 0.5 \n"},
        {"\n", true, "1 2 3 10 20 30 255 0.5 \n"},
        {" \t \n", true, "1 2 3 10 20 30 255 0.5 \n"},
        {"4 5 6 0.25 40\n", true, "4 5 6 40 20 30 255 0.25 \n"},
        {"4 5 6 0.25 40 50\n", true, "4 5 6 40 50 30 255 0.25 \n"},
        {"4 5 6 0.25 40.5 50 60\n", true, "4 5 6 40 20 30 255 0.25 \n"}, // five: 40, then ".5"
        {"4 5 6 0.25 junk\n", true, "4 5 6 10 20 30 255 0.25 \n"},
        {"4 5 6 0.25 x 50 60\n", true, "4 5 6 10 20 30 255 0.25 \n"},
        {"4 5 6 0.25 99999 50 60\n", true, "4 5 6 10 20 30 255 0.25 \n"}, // no short
        {"4 5 6 0.25\n", false, "4 5 6 10 20 30 255 0.25 \n"},
        {"4 5 6 0.25 \t\v\f \r\n", false, "4 5 6 10 20 30 255 0.25 \n"},
        {"4 5 6 0.25", false, "4 5 6 10 20 30 255 0.25 \n"}, // last line, no line feed
        {"4 5 6 0.25 40 50 60\n", false, "4 5 6 40 50 60 255 0.25 \n"},
        {"4 5 6 0.25 40 50 60 junk 7\n", false, "4 5 6 40 50 60 255 0.25 \n"},
        {"4 5 6 0.25 40 50 60.5\n", false, "4 5 6 40 50 60 255 0.25 \n"}, // seven, then ".5"
        {"4 5 6 0.25 40 50 60 70 80\n", false, "4 5 6 40 50 60 255 0.25 \n"},
        {"4\t5  6 0.25\t40 50 60\r\n", false, "4 5 6 40 50 60 255 0.25 \n"},
    };
    // Expected only for the case that starts with 636896.33, whose x is written as 636896. The
    // other cases stay far below 10000.
    const std::string lost_digits =
        "WARNING: coordinates of 10000 or more lose digits (use -double) in file in.ptx\n";
    for (const line_case& c : cases) {
        // One thread takes the plain path. With three, the last line opens a chunk of its own and
        // needs the values that the end of the chunk before it left.
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE("line \"" + c.line + "\", -threads " + threads);
            sandbox box;
            std::string input = ptx_header(1, sound_lines + 1);
            for (int k = 0; k < sound_lines; ++k) {
                input += sound;
            }
            // The line is added as it stands, without a line feed of the test's own, because some
            // cases are about an input that ends in the middle of a line.
            box.write("in.ptx", input + c.line);
            program_result r = box.conv({"-in", "in.ptx", "-threads", threads});
            EXPECT_EQ(r.exit_status, 0);
            // The damage is told before the lost digits.
            const std::string damage = damaged_warning(1, 10 + sound_lines + 1, "in.ptx");
            // The damaged line is number 10 + 4096 + 1 = 4107. The rfind() from position 0 asks
            // whether the line starts with 636896, the one case that also loses digits.
            EXPECT_EQ(r.err, not_applied + (c.damaged ? damage : "") +
                                 (c.line.rfind("636896", 0) == 0 ? lost_digits : ""));
            EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_0.ply"}));
            // EXPECT_TRUE on a comparison keeps a failure short; EXPECT_EQ would print both files
            // of 4097 vertices.
            EXPECT_TRUE(box.read("in_0.ply") == ply(sound_lines + 1, sound_vertices + c.vertex));
        }
    }
}

// Damaged lines on both sides of the threads' chunk seams (4096 lines) and '#' lines
// among the point lines, which count in the lines' numbers: the same warning, and the same
// bytes, on one thread and on several, with normals or without; the first damaged line
// in any chunk, and told after the scan that follows.
TEST(rangeconv_e2e_damaged_lines, same_count_and_first_line_at_any_number_of_threads) {
    // Three full chunks. Points 4095 and 4096, and 8191 and 8192, lie on the two sides of a seam,
    // 6000 lies inside the middle chunk, and 12287 is the scan's last point.
    const int points = 3 * 4096;
    // By the point's index: the damaged lines, and the '#' lines before a point.
    const std::map<int, std::string> damaged = {{4095, "7 8 9"},       {4096, "7 8 9 0.5 1 2"},
                                                {6000, "7 8 9 0.5 1"}, {8191, ""},
                                                {8192, "7 8 9 0.5 x"}, {12287, "7 8"}};
    // These lines are no points, so they do not shift which point begins a chunk, but they do move
    // the line numbers after them: by the time point 8192 is reached, five of them have gone by.
    const std::map<int, std::string> comments = {{100, "# comment\n"},
                                                 {4096, "# comment\n"},
                                                 {6000, "# comment\n"},
                                                 {8192, "# one\n# two\n"}};
    // `damaged` picks entries of the map above, so it may name only points that have a text there;
    // at() throws for others. For the case {6000, 8192} the first damaged line is 10 + 6001 + 3 =
    // 6014, counting the '#' lines before points 100, 4096 and 6000.
    struct seam_case {
        std::set<int> damaged; // the points whose lines are damaged
        std::int64_t lines, first;
    };
    // The first damaged line's number: 10 header lines, the point lines before it and
    // the '#' lines before it.
    const seam_case cases[] = {
        {{4095, 4096, 8191, 8192, 12287}, 5, 10 + 4096 + 1},
        {{4096, 8192}, 2, 10 + 4097 + 2},
        {{6000, 8192}, 2, 10 + 6001 + 3},
        {{8192}, 1, 10 + 8193 + 5},
        {{12287}, 1, 10 + 12288 + 5},
    };
    for (const seam_case& c : cases) {
        std::string text = ptx_header(3, 4096);
        // The same input without '#' lines, kept in step with `text` through the loop. Lines
        // passed over must not change the output, so the conversion of this text is what the
        // program has to write for the other.
        std::string without_comments = text;
        for (int k = 0; k < points; ++k) {
            if (const auto comment = comments.find(k); comment != comments.end()) {
                text += comment->second;
            }
            // The values vary with k so that points out of order or from the wrong chunk change
            // the bytes. In the first case point 8192 gives no colour and 8191 is empty, so its
            // red is that of point 8190, 8190 % 256 = 254, carried over the seam.
            const std::string line = c.damaged.count(k) > 0
                                         ? damaged.at(k)
                                         : std::to_string(k % 97) + " " + std::to_string(k % 13) +
                                               " 0.5 0.25 " + std::to_string(k % 256) + " 8 9";
            text += line + "\n";
            without_comments += line + "\n";
        }
        // A sound scan after the damaged one: the warning must still come once, for the whole
        // input, with numbers that this scan leaves alone.
        text += ptx_header(1, 1) + "# last\n1 2 3 0.5 1 2 3\n";
        without_comments += ptx_header(1, 1) + "1 2 3 0.5 1 2 3\n";
        // The table's numbers are checked against a separate count made from the text, so a
        // mistake in the table stops the test before the program is run.
        const rangekit_test::line_damage expected = rangekit_test::damage_of(text);
        ASSERT_EQ(expected.lines, c.lines);
        ASSERT_EQ(expected.first, c.first);
        const std::vector<std::string> reference = reference_conversion(without_comments, false);
        ASSERT_EQ(reference.size(), 2u);
        // With normals the points are read by a path of their own, whose files are
        // compared with each other only.
        std::string with_normals[2];
        // Where "-normals" is used it must stand first, as the comparison below looks at flags[0]
        // only. Its run on one thread comes before the one on three, because the first such run
        // supplies the bytes the next is held against.
        for (const words& flags :
             {words{"-threads", "1"}, words{"-threads", "3"}, words{"-threads", "8"},
              words{"-normals", "-threads", "1"}, words{"-normals", "-threads", "3"}}) {
            std::string shown;
            for (const std::string& flag : flags) {
                shown += " " + flag;
            }
            SCOPED_TRACE("first damaged line " + std::to_string(c.first) + "," + shown);
            sandbox box;
            box.write("in.ptx", text);
            words args{"-in", "in.ptx"};
            args.insert(args.end(), flags.begin(), flags.end());
            program_result r = box.conv(args);
            EXPECT_EQ(r.exit_status, 0);
            EXPECT_EQ(r.err, not_applied + damaged_warning(c.lines, c.first, "in.ptx"));
            EXPECT_EQ(box.entries(), (file_set{"in.ptx", "in_0.ply", "in_1.ply"}));
            for (std::size_t k = 0; k < 2; ++k) {
                const std::string got = box.read("in_" + std::to_string(k) + ".ply");
                if (flags[0] != "-normals") {
                    EXPECT_TRUE(got == reference[k]) << k;
                } else if (with_normals[k].empty()) {
                    // An empty string means that no run with normals has been kept yet for this
                    // scan; the strings are new for each case of the table.
                    with_normals[k] = got;
                } else {
                    EXPECT_TRUE(got == with_normals[k]) << k;
                }
            }
        }
    }
}

TEST(rangeconv_e2e_vertices, registration_transformation_moves_points_only_when_asked) {
    // Row vectors times the matrix: x' = 10 - y, y' = x + 20, z' = z + 30; the last column
    // takes no part.
    const std::string matrix = "0 1 0 5\n-1 0 0 6\n0 0 1 7\n10 20 30 1\n";
    const std::string input = ptx_header(2, 1, matrix) + "1 2 3 0.5 1 2 3\n-4 0.5 -30 1 4 5 6\n";
    struct transform_case {
        words flags;
        std::string err;
        std::string vertices;
    };
    // By the formula above, (1, 2, 3) becomes (10 - 2, 1 + 20, 3 + 30) = (8, 21, 33) and (-4, 0.5,
    // -30) becomes (9.5, 16, 0). Colours and intensity are not touched. Without -transf the same
    // matrix is read and has no effect.
    const transform_case cases[] = {
        {{}, not_applied, "1 2 3 1 2 3 255 0.5 \n-4 0.5 -30 4 5 6 255 1 \n"},
        {{"-transf"}, applied, "8 21 33 1 2 3 255 0.5 \n9.5 16 0 4 5 6 255 1 \n"},
    };
    for (const transform_case& c : cases) {
        SCOPED_TRACE(c.err);
        sandbox box;
        box.write("in.ptx", input);
        words args{"-in", "in.ptx"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(box.read("in_0.ply"), ply(2, c.vertices));
    }
}

TEST(rangeconv_e2e_vertices, shipped_sample_and_a_large_scan_match_the_plain_conversion) {
    // The large scan spans many read and write blocks and moves its points by a rotation
    // whose products round differently when fused.
    std::string large = ptx_header(300, 250,
                                   "0.36 0.48 -0.8 0\n-0.8 0.6 0 0\n0.48 0.64 0.6 0\n"
                                   "1234.5 -77.25 3.125 1\n");
    for (int i = 0; i < 300 * 250; ++i) {
        // The multiplication scatters the values without a random generator, so every run sees the
        // same scan. The largest product, 74999 * 7919 = 593917081, fits an int.
        const int a = i * 7919 % 100003;
        // The coordinates stay below 10000 in size, moved or not, so no warning about lost digits
        // joins the announcement. The second colour runs up to 299, which also exercises the cut
        // to a byte.
        large += std::to_string(a / 1000.0 - 50) + " " + std::to_string(-a / 77.0) + " " +
                 std::to_string(a % 9 - 4.5) + " 0." + std::to_string(a % 1000) + " " +
                 std::to_string(a % 256) + " " + std::to_string(a % 300) + " " +
                 std::to_string(a % 17) + "\n";
    }
    const std::string sample = read_bytes(fs::path(RANGEKIT_EXAMPLES_DIR) / "sample.ptx");
    // The cast gives both pointers one type; a range-for over a braced list cannot be deduced from
    // a const and a non-const pointer.
    for (const std::string* input : {&sample, static_cast<const std::string*>(&large)}) {
        for (bool transform : {false, true}) {
            const std::vector<std::string> expected = reference_conversion(*input, transform);
            // Fixes the number of scans, two in the sample and one in the large input, so that the
            // comparison loop below cannot pass by having nothing to compare.
            ASSERT_EQ(expected.size(), input == &sample ? 2u : 1u);
            // The default number of threads, then given ones: the same bytes.
            for (const char* threads : {"", "1", "2", "3", "8"}) {
                sandbox box;
                box.write("in.ptx", *input);
                words args{"-in", "in.ptx"};
                if (transform) {
                    args.push_back("-transf");
                }
                // The empty string stands for leaving -threads out altogether, and not for passing
                // an empty word.
                if (*threads != '\0') {
                    args.insert(args.end(), {"-threads", threads});
                }
                program_result r = box.conv(args);
                EXPECT_EQ(r.exit_status, 0);
                EXPECT_EQ(r.err, transform ? applied : not_applied);
                for (std::size_t k = 0; k < expected.size(); ++k) {
                    EXPECT_TRUE(box.read("in_" + std::to_string(k) + ".ply") == expected[k])
                        << "scan " << k << (transform ? " with" : " without")
                        << " transformation, threads: " << threads;
                }
            }
        }
    }
}

TEST(rangeconv_e2e_output_names, taken_from_the_input_name_after_the_last_slash) {
    struct name_case {
        std::string input;
        file_set outputs;
    };
    // The last four characters of the name are dropped whatever they are, so "abcd" leaves nothing
    // before "_0.ply", while the two characters of "ab" stay. A backslash does not separate
    // directories: it remains part of the output's name.
    const name_case cases[] = {
        {"scans/site3.ptx", {"site3_0.ply", "site3_1.ply", "site3_2.ply"}},
        {"site3.PTX", {"site3_0.ply", "site3_1.ply", "site3_2.ply"}},
        {"abcd", {"_0.ply", "_1.ply", "_2.ply"}},
        {"ab", {"ab_0.ply", "ab_1.ply", "ab_2.ply"}},
        {"D:\\data\\site3.ptx",
         {"D:\\data\\site3_0.ply", "D:\\data\\site3_1.ply", "D:\\data\\site3_2.ply"}},
    };
    // The scans have 2, 2 and 1 points, and the first two differ in their coordinates, so files
    // written under each other's names would be noticed.
    const std::string three_scans = grid(1, 2) + grid(2, 1) + grid(1, 1);
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.input);
        sandbox box;
        box.write(c.input, three_scans);
        program_result r = box.conv({"-in", c.input});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, not_applied);
        file_set expected = c.outputs;
        // entries() lists a directory with a slash at its end and a file inside it by its path.
        // The outputs are expected beside "scans/", not in it: they go to the directory of the run
        // and not to that of the input.
        expected.insert(c.input.find('/') == std::string::npos ? c.input : "scans/");
        if (c.input.find('/') != std::string::npos) {
            expected.insert(c.input);
        }
        EXPECT_EQ(box.entries(), expected);
        const std::string scans[] = {grid_ply(1, 2), grid_ply(2, 1), grid_ply(1, 1)};
        int k = 0;
        // A file_set is sorted, so for these one-digit numbers the names come in the order of the
        // scans.
        for (const std::string& name : c.outputs) {
            EXPECT_EQ(box.read(name), scans[k++]) << name;
        }
    }
}

// a/s.ptx and b/s.ptx both lead to s_0.ply. The second input is refused with an error instead of
// continuing at s_2.ply, the 1 by 1 scan in s_0.ply survives, and c.ptx is still converted, though
// the run ends with status 2.
TEST(rangeconv_e2e_output_names, each_input_restarts_at_zero_and_never_replaces_this_runs_files) {
    sandbox box;
    box.write("a/s.ptx", grid(1, 1) + grid(1, 2));
    box.write("b/s.ptx", grid(2, 2));
    box.write("c.ptx", grid(2, 1));
    program_result r = box.conv({"-in", "a/s.ptx", "b/s.ptx", "c.ptx"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, not_applied + written_earlier_error("s_0.ply"));
    EXPECT_EQ(box.entries(), (file_set{"a/", "a/s.ptx", "b/", "b/s.ptx", "c.ptx", "c_0.ply",
                                       "s_0.ply", "s_1.ply"}));
    EXPECT_EQ(box.read("s_0.ply"), grid_ply(1, 1));
    EXPECT_EQ(box.read("s_1.ply"), grid_ply(1, 2));
    EXPECT_EQ(box.read("c_0.ply"), grid_ply(2, 1));
}

// One input and all that its conversion should leave. `err` is what follows the announcement, and
// an empty `outputs` means that no file may remain.
struct input_case {
    std::string name;
    std::string input;
    std::string err;
    std::vector<std::string> outputs; // in.ptx gives in_0.ply, in_1.ply, ...
};

void check_input_cases(const std::vector<input_case>& cases) {
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.input);
        program_result r = box.conv({"-in", "in.ptx"});
        // The status is derived from the expected messages: a case with only a warning and a file
        // gives 0, one with an "ERROR: " message or without any file gives 2.
        EXPECT_EQ(r.exit_status, run_status(c.err, !c.outputs.empty()));
        EXPECT_EQ(r.err, not_applied + c.err);
        file_set expected{"in.ptx"};
        for (std::size_t k = 0; k < c.outputs.size(); ++k) {
            const std::string name = "in_" + std::to_string(k) + ".ply";
            expected.insert(name);
            EXPECT_EQ(box.read(name), c.outputs[k]) << name;
        }
        // Comparing the whole directory also catches files too many, such as one left behind for a
        // scan whose header was broken.
        EXPECT_EQ(box.entries(), expected);
    }
}

TEST(rangeconv_e2e_end_of_input, complete_and_broken_scans) {
    const std::string full = grid(2, 2);
    const std::string no_lf = full.substr(0, full.size() - 1);
    std::string crlf;
    for (char ch : full + grid(1, 1)) {
        crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    }
    // An empty line where a scan's first count is due earns only a warning and status 0, as the
    // scans before it are complete. Once that count has been read, a missing second count, a bad
    // pose line or a bad matrix line is an error, and the broken scan leaves no file, while
    // in_0.ply stays.
    check_input_cases({
        {"last line with line feed", full, "", {grid_ply(2, 2)}},
        {"last line without line feed", no_lf, "", {grid_ply(2, 2)}},
        {"crlf lines", crlf, "", {grid_ply(2, 2), grid_ply(1, 1)}},
        {"comment lines are passed over",
         "# site 3\n" + ptx_header(1, 1) + "# cut\n0 0 0.5 0.25 0 0 7\n",
         "",
         {grid_ply(1, 1)}},
        {"empty line after the last scan", full + "\n", cols_warning("in.ptx"), {grid_ply(2, 2)}},
        {"text where a count is due is passed over", full + "end\n", "", {grid_ply(2, 2)}},
        {"text then an empty line", full + "end\n\n", cols_warning("in.ptx"), {grid_ply(2, 2)}},
        {"rows count missing", full + "2\n\n", rows_error("in.ptx"), {grid_ply(2, 2)}},
        {"bad pose line", full + "1\n1\n0 0\n", pose_error("in.ptx"), {grid_ply(2, 2)}},
        {"short matrix line",
         full + "1\n1\n" + poses + "1 0 0\n0 1 0 0\n",
         matrix_error("in.ptx"),
         {grid_ply(2, 2)}},
        {"matrix with text",
         full + "1\n1\n" + poses + "1 0 0 0\n0 1 x 0\n",
         matrix_error("in.ptx"),
         {grid_ply(2, 2)}},
    });
}

TEST(rangeconv_e2e_end_of_input, incomplete_scan_declares_only_the_vertices_it_has) {
    const std::string full = grid(2, 2);
    // The search starts before the final line feed and so finds the one that ends the third point
    // line; the + 1 keeps it. The next string drops it again, to end the input in the middle of a
    // line.
    const std::string three_lines = full.substr(0, full.rfind('\n', full.size() - 2) + 1);
    const std::string three_no_lf = three_lines.substr(0, three_lines.size() - 1);
    const std::string vertices = grid_vertices(2, 2);
    // After three rounds this is the position just behind the third vertex line, so substr(0,
    // third_end) is those three lines with their line feeds.
    std::size_t third_end = 0;
    for (int k = 0; k < 3; ++k) {
        third_end = vertices.find('\n', third_end) + 1;
    }
    // The header must declare the points found, not those promised: the short second scan promises
    // 1000 * 1000 and declares 1. Its only line is number 10 + 4 + 10 + 1 = 25, and as it gives
    // three values, colours 1 1 7 and intensity 0.25 come from the last point of the scan before
    // it. The incomplete scan is told before the damaged lines.
    check_input_cases({
        {"three of four lines",
         three_lines,
         incomplete_error("in.ptx"),
         {ply(3, vertices.substr(0, third_end))}},
        {"third line without line feed",
         three_no_lf,
         incomplete_error("in.ptx"),
         {ply(3, vertices.substr(0, third_end))}},
        {"no point line", ptx_header(2, 2), incomplete_error("in.ptx"), {ply(0, "")}},
        {"second scan short",
         full + ptx_header(1000, 1000) + "1 2 3\n",
         incomplete_error("in.ptx") + damaged_warning(1, 25, "in.ptx"),
         {grid_ply(2, 2), ply(1, "1 2 3 1 1 7 255 0.25 \n")}},
        {"empty point lines are points",
         ptx_header(1, 3) + "1 2 3 4 5 6 7\n\n",
         incomplete_error("in.ptx") + damaged_warning(1, 12, "in.ptx"),
         {ply(2, "1 2 3 5 6 7 255 4 \n1 2 3 5 6 7 255 4 \n")}},
    });
}

TEST(rangeconv_e2e_end_of_input, grid_too_large_for_the_vertex_count_gives_no_output) {
    // The largest count allowed is below 2^31. 65536 * 32768 is exactly 2^31, and 46341 * 46341 =
    // 2147488281 is the smallest square above it; the largest counts give a product that needs 64
    // bits. Scans finished earlier keep their files.
    check_input_cases({
        {"2^31 points",
         grid(1, 1) + ptx_header(65536, 32768) + "1 2 3\n",
         too_large_error("in.ptx"),
         {grid_ply(1, 1)}},
        {"46341^2 points", ptx_header(46341, 46341), too_large_error("in.ptx"), {}},
        {"largest counts", ptx_header(2147483647, 2147483647), too_large_error("in.ptx"), {}},
    });
}

TEST(rangeconv_e2e_files, unusable_inputs_and_outputs_are_reported_and_the_next_input_goes_on) {
    sandbox box;
    box.write("a.ptx", grid(1, 1) + grid(1, 2) + grid(2, 1));
    // A directory in the place of the second scan's output makes opening it fail. The rest of
    // a.ptx is then given up, so no a_2.ply appears for the third scan, while a_0.ply stays.
    box.make_dir("a_1.ply");
    box.make_dir("dir.ptx");
    box.write("b.ptx", grid(2, 2));
    // Opens but cannot be read: address 0 of a process is never mapped. Its output name
    // must stay untouched.
    box.write("mem_0.ply", "keep me\n");
    program_result r =
        box.conv({"-in", "missing.ptx", "a.ptx", "dir.ptx", "/proc/self/mem", "b.ptx", "-transf"});
    EXPECT_EQ(r.exit_status, 2);
    // The messages come in the order of the inputs. /proc/self/mem fails only at its first read,
    // yet is reported as a file that could not be opened. The -transf after the last name still
    // applies to the whole run.
    EXPECT_EQ(r.err, applied + open_error("missing.ptx", no_such_file) +
                         open_error("a_1.ply", is_a_directory) +
                         open_error("dir.ptx", is_a_directory) +
                         open_error("/proc/self/mem", io_error));
    EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_0.ply", "a_1.ply/", "dir.ptx/", "b.ptx",
                                       "b_0.ply", "mem_0.ply"}));
    EXPECT_EQ(box.read("a_0.ply"), grid_ply(1, 1));
    EXPECT_EQ(box.read("b_0.ply"), grid_ply(2, 2));
    EXPECT_EQ(box.read("mem_0.ply"), "keep me\n");
}

TEST(rangeconv_e2e_files, write_failure_removes_the_unfinished_file_only) {
    // The first scan fits under the limit, the second does not.
    const long limit = 2000;
    // These two checks keep the limit meaningful: if the header or the vertex lines change in
    // length, the test stops here instead of failing at another scan than intended.
    ASSERT_LT(grid_ply(2, 2).size(), static_cast<std::size_t>(limit));
    ASSERT_GT(grid_ply(10, 10).size(), static_cast<std::size_t>(limit));
    sandbox box;
    box.write("a.ptx", grid(2, 2) + grid(10, 10) + grid(1, 1));
    box.write("b.ptx", grid(1, 2));
    program_result r = box.conv({"-in", "a.ptx", "b.ptx"}, {limit});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, not_applied + write_error("a_1.ply", file_too_large));
    // The third scan of a.ptx would fit under the limit, but it is not tried: a failed write ends
    // the input, and the run goes on with b.ptx.
    EXPECT_EQ(box.entries(), (file_set{"a.ptx", "a_0.ply", "b.ptx", "b_0.ply"}));
    EXPECT_EQ(box.read("a_0.ply"), grid_ply(2, 2));
    EXPECT_EQ(box.read("b_0.ply"), grid_ply(1, 2));
}

// A write that fails in the middle of a chunk while threads format the chunks after it,
// most of which wait for the values the chunks before them leave (every second line gives
// x, y and z only): the run ends every time, with the failure reported, the unfinished
// file removed and the next input converted. Repeated, as the threads come in a different
// order each time; each run is ended after a minute. The lines of three values are
// damaged lines: how many of them were read when the write failed depends on how far the
// reading had gone ahead of the writing, so an input that ends in a failed write gets no
// word about them.
TEST(rangeconv_e2e_files, threaded_write_failure_in_the_middle_of_a_chunk_ends_the_run) {
    // 60000 points make 15 chunks, so with the given thread counts there are chunks still waiting
    // when the write fails.
    std::string large = ptx_header(200, 300);
    for (int k = 0; k < 200 * 300; ++k) {
        large += std::to_string(k % 211) + " " + std::to_string(k % 7) + " 0.5" +
                 (k % 2 == 0 ? "\n" : " 0.25 " + std::to_string(k % 256) + " 8 9\n");
    }
    // Makes sure there are damaged lines to tell of; otherwise the missing warning below would
    // prove nothing.
    ASSERT_GT(rangekit_test::damage_of(large).lines, 0);
    for (const char* threads : {"2", "4", "8"}) {
        // Past the first chunk's bytes, and deep into the file.
        for (const long limit : {150000L + 517, 1000000L + 4099}) {
            for (int repeat = 0; repeat < 5; ++repeat) {
                SCOPED_TRACE("-threads " + std::string(threads) + ", writes fail from byte " +
                             std::to_string(limit) + ", run " + std::to_string(repeat));
                sandbox box;
                box.write("a.ptx", large);
                box.write("b.ptx", grid(1, 2));
                rangekit_test::run_limits limits;
                limits.file_size = limit;
                limits.time_limit = 60;
                program_result r = box.conv({"-in", "a.ptx", "b.ptx", "-threads", threads}, limits);
                // A run ended by a signal has the negative signal number as its status. ASSERT
                // ends the test at the first hang, where going on could cost a minute for each of
                // the 30 runs.
                ASSERT_NE(r.exit_status, -SIGALRM) << "the run did not end within a minute";
                EXPECT_EQ(r.exit_status, 2);
                EXPECT_EQ(r.err, not_applied + write_error("a_0.ply", file_too_large));
                EXPECT_EQ(box.entries(), (file_set{"a.ptx", "b.ptx", "b_0.ply"}));
                EXPECT_EQ(box.read("b_0.ply"), grid_ply(1, 2));
            }
        }
    }
}

TEST(rangeconv_e2e_files, write_failure_on_a_full_device_is_reported) {
    // This also covers a missing /dev/full, for which is_character_file() returns false.
    if (!fs::is_character_file("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    sandbox box;
    box.write("a.ptx", grid(2, 2));
    // The program opens its output through the link, and writes to the device behind it fail for
    // lack of space.
    box.make_symlink("/dev/full", "a_0.ply");
    box.write("b.ptx", grid(1, 2));
    program_result r = box.conv({"-in", "a.ptx", "b.ptx"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, not_applied + write_error("a_0.ply", no_space));
    EXPECT_EQ(box.entries(), (file_set{"a.ptx", "b.ptx", "b_0.ply"}));
    // Removing the unfinished output must take away the link only, never the device it points to.
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

} // namespace
