// rangeconv's conversion written the plain way, for well-formed scans: every
// number through a classic-locale string stream, every value through printf.
// The program's faster readers and writers must give the same bytes in every
// output mode.
#pragma once

#include "tests/program_texts.h"

#include <bit>
#include <cstdint>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

namespace rangekit_test {

struct reference_vertex {
    float x, y, z;
    std::uint8_t red, green, blue;
    float quality;
    bool zero; // x, y and z of the point line were all 0, before any transformation
};

struct reference_scan {
    std::uint64_t grid = 0; // first count times second count
    std::vector<reference_vertex> vertices;
};

inline std::vector<reference_scan> reference_conversion(const std::string& ptx,
                                                        bool apply_transform) {
    std::istringstream in(ptx);
    in.imbue(std::locale::classic());
    std::vector<reference_scan> scans;
    double x = 0, y = 0, z = 0, intensity = 0;
    short rgb[3] = {0, 0, 0};
    int first = 0, second = 0;
    while (in >> first >> second) {
        std::string line;
        std::getline(in, line);
        for (int i = 0; i < 4; ++i) {
            std::getline(in, line);
        }
        double m[4][4];
        for (auto& row : m) {
            for (double& v : row) {
                in >> v;
            }
        }
        std::getline(in, line);
        if (!apply_transform) {
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    m[i][j] = i == j ? 1.0 : 0.0;
                }
            }
        }
        reference_scan scan;
        scan.grid = static_cast<std::uint64_t>(first) * static_cast<std::uint64_t>(second);
        for (std::uint64_t p = 0; p < scan.grid; ++p) {
            std::getline(in, line);
            std::istringstream fields(line);
            fields.imbue(std::locale::classic());
            double d[4] = {x, y, z, intensity};
            int read = 0;
            for (double& v : d) {
                double t;
                if (!(fields >> t)) {
                    break;
                }
                v = t;
                ++read;
            }
            if (read == 4) {
                for (short& c : rgb) {
                    short t;
                    if (!(fields >> t)) {
                        break;
                    }
                    c = t;
                }
            }
            x = d[0], y = d[1], z = d[2], intensity = d[3];
            double out[3];
            for (int k = 0; k < 3; ++k) {
                double sum = x * m[0][k];
                sum += y * m[1][k];
                sum += z * m[2][k];
                sum += 1.0 * m[3][k];
                out[k] = sum;
            }
            scan.vertices.push_back({static_cast<float>(out[0]), static_cast<float>(out[1]),
                                     static_cast<float>(out[2]), static_cast<std::uint8_t>(rgb[0]),
                                     static_cast<std::uint8_t>(rgb[1]),
                                     static_cast<std::uint8_t>(rgb[2]),
                                     static_cast<float>(intensity), x == 0 && y == 0 && z == 0});
        }
        scans.push_back(scan);
    }
    return scans;
}

struct reference_modes {
    bool binary = false;
    bool skip_zero = false;
};

// The vertex as "%g %g %g %u %u %u 255 %g \n".
inline std::string reference_vertex_line(const reference_vertex& v) {
    char text[200];
    const int length =
        std::snprintf(text, sizeof text, "%g %g %g %u %u %u %u %g \n", static_cast<double>(v.x),
                      static_cast<double>(v.y), static_cast<double>(v.z), unsigned{v.red},
                      unsigned{v.green}, unsigned{v.blue}, 255u, static_cast<double>(v.quality));
    return std::string(text, static_cast<std::size_t>(length));
}

// The vertex's 20 bytes in a binary_little_endian file.
inline std::string reference_vertex_bytes(const reference_vertex& v) {
    std::string bytes;
    const auto put = [&bytes](std::uint32_t bits, int size) {
        for (int i = 0; i < size; ++i) {
            bytes += static_cast<char>(bits >> (8 * i));
        }
    };
    put(std::bit_cast<std::uint32_t>(v.x), 4);
    put(std::bit_cast<std::uint32_t>(v.y), 4);
    put(std::bit_cast<std::uint32_t>(v.z), 4);
    put(v.red, 1);
    put(v.green, 1);
    put(v.blue, 1);
    put(255, 1);
    put(std::bit_cast<std::uint32_t>(v.quality), 4);
    return bytes;
}

// The PLY file of the scan: with skip_zero, no zero vertex, and the count
// with leading zeros up to the width of the grid's count.
inline std::string reference_ply(const reference_scan& scan, const reference_modes& modes) {
    std::string body;
    std::uint64_t count = 0;
    for (const reference_vertex& v : scan.vertices) {
        if (modes.skip_zero && v.zero) {
            continue;
        }
        body += modes.binary ? reference_vertex_bytes(v) : reference_vertex_line(v);
        ++count;
    }
    return texts::ply(count, body, modes.binary,
                      modes.skip_zero ? std::to_string(scan.grid).size() : 0);
}

} // namespace rangekit_test
