#include "convert/grid_normals.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace rangekit::convert {

scanner_position scanner_in_point_frame(const double pose[3], const affine_map& map,
                                        bool points_moved) {
    if (points_moved) {
        return {pose[0], pose[1], pose[2]};
    }
    // Row vectors: p' = p A + t, so p = (p' - t) A^-1, with A^-1 = adj(A) / det.
    const auto& a = map.m;
    const double c00 = a[1][1] * a[2][2] - a[1][2] * a[2][1];
    const double c01 = a[0][2] * a[2][1] - a[0][1] * a[2][2];
    const double c02 = a[0][1] * a[1][2] - a[0][2] * a[1][1];
    const double c10 = a[1][2] * a[2][0] - a[1][0] * a[2][2];
    const double c11 = a[0][0] * a[2][2] - a[0][2] * a[2][0];
    const double c12 = a[0][2] * a[1][0] - a[0][0] * a[1][2];
    const double c20 = a[1][0] * a[2][1] - a[1][1] * a[2][0];
    const double c21 = a[0][1] * a[2][0] - a[0][0] * a[2][1];
    const double c22 = a[0][0] * a[1][1] - a[0][1] * a[1][0];
    const double det = a[0][0] * c00 + a[0][1] * c10 + a[0][2] * c20;
    if (det == 0.0 || !std::isfinite(det)) {
        return {};
    }
    const double u = pose[0] - a[3][0];
    const double v = pose[1] - a[3][1];
    const double w = pose[2] - a[3][2];
    const scanner_position s{(u * c00 + v * c10 + w * c20) / det,
                             (u * c01 + v * c11 + w * c21) / det,
                             (u * c02 + v * c12 + w * c22) / det};
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z)) {
        return {};
    }
    return s;
}

namespace {

constexpr double no_range = std::numeric_limits<double>::quiet_NaN();

// Centres formatted at a time: their sums stay in the first-level cache.
constexpr int tile = 128;

// The sums of one tile of centres over the neighbours kept so far, of the
// offsets d = q - p from the centre p.
struct tile_sums {
    double count[tile];
    double sx[tile], sy[tile], sz[tile];
    double sxx[tile], sxy[tile], sxz[tile], syy[tile], syz[tile], szz[tile];
};

// One grid line: positions relative to the scanner and ranges, with `reach`
// places on either side that hold no point, so that neighbours need no
// bounds checks. A no-return point has the range NaN, which no comparison
// keeps.
struct grid_line {
    int number = -1; // -1 while empty
    std::vector<double> x, y, z, range;
};

struct kernel_constants {
    double tan_squared;
    double noise_share;
};

// Adds the neighbours at one offset to the sums of `count` centres; p and q
// point at the centres and at their neighbours. Each lane does the same
// operations in the same order on every processor (no contraction), so the
// wider clone gives the same bits.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void add_neighbours(int count, const double* __restrict px, const double* __restrict py,
                    const double* __restrict pz, const double* __restrict pr,
                    const double* __restrict qx, const double* __restrict qy,
                    const double* __restrict qz, const double* __restrict qr,
                    kernel_constants k, tile_sums* __restrict sums) {
    for (int t = 0; t < count; ++t) {
        double dx = qx[t] - px[t];
        double dy = qy[t] - py[t];
        double dz = qz[t] - pz[t];
        // The distance across the rays, sqrt(r_p r_q) |u_p - u_q| for the
        // unit directions u: what is left of d without the range difference.
        const double difference = qr[t] - pr[t];
        const double across = dx * dx + dy * dy + dz * dz - difference * difference;
        const double excess = std::fabs(difference) - k.noise_share * pr[t];
        const bool keep = (excess <= 0.0) | (excess * excess <= k.tan_squared * across);
        dx = keep ? dx : 0.0;
        dy = keep ? dy : 0.0;
        dz = keep ? dz : 0.0;
        sums->count[t] += keep ? 1.0 : 0.0;
        sums->sx[t] += dx;
        sums->sy[t] += dy;
        sums->sz[t] += dz;
        sums->sxx[t] += dx * dx;
        sums->sxy[t] += dx * dy;
        sums->sxz[t] += dx * dz;
        sums->syy[t] += dy * dy;
        sums->syz[t] += dy * dz;
        sums->szz[t] += dz * dz;
    }
}

