// What the programs print, byte for byte, as the end-to-end tests expect it,
// and the line-end rewriting their fixtures need.
#pragma once

#include <cstdint>
#include <string>

namespace rangekit_test::texts {

// rangethin's.
inline const std::string rows_warning = "WARNING: could not find rows count in file \n";
inline const std::string columns_error = "ERROR: could not find columns count in file \n";
inline const std::string zero_error = "ERROR: subsampling factor can not be 0!\n";
// rangeconv's.
inline const std::string not_applied =
    "WARNING: registration transformation will not be applied\n\n\n";
inline const std::string applied = "WARNING: registration transformation will be applied\n\n\n";
inline const std::string cols_warning = "WARNING: could not find cols count in file \n";
inline const std::string rows_error = "ERROR: could not find rows count in file \n";
inline const std::string too_large_error = "ERROR: scan is too large in file \n";
// Both programs'.
inline const std::string pose_error = "ERROR: could not find trasformation in file \n";
inline const std::string matrix_error = "ERROR: could not find affine map\n";
inline const std::string incomplete_error = "ERROR: found incomplete scan in file \n";
inline const std::string open_error = "ERROR: could not open file\n";
inline const std::string write_error = "ERROR: could not write file\n";

#if defined(RANGEKIT_VERSION)
// What --version prints, the one line either program writes to standard output.
inline std::string version_line(const std::string& program) {
    return program + " (rangekit) " + RANGEKIT_VERSION + "\n";
}
#endif

// Pieces of the PTX fixtures: the pose lines of a scanner at the origin, the identity
// matrix, and a scan's header.
inline const std::string poses = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
inline const std::string identity = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";
inline std::string ptx_header(long first, long second, const std::string& matrix = identity) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n" + poses + matrix;
}

// The exit status of a run whose command line was accepted: 2 when any input got an
// "ERROR: " message or kept no output, else 0.
inline int run_status(const std::string& err, bool every_input_kept_output = true) {
    return err.find("ERROR: ") == std::string::npos && every_input_kept_output ? 0 : 2;
}

// A PLY file as rangeconv writes it: the header for `count` vertices, then
// the vertices given (lines, or bytes when binary). With -nozero the count
// has leading zeros up to count_width digits.
inline std::string ply(std::uint64_t count, const std::string& vertex_lines, bool binary = false,
                       std::size_t count_width = 0) {
    std::string count_text = std::to_string(count);
    if (count_text.size() < count_width) {
        count_text.insert(0, count_width - count_text.size(), '0');
    }
    return std::string("ply\n") +
           (binary ? "format binary_little_endian 1.0\n" : "format ascii 1.0\n") +
           "element vertex " + count_text +
           "\n"
           "property float x\n"
           "property float y\n"
           "property float z\n"
           "property uchar red\n"
           "property uchar green\n"
           "property uchar blue\n"
           "property uchar alpha\n"
           "property float quality\n"
           "end_header\n" +
           vertex_lines;
}

// The text with every line feed preceded by a carriage return.
inline std::string with_crlf(const std::string& text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\n') {
            out += '\r';
        }
        out += ch;
    }
    return out;
}

} // namespace rangekit_test::texts
