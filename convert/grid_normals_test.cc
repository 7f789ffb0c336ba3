/*
 * Runs grid_window over synthetic scans and compares its normals with the exact ones the scene
 * supplies, or with those of a second run fed differently. A scan is built line after line,
 * streamed through a fresh window by normals_of_lines, and the result is matched to the points by
 * the shared index i * rows + j. A zero vector stands for "no normal" throughout, so the tests
 * tell a missing normal from a bad one. The first test stands apart: it checks the scanner
 * position toward which normals are turned.
 */
#include "convert/grid_normals.h"

#include "bench/scan_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

namespace {

using rangekit::convert::grid_window;
using rangekit::convert::normal_settings;
using rangekit::convert::normal_vector;
using rangekit::convert::scanner_in_point_frame;
using rangekit::convert::scanner_position;
using rangekit::ptx::affine_map;
namespace ptx = rangekit::ptx;
namespace scene = rangekit::scene;

constexpr double pi = 3.14159265358979323846;

// i picks a line (a column of the grid) and j the place in it, so `points` must hold cols * rows
// entries, holes included. With 40 rows, (2, 3) is entry 83. Neither index is checked.
struct scan {
    int cols = 0, rows = 0;
    std::vector<scene::scene_point> points; // line after line
    const scene::scene_point& at(int i, int j) const {
        // Widened before multiplying, so that a large grid does not overflow an int.
        return points[static_cast<std::size_t>(i) * static_cast<std::size_t>(rows) +
                      static_cast<std::size_t>(j)];
    }
};

// The scene in the scanner's frame, or moved into the room by its matrix.
scan make_scan(const scene::scene& s, bool moved = false) {
    // Starts without points: the loops below append them with j running fastest, the order at()
    // relies on.
    scan out{s.cols, s.rows, {}};
    double m[4][4];
    scene::registration(s, m);
    for (int i = 0; i < s.cols; ++i) {
        for (int j = 0; j < s.rows; ++j) {
            scene::scene_point p = scene::point_at(s, i, j);
            // A point without a return has no place to move, so it is stored as it came.
            if (moved && p.surface != scene::no_return) {
                // Copied first, because p.x is overwritten before the other two sums need its old
                // value. Points are row vectors here: row 3 of the matrix is the translation.
                const double x = p.x, y = p.y, z = p.z;
                p.x = x * m[0][0] + y * m[1][0] + z * m[2][0] + m[3][0];
                p.y = x * m[0][1] + y * m[1][1] + z * m[2][1] + m[3][1];
                p.z = x * m[0][2] + y * m[1][2] + z * m[2][2] + m[3][2];
                // A normal is a direction, so row 3 is left out. It keeps unit length as long as
                // the upper three rows are a pure rotation.
                const double nx = p.nx, ny = p.ny, nz = p.nz;
                p.nx = nx * m[0][0] + ny * m[1][0] + nz * m[2][0];
                p.ny = nx * m[0][1] + ny * m[1][1] + nz * m[2][1];
                p.nz = nx * m[0][2] + ny * m[1][2] + nz * m[2][2];
            }
            out.points.push_back(p);
        }
    }
    return out;
}

// Feeds grid lines first to last - 1 into a window and returns the normals of
// lines `from` to `to` - 1, each computed once the lines within reach of it
// are held (or the fed lines are over), as a stream would.
std::vector<normal_vector> normals_of_lines(const scan& g, const normal_settings& settings,
                                            scanner_position scanner, int first, int last, int from,
                                            int to) {
    // Made anew for each call, so a run sees no lines but those fed in it. The piece tests depend
    // on this.
    grid_window window(g.rows, settings, scanner);
    std::vector<normal_vector> out(static_cast<std::size_t>((to - from) * g.rows));
    int next = from;
    // `line` must lie in `from` to `to` - 1, since the offset into `out` is counted from `from`.
    const auto give = [&](int line) {
        window.line_normals(line, g.rows, &out[static_cast<std::size_t>((line - from) * g.rows)]);
    };
    for (int i = first; i < last; ++i) {
        window.start_line(i);
        for (int j = 0; j < g.rows; ++j) {
            const scene::scene_point& p = g.at(i, j);
            // Holes are left unset after start_line; that is how the window learns of them.
            if (p.surface != scene::no_return) {
                window.set_point(j, p.x, p.y, p.z);
            }
        }
        for (; next < to && next + settings.reach <= i; ++next) {
            give(next);
        }
    }
    for (; next < to; ++next) {
        give(next);
    }
    return out;
}

std::vector<normal_vector> all_normals(const scan& g, const normal_settings& settings = {},
                                       scanner_position scanner = {}) {
    return normals_of_lines(g, settings, scanner, 0, g.cols, 0, g.cols);
}

// Compared exactly on purpose: a unit normal cannot have three zero components, however small some
// of them are.
bool is_zero(const normal_vector& n) {
    return n.x == 0.0 && n.y == 0.0 && n.z == 0.0;
}

// The dot product is the cosine only for unit vectors. Rounding can lift it just past 1, where
// acos gives NaN, hence the clamp. A zero normal comes out as 90 degrees and a flipped one as 180.
double error_degrees(const normal_vector& n, const scene::scene_point& p) {
    const double c = n.x * p.nx + n.y * p.ny + n.z * p.nz;
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / pi;
}

// Whether every grid point within `radius` is a return on the same surface
// as (i, j), a plane one with the same normal.
bool away_from_edges(const scan& g, int i, int j, int radius) {
    const scene::scene_point& p = g.at(i, j);
    if (p.surface == scene::no_return) {
        return false;
    }
    // Clipped at the border of the grid, so a border point can still pass on the neighbours it
    // has.
    for (int a = std::max(0, i - radius); a <= std::min(g.cols - 1, i + radius); ++a) {
        for (int b = std::max(0, j - radius); b <= std::min(g.rows - 1, j + radius); ++b) {
            const scene::scene_point& q = g.at(a, b);
            // A hole differs in surface and so counts as an edge. A cosine of 0.999 is about 2.6
            // degrees, enough to tell two walls apart. The pillar is exempt, since its normal
            // turns from point to point.
            if (q.surface != p.surface ||
                (p.surface != scene::pillar && q.nx * p.nx + q.ny * p.ny + q.nz * p.nz < 0.999)) {
                return false;
            }
        }
    }
    return true;
}

// Takes a copy because nth_element reorders it. The rank is rounded down: the 0.5 quantile of four
// values has k = 1, the second smallest, and 1.0 gives the maximum.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    const auto k = static_cast<std::size_t>(q * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
    return values[k];
}

