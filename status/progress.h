// A status line on standard error, when that is a terminal, for the input
// being read: its name, the share of its bytes read, the throughput and the
// time left, redrawn in place.
//
// The line is erased before every message and when the input is done, so
// what stays on the screen is exactly what a run without a terminal prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace rangekit::status {

// Turns status lines on for this run, when `wanted` and standard error is a
// terminal. Off until called.
void enable_progress(bool wanted);
bool progress_enabled();

// Erases the status line if one is showing; every message calls it first.
void erase_status_line();
// The same for a signal handler: only async-signal-safe calls.
void erase_status_line_in_handler();

// Follows the reading of one input: the reader calls on_read with the bytes
// read so far every observe_step bytes. The first line is drawn once the
// input has taken about a second, then at most about ten times a second.
// Erases the line when destroyed.
class input_progress {
  public:
    input_progress(std::string name, int fd);
    ~input_progress();
    input_progress(const input_progress&) = delete;
    input_progress& operator=(const input_progress&) = delete;

    static void on_read(void* self, std::uint64_t bytes_read);
    // Every few MiB, never per line: the display costs a clock reading a step.
    static constexpr std::uint64_t observe_step = std::uint64_t{2} << 20;

  private:
    void update(std::uint64_t bytes_read);

    std::string name_;
    std::uint64_t size_ = 0; // 0: not known (a pipe, a device)
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point last_draw_;
    bool drawn_ = false;
};

// The text of the status line, at most `columns - 1` columns wide (the last
// column stays free: a line that fills it wraps on some terminals). size 0
// means the size is not known.
std::string status_text(std::string_view name, std::uint64_t bytes_read, std::uint64_t size,
                        double seconds, unsigned columns);

} // namespace rangekit::status
