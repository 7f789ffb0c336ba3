// The conversion done the plain way, as a yardstick for rangeconv's speed:
// a string stream per line and printf per value. Same files and bytes as
// rangeconv for well-formed input without comment lines; nothing else is
// checked.
//
// usage: plain_conv FILE.ptx [-transf]   (writes <stem>_<n>.ply here)
#include <cstdio>
#include <cstring>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>

namespace {

// Strips one trailing CR, so CR LF and LF input give the same text; the empty-line test that ends
// the scan loop relies on this.
bool read_line(std::ifstream& in, std::string& line) {
    if (!std::getline(in, line)) {
        return false;
    }
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: plain_conv FILE.ptx [-transf]\n");
        return 2;
    }
    const bool transform = argc > 2 && std::strcmp(argv[2], "-transf") == 0;
    std::ifstream in(argv[1]);
    if (!in) {
        std::fprintf(stderr, "plain_conv: cannot open %s\n", argv[1]);
        return 1;
    }
    std::string stem = argv[1];
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    stem = stem.substr(stem.rfind('/') + 1);
    // Drops the last four characters whatever they are: "dir/room.ptx" ends up as "room". A
    // shorter name stays whole.
    stem.resize(stem.size() >= 4 ? stem.size() - 4 : stem.size());

    // Declared outside the scan loop because a field that cannot be read keeps the previous
    // point's value, even across the start of a new scan.
    double x = 0, y = 0, z = 0, intensity = 0;
    short colour[3] = {0, 0, 0};
    std::string line;
    for (int scan = 0; read_line(in, line) && !line.empty(); ++scan) {
        const long first = std::stol(line);
        read_line(in, line);
        const long count = first * std::stol(line);
        // These four lines are skipped; the pose used below comes only from the matrix that
        // follows them.
        for (int i = 0; i < 4; ++i) {
            read_line(in, line);
        }
        double m[4][4];
        for (auto& row : m) {
            read_line(in, line);
            std::istringstream fields(line);
            fields.imbue(std::locale::classic());
            for (double& v : row) {
                fields >> v;
            }
        }
        // The matrix lines have to be consumed in either case to reach the points; without -transf
        // the identity then replaces what was read.
        if (!transform) {
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    m[i][j] = i == j ? 1.0 : 0.0;
                }
            }
        }
        const std::string name = stem + "_" + std::to_string(scan) + ".ply";
        std::FILE* out = std::fopen(name.c_str(), "w");
        if (out == nullptr) {
            std::fprintf(stderr, "plain_conv: cannot create %s\n", name.c_str());
            return 1;
        }
        std::fprintf(out,
                     "ply\nformat ascii 1.0\nelement vertex %ld\nproperty float x\n"
                     "property float y\nproperty float z\nproperty uchar red\n"
                     "property uchar green\nproperty uchar blue\nproperty uchar alpha\n"
                     "property float quality\nend_header\n",
                     count);
        for (long p = 0; p < count && read_line(in, line); ++p) {
            std::istringstream fields(line);
            fields.imbue(std::locale::classic());
            double v[4] = {x, y, z, intensity};
            bool ok = true;
            for (double& value : v) {
                // A failed extraction can store 0 in its target, so it goes to a temporary. Once
                // ok is false it stays false for the colours too: "1 2" after a point 5 6 7 0.5
                // gives 1 2 7 0.5 and the old colour.
                double read;
                if (ok && (ok = static_cast<bool>(fields >> read))) {
                    value = read;
                }
            }
            for (short& c : colour) {
                short read;
                if (ok && (ok = static_cast<bool>(fields >> read))) {
                    c = read;
                }
            }
            x = v[0], y = v[1], z = v[2], intensity = v[3];
            float moved[3];
            for (int k = 0; k < 3; ++k) {
                // Row-vector convention, with the translation in the fourth row. The sum is done
                // in double and narrowed once; x, y and z stay untransformed for the next point to
                // inherit.
                moved[k] = static_cast<float>(x * m[0][k] + y * m[1][k] + z * m[2][k] + m[3][k]);
            }
            for (float value : moved) {
                std::fprintf(out, "%g ", static_cast<double>(value));
            }
            for (short c : colour) {
                // Through unsigned char the value wraps modulo 256: 256 prints as 0 and -1 as 255.
                std::fprintf(out, "%u ", static_cast<unsigned>(static_cast<unsigned char>(c)));
            }
            std::fprintf(out, "%u %g \n", 255u, static_cast<double>(static_cast<float>(intensity)));
        }
        if (std::fclose(out) != 0) {
            std::fprintf(stderr, "plain_conv: cannot write %s\n", name.c_str());
            return 1;
        }
    }
    return 0;
}
