// rangeconv -normals end to end: the normals of planes byte for byte, facing
// the scanner wherever the matrix puts it; nx, ny, nz after every other
// property with every option; the same bytes on any number of threads.
#include "bench/scan_scene.h"
#include "tests/program_texts.h"
#include "tests/run_program.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;
using rangekit_test::program_result;
using words = std::vector<std::string>;

class sandbox : public rangekit_test::sandbox {
  public:
    program_result conv(const words& args) const {
        return run(RANGECONV_PATH, "tools/rangeconv", args, {});
    }
};

// A 4 x 3 grid on the plane z = 2 in front of the scanner, its point (1, 1)
// a no-return point.
std::string plane_points() {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            text += i == 1 && j == 1 ? std::string("0 0 0 0.5 0 0 0\n")
                                     : std::to_string(0.5 * i - 1)
                                               .append(" ")
                                               .append(std::to_string(0.5 * j - 0.5)) +
                                           " 2 0.5 10 20 30\n";
        }
    }
    return text;
}

std::string header_lines(const std::string& pose, const std::string& matrix) {
    return "4\n3\n" + pose + "\n1 0 0\n0 1 0\n0 0 1\n" + matrix;
}

// The vertex lines, each point's normal `normal` (no-return points 0 0 0).
std::string plane_vertices(const std::string& normal, bool moved) {
    std::string text;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (i == 1 && j == 1) {
                text += moved ? "1 2 3 0 0 0 255 0.5 0 0 0 \n" : "0 0 0 0 0 0 255 0.5 0 0 0 \n";
                continue;
            }
            char line[96];
            const double x = 0.5 * i - 1, y = 0.5 * j - 0.5;
            // A quarter turn about x, then (1, 2, 3): (x, y, z) goes to
            // (x + 1, 2 - z, y + 3).
            if (moved) {
                std::snprintf(line, sizeof line, "%g 0 %g 10 20 30 255 0.5 %s \n", x + 1, y + 3,
                              normal.c_str());
            } else {
                std::snprintf(line, sizeof line, "%g %g 2 10 20 30 255 0.5 %s \n", x, y,
                              normal.c_str());
            }
            text += line;
        }
    }
    return text;
}

std::string normal_properties(const std::string& ply_text) {
    const std::string quality = "property float quality\n";
    std::string text = ply_text;
    text.insert(text.find(quality) + quality.size(),
                "property float nx\nproperty float ny\nproperty float nz\n");
    return text;
}

TEST(rangeconv_normals_e2e, planes_face_the_scanner_wherever_the_matrix_puts_it) {
    const std::string turned = "1 0 0 0\n0 0 1 0\n0 -1 0 0\n1 2 3 1\n";
    const std::string flat = "1 0 0 0\n0 1 0 0\n0 0 0 0\n0 0 0 1\n";
    struct plane_case {
        const char* name;
        std::string pose, matrix;
        words flags;
        std::string normal;
        bool moved;
    };
    const plane_case cases[] = {
        {"scanner at the origin", "0 0 0", identity, {}, "0 0 -1", false},
        {"the matrix carries the pose: the origin", "1 2 3", turned, {}, "0 0 -1", false},
        {"moved and turned: the pose", "1 2 3", turned, {"-transf"}, "0 1 0", true},
        // (1, -1, 3) taken back by the matrix is (0, 0, 3), behind the plane.
        {"the pose taken back: behind the plane", "1 -1 3", turned, {}, "0 0 1", false},
        {"no inverse: the origin", "1 -1 3", flat, {}, "0 0 -1", false},
    };
    for (const plane_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", header_lines(c.pose, c.matrix) + plane_points());
        words args{"-in", "in.ptx", "-normals"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, c.moved ? applied : not_applied);
        EXPECT_EQ(box.read("in_0.ply"),
                  normal_properties(ply(12, plane_vertices(c.normal, c.moved))));
    }
}

// A scan of a room with a pillar, holes and 2 mm of noise.
std::string room_scan(int cols, int rows) {
    rangekit::scene::scene s;
    s.cols = cols;
    s.rows = rows;
    s.noise = 0.002;
    s.station[0] = 1.0;
    s.station[1] = -0.5;
    s.yaw = 30.0;
    std::FILE* file = std::tmpfile();
    EXPECT_TRUE(rangekit::scene::write_ptx(file, s));
    std::string text(static_cast<std::size_t>(std::ftell(file)), '\0');
    std::rewind(file);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), file), text.size());
    std::fclose(file);
    return text;
}

std::size_t header_end(const std::string& ply_text) {
    return ply_text.find("end_header\n") + 11;
}

