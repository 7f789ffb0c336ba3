// ptx_gen: writes synthetic PTX scans of one room seen from several scanner stations.
//
// Used for benchmarks and example files, so the output has to be byte-identical on every
// machine: the generator uses its own PRNG, its own sine/cosine and only IEEE-exact
// arithmetic (+ - * / sqrt), and quantises every number to micro-units as an integer before
// printing it. It streams: memory use does not depend on the number of points.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <string_view>

namespace {

constexpr const char* kUsage =
    "usage: ptx_gen [--scans N] [--cols C] [--rows R] [--crlf] [--seed S]\n"
    "               [--no-return PERCENT] [--intensity-only] [-o FILE]\n"
    "  --scans N           scans written back to back (default 1)\n"
    "  --cols C            scanner columns per scan (default 100)\n"
    "  --rows R            points per column (default 80)\n"
    "  --crlf              end lines with CR LF instead of LF\n"
    "  --seed S            seed of the noise and no-return choice (default 1)\n"
    "  --no-return PERCENT share of points written as no-return, 0..100 (default 3)\n"
    "  --intensity-only    point lines of x y z intensity, without the colour\n"
    "  -o FILE             output file (default: standard output)\n"
    "Without any argument it prints this text; give one (say --scans 1) for the\n"
    "default file on standard output.\n";

constexpr std::uint64_t kMaxScans = 1'000'000;
constexpr std::uint64_t kMaxCount = 1'000'000;

struct Options {
    std::uint64_t scans = 1;
    std::uint64_t cols = 100;
    std::uint64_t rows = 80;
    std::uint64_t seed = 1;
    double no_return_percent = 3.0;
    bool crlf = false;
    bool intensity_only = false;
    const char* out_path = nullptr;
};

// splitmix64: tiny, fast and the same everywhere, unlike the <random> distributions.
class SplitMix64 {
  public:
    explicit SplitMix64(std::uint64_t seed) : state_(seed) {}

    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

    // Top 53 bits, so the conversion to [0, 1) is exact.
    double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