// Points that were already moved need the pose as it is; otherwise the pose is taken back through
// the inverse of the matrix. For `scaled`, x' = 2x and z' = z + 1, so (2, -1, 0.5) goes back to
// (1, -1, -0.5). For `turned`, the translation equals the pose, which leaves the origin. Without
// an inverse the origin is expected as well.
TEST(ScannerPosition, InThePointFrame) {
    const double pose[3] = {2.0, -1.0, 0.5};
    ptx::affine_map turned{}; // a quarter turn about z, then moved to the pose
    turned.m[0][1] = 1.0;
    turned.m[1][0] = -1.0;
    turned.m[2][2] = 1.0;
    turned.m[3][0] = 2.0;
    turned.m[3][1] = -1.0;
    turned.m[3][2] = 0.5;
    turned.m[3][3] = 1.0;
    ptx::affine_map scaled = rangekit::ptx::identity_map();
    scaled.m[0][0] = 2.0;
    scaled.m[3][2] = 1.0;
    ptx::affine_map flat = rangekit::ptx::identity_map();
    flat.m[2][2] = 0.0; // no inverse
    struct position_case {
        const char* name;
        // A temporary bound here by the braced list lives as long as the array, so the loop may
        // still read it.
        const ptx::affine_map& map;
        bool moved;
        scanner_position expected;
    };
    const position_case cases[] = {
        {"moved points: the pose itself", turned, true, {2.0, -1.0, 0.5}},
        {"the matrix carries the pose: origin", turned, false, {0.0, 0.0, 0.0}},
        {"identity: the pose", rangekit::ptx::identity_map(), false, {2.0, -1.0, 0.5}},
        {"scaled and moved", scaled, false, {1.0, -1.0, -0.5}},
        {"singular: origin", flat, false, {0.0, 0.0, 0.0}},
    };
    for (const position_case& c : cases) {
        const scanner_position s = scanner_in_point_frame(pose, c.map, c.moved);
        EXPECT_NEAR(s.x, c.expected.x, 1e-12) << c.name;
        EXPECT_NEAR(s.y, c.expected.y, 1e-12) << c.name;
        EXPECT_NEAR(s.z, c.expected.z, 1e-12) << c.name;
    }
}

