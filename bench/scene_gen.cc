// scene_gen: writes a PTX scan of known surfaces (see scan_scene.h) and, on
// request, its true normals, one line "surface nx ny nz incidence" per point
// line in the scanner's frame (surface 0 is a no-return point).

#include "bench/scan_scene.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr const char* usage =
    "usage: scene_gen [--cols C] [--rows R] [--noise SIGMA] [--seed S] [--no-pillar]\n"
    "                 [--no-holes] [--station X Y Z] [--yaw DEGREES] -o FILE [--truth FILE]\n"
    "  --cols C         positions over a full turn (default 720)\n"
    "  --rows R         elevation positions, -60 to 85 degrees (default 400)\n"
    "  --noise SIGMA    standard deviation of the range noise in metres (default 0)\n"
    "  --station X Y Z  the scanner's place in the room (default 0 0 0)\n"
    "  --yaw DEGREES    the scanner's turn about the vertical (default 0)\n"
    "  -o FILE          the PTX file\n"
    "  --truth FILE     the true normals, one line a point line\n";

// The whole text must be a number: 1e3 passes as 1000, while 12x and an empty text are turned
// down.
bool number(const char* text, double& value) {
    char* end = nullptr;
    value = std::strtod(text, &end);
    return end != text && *end == '\0';
}

} // namespace

int main(int argc, char** argv) {
    rangekit::scene::scene s;
    const char* out = nullptr;
    const char* truth = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // How many arguments the option takes. An unknown option counts 0 and ends in the last
        // branch below.
        const int values = arg == "--station" ? 3
                           : (arg == "--cols" || arg == "--rows" || arg == "--noise" ||
                              arg == "--seed" || arg == "--yaw" || arg == "-o" || arg == "--truth")
                               ? 1
                               : 0;
        // Keeps the argv reads below in range: with "--station 1 2" at the end, i + 3 equals argc
        // and the usage is shown.
        if (i + values >= argc) {
            std::fputs(usage, stderr);
            return 2;
        }
        double v[3] = {0.0, 0.0, 0.0};
        // File names are left as text; all other values must parse before any is stored.
        if (arg != "-o" && arg != "--truth") {
            for (int k = 0; k < values; ++k) {
                if (!number(argv[i + 1 + k], v[k])) {
                    std::fputs(usage, stderr);
                    return 2;
                }
            }
        }
        // A value out of range fails its condition and falls through to the usage at the end, as
        // "--rows 1" does. Fractions are cut off: 2.9 columns become 2.
        if (arg == "--cols" && v[0] >= 1) {
            s.cols = static_cast<int>(v[0]);
        } else if (arg == "--rows" && v[0] >= 2) {
            s.rows = static_cast<int>(v[0]);
        } else if (arg == "--noise" && v[0] >= 0) {
            s.noise = v[0];
        } else if (arg == "--seed" && v[0] >= 0) {
            s.seed = static_cast<std::uint64_t>(v[0]);
        } else if (arg == "--yaw") {
            s.yaw = v[0];
        } else if (arg == "--station") {
            std::memcpy(s.station, v, sizeof v);
        } else if (arg == "--no-pillar") {
            s.pillar = false;
        } else if (arg == "--no-holes") {
            s.holes = false;
        } else if (arg == "-o") {
            out = argv[i + 1];
        } else if (arg == "--truth") {
            truth = argv[i + 1];
        } else {
            std::fputs(usage, stderr);
            return 2;
        }
        // Steps over the values; the loop's own ++i steps over the option.
        i += values;
    }
    if (out == nullptr) {
        std::fputs(usage, stderr);
        return 2;
    }
    std::FILE* file = std::fopen(out, "w");
    bool ok = file != nullptr && rangekit::scene::write_ptx(file, s);
    // fclose stands before ok so that the file is closed after a failed write as well, and its
    // result counts because the last buffered bytes are written only here.
    ok = file != nullptr && std::fclose(file) == 0 && ok;
    if (ok && truth != nullptr) {
        std::FILE* t = std::fopen(truth, "w");
        ok = t != nullptr;
        // The points are computed again instead of being kept, which gives the same ones since
        // they depend on the scene and position alone. The loops must nest as in write_ptx: truth
        // line k belongs to line k + 10 of the PTX file, after its ten header lines.
        for (int i = 0; i < s.cols && ok; ++i) {
            for (int j = 0; j < s.rows && ok; ++j) {
                const rangekit::scene::scene_point p = rangekit::scene::point_at(s, i, j);
                ok = std::fprintf(t, "%d %.9f %.9f %.9f %.4f\n", static_cast<int>(p.surface), p.nx,
                                  p.ny, p.nz, p.incidence) > 0;
            }
        }
        // A null t must not reach fclose; an open one is closed even when a line failed.
        ok = t != nullptr && std::fclose(t) == 0 && ok;
    }
    if (!ok) {
        std::fprintf(stderr, "scene_gen: could not write %s\n", out);
        return 1;
    }
    return 0;
}
