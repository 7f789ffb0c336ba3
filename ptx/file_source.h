// Fast PTX line reading from a file descriptor.
//
// Reads through one fixed buffer of its own with read(). next_line() keeps
// the contract of ptx::next_line on a stream; pass_lines() does the same
// work as that many next_line() calls, but finds line ends a block at a time,
// counts dropped lines without looking at them, and copies runs of kept lines
// as one block; in a run of CR LF lines, the pieces between the carriage
// returns that end lines. Only '#' lines, which next_line() passes over, take
// the slow way.
//
// Memory does not grow with the input. A line longer than the buffer is
// taken out of it piece by piece: pass_lines() writes a kept one through to
// its sink unchanged, whatever its length; next_line() gives at most the
// first max_line_length bytes of it and consumes the rest unread. Every
// reader of a line looks only at its first few numbers, which in any PTX
// writer's output are a few dozen bytes in all.
#pragma once

#include "ptx/line_scan.h"
#include "ptx/line_sink.h"
#include "ptx/read_ahead.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace rangekit::ptx {

class file_source {
  public:
    static constexpr std::size_t default_capacity = std::size_t{1} << 17;
    static constexpr std::size_t max_line_length = std::size_t{1} << 20;

    // Does not take ownership of fd. The scanner defaults to the fastest one
    // this processor runs.
    explicit file_source(int fd, std::size_t capacity = default_capacity,
                         window_scanner scanner = nullptr);

    // Reads the first block if none is there yet; false when reading failed.
    bool prefetch();

    // From here on the rest of a regular file is read ahead on up to
    // `helpers` threads of its own (read_ahead.h), the bytes and any read
    // error coming as they would; other files, or when neither memory nor
    // a thread can be had for it, are read as before. For a reader that
    // hands the lines to many threads, whose copying out of the page cache
    // would otherwise be the bound.
    void start_read_ahead(int helpers, std::size_t block_size = read_ahead::default_block_size);
    // The threads reading ahead: 0 when the file is read as it comes.
    int read_ahead_helpers() const { return ahead_ != nullptr ? ahead_->helper_count() : 0; }

    // As ptx::next_line; the view is valid until the next call.
    std::string_view next_line();
    bool at_end() const { return at_end_; }
    bool exhausted() const { return exhausted_; }
    // The last next_line() gave only the first max_line_length bytes of a
    // longer line.
    bool line_cut() const { return line_cut_; }
    // A read() failed; the input then ends there.
    bool read_error() const { return read_error_; }
    // The errno of that read(); 0 when none failed.
    int read_errno() const { return read_errno_; }
    // Bytes read from the descriptor so far.
    std::uint64_t bytes_read() const { return bytes_read_; }
    // The line ends of the lines next_line() and take_whole_lines() have
    // consumed ('#' lines included): a carriage return and a line feed, or
    // a line feed alone. pass_lines() does not count.
    std::uint64_t crlf_lines() const { return crlf_lines_; }
    std::uint64_t lf_lines() const { return lf_lines_; }
    // The lines next_line() and take_whole_lines() have consumed, '#' lines
    // and a last line without a line feed included: the number of the last
    // line given, counting the lines of the input from 1. pass_lines() does
    // not count.
    std::uint64_t lines_read() const { return lines_read_; }

    // Consumes up to n lines as next_line reads them and writes every
    // keep_step-th of them (the first included) to the sink, each with a
    // line feed; a null sink keeps none. Returns the number of lines read:
    // fewer than n means the input ran out, or the sink failed.
    std::uint64_t pass_lines(std::uint64_t n, std::uint32_t keep_step, file_sink* sink);

    // Appends up to n lines that lie whole in the buffer to `out`, each as
    // next_line() gives it and followed by a line feed, without a call per
    // line; stops before a '#' line, before a line whose end is not read
    // yet, and once `out` holds max_bytes. Returns the number of lines
    // taken: 0 when the next line is one for next_line().
    std::uint64_t take_whole_lines(std::uint64_t n, std::size_t max_bytes, std::string& out);

    // The same, but a line that take_whole_lines leaves to next_line() is
    // taken that way: appends at least one of up to n lines (n > 0) unless
    // the input is exhausted, when it returns 0. What the threaded passes
    // cut their chunks with.
    std::uint64_t take_lines(std::uint64_t n, std::size_t max_bytes, std::string& out);

    // Consumes blanks, tabs, carriage returns and line feeds; at_end() then
    // tells whether nothing else followed.
    void skip_blank_rest();

    // Calls observer with the number of bytes read so far each time at
    // least step more have come in: a progress display looks every few
    // MiB, not at every line.
    using read_observer = void (*)(void* context, std::uint64_t bytes_read);
    void observe_reads(read_observer observer, void* context, std::uint64_t step);

  private:
    // One line as a line-by-line reader sees it, '#' lines included. With
    // an overflow sink, the leading pieces of a line too long for the
    // buffer that does not start with '#' are written there (line_spilled_
    // tells) and the line given is only its rest.
    bool raw_line(std::string_view& line, file_sink* overflow);
    void keep_prefix(const char* data, std::size_t size);
    // Moves the unread bytes to the front and reads more behind them; when
    // reading ahead, puts them in front of the next block instead.
    bool fill();
    bool fill_from_block();
    void count_read(std::size_t got);

    int fd_;
    std::unique_ptr<read_ahead> ahead_;
    std::size_t capacity_;
    std::unique_ptr<char[]> buffer_;
    // The bytes read: the buffer, or when reading ahead the block held,
    // the unread end of the one before in front of it.
    char* data_;
    bool holding_block_ = false;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
    bool eof_seen_ = false;
    bool at_end_ = false;
    bool exhausted_ = false;
    bool read_error_ = false;
    int read_errno_ = 0;
    window_scanner scan_;
    std::string long_line_; // the start of a line that does not fit the buffer
    bool line_spilled_ = false;
    bool line_cut_ = false;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t crlf_lines_ = 0;
    std::uint64_t lf_lines_ = 0;
    std::uint64_t lines_read_ = 0;
    std::uint64_t next_report_ = UINT64_MAX;
    std::uint64_t report_step_ = 0;
    read_observer observer_ = nullptr;
    void* observer_context_ = nullptr;
};

} // namespace rangekit::ptx