// The plane normals of `count` centres from their sums: the eigenvector of
// the smallest eigenvalue of the covariance C, found as the dominant one of
// adj(C) (eigenvalues l2 l3 > l1 l3 >= l1 l2), by power iteration from its
// largest column; each step shrinks the error by l1 / l2, tiny for points
// of a surface.
#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target_clones("avx2", "default")))
#endif
void solve_normals(int count, const tile_sums* __restrict sums, const double* __restrict px,
                   const double* __restrict py, const double* __restrict pz, double min_points,
                   normal_vector* __restrict normals) {
    constexpr int steps = 6;
    for (int t = 0; t < count; ++t) {
        const double n = sums->count[t];
        const double inv = 1.0 / std::max(n, 1.0);
        const double mx = sums->sx[t] * inv;
        const double my = sums->sy[t] * inv;
        const double mz = sums->sz[t] * inv;
        const double c00 = sums->sxx[t] - sums->sx[t] * mx;
        const double c01 = sums->sxy[t] - sums->sx[t] * my;
        const double c02 = sums->sxz[t] - sums->sx[t] * mz;
        const double c11 = sums->syy[t] - sums->sy[t] * my;
        const double c12 = sums->syz[t] - sums->sy[t] * mz;
        const double c22 = sums->szz[t] - sums->sz[t] * mz;
        const double a00 = c11 * c22 - c12 * c12;
        const double a11 = c00 * c22 - c02 * c02;
        const double a22 = c00 * c11 - c01 * c01;
        const double a01 = c02 * c12 - c01 * c22;
        const double a02 = c01 * c12 - c02 * c11;
        const double a12 = c01 * c02 - c00 * c12;
        const double trace = a00 + a11 + a22;
        const double spread = c00 + c11 + c22;
        // Collinear or coincident points span no plane.
        bool ok = (n >= min_points) & (trace > 1e-10 * spread * spread);
        const double scale = 1.0 / (ok ? trace : 1.0);
        const double n0 = a00 * a00 + a01 * a01 + a02 * a02;
        const double n1 = a01 * a01 + a11 * a11 + a12 * a12;
        const double n2 = a02 * a02 + a12 * a12 + a22 * a22;
        const bool first = n0 >= n1 && n0 >= n2;
        const bool second = !first && n1 >= n2;
        double vx = first ? a00 : (second ? a01 : a02);
        double vy = first ? a01 : (second ? a11 : a12);
        double vz = first ? a02 : (second ? a12 : a22);
#pragma GCC unroll 8
        for (int step = 0; step < steps; ++step) {
            const double wx = (a00 * vx + a01 * vy + a02 * vz) * scale;
            const double wy = (a01 * vx + a11 * vy + a12 * vz) * scale;
            const double wz = (a02 * vx + a12 * vy + a22 * vz) * scale;
            vx = wx;
            vy = wy;
            vz = wz;
        }
        const double length = std::sqrt(vx * vx + vy * vy + vz * vz);
        ok = ok & (length > 0.0) & (length < std::numeric_limits<double>::infinity());
        // Toward the scanner, which is the origin of the relative positions.
        const double facing = vx * px[t] + vy * py[t] + vz * pz[t];
        const double factor = ok ? (facing > 0.0 ? -1.0 : 1.0) / (ok ? length : 1.0) : 0.0;
        normals[t].x = vx * factor;
        normals[t].y = vy * factor;
        normals[t].z = vz * factor;
    }
}

} // namespace

struct grid_window::state {
    int line_size;
    normal_settings settings;
    scanner_position scanner;
    kernel_constants constants;
    std::vector<grid_line> lines; // 2 * reach + 1, line n in place n mod their number
    int last_started = -1;
    grid_line* filling = nullptr;
    // The sums of one tile, kept for the next call.
    std::unique_ptr<tile_sums> sums = std::make_unique<tile_sums>();

    const grid_line* held(int line) const {
        if (line < 0) {
            return nullptr;
        }
        const grid_line& g = lines[static_cast<std::size_t>(line) % lines.size()];
        return g.number == line ? &g : nullptr;
    }
};

grid_window::grid_window(int line_size, const normal_settings& settings,
                         const scanner_position& scanner)
    : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.line_size = std::max(line_size, 0);
    s.settings = settings;
    s.settings.reach = std::clamp(settings.reach, 0, 31); // 63 lines at most
    s.scanner = scanner;
    const double tangent = std::tan(settings.max_incidence * (3.14159265358979323846 / 180.0));
    s.constants = {tangent * tangent, settings.noise_share};
    s.lines.resize(static_cast<std::size_t>(2 * s.settings.reach + 1));
}

grid_window::~grid_window() = default;

