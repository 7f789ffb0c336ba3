// Line and number reading for PTX scan headers.
//
// The functions keep no state: what they know is in their arguments and in
// the stream's position and flags. Failures are values, never messages.
#pragma once

#include <concepts>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace rangekit::ptx {

// One line without its line feed, or the empty text when no line is left.
// A carriage return directly before the line feed is dropped, so CRLF files
// read like LF files. Lines whose first character is '#' are passed over.
// Sets eof when the line ended at the end of the input; sets fail when no
// line could be read at all.
std::string next_line(std::istream& in);

// The value of a count line, or -1. A count line holds decimal digits only,
// after blanks, tabs and line feeds are trimmed at both ends; values above
// 2147483647 give -1. The all-zero line gives 0.
int parse_count(std::string_view line);

// The first positive count found from the current position, or -1 when an
// empty line or the end of the input comes first. Lines that are not a
// positive count are passed over.
int read_count(std::istream& in);

struct parsed_point {
    bool ok = false; // three numbers were read
    double x = 0.0, y = 0.0, z = 0.0, w = 1.0;
};

// Reads three single-precision numbers from the start of the line, as
// formatted stream extraction does; text after the third is not looked at.
parsed_point parse_three_numbers(std::string_view line);

// Extracts four numbers from the start of the line into `values` (which may
// be null), as formatted double extraction does. False when one is missing.
bool parse_four_numbers(std::string_view line, double* values);

// A source of PTX lines with the contract of next_line: `next_line()` gives a
// line or the empty text, `at_end()` is the eof flag, `exhausted()` tells
// that the last call found no line at all, `line_cut()` that the line given
// was only the start of a longer one (a source may bound what it holds).
template <class S>
concept line_source = requires(S& s, const S& cs) {
    { s.next_line() } -> std::convertible_to<std::string_view>;
    { cs.at_end() } -> std::convertible_to<bool>;
    { cs.exhausted() } -> std::convertible_to<bool>;
    { cs.line_cut() } -> std::convertible_to<bool>;
};

template <line_source S> int read_count(S& in) {
    for (;;) {
        const std::string_view line = in.next_line();
        if (line.empty()) {
            return -1;
        }
        const int value = parse_count(line);
        if (value > 0) {
            return value;
        }
        if (in.at_end()) {
            return -1;
        }
    }
}

// Reads up to four matrix lines, appending each raw line to `lines` (when
// given). Stops at the first line without four numbers: the result is then
// false and no further line is consumed. Lines kept for copying must be
// whole: a cut one fails too.
template <line_source S> bool read_matrix_lines(S& in, std::vector<std::string>* lines) {
    for (int i = 0; i < 4; ++i) {
        const std::string_view line = in.next_line();
        const bool ok = parse_four_numbers(line, nullptr) && !(lines != nullptr && in.line_cut());
        if (lines != nullptr) {
            lines->emplace_back(line);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// True for the characters a blank line may hold besides its line feed.
constexpr bool is_blank_char(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// next_line over a standard stream, as a line_source.
class stream_source {
  public:
    explicit stream_source(std::istream& in) : in_(in) {}

    std::string_view next_line() {
        line_ = ptx::next_line(in_);
        return line_;
    }
    bool at_end() const { return in_.eof(); }
    bool exhausted() const { return in_.fail(); }
    bool line_cut() const { return false; }
    bool read_error() const { return in_.bad(); }

    // Consumes up to n lines as next_line reads them and writes every
    // keep_step-th of them (the first included) to the sink, each with a
    // line feed; a null sink keeps none. Returns the number of lines read:
    // fewer than n means the input ran out.
    template <class Sink>
    std::uint64_t pass_lines(std::uint64_t n, std::uint32_t keep_step, Sink* sink) {
        std::uint64_t countdown = 0;
        for (std::uint64_t done = 0; done < n; ++done) {
            const std::string line = ptx::next_line(in_);
            if (in_.fail()) {
                return done;
            }
            if (sink != nullptr && countdown == 0) {
                sink->write(line);
                sink->put('\n');
                countdown = keep_step - 1;
            } else {
                --countdown;
            }
        }
        return n;
    }

    // Consumes blanks, tabs, carriage returns and line feeds; at_end() then
    // tells whether nothing else followed.
    void skip_blank_rest() {
        if (!in_.good()) {
            return;
        }
        for (int c = in_.peek();
             c != std::istream::traits_type::eof() && is_blank_char(static_cast<char>(c));
             c = in_.peek()) {
            in_.get();
        }
    }

  private:
    std::istream& in_;
    std::string line_;
};

} // namespace rangekit::ptx
