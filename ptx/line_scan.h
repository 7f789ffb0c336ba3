// The inner loop of the block reader: finds the line ends of a window of
// complete lines, counts the dropped lines and writes the kept ones.
//
// It is compiled once for the baseline processor and once more for AVX2 on
// x86-64; select_window_scanner() picks the one this processor runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rangekit::ptx {

class file_sink;

struct line_scan_state {
    std::uint64_t wanted;    // lines this pass still has to read, in all
    std::uint64_t done;      // lines read so far
    std::uint64_t countdown; // lines to drop before the next kept one
    std::uint64_t step;      // keep every step-th line
    bool copy_all;           // every line is kept: copy runs of lines as blocks
    std::size_t line_start;  // start of the first line not yet read
    bool hash_line;          // stopped before a line that starts with '#'
};

// Reads lines of buf from state.line_start while done < wanted, up to the
// last line feed before end, and stops before a '#' line. The 64 bytes after
// end must be readable. A null sink keeps nothing.
using window_scanner = void (*)(const char* buf, std::size_t end, line_scan_state& state,
                                file_sink* sink);

window_scanner select_window_scanner();

namespace baseline {
void scan_window(const char* buf, std::size_t end, line_scan_state& state, file_sink* sink);
}
namespace avx2 {
void scan_window(const char* buf, std::size_t end, line_scan_state& state, file_sink* sink);
}

} // namespace rangekit::ptx