  private:
    std::uint64_t state_;
};

struct SinCos {
    double s;
    double c;
};

// libm's sin/cos may differ in the last bit between implementations; a fixed polynomial does
// not. Taylor series up to degree 16 on |r| <= pi/4 is accurate to about 1e-16.
SinCos sin_cos(double x) {
    constexpr double half_pi = 1.57079632679489661923;
    const double q = std::floor(x / half_pi + 0.5);
    const double r = x - q * half_pi;
    const double r2 = r * r;
    // Coefficients of r^3, r^5, ..., r^15 and of r^2, r^4, ..., r^16.
    constexpr double sin_k[] = {
        -1.0 / 6.0,        1.0 / 120.0,        -1.0 / 5040.0,         1.0 / 362880.0,
        -1.0 / 39916800.0, 1.0 / 6227020800.0, -1.0 / 1307674368000.0};
    constexpr double cos_k[] = {
        -1.0 / 2.0,       1.0 / 24.0,        -1.0 / 720.0,         1.0 / 40320.0,
        -1.0 / 3628800.0, 1.0 / 479001600.0, -1.0 / 87178291200.0, 1.0 / 20922789888000.0};
    double ps = 0.0;
    for (std::size_t i = std::size(sin_k); i-- != 0;)
        ps = ps * r2 + sin_k[i];
    double pc = 0.0;
    for (std::size_t i = std::size(cos_k); i-- != 0;)
        pc = pc * r2 + cos_k[i];
    const double s = r * (1.0 + r2 * ps);
    const double c = 1.0 + r2 * pc;
    switch (static_cast<std::int64_t>(q) & 3) {
    case 0:
        return {s, c};
    case 1:
        return {c, -s};
    case 2:
        return {-s, -c};
    default:
        return {-c, s};
    }
}

struct Vec3 {
    double x;
    double y;
    double z;
};

Vec3 operator+(Vec3 a, Vec3 b) {
    return {a.x + b.x, a.y + b.y, a.z + b.z};
}
Vec3 operator*(double k, Vec3 a) {
    return {k * a.x, k * a.y, k * a.z};
}
double dot(Vec3 a, Vec3 b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// The room, in world coordinates (metres). Stations stand on a grid inside it, around a
// pillar, so the scans overlap and show each other's occlusions.
constexpr Vec3 kRoomLo{-7.5, -10.0, -1.6};
constexpr Vec3 kRoomHi{15.5, 6.5, 4.4};
constexpr double kPillarX = 5.0;
constexpr double kPillarY = -2.25;
constexpr double kPillarRadius = 0.45;

enum class Surface { Floor, Ceiling, Wall, Pillar };

struct Hit {
    double t;
    Vec3 normal;
    Surface surface;
};

// Scanner pose: position and the world directions of its three axes (the rows of the
// registration matrix in row-vector convention, world = local * M).
struct Station {
    Vec3 position;
    Vec3 axis[3];
};

Station station(std::uint64_t index) {
    // Scan 0 is the reference frame: identity pose.
    const SinCos yaw = sin_cos(0.61 * static_cast<double>(index));
    Station st{};
    st.position = {2.0 * static_cast<double>(index % 5),
                   -1.5 * static_cast<double>((index / 5) % 4),
                   0.25 * static_cast<double>(index % 3)};
    st.axis[0] = {yaw.c, yaw.s, 0.0};
    st.axis[1] = {-yaw.s, yaw.c, 0.0};
    st.axis[2] = {0.0, 0.0, 1.0};
    return st;
}

// A ray from inside the room always hits a wall, floor or ceiling; the pillar may come first.
Hit trace(Vec3 o, Vec3 d) {
    Hit hit{HUGE_VAL, {0.0, 0.0, 0.0}, Surface::Wall};
    const double lo[3] = {kRoomLo.x, kRoomLo.y, kRoomLo.z};
    const double hi[3] = {kRoomHi.x, kRoomHi.y, kRoomHi.z};
    const double oo[3] = {o.x, o.y, o.z};
    const double dd[3] = {d.x, d.y, d.z};
    for (int i = 0; i < 3; ++i) {
        if (dd[i] == 0.0)
            continue;
        const double bound = dd[i] > 0.0 ? hi[i] : lo[i];
        const double t = (bound - oo[i]) / dd[i];
        if (t < hit.t) {
            hit.t = t;
            double n[3] = {0.0, 0.0, 0.0};
            n[i] = dd[i] > 0.0 ? -1.0 : 1.0;
            hit.normal = {n[0], n[1], n[2]};
            hit.surface = i < 2 ? Surface::Wall : (dd[i] > 0.0 ? Surface::Ceiling : Surface::Floor);
        }
    }
    const double a = d.x * d.x + d.y * d.y;
    if (a > 1e-12) {
        const double px = o.x - kPillarX;
        const double py = o.y - kPillarY;
        const double b = 2.0 * (px * d.x + py * d.y);
        const double c = px * px + py * py - kPillarRadius * kPillarRadius;
        const double disc = b * b - 4.0 * a * c;
        if (disc >= 0.0) {
            const double t = (-b - std::sqrt(disc)) / (2.0 * a);
            if (t > 0.0 && t < hit.t) {
                hit.t = t;
                hit.normal = {(px + t * d.x) / kPillarRadius, (py + t * d.y) / kPillarRadius, 0.0};
                hit.surface = Surface::Pillar;
            }
        }
    }
    return hit;
}

std::int64_t micro(double v) {
    return std::llround(v * 1e6);
}

int channel(double v) {
    const double k = std::floor(v + 0.5);
    return k < 0.0 ? 0 : (k > 255.0 ? 255 : static_cast<int>(k));
}

// Output goes through one large buffer and plain fwrite: printf per number is far too slow
// for files of tens of millions of points.
class Writer {
  public:
    Writer(std::FILE* file, bool crlf) : file_(file), crlf_(crlf) {}

    // Guarantees room for one line; every line we write is far shorter than this.
    void reserve_line() {
        if (sizeof buf_ - used_ < kMaxLine)
            flush();
    }

    void put(char c) { buf_[used_++] = c; }

    void put(std::string_view s) {
        std::memcpy(buf_ + used_, s.data(), s.size());
        used_ += s.size();
    }

    void number(std::uint64_t v) {
        char tmp[20];
        std::size_t n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0);
        while (n != 0)
            buf_[used_++] = tmp[--n];
    }

    // Same text as printf("%.6f", m / 1e6), without the cost of printf.
    void fixed6(std::int64_t m) {
        std::uint64_t u = static_cast<std::uint64_t>(m);
        if (m < 0) {
            put('-');
            u = 0 - u;
        }
        number(u / 1'000'000);
        put('.');
        std::uint64_t frac = u % 1'000'000;
        for (std::size_t i = 6; i-- != 0;) {
            buf_[used_ + i] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        used_ += 6;
    }

    void eol() {
        if (crlf_)
            put('\r');
        put('\n');
    }

    void flush() {
        if (used_ != 0 && !failed_ && std::fwrite(buf_, 1, used_, file_) != used_) {
            failed_ = true;
            errno_ = errno;
        }
        used_ = 0;
    }

    bool failed() const { return failed_; }
    int error() const { return errno_; }

  private:
    static constexpr std::size_t kMaxLine = 512;
    std::FILE* file_;
    bool crlf_;
    bool failed_ = false;
    int errno_ = 0;
    std::size_t used_ = 0;
    char buf_[1 << 20];
};

// Values with six decimals, separated by blanks.
void put_fields(Writer& w, std::initializer_list<double> values) {
    const char* separator = "";
    for (const double v : values) {
        w.put(separator);
        w.fixed6(micro(v));
        separator = " ";
    }
}

void write_triple(Writer& w, Vec3 v) {
    w.reserve_line();
    put_fields(w, {v.x, v.y, v.z});
    w.eol();
}

void write_matrix_row(Writer& w, Vec3 v, double last) {
    w.reserve_line();
    put_fields(w, {v.x, v.y, v.z, last});
    w.eol();
}

void write_header(Writer& w, const Options& opt, const Station& st) {
    w.reserve_line();
    w.number(opt.cols);
    w.eol();
    w.number(opt.rows);
    w.eol();
    write_triple(w, st.position);
    for (const Vec3& axis : st.axis)
        write_triple(w, axis);
    for (const Vec3& axis : st.axis)
        write_matrix_row(w, axis, 0.0);
    write_matrix_row(w, st.position, 1.0);
}

double elevation(std::uint64_t row, std::uint64_t rows) {
    constexpr double deg = 3.14159265358979323846 / 180.0;
    if (rows == 1)
        return 15.0 * deg;
    return (-60.0 + 150.0 * static_cast<double>(row) / static_cast<double>(rows - 1)) * deg;
}

// Returns false when writing failed; the caller reports it.
bool generate(const Options& opt, Writer& w) {
    constexpr double two_pi = 6.28318530717958647692;
    SplitMix64 rng(opt.seed);
    for (std::uint64_t scan = 0; scan < opt.scans; ++scan) {
        const Station st = station(scan);
        write_header(w, opt, st);
        for (std::uint64_t col = 0; col < opt.cols; ++col) {
            const SinCos az =
                sin_cos(two_pi * static_cast<double>(col) / static_cast<double>(opt.cols));
            for (std::uint64_t row = 0; row < opt.rows; ++row) {
                // A fixed number of draws per point keeps every other point's noise unchanged
                // when only the no-return share changes.
                const double u_miss = rng.unit();
                const double u_range = rng.unit();
                const double u_intensity = rng.unit();
                w.reserve_line();
                if (u_miss * 100.0 < opt.no_return_percent) {
                    w.put(opt.intensity_only ? "0 0 0 0.500000" : "0 0 0 0.500000 0 0 0");
                    w.eol();
                    continue;
                }
                const SinCos el = sin_cos(elevation(row, opt.rows));
                const Vec3 local{el.c * az.c, el.c * az.s, el.s};
                const Vec3 dir = local.x * st.axis[0] + local.y * st.axis[1] + local.z * st.axis[2];
                const Hit hit = trace(st.position, dir);
                const Vec3 p = st.position + hit.t * dir;

                // Gentle relief on every surface plus +-2 mm of range noise.
                const double relief =
                    0.025 * sin_cos(1.9 * p.x + 0.7 * p.z).s * sin_cos(1.3 * p.y - 0.5 * p.z).c;
                const double range = hit.t + relief + (u_range - 0.5) * 0.004;
                const Vec3 q = range * local;

                double albedo = 0.55;
                switch (hit.surface) {
                case Surface::Floor:
                    albedo = 0.35;
                    break;
                case Surface::Ceiling:
                    albedo = 0.75;
                    break;
                case Surface::Wall:
                    break;
                case Surface::Pillar:
                    albedo = 0.85;
                    break;
                }
                const double incidence = std::fabs(dot(dir, hit.normal));
                double intensity = albedo * (0.35 + 0.65 * incidence) / (1.0 + range / 25.0) +
                                   (u_intensity - 0.5) * 0.04;
                intensity = intensity < 0.0 ? 0.0 : (intensity > 1.0 ? 1.0 : intensity);

                // Colour follows the world position; 1 m floor tiles alternate in brightness.
                double shade = 1.0;
                if (hit.surface == Surface::Floor && ((static_cast<std::int64_t>(std::floor(p.x)) +
                                                       static_cast<std::int64_t>(std::floor(p.y))) &
                                                      1) != 0)
                    shade = 0.7;
                if (hit.surface == Surface::Pillar)
                    shade = 0.5;
                const double red = shade * 255.0 * (p.x - kRoomLo.x) / (kRoomHi.x - kRoomLo.x);
                const double green = shade * 255.0 * (p.y - kRoomLo.y) / (kRoomHi.y - kRoomLo.y);
                const double blue = shade * 255.0 * (p.z - kRoomLo.z) / (kRoomHi.z - kRoomLo.z);

                put_fields(w, {q.x, q.y, q.z, intensity});
                if (opt.intensity_only) {
                    w.eol();
                    continue;
                }
                w.put(' ');
                w.number(static_cast<std::uint64_t>(channel(red)));
                w.put(' ');
                w.number(static_cast<std::uint64_t>(channel(green)));
                w.put(' ');
                w.number(static_cast<std::uint64_t>(channel(blue)));
                w.eol();
            }
            if (w.failed())
                return false;
        }
    }
    w.flush();
    return !w.failed();
}

// Decimal digits only: no sign, no spaces, no hex, no overflow.
bool parse_uint(const char* s, std::uint64_t min, std::uint64_t max, std::uint64_t& out) {
    if (*s == '\0')
        return false;
    std::uint64_t v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9')
            return false;
        const auto digit = static_cast<std::uint64_t>(*s - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    if (v < min || v > max)
        return false;
    out = v;
    return true;
}

// Plain decimal ("3", "0.5", "100"); strtod alone would also take "inf", "1e2" or hex.
bool parse_percent(const char* s, double& out) {
    bool digit = false;
    bool dot = false;
    for (const char* p = s; *p != '\0'; ++p) {
        if (*p >= '0' && *p <= '9')
            digit = true;
        else if (*p == '.' && !dot)
            dot = true;
        else
            return false;
    }
    if (!digit)
        return false;
    const double v = std::strtod(s, nullptr);
    if (!(v >= 0.0 && v <= 100.0))
        return false;
    out = v;
    return true;
}

int usage_error(const char* fmt, const char* arg) {
    std::fputs("ptx_gen: ", stderr);
    std::fprintf(stderr, fmt, arg);
    std::fputs("\n", stderr);
    std::fputs(kUsage, stderr);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Without arguments the file would go to the terminal: say how to ask for one.
    if (argc <= 1) {
        std::fputs(kUsage, stderr);
        return 2;
    }
    Options opt;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--crlf") {
            opt.crlf = true;
            continue;
        }
        if (arg == "--intensity-only") {
            opt.intensity_only = true;
            continue;
        }
        const bool takes_value = arg == "--scans" || arg == "--cols" || arg == "--rows" ||
                                 arg == "--seed" || arg == "--no-return" || arg == "-o";
        if (!takes_value)
            return usage_error("unknown argument '%s'", argv[i]);
        if (i + 1 >= argc)
            return usage_error("%s needs a value", argv[i]);
        const char* value = argv[++i];
        bool ok = true;
        if (arg == "--scans")
            ok = parse_uint(value, 1, kMaxScans, opt.scans);
        else if (arg == "--cols")
            ok = parse_uint(value, 1, kMaxCount, opt.cols);
        else if (arg == "--rows")
            ok = parse_uint(value, 1, kMaxCount, opt.rows);
        else if (arg == "--seed")
            ok = parse_uint(value, 0, UINT64_MAX, opt.seed);
        else if (arg == "--no-return")
            ok = parse_percent(value, opt.no_return_percent);
        else
            opt.out_path = value;
        if (!ok) {
            std::fprintf(stderr, "ptx_gen: bad value '%s' for %s\n", value, argv[i - 1]);
            if (arg == "--scans")
                std::fprintf(stderr, "ptx_gen: --scans takes an integer 1..%llu\n",
                             static_cast<unsigned long long>(kMaxScans));
            else if (arg == "--cols" || arg == "--rows")
                std::fprintf(stderr, "ptx_gen: %s takes an integer 1..%llu\n", argv[i - 1],
                             static_cast<unsigned long long>(kMaxCount));
            else if (arg == "--seed")
                std::fputs("ptx_gen: --seed takes a non-negative 64-bit integer\n", stderr);
            else
                std::fputs("ptx_gen: --no-return takes a plain decimal number 0..100\n", stderr);
            return 2;
        }
    }

    const bool to_stdout = opt.out_path == nullptr || std::string_view(opt.out_path) == "-";
    std::FILE* file = to_stdout ? stdout : std::fopen(opt.out_path, "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "ptx_gen: cannot open '%s': %s\n", opt.out_path, std::strerror(errno));
        return 1;
    }
    // We buffer ourselves; a second copy through stdio would only cost time.
    std::setvbuf(file, nullptr, _IONBF, 0);

    // Static: the 1 MiB buffer is too big for some default stacks.
    static Writer writer(file, opt.crlf);
    bool ok = generate(opt, writer);
    int err = writer.error();
    if (ok && std::fflush(file) != 0) {
        ok = false;
        err = errno;
    }
    if (!to_stdout && std::fclose(file) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        std::fprintf(stderr, "ptx_gen: write to %s failed: %s\n",
                     to_stdout ? "standard output" : opt.out_path, std::strerror(err));
        // A truncated scan file is worse than none.
        if (!to_stdout)
            std::remove(opt.out_path);
        return 1;
    }
    return 0;
}