// With every other option, -normals writes what the option writes without
// it, each vertex followed by its normal: three more values in ascii,
// twelve more bytes in binary, each normal of unit length or 0 0 0.
TEST(rangeconv_normals_e2e, nx_ny_nz_follow_the_vertex_of_every_option) {
    sandbox box;
    box.write("in.ptx", room_scan(60, 40));
    box.make_dir("with");
    box.make_dir("without");
    const words options[] = {{},
                             {"-binary"},
                             {"-nozero"},
                             {"-double"},
                             {"-nocolor"},
                             {"-transf"},
                             {"-binary", "-nozero", "-double", "-nocolor", "-transf"},
                             {"-double", "-nocolor"},
                             {"-binary", "-double"}};
    for (const words& flags : options) {
        std::string name;
        for (const std::string& f : flags) {
            name += " " + f;
        }
        SCOPED_TRACE("flags:" + name);
        const bool binary = name.find("-binary") != std::string::npos;
        words plain{"-in", "in.ptx", "-outdir", "without"};
        plain.insert(plain.end(), flags.begin(), flags.end());
        words with = plain;
        with[3] = "with";
        with.push_back("-normals");
        ASSERT_EQ(box.conv(plain).exit_status, 0);
        ASSERT_EQ(box.conv(with).exit_status, 0);
        const std::string a = box.read("without/in_0.ply");
        const std::string b = box.read("with/in_0.ply");
        ASSERT_EQ(b.substr(0, header_end(b)), normal_properties(a.substr(0, header_end(a))));
        std::size_t pa = header_end(a), pb = header_end(b);
        int vertices = 0, zero = 0;
        while (pa < a.size() && pb < b.size()) {
            float n[3];
            if (binary) {
                const std::size_t size =
                    name.find("-nocolor") != std::string::npos
                        ? (name.find("-double") != std::string::npos ? 28 : 16)
                        : (name.find("-double") != std::string::npos ? 32 : 20);
                ASSERT_EQ(b.compare(pb, size, a, pa, size), 0) << "vertex " << vertices;
                std::memcpy(n, b.data() + pb + size, sizeof n);
                pa += size;
                pb += size + 12;
            } else {
                const std::size_t ea = a.find('\n', pa), eb = b.find('\n', pb);
                ASSERT_EQ(b.compare(pb, ea - pa, a, pa, ea - pa), 0) << "vertex " << vertices;
                ASSERT_EQ(std::sscanf(b.c_str() + pb + (ea - pa), "%f %f %f", &n[0], &n[1], &n[2]),
                          3);
                pa = ea + 1;
                pb = eb + 1;
            }
            const double length =
                std::sqrt(double{n[0]} * n[0] + double{n[1]} * n[1] + double{n[2]} * n[2]);
            zero += length == 0.0 ? 1 : 0;
            EXPECT_TRUE(length == 0.0 || std::fabs(length - 1.0) < 1e-6) << "vertex " << vertices;
            ++vertices;
        }
        EXPECT_EQ(pa, a.size());
        EXPECT_EQ(pb, b.size());
        EXPECT_GT(vertices, 2000);
        EXPECT_LT(zero, vertices / 5);
    }
}

TEST(rangeconv_normals_e2e, every_thread_count_writes_the_bytes_of_one_thread) {
    sandbox box;
    box.write("in.ptx", room_scan(360, 200) + room_scan(50, 30));
    const words modes[] = {{"-normals"}, {"-normals", "-binary", "-nozero", "-transf"}};
    for (std::size_t mode = 0; mode < std::size(modes); ++mode) {
        const std::string one = std::string("one_").append(std::to_string(mode));
        box.make_dir(one);
        words args{"-in", "in.ptx", "-threads", "1", "-outdir", one};
        args.insert(args.end(), modes[mode].begin(), modes[mode].end());
        ASSERT_EQ(box.conv(args).exit_status, 0);
        for (int threads = 2; threads <= 8; ++threads) {
            const std::string dir = std::string("threads_")
                                        .append(std::to_string(threads))
                                        .append("_")
                                        .append(std::to_string(mode));
            box.make_dir(dir);
            args[3] = std::to_string(threads);
            args[5] = dir;
            const program_result r = box.conv(args);
            EXPECT_EQ(r.exit_status, 0);
            for (const char* file : {"/in_0.ply", "/in_1.ply"}) {
                EXPECT_TRUE(box.read(std::string(dir).append(file)) ==
                            box.read(std::string(one).append(file)))
                    << threads << " threads, mode " << mode << file;
            }
        }
    }
}