int grid_window::line_size() const {
    return state_->line_size;
}

int grid_window::reach() const {
    return state_->settings.reach;
}

void grid_window::start_line(int line) {
    state& s = *state_;
    if (line != s.last_started + 1) {
        for (grid_line& g : s.lines) {
            g.number = -1;
        }
    }
    s.last_started = line;
    grid_line& g = s.lines[static_cast<std::size_t>(line) % s.lines.size()];
    g.number = line;
    // The places on either side and nothing else: a line grows with the
    // points set, so a scan whose lines are announced longer than they are
    // takes no memory for what it lacks.
    const auto padding = static_cast<std::size_t>(2 * s.settings.reach);
    g.x.assign(padding, 0.0);
    g.y.assign(padding, 0.0);
    g.z.assign(padding, 0.0);
    g.range.assign(padding, no_range);
    s.filling = &g;
}

void grid_window::set_point(int j, double x, double y, double z) {
    state& s = *state_;
    const auto at = static_cast<std::size_t>(j + s.settings.reach);
    grid_line& g = *s.filling;
    if (at + static_cast<std::size_t>(s.settings.reach) >= g.range.size()) {
        const std::size_t full = static_cast<std::size_t>(s.line_size + 2 * s.settings.reach);
        const std::size_t size = std::min(
            std::max(at + static_cast<std::size_t>(s.settings.reach) + 1, 2 * g.range.size()),
            std::max(full, at + static_cast<std::size_t>(s.settings.reach) + 1));
        g.x.resize(size, 0.0);
        g.y.resize(size, 0.0);
        g.z.resize(size, 0.0);
        g.range.resize(size, no_range);
    }
    const double rx = x - s.scanner.x;
    const double ry = y - s.scanner.y;
    const double rz = z - s.scanner.z;
    g.x[at] = rx;
    g.y[at] = ry;
    g.z[at] = rz;
    g.range[at] = std::sqrt(rx * rx + ry * ry + rz * rz);
}

void grid_window::line_normals(int line, normal_vector* normals) const {
    const state& s = *state_;
    const grid_line* centre = s.held(line);
    if (centre == nullptr) {
        std::fill(normals, normals + s.line_size, normal_vector{});
        return;
    }
    const int reach = s.settings.reach;
    const grid_line* neighbours[63];
    int neighbour_count = 0;
    for (int l = line - reach; l <= line + reach && neighbour_count < 63; ++l) {
        if (const grid_line* g = s.held(l)) {
            neighbours[neighbour_count++] = g;
        }
    }
    tile_sums& sums = *s.sums;
    // Points past the last one set have no normal, and neighbours past a
    // line's last point are none.
    const int filled = std::min(s.line_size, static_cast<int>(centre->range.size()) - 2 * reach);
    std::fill(normals + std::max(filled, 0), normals + s.line_size, normal_vector{});
    for (int j0 = 0; j0 < filled; j0 += tile) {
        const int count = std::min(tile, filled - j0);
        std::fill_n(&sums.count[0], count, 0.0);
        std::fill_n(&sums.sx[0], count, 0.0);
        std::fill_n(&sums.sy[0], count, 0.0);
        std::fill_n(&sums.sz[0], count, 0.0);
        std::fill_n(&sums.sxx[0], count, 0.0);
        std::fill_n(&sums.sxy[0], count, 0.0);
        std::fill_n(&sums.sxz[0], count, 0.0);
        std::fill_n(&sums.syy[0], count, 0.0);
        std::fill_n(&sums.syz[0], count, 0.0);
        std::fill_n(&sums.szz[0], count, 0.0);
        const auto p = static_cast<std::size_t>(j0 + reach);
        for (int n = 0; n < neighbour_count; ++n) {
            const grid_line& g = *neighbours[n];
            for (int dj = -reach; dj <= reach; ++dj) {
                const int first = j0 + reach + dj;
                const int available = std::min(count, static_cast<int>(g.range.size()) - first);
                if (available <= 0) {
                    continue;
                }
                const auto q = static_cast<std::size_t>(first);
                add_neighbours(available, &centre->x[p], &centre->y[p], &centre->z[p],
                               &centre->range[p], &g.x[q], &g.y[q], &g.z[q], &g.range[q],
                               s.constants, &sums);
            }
        }
        solve_normals(count, &sums, &centre->x[p], &centre->y[p], &centre->z[p],
                      static_cast<double>(s.settings.min_points), normals + j0);
    }
}

} // namespace rangekit::convert