// `all` has one entry for each return, so its size equals `returns`. `plane` and `pillar` hold
// just the errors of returns that have a normal and lie away from edges.
struct accuracy {
    std::vector<double> plane, pillar, all;
    int zero_at_return = 0, nonzero_at_no_return = 0, facing_away = 0, returns = 0;
};

// `s` must be the scanner's place in the frame of g's points. It need not be the one the normals
// were computed with, which lets a test measure normals turned to a wrong place.
accuracy measure(const scan& g, const std::vector<normal_vector>& normals, int radius,
                 scanner_position s = {}) {
    accuracy a;
    for (int i = 0; i < g.cols; ++i) {
        for (int j = 0; j < g.rows; ++j) {
            const scene::scene_point& p = g.at(i, j);
            const normal_vector& n =
                normals[static_cast<std::size_t>(i) * static_cast<std::size_t>(g.rows) +
                        static_cast<std::size_t>(j)];
            if (p.surface == scene::no_return) {
                a.nonzero_at_no_return += is_zero(n) ? 0 : 1;
                continue;
            }
            ++a.returns;
            if (is_zero(n)) {
                ++a.zero_at_return;
                // Entered as the error of a right angle, so that missing normals push the
                // quantiles up instead of dropping out of them.
                a.all.push_back(90.0);
                continue;
            }
            // The dot product with the direction to the scanner is positive for a normal that
            // faces it; one exactly edge-on counts as facing away.
            if (n.x * (s.x - p.x) + n.y * (s.y - p.y) + n.z * (s.z - p.z) <= 0.0) {
                ++a.facing_away;
            }
            const double e = error_degrees(n, p);
            a.all.push_back(e);
            // A plane fit on a curved surface leans toward the side the
            // grid samples more sparsely, more so the more oblique the view.
            if (away_from_edges(g, i, j, radius) &&
                (p.surface != scene::pillar || p.incidence < 45.0)) {
                (p.surface == scene::pillar ? a.pillar : a.plane).push_back(e);
            }
        }
    }
    return a;
}

TEST(GridNormals, NoiseFreeRoomWithPillarAndHoles) {
    const scan g = make_scan(scene::scene{});
    const normal_settings settings;
    // The radius is the window's own reach, so a point counts as away from edges when its whole
    // neighbourhood is on one surface.
    const accuracy a = measure(g, all_normals(g, settings), settings.reach);
    std::printf("plane points: %zu, max error %.4f deg; pillar points: %zu, max %.4f deg; "
                "zero at returns: %d of %d\n",
                a.plane.size(), quantile(a.plane, 1.0), a.pillar.size(), quantile(a.pillar, 1.0),
                a.zero_at_return, a.returns);
    // quantile gives 0 for an empty set, which would meet the bounds below, so the sets must first
    // be shown to be well filled.
    EXPECT_GT(a.plane.size(), 200000u);
    EXPECT_GT(a.pillar.size(), 1000u);
    EXPECT_LE(quantile(a.plane, 1.0), 1.0);
    EXPECT_LE(quantile(a.pillar, 1.0), 2.0);
    EXPECT_EQ(a.nonzero_at_no_return, 0);
    EXPECT_EQ(a.facing_away, 0);
}

TEST(GridNormals, NoisyRoomErrorBounds) {
    scene::scene s;
    s.noise = 0.002;
    const scan g = make_scan(s);
    const normal_settings settings;
    const accuracy a = measure(g, all_normals(g, settings), settings.reach);
    // Taken over all returns, edges and missing normals included. If more than about one return in
    // twenty had no normal, the 95th percentile would be 90 degrees.
    const double median = quantile(a.all, 0.5);
    const double p95 = quantile(a.all, 0.95);
    std::printf("noisy room, 2 mm: median %.3f deg, 95th percentile %.3f deg over %d returns "
                "(%d without a normal)\n",
                median, p95, a.returns, a.zero_at_return);
    // Measured: 0.72 and 8.6 degrees; Open3D's ten nearest neighbours give
    // 1.64 and 13.6 on the same points (tests/interop/normals_accuracy.py).
    EXPECT_LE(median, 0.8);
    EXPECT_LE(p95, 10.0);
    EXPECT_EQ(a.facing_away, 0);
}

