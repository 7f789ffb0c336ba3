#include "ptx/file_source.h"

#include "ptx/line_scan.h"
#include "ptx/ptx_read.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace rangekit::ptx {

namespace {

// The line feed masks of the scanner, for the baseline instruction set.
namespace scan_masks {
#include "ptx/byte_mask.h"
} // namespace scan_masks

using scan_masks::block_size;

} // namespace

file_source::file_source(int fd, std::size_t capacity, window_scanner scanner)
    // The slack behind the buffer lets the last block of a window be loaded
    // whole; its bytes are masked off. Zeroed so that no load reads
    // uninitialised memory.
    : fd_(fd), capacity_(std::max(capacity, block_size)),
      buffer_(new char[capacity_ + block_size]()), data_(buffer_.get()),
      scan_(scanner != nullptr ? scanner : select_window_scanner()) {}

void file_source::count_read(std::size_t got) {
    bytes_read_ += got;
    if (bytes_read_ >= next_report_) {
        next_report_ = bytes_read_ + report_step_;
        observer_(observer_context_, bytes_read_);
    }
}

bool file_source::fill() {
    if (eof_seen_) {
        return false;
    }
    if (ahead_ != nullptr) {
        return fill_from_block();
    }
    if (pos_ > 0) {
        std::memmove(data_, data_ + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < capacity_) {
        const ssize_t got = ::read(fd_, data_ + end_, capacity_ - end_);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            count_read(static_cast<std::size_t>(got));
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read_error_ = true;
            read_errno_ = errno;
        }
        eof_seen_ = true;
        return false;
    }
    return false;
}

bool file_source::fill_from_block() {
    const read_ahead::block_view next = ahead_->next_block();
    if (next.size == 0) {
        // What is left of the block held is still to be read.
        eof_seen_ = true;
        read_error_ = ahead_->error() != 0;
        read_errno_ = ahead_->error();
        return false;
    }
    // The unread bytes, less than the buffer's capacity (a longer piece of
    // a line is moved out first), go in the room in front of the block.
    const std::size_t unread = end_ - pos_;
    std::memcpy(next.data - unread, data_ + pos_, unread);
    if (holding_block_) {
        ahead_->release_block();
    }
    holding_block_ = true;
    data_ = next.data - unread;
    pos_ = 0;
    end_ = unread + next.size;
    count_read(next.size);
    return true;
}

void file_source::start_read_ahead(int helpers, std::size_t block_size) {
    struct stat info {};
    if (ahead_ != nullptr || helpers < 1 || eof_seen_ || ::fstat(fd_, &info) != 0 ||
        !S_ISREG(info.st_mode)) {
        return;
    }
    // pread() leaves the descriptor where read() left it: the helpers go on
    // from there.
    const off_t offset = ::lseek(fd_, 0, SEEK_CUR);
    if (offset < 0) {
        return;
    }
    try {
        ahead_ = std::make_unique<read_ahead>(fd_, static_cast<std::uint64_t>(offset), helpers,
                                              capacity_, block_size);
    } catch (const std::bad_alloc&) {
        return;
    }
    if (ahead_->helper_count() == 0) {
        ahead_.reset();
    }
}

void file_source::observe_reads(read_observer observer, void* context, std::uint64_t step) {
    observer_ = observer;
    observer_context_ = context;
    report_step_ = std::max<std::uint64_t>(step, 1);
    next_report_ = observer != nullptr ? bytes_read_ + report_step_ : UINT64_MAX;
}

void file_source::keep_prefix(const char* data, std::size_t size) {
    const std::size_t room = max_line_length - std::min(long_line_.size(), max_line_length);
    long_line_.append(data, std::min(size, room));
}

bool file_source::raw_line(std::string_view& line, file_sink* overflow) {
    // Bytes of this line already taken out of the buffer, into long_line_
    // or to the overflow sink; and the last of them.
    std::uint64_t moved = 0;
    char last_moved = '\0';
    line_spilled_ = false;
    line_cut_ = false;
    for (;;) {
        const char* start = data_ + pos_;
        const std::size_t size = end_ - pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', size));
        if (lf == nullptr && !eof_seen_) {
            if (size >= capacity_) {
                // The line does not fit the buffer: move this piece out.
                std::size_t take = size;
                if (overflow != nullptr && (moved > 0 ? line_spilled_ : start[0] != '#')) {
                    // A carriage return may be the one before the line feed;
                    // it stays until the next piece tells.
                    if (start[take - 1] == '\r') {
                        --take;
                    }
                    overflow->write(std::string_view(start, take));
                    line_spilled_ = true;
                } else {
                    if (moved == 0) {
                        long_line_.clear();
                    }
                    keep_prefix(start, take);
                    last_moved = start[take - 1];
                }
                moved += take;
                pos_ += take;
            }
            fill();
            continue;
        }
        const std::size_t length = lf != nullptr ? static_cast<std::size_t>(lf - start) : size;
        if (lf != nullptr) {
            pos_ += length + 1;
        } else {
            // The input ends without a line feed: what is left is the last line.
            at_end_ = true;
            if (moved == 0 && size == 0) {
                exhausted_ = true;
                line = {};
                return false;
            }
            pos_ = end_;
        }
        if (moved == 0 || line_spilled_) {
            line = std::string_view(start, length);
            if (lf != nullptr && !line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
                ++crlf_lines_;
            } else if (lf != nullptr) {
                ++lf_lines_;
            }
            return true;
        }
        keep_prefix(start, length);
        const char last = length > 0 ? start[length - 1] : last_moved;
        if (lf != nullptr) {
            ++(last == '\r' ? crlf_lines_ : lf_lines_);
        }
        const std::uint64_t line_length = moved + length - (lf != nullptr && last == '\r' ? 1 : 0);
        line_cut_ = line_length > long_line_.size();
        line = std::string_view(long_line_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(
                                                       line_length, long_line_.size())));
        return true;
    }
}

