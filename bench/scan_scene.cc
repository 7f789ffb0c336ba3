/*
 * Casts one ray per grid position from the station into a box room with an optional pillar and
 * gives the hit in the scanner's own frame. point_at turns holes away first, makes a local
 * direction from the grid position, rotates it into the room with station_axes, lets trace find
 * the nearest surface and rotates the normal back. write_ptx prints the pose from registration and
 * then the points, azimuth by azimuth. Nothing is kept between calls, so points may be asked for
 * in any order.
 */
#include "bench/scan_scene.h"

#include <cmath>

namespace rangekit::scene {

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr double room_lo[3] = {-4.0, -3.0, -1.5};
constexpr double room_hi[3] = {6.0, 5.0, 1.5};
// In front of the wall at x = 6.
constexpr double pillar_x = 3.5, pillar_y = 1.0, pillar_radius = 0.4;

// Each step can be undone on 64 bits, so different inputs give different outputs; the unsigned
// arithmetic is meant to wrap.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Uniform in (0, 1), from the seed, the position and a stream number.
double unit(const scene& s, int i, int j, std::uint64_t stream) {
    // The stream number goes into the top byte, so the noise (streams 1 and 2) and the scattered
    // holes (stream 3) draw separate numbers at one position.
    const std::uint64_t h = mix(mix(mix(s.seed ^ (stream << 56)) ^ static_cast<std::uint64_t>(i)) ^
                                (static_cast<std::uint64_t>(j) << 32));
    // The top 53 bits fit a double exactly. The added half keeps the result above 0, where the
    // logarithm in gaussian would be infinite.
    return (static_cast<double>(h >> 11) + 0.5) * 0x1.0p-53;
}

double gaussian(const scene& s, int i, int j) {
    const double u = unit(s, i, j, 1);
    const double v = unit(s, i, j, 2);
    // Box-Muller: two uniform numbers make one standard normal one.
    return std::sqrt(-2.0 * std::log(u)) * std::cos(2.0 * pi * v);
}

struct axes {
    double a[3][3]; // rows: the scanner's x, y and z axes in the room
};

axes station_axes(const scene& s) {
    const double c = std::cos(s.yaw * pi / 180.0);
    const double n = std::sin(s.yaw * pi / 180.0);
    // A yaw of 90 gives c = 0 and n = 1: the scanner's x axis is then (0, 1, 0), the room's y.
    return {{{c, n, 0.0}, {-n, c, 0.0}, {0.0, 0.0, 1.0}}};
}

// Ray from o along unit d (room frame): distance and normal of the first hit.
double trace(const scene& s, const double o[3], const double d[3], double normal[3],
             surface_kind& kind) {
    double best = HUGE_VAL;
    for (int k = 0; k < 3; ++k) {
        if (d[k] == 0.0) {
            continue;
        }
        // From inside the room a ray can only meet the plane it heads for on each axis, so three
        // candidates are enough and the smallest t wins.
        const double bound = d[k] > 0.0 ? room_hi[k] : room_lo[k];
        const double t = (bound - o[k]) / d[k];
        if (t > 0.0 && t < best) {
            best = t;
            normal[0] = normal[1] = normal[2] = 0.0;
            normal[k] = d[k] > 0.0 ? -1.0 : 1.0;
            kind = k < 2 ? wall : (d[k] > 0.0 ? ceiling : floor);
        }
    }
    const double a = d[0] * d[0] + d[1] * d[1];
    // The pillar is an endless vertical cylinder, cut off by floor and ceiling because t must beat
    // best. For a nearly vertical ray a is about 0 and the division by 2a would fail.
    if (s.pillar && a > 1e-12) {
        const double px = o[0] - pillar_x;
        const double py = o[1] - pillar_y;
        const double b = 2.0 * (px * d[0] + py * d[1]);
        const double c = px * px + py * py - pillar_radius * pillar_radius;
        const double disc = b * b - 4.0 * a * c;
        if (disc >= 0.0) {
            // The smaller root is where the ray enters. From (0, 0) straight at the axis, 3.640
            // away, t is 3.240.
            const double t = (-b - std::sqrt(disc)) / (2.0 * a);
            if (t > 0.0 && t < best) {
                best = t;
                normal[0] = (px + t * d[0]) / pillar_radius;
                normal[1] = (py + t * d[1]) / pillar_radius;
                normal[2] = 0.0;
                kind = pillar;
            }
        }
    }
    return best;
}

bool in_hole(const scene& s, int i, int j) {
    if (!s.holes) {
        return false;
    }
    // Two windows, in grid positions, and one point in 200 scattered.
    const double u = static_cast<double>(i) / s.cols;
    const double v = static_cast<double>(j) / s.rows;
    // Fractions keep the windows in place on other grid sizes. At 720 by 400 the first one covers
    // i 217 to 259 and j 181 to 239.
    if ((u > 0.30 && u < 0.36 && v > 0.45 && v < 0.60) ||
        (u > 0.70 && u < 0.72 && v > 0.20 && v < 0.50)) {
        return true;
    }
    return unit(s, i, j, 3) < 0.005;
}

} // namespace