// A scanner 30 cm above the floor sees it up to 87 degrees from its normal,
// and the pillar 2 to 3 m in front of the wall.
TEST(GridNormals, SilhouettesAndGrazingFloor) {
    scene::scene s;
    s.station[0] = -2.0;
    s.station[1] = -1.0;
    s.station[2] = -1.2;
    s.cols = 1440;
    s.rows = 800;
    s.holes = false;
    const scan g = make_scan(s);
    // The points were not moved, so they are relative to the scanner wherever the station is, and
    // the default position fits.
    const std::vector<normal_vector> normals = all_normals(g);
    std::vector<double> beside_pillar, grazing_floor;
    int zero = 0;
    // The margin of 2 keeps i - 2 to i + 2 and j - 2 to j + 2 inside the grid, as at() does no
    // clipping.
    for (int i = 2; i < g.cols - 2; ++i) {
        for (int j = 2; j < g.rows - 2; ++j) {
            const scene::scene_point& p = g.at(i, j);
            const normal_vector& n =
                normals[static_cast<std::size_t>(i) * static_cast<std::size_t>(g.rows) +
                        static_cast<std::size_t>(j)];
            if (p.surface == scene::floor && p.incidence > 80.0 && away_from_edges(g, i, j, 2)) {
                zero += is_zero(n) ? 1 : 0;
                grazing_floor.push_back(error_degrees(n, p));
            }
            if (p.surface != scene::wall) {
                continue;
            }
            // Wall points with the pillar among their neighbours, and nothing
            // else but the same wall.
            bool pillar = false, other = false;
            for (int a = i - 2; a <= i + 2; ++a) {
                for (int b = j - 2; b <= j + 2; ++b) {
                    const scene::scene_point& q = g.at(a, b);
                    pillar = pillar || q.surface == scene::pillar;
                    // Holes, the floor and a second wall all set `other`, which leaves points
                    // where the pillar's outline is the sole disturbance.
                    other = other || (q.surface != scene::pillar &&
                                      (q.surface != scene::wall ||
                                       q.nx * p.nx + q.ny * p.ny + q.nz * p.nz < 0.999));
                }
            }
            if (pillar && !other) {
                // Counted together with the grazing floor's: both sets must have a normal at each
                // point, besides a small error.
                zero += is_zero(n) ? 1 : 0;
                beside_pillar.push_back(error_degrees(n, p));
            }
        }
    }
    EXPECT_GT(beside_pillar.size(), 300u);
    EXPECT_GT(grazing_floor.size(), 10000u);
    EXPECT_EQ(zero, 0);
    EXPECT_LE(quantile(beside_pillar, 1.0), 1.0);
    EXPECT_LE(quantile(grazing_floor, 1.0), 1.0);
}

// Moved into the room by its matrix, the scan's normals face the station.
TEST(GridNormals, RegisteredScanFacesTheStation) {
    scene::scene s;
    s.station[0] = 1.5;
    s.station[1] = -0.5;
    s.station[2] = 0.3;
    s.yaw = 35.0;
    s.noise = 0.002;
    const scan g = make_scan(s, true);
    // Repeats s.station, because the registered points are in the room's frame and the scanner
    // stands there at its station.
    const scanner_position station{1.5, -0.5, 0.3};
    const normal_settings settings;
    const accuracy a = measure(g, all_normals(g, settings, station), settings.reach, station);
    EXPECT_EQ(a.facing_away, 0);
    EXPECT_EQ(a.nonzero_at_no_return, 0);
    EXPECT_LE(quantile(a.plane, 0.5), 0.8);
    // Facing the origin instead, a wrong place, turns some of them away.
    const accuracy wrong = measure(g, all_normals(g, settings, {}), settings.reach, station);
    // A normal flips just where the origin and the station lie on opposite sides of the surface's
    // tangent plane, so many others still face the station.
    EXPECT_GT(wrong.facing_away, 1000);
}

// A small grid of points on the plane z = 1 (scanner at the origin), with
// some points taken out.
scan plane_grid(int cols, int rows) {
    scan g{cols, rows, {}};
    for (int i = 0; i < cols; ++i) {
        for (int j = 0; j < rows; ++j) {
            // Any surface other than no_return would do. The exact normal is (0, 0, -1), pointing
            // from z = 1 back to the scanner.
            scene::scene_point p;
            p.surface = scene::floor;
            p.x = 0.01 * i - 0.05;
            p.y = 0.01 * j - 0.05;
            p.z = 1.0;
            p.nz = -1.0;
            g.points.push_back(p);
        }
    }
    return g;
}

void take_out(scan& g, int i, int j) {
    // The cell stays in place, so the indices of the others hold. It reads as a hole through the
    // surface value of a default scene_point.
    g.points[static_cast<std::size_t>(i * g.rows + j)] = scene::scene_point{};
}