bool file_source::prefetch() {
    if (pos_ == end_) {
        fill();
    }
    return !read_error_;
}

std::string_view file_source::next_line() {
    std::string_view line;
    while (raw_line(line, nullptr)) {
        ++lines_read_;
        if (line.empty() || line.front() != '#') {
            return line;
        }
    }
    return {};
}

std::uint64_t file_source::take_whole_lines(std::uint64_t n, std::size_t max_bytes,
                                            std::string& out) {
    const char* const buf = data_;
    // Lines go to `out` a run at a time: from run_start up to line_start.
    std::size_t line_start = pos_;
    std::size_t run_start = pos_;
    std::uint64_t taken = 0;
    std::uint64_t crlf = 0;
    bool stop = n == 0 || out.size() >= max_bytes || pos_ >= end_ || buf[pos_] == '#';
    // The line feeds a block at a time; the slack behind the buffer makes
    // the last block readable.
    for (std::size_t block = pos_; !stop && block < end_; block += block_size) {
        std::uint64_t ends = scan_masks::line_feed_mask(buf + block);
        if (end_ - block < block_size) {
            ends &= (std::uint64_t{1} << (end_ - block)) - 1;
        }
        for (; ends != 0; ends &= ends - 1) {
            const std::size_t lf = block + static_cast<std::size_t>(__builtin_ctzll(ends));
            if (lf > line_start && buf[lf - 1] == '\r') {
                // The carriage return before the line feed is not part of the line.
                out.append(buf + run_start, lf - 1 - run_start);
                run_start = lf;
                ++crlf;
            }
            line_start = lf + 1;
            if (++taken == n || out.size() + (line_start - run_start) >= max_bytes ||
                (line_start < end_ && buf[line_start] == '#')) {
                stop = true;
                break;
            }
        }
    }
    out.append(buf + run_start, line_start - run_start);
    pos_ = line_start;
    crlf_lines_ += crlf;
    lf_lines_ += taken - crlf;
    lines_read_ += taken;
    return taken;
}

void file_source::skip_blank_rest() {
    for (;;) {
        while (pos_ < end_) {
            if (!is_blank_char(data_[pos_])) {
                return;
            }
            ++pos_;
        }
        if (!fill() && eof_seen_) {
            at_end_ = true;
            return;
        }
    }
}

std::uint64_t file_source::pass_lines(std::uint64_t n, std::uint32_t keep_step, file_sink* sink) {
    const std::uint64_t step = std::max<std::uint32_t>(keep_step, 1);
    const bool copy_all = sink != nullptr && step == 1;
    // Lines still to drop before the next kept one.
    std::uint64_t countdown = sink != nullptr ? 0 : std::numeric_limits<std::uint64_t>::max();
    std::uint64_t done = 0;

    auto keep_line = [&](std::string_view line) {
        if (sink != nullptr && countdown == 0) {
            sink->write(line);
            sink->put('\n');
            countdown = step - 1;
        } else {
            --countdown;
        }
        ++done;
    };
    // One line the line-by-line way: '#' lines, a line longer than the
    // buffer, the last line without a line feed.
    auto slow_line = [&]() {
        const bool keep = sink != nullptr && countdown == 0;
        std::string_view line;
        if (!raw_line(line, keep ? sink : nullptr)) {
            return false;
        }
        if (line_spilled_ || line.empty() || line.front() != '#') {
            keep_line(line);
        }
        return true;
    };

    while (done < n) {
        if (sink != nullptr && sink->failed()) {
            return done;
        }
        line_scan_state state{n, done, countdown, step, copy_all, pos_, false};
        scan_(data_, end_, state, sink);
        done = state.done;
        countdown = state.countdown;
        pos_ = state.line_start;
        if (done == n) {
            break;
        }
        if (state.hash_line) {
            slow_line();
            continue;
        }
        // What is left of the window is part of one line.
        if (!eof_seen_ && end_ - pos_ < capacity_) {
            fill();
            continue;
        }
        if (!slow_line()) {
            break;
        }
    }
    return done;
}

std::uint64_t file_source::take_lines(std::uint64_t n, std::size_t max_bytes, std::string& out) {
    // Runs of plain lines straight from the buffer; any other line ('#'
    // lines, the line at the end of the buffer) line by line.
    const std::uint64_t taken = take_whole_lines(n, max_bytes, out);
    if (taken > 0) {
        return taken;
    }
    const std::string_view line = next_line();
    if (exhausted()) {
        return 0;
    }
    out.append(line);
    out.push_back('\n');
    return 1;
}

} // namespace rangekit::ptx
