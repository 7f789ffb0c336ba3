// Whole-program tests of rangeinfo -png: the pictures decoded by Pillow, a
// decoder other than the library that wrote them, pixel by pixel against
// the grids they show; the averaging of wide grids; pictures whole or
// absent.

#include "tests/program_texts.h"
#include "tests/run_program.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;
using rangekit_test::program_result;
using rangekit_test::run_limits;
using rangekit_test::run_program;
using rangekit_test::sandbox;
using words = std::vector<std::string>;

program_result run_info(const sandbox& box, const words& args, const run_limits& limits = {},
                        const std::string& program = RANGEINFO_PATH) {
    words argv{"rangeinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(program, argv, box.path("."), limits);
}

// The decoded picture: "WIDTH HEIGHT MODE", then a line of pixels per row.
std::string decoded(const sandbox& box, const std::string& name) {
    const program_result r =
        run_program(SYSTEM_PYTHON, {"python3", PNG_PIXELS_SCRIPT, box.path(name)}, box.path("."));
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
}

struct rgb {
    int red = 0, green = 0, blue = 0;
};
const rgb no_return_colour{0, 0, 128};

std::string hex(const rgb& c) {
    char text[8];
    std::snprintf(text, sizeof text, "%02x%02x%02x", c.red, c.green, c.blue);
    return text;
}

// The decoder's text for a picture given pixel by pixel, x across and y
// from the top.
std::string picture_text(int width, int height, const std::function<rgb(int, int)>& pixel) {
    std::string out = std::to_string(width) + " " + std::to_string(height) + " RGB\n";
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            if (x > 0) {
                out += ' ';
            }
            out += hex(pixel(x, y));
        }
        out += "\n";
    }
    return out;
}

// A grid point: its colour, its intensity, or no return.
struct grid_point {
    rgb colour;
    double intensity = 0;
    bool returned = true;
};

// The PTX text of one scan of columns x rows points, column after column.
std::string grid_text(int columns, int rows, bool colour,
                      const std::function<grid_point(int, int)>& point) {
    std::string text = ptx_header(columns, rows);
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < rows; ++j) {
            const grid_point p = point(i, j);
            char line[96];
            if (!p.returned) {
                std::snprintf(line, sizeof line, colour ? "0 0 0 0.5 0 0 0\n" : "0 0 0 0.5\n");
            } else if (colour) {
                std::snprintf(line, sizeof line, "%d %d 1 %.17g %d %d %d\n", i + 1, j, p.intensity,
                              p.colour.red, p.colour.green, p.colour.blue);
            } else {
                std::snprintf(line, sizeof line, "%d %d 1 %.17g\n", i + 1, j, p.intensity);
            }
            text += line;
        }
    }
    return text;
}

