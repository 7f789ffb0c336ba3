#include "convert/grid_normals.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace rangekit::convert {

scanner_position scanner_in_point_frame(const double pose[3], const ptx::affine_map& map,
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
constexpr int max_reach = 3;

// One grid line: positions relative to the scanner and ranges, with `reach`
// places on either side that hold no point, so that neighbours need no
// bounds checks. A no-return point has the range NaN, which no comparison
// keeps.
struct grid_line {
    int number = -1; // -1 while empty
    std::vector<double> x, y, z, range;
    // The ranges of the points set are computed for the whole line at once,
    // before its first use; until then a point set has the range 0.
    bool ranges_known = false;
};

void find_ranges(grid_line& g) {
    const std::size_t count = g.range.size();
    const double* __restrict x = g.x.data();
    const double* __restrict y = g.y.data();
    const double* __restrict z = g.z.data();
    double* __restrict range = g.range.data();
    for (std::size_t k = 0; k < count; ++k) {
        const double r = std::sqrt(x[k] * x[k] + y[k] * y[k] + z[k] * z[k]);
        range[k] = range[k] == 0.0 ? r : no_range;
    }
    g.ranges_known = true;
}

struct kernel_constants {
    double tan_squared;
    double noise_share;
    double min_points;
};

// Where the points of one line lie, from the first centre on.
struct line_view {
    const double* x;
    const double* y;
    const double* z;
    const double* range;
};

// The normals of `count` centres of the line `centre`, from the 2R + 1
// lines around it (lines that are not held hold no point). Each centre
// sums, over its neighbours q, the offsets d = q - p from it and their
// products; the normal is the eigenvector of the smallest eigenvalue of
// the covariance C, found as the dominant one of adj(C) (eigenvalues
// l2 l3 > l1 l3 >= l1 l2) by power iteration from its largest column: each
// step shrinks the error by l1 / l2, tiny for points of a surface. Every
// centre takes the same operations in the same order, so the loop runs
// several centres side by side with the same bits as one by one.
template <int R>
[[gnu::always_inline]] inline void
normals_of_centres(int count, const line_view& centre, const line_view* lines,
                   const kernel_constants& k, normal_vector* __restrict normals) {
    constexpr int steps = 6;
    for (int t = 0; t < count; ++t) {
        const double px = centre.x[t];
        const double py = centre.y[t];
        const double pz = centre.z[t];
        const double pr = centre.range[t];
        // The point itself: no offset, there when it has a range.
        double n = pr == pr ? 1.0 : 0.0;
        double sx = 0.0, sy = 0.0, sz = 0.0;
        double sxx = 0.0, sxy = 0.0, sxz = 0.0, syy = 0.0, syz = 0.0, szz = 0.0;
#pragma GCC unroll 7
        for (int l = 0; l < 2 * R + 1; ++l) {
            const line_view& q = lines[l];
#pragma GCC unroll 7
            for (int dj = -R; dj <= R; ++dj) {
                if (l == R && dj == 0) {
                    continue;
                }
                double dx = q.x[t + dj] - px;
                double dy = q.y[t + dj] - py;
                double dz = q.z[t + dj] - pz;
                // The distance across the rays, sqrt(r_p r_q) |u_p - u_q| for
                // the unit directions u: what is left of d without the range
                // difference.
                const double difference = q.range[t + dj] - pr;
                const double across = dx * dx + dy * dy + dz * dz - difference * difference;
                const double excess = std::fabs(difference) - k.noise_share * pr;
                const bool keep = (excess <= 0.0) | (excess * excess <= k.tan_squared * across);
                dx = keep ? dx : 0.0;
                dy = keep ? dy : 0.0;
                dz = keep ? dz : 0.0;
                n += keep ? 1.0 : 0.0;
                sx += dx;
                sy += dy;
                sz += dz;
                sxx += dx * dx;
                sxy += dx * dy;
                sxz += dx * dz;
                syy += dy * dy;
                syz += dy * dz;
                szz += dz * dz;
            }
        }
        const double inv = 1.0 / std::max(n, 1.0);
        const double mx = sx * inv;
        const double my = sy * inv;
        const double mz = sz * inv;
        const double c00 = sxx - sx * mx;
        const double c01 = sxy - sx * my;
        const double c02 = sxz - sx * mz;
        const double c11 = syy - sy * my;
        const double c12 = syz - sy * mz;
        const double c22 = szz - sz * mz;
        const double a00 = c11 * c22 - c12 * c12;
        const double a11 = c00 * c22 - c02 * c02;
        const double a22 = c00 * c11 - c01 * c01;
        const double a01 = c02 * c12 - c01 * c22;
        const double a02 = c01 * c12 - c02 * c11;
        const double a12 = c01 * c02 - c00 * c12;
        const double trace = a00 + a11 + a22;
        const double spread = c00 + c11 + c22;
        // Collinear or coincident points span no plane.
        bool ok = (n >= k.min_points) & (trace > 1e-10 * spread * spread);
        const double scale = 1.0 / (ok ? trace : 1.0);
        const double n0 = a00 * a00 + a01 * a01 + a02 * a02;
        const double n1 = a01 * a01 + a11 * a11 + a12 * a12;
        const double n2 = a02 * a02 + a12 * a12 + a22 * a22;
        const bool first = (n0 >= n1) & (n0 >= n2);
        const bool second = !first & (n1 >= n2);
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
        const double facing = vx * px + vy * py + vz * pz;
        const double factor = (facing > 0.0 ? -1.0 : 1.0) / (ok ? length : 1.0);
        // Adding 0 turns -0 into 0: none is 0 0 0, and no part of a normal
        // is -0.
        normals[t].x = ok ? vx * factor + 0.0 : 0.0;
        normals[t].y = ok ? vy * factor + 0.0 : 0.0;
        normals[t].z = ok ? vz * factor + 0.0 : 0.0;
    }
}

// One kernel for each reach, and copies of it for processors with AVX-512
// and AVX2 that run 8 or 4 centres at once (never a fused multiply-add: the
// bits are the same). Chosen once by what the processor has, not by
// ifunc clones, whose resolvers run before a sanitizer's runtime is up.
using normals_kernel = void (*)(int, const line_view&, const line_view*, const kernel_constants&,
                                normal_vector*);

template <int R>
void normals_plain(int count, const line_view& centre, const line_view* lines,
                   const kernel_constants& k, normal_vector* normals) {
    normals_of_centres<R>(count, centre, lines, k, normals);
}

#if defined(__x86_64__) && defined(__GNUC__)
template <int R>
__attribute__((target("avx2"))) void normals_avx2(int count, const line_view& centre,
                                                  const line_view* lines, const kernel_constants& k,
                                                  normal_vector* normals) {
    normals_of_centres<R>(count, centre, lines, k, normals);
}

template <int R>
__attribute__((target("avx512f"))) void
normals_avx512(int count, const line_view& centre, const line_view* lines,
               const kernel_constants& k, normal_vector* normals) {
    normals_of_centres<R>(count, centre, lines, k, normals);
}

// 2 with AVX-512, 1 with AVX2, else 0.
int vector_level() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? 2 : (__builtin_cpu_supports("avx2") ? 1 : 0);
}

