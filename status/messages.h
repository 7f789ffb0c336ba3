// The one-line problem reports of both programs, on standard error.
#pragma once

#include "status/progress.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <locale.h>
#include <string>
#include <string_view>

namespace rangekit {

// How many errors were reported so far: the programs' exit status tells
// whether any input got one.
inline int& reported_errors() {
    static int count = 0;
    return count;
}

// A file name as the messages show it: control characters as '?', so that
// a name can neither move the cursor nor split a message over lines.
inline char printable_char(char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f ? '?' : c;
}
inline std::string printable_name(std::string_view name) {
    std::string shown(name);
    for (char& c : shown) {
        c = printable_char(c);
    }
    return shown;
}

inline void report_error(std::string_view text) {
    ++reported_errors();
    // Messages stay on the screen; the status line does not.
    status::erase_status_line();
    std::cerr << "ERROR: " << text << std::endl;
}
inline void report_warning(std::string_view text) {
    status::erase_status_line();
    std::cerr << "WARNING: " << text << std::endl;
}

// A message about one file: the text, which ends where the name belongs
// ("... in file ", "could not open file "), then the file's name as it was
// given or as it is written to.
// The warning about the damaged point lines of an input, before " in file".
inline std::string damaged_lines_text(std::int64_t lines, std::int64_t first_line) {
    return "found damaged point lines (" + std::to_string(lines) + ", the first at line " +
           std::to_string(first_line) + ")";
}

inline std::string text_with_name(std::string_view text, std::string_view name) {
    return std::string(text) + printable_name(name);
}
inline void report_file_error(std::string_view text, std::string_view name) {
    report_error(text_with_name(text, name));
}

// The system's reason for a failed call, as strerror gives it in the C
// locale ("Permission denied") whatever locale the program runs in, so that
// the messages are the same bytes everywhere.
inline std::string system_reason(int error) {
    static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t{});
    // Without memory for the locale: the programs never set one of their own.
    return c_locale != locale_t{} ? ::strerror_l(error, c_locale) : std::strerror(error);
}

// A file that could not be opened, read or written: the text and the name
// as above, then ": " and the reason when a call failed with one (error is
// the errno it left; 0 for a failure that no call reported).
inline std::string text_with_name(std::string_view text, std::string_view name, int error) {
    return error != 0 ? text_with_name(text, name) + ": " + system_reason(error)
                      : text_with_name(text, name);
}
inline void report_file_error(std::string_view text, std::string_view name, int error) {
    report_error(text_with_name(text, name, error));
}
inline void report_file_warning(std::string_view text, std::string_view name) {
    report_warning(text_with_name(text, name));
}
// A failed allocation: the input named ends with this message (without a
// name: the run, when it is about no input). Allocates nothing, as memory
// is what is short: the name goes out through a buffer on the stack.
inline void report_out_of_memory(std::string_view name) {
    ++reported_errors();
    status::erase_status_line();
    std::cerr << "ERROR: out of memory in file ";
    char shown[256];
    while (!name.empty()) {
        const std::size_t size = std::min(name.size(), sizeof shown);
        std::transform(name.begin(), name.begin() + static_cast<std::ptrdiff_t>(size), shown,
                       printable_char);
        std::cerr.write(shown, static_cast<std::streamsize>(size));
        name.remove_prefix(size);
    }
    std::cerr << std::endl;
}
inline void report_out_of_memory() {
    ++reported_errors();
    status::erase_status_line();
    std::cerr << "ERROR: out of memory" << std::endl;
}

// An output this run has already put in place is not replaced by a later
// input's.
inline std::string written_earlier_text(std::string_view output_name) {
    return "output file " + printable_name(output_name) + " was written earlier in this run";
}
inline void report_written_earlier(std::string_view output_name) {
    report_error(written_earlier_text(output_name));
}

} // namespace rangekit