// Columns across, rows upward: grid point (i, j) is pixel (i, rows - 1 - j).
TEST(rangeinfo_png_e2e, one_pixel_per_grid_point) {
    sandbox box;
    box.make_dir("p");
    // 3 columns of 2 rows; the point of column 1, row 0 is no return.
    const auto colour_point = [](int i, int j) {
        grid_point p;
        p.colour = {10 * i + j, 100 + i, 200 + j};
        p.intensity = 0.5;
        p.returned = !(i == 1 && j == 0);
        return p;
    };
    box.write("colour.ptx", grid_text(3, 2, true, colour_point));
    // Grey from the scan's lowest intensity (black) to its highest (white).
    const double intensities[3][2] = {{0.2, 0.4}, {0.6, 0.8}, {1.0, 0.9}};
    const auto grey_point = [&](int i, int j) {
        grid_point p;
        p.intensity = intensities[i][j];
        p.returned = !(i == 2 && j == 1);
        return p;
    };
    box.write("grey.ptx", grid_text(3, 2, false, grey_point));
    const program_result r = run_info(box, {"-in", "colour.ptx", "grey.ptx", "-png", "p"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(box.entries(), (std::set<std::string>{"colour.ptx", "grey.ptx", "p/",
                                                    "p/colour_0.png", "p/grey_0.png"}));
    EXPECT_EQ(decoded(box, "p/colour_0.png"), picture_text(3, 2, [&](int x, int y) {
                  const grid_point p = colour_point(x, 1 - y);
                  return p.returned ? p.colour : no_return_colour;
              }));
    EXPECT_EQ(decoded(box, "p/grey_0.png"), picture_text(3, 2, [&](int x, int y) {
                  const grid_point p = grey_point(x, 1 - y);
                  if (!p.returned) {
                      return no_return_colour;
                  }
                  const double level =
                      std::round(255.0 * (static_cast<float>(p.intensity) - 0.2) / (1.0 - 0.2));
                  const int g = static_cast<int>(level);
                  return rgb{g, g, g};
              }));
}

// 4100 columns: blocks of 2 x 2 grid points, the last row of blocks 1 point
// high; a pixel is the mean of its block's returning points, rounded half
// up, and the no-return colour when none returned.
TEST(rangeinfo_png_e2e, wide_grids_average_blocks_of_points) {
    const int columns = 4100;
    const int rows = 3;
    const auto point = [](int i, int j) {
        grid_point p;
        p.colour = {(i * 7 + j * 3) % 256, (i / 3 + j) % 256, (i * j) % 256};
        p.intensity = 0.25;
        // Whole blocks and single points that did not return.
        p.returned = !(i / 2 == 100 || (i == 301 && j == 1) || (i % 50 == 0 && j == 2));
        return p;
    };
    sandbox box;
    box.make_dir("p");
    box.write("wide.ptx", grid_text(columns, rows, true, point));
    const program_result r = run_info(box, {"-in", "wide.ptx", "-png", "p", "-threads", "3"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, "");
    const int width = 2050;
    const int height = 2;
    EXPECT_EQ(
        decoded(box, "p/wide_0.png"), picture_text(width, height, [&](int x, int y) {
            const int q = height - 1 - y;
            int n = 0;
            rgb sum;
            for (int i = 2 * x; i < 2 * x + 2; ++i) {
                for (int j = 2 * q; j < std::min(2 * q + 2, rows); ++j) {
                    const grid_point p = point(i, j);
                    if (p.returned) {
                        ++n;
                        sum.red += p.colour.red;
                        sum.green += p.colour.green;
                        sum.blue += p.colour.blue;
                    }
                }
            }
            if (n == 0) {
                return no_return_colour;
            }
            return rgb{(sum.red + n / 2) / n, (sum.green + n / 2) / n, (sum.blue + n / 2) / n};
        }));
}

// Every scan its picture, named as rangeconv names its files; a scan cut
// short shows the points it lacks as no return; equal intensities are white.
TEST(rangeinfo_png_e2e, every_scan_and_a_scan_cut_short) {
    sandbox box;
    box.make_dir("in");
    box.make_dir("p");
    const std::string first = ptx_header(1, 2) + "1 1 1 0.5\n2 2 2 0.5\n";
    const std::string second =
        ptx_header(2, 2) + "1 1 1 0.1 1 2 3\n2 2 2 0.2 4 5 6\n3 3 3 0.3 7 8 9\n";
    box.write("in/two.ptx", first + second);
    const program_result r = run_info(box, {"-in", "in/two.ptx", "-png", "p/"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "ERROR: found incomplete scan in file in/two.ptx\n");
    EXPECT_EQ(decoded(box, "p/two_0.png"), "1 2 RGB\nffffff\nffffff\n");
    EXPECT_EQ(decoded(box, "p/two_1.png"), "2 2 RGB\n040506 000080\n010203 070809\n");
}

// A picture name this run already wrote is refused, as rangeconv refuses such an
// output: the earlier picture stays, the later input's other pictures are written, and
// the run's status is 2. A picture of an earlier run is replaced as ever.
TEST(rangeinfo_png_e2e, a_picture_written_earlier_in_the_run_is_not_replaced) {
    sandbox box;
    box.make_dir("p");
    const auto scan = [](const std::string& colour) {
        return ptx_header(1, 1) + "1 2 3 0.5 " + colour + "\n";
    };
    box.write("a/x.ptx", scan("10 20 30"));
    box.write("b/x.ptx", scan("40 50 60") + scan("70 80 90"));
    const std::string refused = "ERROR: output file p/x_0.png was written earlier in this run";
    for (const char* run : {"first run", "second run"}) {
        SCOPED_TRACE(run);
        const program_result r = run_info(box, {"-in", "a/x.ptx", "b/x.ptx", "-png", "p", "-json"});
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, refused + "\n");
        EXPECT_NE(r.out.find("\"problems\": [\n        \"" + refused + "\"\n      ]"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(decoded(box, "p/x_0.png"), "1 1 RGB\n0a141e\n");
        EXPECT_EQ(decoded(box, "p/x_1.png"), "1 1 RGB\n46505a\n");
        EXPECT_EQ(box.entries(), (std::set<std::string>{"a/", "a/x.ptx", "b/", "b/x.ptx", "p/",
                                                        "p/x_0.png", "p/x_1.png"}));
    }
    // One input named twice: the second time gets no picture.
    const program_result twice = run_info(box, {"-in", "b/x.ptx", "./b/x.ptx", "-png", "p"});
    EXPECT_EQ(twice.exit_status, 2);
    EXPECT_EQ(twice.err,
              refused + "\nERROR: output file p/x_1.png was written earlier in this run\n");
    EXPECT_EQ(decoded(box, "p/x_0.png"), "1 1 RGB\n28323c\n");
}

// A file that cannot be opened or written is named with the system's reason: an input
// that may not be read (the program runs as nobody when the test is root, so that the
// bits count), a picture name that a folder holds, a picture on a full device. A picture
// name that leads to the input is refused without one: no call failed.
TEST(rangeinfo_png_e2e, a_file_that_cannot_be_opened_or_written_is_named_with_the_reason) {
    if (!std::filesystem::is_character_file("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    namespace fs = std::filesystem;
    sandbox box;
    const std::string scan = ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n";
    for (const char* name : {"in/closed.ptx", "in/a.ptx", "in/b.ptx", "in/c.ptx", "in/d.ptx"}) {
        box.write(name, scan);
    }
    box.make_dir("p/a_0.png");
    box.make_symlink("/dev/full", "p/b_0.png");
    box.make_symlink(box.path("in/c.ptx"), "p/c_0.png");
    for (const char* dir : {".", "in", "p"}) {
        fs::permissions(box.path(dir), fs::perms::all);
    }
    fs::permissions(box.path("in/closed.ptx"), fs::perms::none);
    run_limits no_root;
    no_root.without_root = true;
    const program_result r = run_info(
        box, {"-in", "in/closed.ptx", "in/a.ptx", "in/b.ptx", "in/c.ptx", "in/d.ptx", "-png", "p"},
        no_root, box.open_copy(RANGEINFO_PATH, "rangeinfo"));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, open_error("in/closed.ptx", permission_denied) +
                         open_error("p/a_0.png", is_a_directory) +
                         write_error("p/b_0.png", no_space) + open_error("p/c_0.png", no_reason));
    EXPECT_EQ(box.entries(),
              (std::set<std::string>{"bin/", "bin/rangeinfo", "in/", "in/a.ptx", "in/b.ptx",
                                     "in/c.ptx", "in/closed.ptx", "in/d.ptx", "p/", "p/a_0.png/",
                                     "p/c_0.png@", "p/d_0.png"}));
    EXPECT_EQ(box.read("in/c.ptx"), scan);
    EXPECT_TRUE(fs::is_character_file("/dev/full"));
}

// -png takes one word: a name after it is no input, and says so, as any word that no
// flag takes.
TEST(rangeinfo_png_e2e, words_after_the_folder_are_ignored_with_a_warning) {
    sandbox box;
    box.make_dir("p");
    box.write("a.ptx", ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n");
    box.write("b.ptx", ptx_header(1, 1) + "1 2 3 0.5 4 5 6\n");
    const program_result r = run_info(box, {"-in", "a.ptx", "-png", "p", "b.ptx", "-json"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.err, ignored_word("b.ptx"));
    EXPECT_EQ(r.out.find("b.ptx"), std::string::npos) << r.out;
    EXPECT_EQ(box.entries(), (std::set<std::string>{"a.ptx", "b.ptx", "p/", "p/a_0.png"}));
}

// A picture that cannot be made or written whole leaves nothing: neither a
// part of it nor a file of its name (as any output given up), and the
// run's status 2.
TEST(rangeinfo_png_e2e, pictures_whole_or_absent) {
    sandbox box;
    box.make_dir("p");
    std::string text;
    for (int n = 0; n < 2; ++n) {
        text += grid_text(300, 200, true, [](int i, int j) {
            grid_point p;
            // Noise: a picture that does not compress to a few bytes.
            const unsigned h = (static_cast<unsigned>(i) * 2654435761u) ^
                               (static_cast<unsigned>(j) * 40503u * 2246822519u);
            p.colour = {static_cast<int>(h >> 24), static_cast<int>((h >> 16) & 255),
                        static_cast<int>((h >> 8) & 255)};
            p.intensity = 0.5;
            return p;
        });
    }
    box.write("a.ptx", text);
    box.write("p/a_1.png", "old");
    run_limits small;
    small.file_size = 5000;
    const program_result r = run_info(box, {"-in", "a.ptx", "-png", "p", "-json"}, small);
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err,
              write_error("p/a_0.png", file_too_large) + write_error("p/a_1.png", file_too_large));
    EXPECT_NE(r.out.find("\"ERROR: could not write file p/a_0.png: File too large\""),
              std::string::npos);
    EXPECT_EQ(box.entries(), (std::set<std::string>{"a.ptx", "p/"}));

    // A folder the program may not write into.
    run_limits no_root;
    no_root.without_root = true;
    box.make_dir("closed");
    std::filesystem::permissions(box.path("closed"), std::filesystem::perms::owner_all |
                                                         std::filesystem::perms::group_read |
                                                         std::filesystem::perms::others_read |
                                                         std::filesystem::perms::group_exec |
                                                         std::filesystem::perms::others_exec);
    std::filesystem::permissions(box.root(), std::filesystem::perms::all);
    std::filesystem::permissions(box.path("a.ptx"), std::filesystem::perms::all);
    const program_result closed = run_info(box, {"-in", "a.ptx", "-png", "closed"}, no_root,
                                           box.open_copy(RANGEINFO_PATH, "rangeinfo"));
    EXPECT_EQ(closed.exit_status, 2);
    EXPECT_EQ(closed.err, open_error("closed/a_0.png", permission_denied) +
                              open_error("closed/a_1.png", permission_denied));
    EXPECT_TRUE(std::filesystem::is_empty(box.path("closed")));

    // Without -png nothing is written.
    const auto before = box.entries();
    EXPECT_EQ(run_info(box, {"-in", "a.ptx", "-json"}).exit_status, 0);
    EXPECT_EQ(box.entries(), before);
}

// A line that omits the colour takes it from the line before, also when it
// is the first line of a chunk (4096 point lines, so here the first line of
// column 1) and the line before is in the chunk before: a 2 x 4096 scan in
// which a few lines at that seam, and every 512th line, give four values.
TEST(rangeinfo_png_e2e, the_first_line_of_a_chunk_shows_the_colour_carried_into_it) {
    const int rows = 4096;
    const auto colour = [](int i, int j) { return rgb{j % 256, (j / 256) * 16 + 8 * i, 200 - i}; };
    // Line k in file order omits the colour.
    const auto omits = [&](int k) { return k > 0 && (k % 512 == 0 || (k > rows && k < rows + 3)); };
    std::string text = ptx_header(2, rows);
    for (int i = 0; i < 2; ++i) {
        for (int j = 0; j < rows; ++j) {
            const rgb c = colour(i, j);
            char line[64];
            if (omits(i * rows + j)) {
                std::snprintf(line, sizeof line, "%d %d 1 0.5\n", i + 1, j);
            } else {
                std::snprintf(line, sizeof line, "%d %d 1 0.5 %d %d %d\n", i + 1, j, c.red, c.green,
                              c.blue);
            }
            text += line;
        }
    }
    // The colour a line shows: its own, or that of the last line before it
    // that gave one.
    const auto shown = [&](int i, int j) {
        int k = i * rows + j;
        while (omits(k)) {
            --k;
        }
        return colour(k / rows, k % rows);
    };
    const std::string expected =
        picture_text(2, rows, [&](int x, int y) { return shown(x, rows - 1 - y); });
    sandbox box;
    box.make_dir("p");
    box.write("seam.ptx", text);
    for (const char* threads : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("-threads ") + threads);
        const program_result r =
            run_info(box, {"-in", "seam.ptx", "-png", "p", "-threads", threads});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(decoded(box, "p/seam_0.png") == expected) << "not the carried colours";
    }
}

// A picture smaller than the stdio buffer reaches the file only when it is
// closed: a close that fails (here on a file-size limit) leaves no picture,
// neither a part of it nor its name, and is reported, before the "found
// incomplete scan" of the same scan, in the messages and in "problems".
TEST(rangeinfo_png_e2e, a_small_picture_whose_closing_fails_is_not_kept) {
    const auto point = [](int i, int j) {
        grid_point p;
        p.colour = {40 * i, 50 * j, 60};
        p.intensity = 0.5;
        return p;
    };
    const std::string whole = grid_text(3, 2, true, point);
    const std::string cut = whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1);
    struct closing_case {
        const char* name;
        std::string text;
        std::vector<std::string> problems;
    };
    const closing_case cases[] = {
        {"a whole scan", whole, {"ERROR: could not write file p/a_0.png: File too large"}},
        {"a scan cut short",
         cut,
         {"ERROR: could not write file p/a_0.png: File too large",
          "ERROR: found incomplete scan in file a.ptx"}},
    };
    for (const closing_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.make_dir("p");
        box.write("a.ptx", c.text);
        // The whole picture, as a run without the limit writes it: a few
        // dozen bytes, a part of which the limit lets through.
        ASSERT_EQ(run_info(box, {"-in", "a.ptx", "-png", "p"}).exit_status,
                  c.problems.size() == 1 ? 0 : 2);
        const std::size_t size = box.read("p/a_0.png").size();
        ASSERT_GT(size, 40u);
        ASSERT_LT(size, 1024u);
        std::filesystem::remove(box.path("p/a_0.png"));
        run_limits small;
        small.file_size = 40;
        std::string err;
        for (const std::string& problem : c.problems) {
            err += problem + "\n";
        }
        for (const char* threads : {"1", "2"}) {
            SCOPED_TRACE(std::string("-threads ") + threads);
            const program_result r =
                run_info(box, {"-in", "a.ptx", "-png", "p", "-threads", threads}, small);
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_EQ(r.err, err);
            EXPECT_EQ(box.entries(), (std::set<std::string>{"a.ptx", "p/"}));
            const program_result document =
                run_info(box, {"-in", "a.ptx", "-png", "p", "-threads", threads, "-json"}, small);
            EXPECT_EQ(document.exit_status, 2);
            EXPECT_EQ(document.err, err);
            EXPECT_EQ(nlohmann::json::parse(document.out).at("files").at(0).at("problems"),
                      nlohmann::json(c.problems));
            EXPECT_EQ(box.entries(), (std::set<std::string>{"a.ptx", "p/"}));
        }
    }
}

} // namespace