// A scan cut short after a few points of grid lines announced far longer
// than the file: the normals of the points there, in memory that does not
// grow with the announced lines, on one thread (lines too long for the
// threads) and on four.
TEST(rangeconv_normals_e2e, a_scan_cut_short_takes_the_memory_of_what_is_there) {
    struct grid_case {
        const char* name;
        std::string counts;
        words flags;
    };
    const grid_case cases[] = {
        {"one line of 2000000000 points", "1\n2000000000\n", {"-threads", "1"}},
        {"one line of 2000000000 points, default threads", "1\n2000000000\n", {}},
        {"10000 lines of 200000 points, four threads", "10000\n200000\n", {"-threads", "4"}},
    };
    std::string points;
    for (int j = 0; j < 5; ++j) {
        points += std::to_string(0.01 * j).append(" 0 2 0.5 1 2 3\n");
    }
    for (const grid_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.counts + "0 0 0\n1 0 0\n0 1 0\n0 0 1\n" + identity + points);
        words args{"-in", "in.ptx", "-normals"};
        args.insert(args.end(), c.flags.begin(), c.flags.end());
        const program_result r = box.conv(args);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(r.err, not_applied + incomplete_error("in.ptx"));
        // Under valgrind the peak is valgrind's own.
        if (std::getenv("RANGEKIT_PROGRAMS_UNDER_VALGRIND") == nullptr) {
            EXPECT_LT(r.peak_rss_kib, 64 * 1024);
        }
        const std::string file = box.read("in_0.ply");
        EXPECT_EQ(file.substr(0, header_end(file)),
                  normal_properties(ply(5, "").substr(0, header_end(ply(5, "")))));
        // Five points on a line span no plane: no normal.
        EXPECT_EQ(file.substr(header_end(file)),
                  "0 0 2 1 2 3 255 0.5 0 0 0 \n0.01 0 2 1 2 3 255 0.5 0 0 0 \n"
                  "0.02 0 2 1 2 3 255 0.5 0 0 0 \n0.03 0 2 1 2 3 255 0.5 0 0 0 \n"
                  "0.04 0 2 1 2 3 255 0.5 0 0 0 \n");
    }
}

// The PTX text of one scan of cols x rows points at the origin, column after
// column; a point at 0 0 0 is a no-return one.
struct point3 {
    double x = 0.0, y = 0.0, z = 0.0;
};
std::string grid_scan(int cols, int rows, const std::function<point3(int, int)>& point) {
    std::string text = ptx_header(cols, rows);
    for (int i = 0; i < cols; ++i) {
        for (int j = 0; j < rows; ++j) {
            const point3 p = point(i, j);
            char line[128];
            std::snprintf(line, sizeof line, "%.17g %.17g %.17g 0.5 10 20 30\n", p.x, p.y, p.z);
            text += line;
        }
    }
    return text;
}

// The normals of an ASCII PLY file of rangeconv -normals: the last three
// values of every vertex line.
std::vector<point3> normals_of(const std::string& ply_text) {
    std::vector<point3> normals;
    std::size_t at = header_end(ply_text);
    while (at < ply_text.size()) {
        const std::size_t end = ply_text.find('\n', at);
        const std::string line = ply_text.substr(at, end - at);
        std::size_t last = line.find_last_not_of(' ');
        point3 n;
        double* parts[3] = {&n.z, &n.y, &n.x};
        for (double* part : parts) {
            const std::size_t blank = line.rfind(' ', last);
            *part = std::stod(line.substr(blank + 1, last - blank));
            last = blank - 1;
        }
        normals.push_back(n);
        at = end + 1;
    }
    return normals;
}