TEST(GridNormals, NoNormalWithoutEnoughNeighboursInAPlane) {
    scan g = plane_grid(9, 9);
    // An isolated point: every neighbour within reach 2 taken out.
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            if (i != 2 || j != 2) {
                take_out(g, i, j);
            }
        }
    }
    // A line of points with nothing beside it: collinear.
    for (int i = 4; i < 9; ++i) {
        for (int j = 0; j < 9; ++j) {
            if (j != 6) {
                take_out(g, i, j);
            }
        }
    }
    // What is left: (2, 2) alone, a block with i from 0 to 3 and j from 5 to 8, and the line j = 6
    // for i from 4 to 8.
    const std::vector<normal_vector> normals = all_normals(g);
    for (int i = 0; i < g.cols; ++i) {
        for (int j = 0; j < g.rows; ++j) {
            const normal_vector& n = normals[static_cast<std::size_t>(i * g.rows + j)];
            const bool returned = g.at(i, j).surface != scene::no_return;
            // From i = 6 on, a reach of 2 goes back no further than i = 4, so such points see
            // nothing but their own line. Returns with i from 3 to 5 are in neither branch: (5,
            // 6), for one, still reaches the block.
            if (!returned || (i == 2 && j == 2) || (i >= 6 && j == 6)) {
                EXPECT_TRUE(is_zero(n)) << i << "," << j;
            } else if (i < 3 && j > 4) {
                EXPECT_NEAR(n.z, -1.0, 1e-12) << i << "," << j;
                EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0, 1e-15);
            }
        }
    }
}

// A full turn around a cylinder whose first and last lines meet: the first
// line's normals are those it has with no line before it.
TEST(GridNormals, FirstAndLastLinesOfATurnAreNotJoined) {
    scene::scene s;
    s.cols = 90;
    s.rows = 40;
    const scan g = make_scan(s);
    const normal_settings settings;
    const std::vector<normal_vector> whole = all_normals(g, settings);
    const std::vector<normal_vector> alone = normals_of_lines(g, settings, {}, 0, 3, 0, 1);
    const std::vector<normal_vector> last =
        normals_of_lines(g, settings, {}, g.cols - 3, g.cols, g.cols - 1, g.cols);
    for (int j = 0; j < g.rows; ++j) {
        const auto k = static_cast<std::size_t>(j);
        EXPECT_EQ(whole[k].x, alone[k].x) << j;
        EXPECT_EQ(whole[k].y, alone[k].y) << j;
        EXPECT_EQ(whole[k].z, alone[k].z) << j;
        // The last line starts at 89 * 40 = 3560 in the whole scan but at 0 in `last`, which holds
        // that line alone.
        const std::size_t w = static_cast<std::size_t>((g.cols - 1) * g.rows) + k;
        EXPECT_EQ(whole[w].x, last[k].x) << j;
        EXPECT_EQ(whole[w].z, last[k].z) << j;
    }
}

// Pieces of the scan with `reach` lines of overlap on either side give the
// normals of the whole scan, bit for bit, for any piece length.
TEST(GridNormals, PiecesWithOverlapGiveTheSameBits) {
    scene::scene s;
    s.cols = 60;
    s.rows = 50;
    s.noise = 0.002;
    const scan g = make_scan(s);
    for (int reach : {1, 2, 3}) {
        normal_settings settings;
        settings.reach = reach;
        const std::vector<normal_vector> whole = all_normals(g, settings);
        // Lengths below, at and above the reach, and 59, which leaves a final piece of one line.
        for (int piece : {1, 2, 3, 7, 59}) {
            std::vector<normal_vector> joined;
            for (int from = 0; from < g.cols; from += piece) {
                const int to = std::min(g.cols, from + piece);
                const std::vector<normal_vector> part =
                    normals_of_lines(g, settings, {}, std::max(0, from - reach),
                                     std::min(g.cols, to + reach), from, to);
                joined.insert(joined.end(), part.begin(), part.end());
            }
            // Stops the test on a mismatch, since the loop below indexes both vectors by the size
            // of one.
            ASSERT_EQ(joined.size(), whole.size());
            int differing = 0;
            for (std::size_t k = 0; k < whole.size(); ++k) {
                // A point counts once however many of its components differ, and the sum gives one
                // message per combination instead of up to 3000.
                differing += whole[k].x != joined[k].x || whole[k].y != joined[k].y ||
                                     whole[k].z != joined[k].z
                                 ? 1
                                 : 0;
            }
            EXPECT_EQ(differing, 0) << "reach " << reach << ", pieces of " << piece;
        }
    }
}

} // namespace