normals_kernel choose_kernel(int reach) {
    static const int level = vector_level();
    static const normals_kernel kernels[3][3] = {
        {normals_plain<1>, normals_plain<2>, normals_plain<3>},
        {normals_avx2<1>, normals_avx2<2>, normals_avx2<3>},
        {normals_avx512<1>, normals_avx512<2>, normals_avx512<3>},
    };
    return kernels[level][reach - 1];
}
#else
normals_kernel choose_kernel(int reach) {
    static const normals_kernel kernels[3] = {normals_plain<1>, normals_plain<2>, normals_plain<3>};
    return kernels[reach - 1];
}
#endif

} // namespace

struct grid_window::state {
    int line_size;
    normal_settings settings;
    scanner_position scanner;
    kernel_constants constants;
    std::vector<grid_line> lines; // 2 * reach + 1, line n in place n mod their number
    int last_started = -1;
    grid_line* filling = nullptr;
    // What the lines that are not held hold: no point, as long as the
    // longest line set so far.
    grid_line absent;

    grid_line* held(int line) {
        if (line < 0) {
            return nullptr;
        }
        grid_line& g = lines[static_cast<std::size_t>(line) % lines.size()];
        return g.number == line ? &g : nullptr;
    }
};

grid_window::grid_window(int line_size, const normal_settings& settings,
                         const scanner_position& scanner)
    : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.line_size = std::max(line_size, 0);
    s.settings = settings;
    s.settings.reach = std::clamp(settings.reach, 1, max_reach);
    s.scanner = scanner;
    const double tangent = std::tan(settings.max_incidence * (3.14159265358979323846 / 180.0));
    s.constants = {tangent * tangent, settings.noise_share,
                   static_cast<double>(settings.min_points)};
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
    g.ranges_known = false;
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
    g.range[at] = 0.0;
    g.ranges_known = false;
}