// A point with exactly the fewest neighbours that give a normal (three,
// with the point four) gets one: every point of a 2 x 2 plane; with one of
// them a no-return point, the three others get none.
TEST(rangeconv_normals_e2e, the_fewest_neighbours_give_a_normal) {
    const auto square = [](bool hole) {
        return grid_scan(2, 2, [hole](int i, int j) {
            return hole && i == 1 && j == 1 ? point3{} : point3{0.5 * i, 0.5 * j, 2.0};
        });
    };
    const struct {
        const char* name;
        std::string text;
        std::string vertices;
    } cases[] = {
        {"2 x 2", square(false),
         "0 0 2 10 20 30 255 0.5 0 0 -1 \n0 0.5 2 10 20 30 255 0.5 0 0 -1 \n"
         "0.5 0 2 10 20 30 255 0.5 0 0 -1 \n0.5 0.5 2 10 20 30 255 0.5 0 0 -1 \n"},
        {"2 x 2 less a point", square(true),
         "0 0 2 10 20 30 255 0.5 0 0 0 \n0 0.5 2 10 20 30 255 0.5 0 0 0 \n"
         "0.5 0 2 10 20 30 255 0.5 0 0 0 \n0 0 0 10 20 30 255 0.5 0 0 0 \n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.text);
        const program_result r = box.conv({"-in", "in.ptx", "-normals"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, not_applied);
        EXPECT_EQ(box.read("in_0.ply"), normal_properties(ply(4, c.vertices)));
    }
}

// The depth-jump rule alone: a neighbour whose range differs from the
// point's, less 0.2 % of the point's range, by more than tan 85 degrees
// times the distance between their rays is no neighbour. Each scan has 5
// grid lines; on a plane the neighbours left give its normal unless they
// lie on a line, so each scan is made to lose every neighbour off the
// point's own grid line when the rule is other than that one.
TEST(rangeconv_normals_e2e, neighbours_across_a_depth_jump_are_left_out) {
    constexpr double degrees = 3.14159265358979323846 / 180.0;
    // Rays through (u, v, 1), 0.002 apart, meeting the plane through
    // (0, 0, 2) whose normal leans by `incidence` from the middle ray about
    // the y axis: the range changes along the first count only.
    const auto leaning_plane = [](double incidence) {
        return [incidence](int i, int j) {
            const double u = 0.002 * (i - 2), v = 0.002 * j;
            const double nx = std::sin(incidence), nz = -std::cos(incidence);
            const double t = 2.0 * nz / (nx * u + nz);
            return point3{t * u, t * v, t};
        };
    };
    // Rays 1e-5 apart at a range of 10 m, each position along the second
    // count `rise` farther than the one before: 5 mm is a slope far steeper
    // than 85 degrees, but within the allowance of 20 mm for noise up to
    // two positions away; 25 mm is beyond it.
    const auto ramp = [](double rise) {
        return [rise](int i, int j) {
            const double u = 1e-5 * (i - 2), v = 1e-5 * (j - 2);
            const double range = 10.0 + rise * j;
            const double length = std::sqrt(u * u + v * v + 1.0);
            return point3{range * u / length, range * v / length, range / length};
        };
    };
    const point3 none;
    const struct {
        const char* name;
        int rows;
        std::function<point3(int, int)> point;
        // The normal of point (i, j); nullopt: any of unit length.
        std::function<std::optional<point3>(int, int)> expected;
    } cases[] = {
        // A point far behind a corner of a plane: the plane's points keep
        // its normal, the far point has no neighbour left.
        {"a point behind a plane", 5,
         [](int i, int j) {
             const double depth = i == 4 && j == 4 ? 4.0 : 2.0;
             return point3{0.005 * (i - 2) * depth, 0.005 * (j - 2) * depth, depth};
         },
         [none](int i, int j) {
             return std::optional<point3>(i == 4 && j == 4 ? none : point3{0, 0, -1});
         }},
        // Two grid rows: the neighbours off the point's grid line lie
        // within 45 degrees of the steep direction, where a smaller angle
        // in the rule would leave out every one.
        {"a plane seen at 80 degrees keeps its neighbours", 2, leaning_plane(80 * degrees),
         [](int, int) {
             return std::optional<point3>({std::sin(80 * degrees), 0, -std::cos(80 * degrees)});
         }},
        {"a plane seen at 89 degrees loses them", 5, leaning_plane(89 * degrees),
         [none](int, int) { return std::optional<point3>(none); }},
        {"a steep slope within the noise keeps them", 5, ramp(0.005),
         [](int, int) { return std::optional<point3>(); }},
        {"a steep slope beyond the noise loses them", 5, ramp(0.025),
         [none](int, int) { return std::optional<point3>(none); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", grid_scan(5, c.rows, c.point));
        const program_result r = box.conv({"-in", "in.ptx", "-normals"});
        EXPECT_EQ(r.exit_status, 0);
        EXPECT_EQ(r.err, not_applied);
        const std::vector<point3> normals = normals_of(box.read("in_0.ply"));
        ASSERT_EQ(normals.size(), static_cast<std::size_t>(5 * c.rows));
        for (int i = 0; i < 5; ++i) {
            for (int j = 0; j < c.rows; ++j) {
                SCOPED_TRACE("point " + std::to_string(i) + ", " + std::to_string(j));
                const point3& n = normals[static_cast<std::size_t>(c.rows * i + j)];
                const std::optional<point3> e = c.expected(i, j);
                if (!e) {
                    EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0, 1e-5);
                    continue;
                }
                EXPECT_NEAR(n.x, e->x, 1e-5);
                EXPECT_NEAR(n.y, e->y, 1e-5);
                EXPECT_NEAR(n.z, e->z, 1e-5);
            }
        }
    }
}

} // namespace
