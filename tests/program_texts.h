// What the programs print, byte for byte, as the end-to-end tests expect it,
// and the line-end rewriting their fixtures need.
#pragma once

#include <cstdint>
#include <string>

namespace rangekit_test::texts {

// Every message about one file ends with its name: the input's as given, an
// output's as the path written.
inline std::string named(const std::string& prefix_and_text, const std::string& name) {
    return prefix_and_text + name + "\n";
}
// rangethin's.
inline std::string rows_warning(const std::string& input) {
    return named("WARNING: could not find rows count in file ", input);
}
inline std::string columns_error(const std::string& input) {
    return named("ERROR: could not find columns count in file ", input);
}
inline std::string no_scan_error(const std::string& input) {
    return named("ERROR: found no scan in file ", input);
}
inline const std::string zero_error = "ERROR: subsampling factor can not be 0!\n";
// rangeconv's.
inline const std::string not_applied =
    "WARNING: registration transformation will not be applied\n\n\n";
inline const std::string applied = "WARNING: registration transformation will be applied\n\n\n";
inline std::string cols_warning(const std::string& input) {
    return named("WARNING: could not find cols count in file ", input);
}
inline std::string rows_error(const std::string& input) {
    return named("ERROR: could not find rows count in file ", input);
}
inline std::string too_large_error(const std::string& input) {
    return named("ERROR: scan is too large in file ", input);
}
// Both programs'.
inline std::string pose_error(const std::string& input) {
    return named("ERROR: could not find trasformation in file ", input);
}
inline std::string matrix_error(const std::string& input) {
    return named("ERROR: could not find affine map in file ", input);
}
inline std::string incomplete_error(const std::string& input) {
    return named("ERROR: found incomplete scan in file ", input);
}
// A file that could not be opened, read or written: the name, then ": " and the system's
// reason (strerror's text in the C locale) when the failing call gave one.
inline const std::string no_reason;
inline const std::string no_such_file = "No such file or directory";
inline const std::string permission_denied = "Permission denied";
inline const std::string is_a_directory = "Is a directory";
inline const std::string no_space = "No space left on device";
inline const std::string file_too_large = "File too large";
inline const std::string io_error = "Input/output error";
inline std::string with_reason(const std::string& name, const std::string& reason) {
    return reason.empty() ? name : name + ": " + reason;
}
inline std::string open_error(const std::string& file, const std::string& reason) {
    return named("ERROR: could not open file ", with_reason(file, reason));
}
inline std::string read_error(const std::string& input, const std::string& reason) {
    return named("ERROR: could not read file ", with_reason(input, reason));
}
inline std::string write_error(const std::string& output, const std::string& reason) {
    return named("ERROR: could not write file ", with_reason(output, reason));
}
// Once per input, after its last scan: how many point lines were damaged and
// the number of the first, counting the input's lines from 1.
inline std::string damaged_warning(std::int64_t lines, std::int64_t first,
                                   const std::string& input) {
    return named("WARNING: found damaged point lines (" + std::to_string(lines) +
                     ", the first at line " + std::to_string(first) + ") in file ",
                 input);
}
// An input that ran out of memory; without a name, the run.
inline std::string out_of_memory_error(const std::string& input) {
    return named("ERROR: out of memory in file ", input);
}
inline const std::string run_out_of_memory_error = "ERROR: out of memory\n";
inline std::string written_earlier_error(const std::string& output) {
    return "ERROR: output file " + output + " was written earlier in this run\n";
}
// The command-line words that no flag took, before any other message.
inline std::string unknown_option(const std::string& word) {
    return "WARNING: unknown option " + word + "\n";
}
inline std::string repeated_option(const std::string& word) {
    return "WARNING: repeated option " + word + ": the first one counts\n";
}
inline std::string ignored_word(const std::string& word) {
    return "WARNING: ignored word " + word + "\n";
}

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