void registration(const scene& s, double m[4][4]) {
    const axes ax = station_axes(s);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            m[r][c] = ax.a[r][c];
        }
        m[r][3] = 0.0;
    }
    for (int c = 0; c < 3; ++c) {
        m[3][c] = s.station[c];
    }
    m[3][3] = 1.0;
}

scene_point point_at(const scene& s, int i, int j) {
    scene_point p;
    if (in_hole(s, i, j)) {
        return p;
    }
    const double azimuth = 2.0 * pi * i / s.cols;
    // Both end rows are included: j = 0 gives the minimum, j = rows - 1 the maximum. A single row
    // would divide by 0, so it takes the middle, 12.5 degrees by default.
    const double elevation =
        (s.elevation_min + (s.elevation_max - s.elevation_min) *
                               (s.rows > 1 ? static_cast<double>(j) / (s.rows - 1) : 0.5)) *
        pi / 180.0;
    const double local[3] = {std::cos(elevation) * std::cos(azimuth),
                             std::cos(elevation) * std::sin(azimuth), std::sin(elevation)};
    const axes ax = station_axes(s);
    double d[3];
    for (int c = 0; c < 3; ++c) {
        d[c] = local[0] * ax.a[0][c] + local[1] * ax.a[1][c] + local[2] * ax.a[2][c];
    }
    double normal[3] = {0.0, 0.0, 0.0};
    surface_kind kind = no_return;
    const double t = trace(s, s.station, d, normal, kind);
    // Noise moves the point along its ray only; normal and incidence stay those of the exact hit.
    const double range = t + s.noise * gaussian(s, i, j);
    p.surface = kind;
    p.x = range * local[0];
    p.y = range * local[1];
    p.z = range * local[2];
    // Back into the scanner's frame: the axes are orthonormal.
    p.nx = normal[0] * ax.a[0][0] + normal[1] * ax.a[0][1] + normal[2] * ax.a[0][2];
    p.ny = normal[0] * ax.a[1][0] + normal[1] * ax.a[1][1] + normal[2] * ax.a[1][2];
    p.nz = normal[0] * ax.a[2][0] + normal[1] * ax.a[2][1] + normal[2] * ax.a[2][2];
    const double cosine = -(d[0] * normal[0] + d[1] * normal[1] + d[2] * normal[2]);
    // Rounding can lift the cosine just above 1, where acos gives NaN.
    p.incidence = std::acos(std::fmin(1.0, std::fabs(cosine))) * 180.0 / pi;
    return p;
}

bool write_ptx(std::FILE* file, const scene& s) {
    double m[4][4];
    registration(s, m);
    bool ok = std::fprintf(file, "%d\n%d\n%.6f %.6f %.6f\n", s.cols, s.rows, s.station[0],
                           s.station[1], s.station[2]) > 0;
    for (int r = 0; r < 3; ++r) {
        ok = ok && std::fprintf(file, "%.9f %.9f %.9f\n", m[r][0], m[r][1], m[r][2]) > 0;
    }
    for (int r = 0; r < 4; ++r) {
        ok = ok &&
             std::fprintf(file, "%.9f %.9f %.9f %.9f\n", m[r][0], m[r][1], m[r][2], m[r][3]) > 0;
    }
    for (int i = 0; i < s.cols && ok; ++i) {
        for (int j = 0; j < s.rows && ok; ++j) {
            const scene_point p = point_at(s, i, j);
            if (p.surface == no_return) {
                // A hole still takes a line, as the counts promise cols * rows of them.
                ok = std::fputs("0 0 0 0.5 0 0 0\n", file) >= 0;
                continue;
            }
            // From 100 for the floor (1) to 220 for the pillar (4), within a colour byte.
            const int shade = 60 + 40 * static_cast<int>(p.surface);
            ok = std::fprintf(file, "%.6f %.6f %.6f 0.5 %d %d %d\n", p.x, p.y, p.z, shade, shade,
                              shade) > 0;
        }
    }
    // Output still buffered may fail later, so the caller has to check fclose too.
    return ok;
}

} // namespace rangekit::scene