void grid_window::set_points(int count, const double* xyz, std::size_t stride,
                             const char* no_return) {
    state& s = *state_;
    grid_line& g = *s.filling;
    const auto reach = static_cast<std::size_t>(s.settings.reach);
    const std::size_t size = static_cast<std::size_t>(std::max(count, 0)) + 2 * reach;
    if (g.range.size() < size) {
        g.x.resize(size, 0.0);
        g.y.resize(size, 0.0);
        g.z.resize(size, 0.0);
        g.range.resize(size, no_range);
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(xyz);
    for (int j = 0; j < count; ++j) {
        if (no_return[j] != 0) {
            continue;
        }
        double p[3];
        std::memcpy(p, bytes + static_cast<std::size_t>(j) * stride, sizeof p);
        const std::size_t at = static_cast<std::size_t>(j) + reach;
        g.x[at] = p[0] - s.scanner.x;
        g.y[at] = p[1] - s.scanner.y;
        g.z[at] = p[2] - s.scanner.z;
        g.range[at] = 0.0;
    }
    g.ranges_known = false;
}

void grid_window::line_normals(int line, int count, normal_vector* normals) const {
    state& s = *state_;
    const grid_line* centre = s.held(line);
    const int reach = s.settings.reach;
    // Points past the last one set have no normal, and neighbours past a
    // line's last point are none.
    const int wanted = std::clamp(count, 0, s.line_size);
    const int filled = centre == nullptr
                           ? 0
                           : std::min(wanted, static_cast<int>(centre->range.size()) - 2 * reach);
    std::fill(normals + std::max(filled, 0), normals + wanted, normal_vector{});
    if (filled <= 0) {
        return;
    }
    const auto needed = static_cast<std::size_t>(filled + 2 * reach);
    if (s.absent.range.size() < needed) {
        s.absent.x.resize(needed, 0.0);
        s.absent.y.resize(needed, 0.0);
        s.absent.z.resize(needed, 0.0);
        s.absent.range.resize(needed, no_range);
    }
    line_view lines[2 * max_reach + 1];
    for (int l = line - reach; l <= line + reach; ++l) {
        grid_line* g = s.held(l);
        if (g == nullptr) {
            g = &s.absent;
        } else if (!g->ranges_known) {
            find_ranges(*g);
        }
        if (g->range.size() < needed) {
            // A line cut short: the rest holds no point.
            g->x.resize(needed, 0.0);
            g->y.resize(needed, 0.0);
            g->z.resize(needed, 0.0);
            g->range.resize(needed, no_range);
        }
        const auto first = static_cast<std::size_t>(reach);
        lines[l - line + reach] = {&g->x[first], &g->y[first], &g->z[first], &g->range[first]};
    }
    choose_kernel(reach)(filled, lines[reach], lines, s.constants, normals);
}

} // namespace rangekit::convert
