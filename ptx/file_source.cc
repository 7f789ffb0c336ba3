#include "ptx/file_source.h"

#include "ptx/byte_mask.h"
#include "ptx/ptx_read.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace rangekit::ptx {

namespace {

constexpr std::size_t block_size = 64;

// The lowest `count` set bits of mask.
std::uint64_t lowest_bits(std::uint64_t mask, std::uint64_t count) {
    std::uint64_t kept = 0;
    for (; count > 0 && mask != 0; --count) {
        const std::uint64_t bit = mask & (~mask + 1);
        kept |= bit;
        mask ^= bit;
    }
    return kept;
}

int highest_bit(std::uint64_t mask) { return 63 - std::countl_zero(mask); }

} // namespace

file_source::file_source(int fd, std::size_t capacity)
    // The slack behind the buffer lets the last block of a window be loaded
    // whole; its bytes are masked off. Zeroed so that no load reads
    // uninitialised memory.
    : fd_(fd), capacity_(std::max(capacity, block_size)), buffer_(new char[capacity_ + block_size]()) {}

bool file_source::fill() {
    if (eof_seen_) {
        return false;
    }
    if (pos_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    while (end_ < capacity_) {
        const ssize_t got = ::read(fd_, buffer_.get() + end_, capacity_ - end_);
        if (got > 0) {
            end_ += static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            read_error_ = true;
        }
        eof_seen_ = true;
        return false;
    }
    return false;
}

bool file_source::raw_line(std::string_view& line) {
    bool long_line = false;
    for (;;) {
        const char* start = buffer_.get() + pos_;
        const std::size_t size = end_ - pos_;
        const auto* lf = static_cast<const char*>(std::memchr(start, '\n', size));
        if (lf != nullptr) {
            const auto length = static_cast<std::size_t>(lf - start);
            pos_ += length + 1;
            if (long_line) {
                long_line_.append(start, length);
                line = long_line_;
            } else {
                line = std::string_view(start, length);
            }
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            return true;
        }
        if (!eof_seen_) {
            if (pos_ == 0 && end_ == capacity_) {
                if (!long_line) {
                    long_line_.clear();
                    long_line = true;
                }
                long_line_.append(start, size);
                pos_ = end_ = 0;
            }
            fill();
            continue;
        }
        // The input ends without a line feed: what is left is the last line.
        at_end_ = true;
        if (!long_line && size == 0) {
            exhausted_ = true;
            line = {};
            return false;
        }
        pos_ = end_;
        if (long_line) {
            long_line_.append(start, size);
            line = long_line_;
        } else {
            line = std::string_view(start, size);
        }
        return true;
    }
}

std::string_view file_source::next_line() {
    std::string_view line;
    while (raw_line(line)) {
        if (line.empty() || line.front() != '#') {
            return line;
        }
    }
    return {};
}

void file_source::skip_blank_rest() {
    for (;;) {
        while (pos_ < end_) {
            if (!is_blank_char(buffer_[pos_])) {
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
        std::string_view line;
        if (!raw_line(line)) {
            return false;
        }
        if (line.empty() || line.front() != '#') {
            keep_line(line);
        }
        return true;
    };

    while (done < n) {
        if (sink != nullptr && sink->failed()) {
            return done;
        }
        const char* buf = buffer_.get();
        std::size_t line_start = pos_;
        std::size_t copy_from = pos_; // start of the pending block when copying all
        bool hash_line = false;

        for (std::size_t p = pos_; p < end_ && done < n; p += block_size) {
            // Whole chunks without '#' (or carriage returns, where lines are
            // copied as they stand) are only counted.
            while (end_ - p >= chunk_bytes && (copy_all || countdown >= n - done)) {
                const chunk_summary chunk = summarize_chunk(buf + p, copy_all);
                // A carriage return just before the chunk may end a line in it.
                const bool return_before = copy_all && p > line_start && buf[p - 1] == '\r';
                if (chunk.odd || return_before || chunk.line_feeds >= n - done) {
                    break;
                }
                if (chunk.line_feeds > 0) {
                    const auto* last = static_cast<const char*>(::memrchr(buf + p, '\n', chunk_bytes));
                    line_start = static_cast<std::size_t>(last - buf) + 1;
                    done += chunk.line_feeds;
                    if (!copy_all) {
                        countdown -= chunk.line_feeds;
                    }
                }
                p += chunk_bytes;
            }
            if (p >= end_) {
                break;
            }
            const std::size_t avail = end_ - p;
            const std::uint64_t valid =
                avail >= block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << avail) - 1;
            const block_masks m = scan_block(buf + p);
            std::uint64_t ends = m.line_feeds & valid;

            // A '#' at the start of a line: stop before that line.
            const std::uint64_t starts = (ends << 1) | (line_start == p ? 1 : 0);
            const std::uint64_t hashes = m.hashes & valid & starts;
            if (hashes != 0) {
                ends &= (hashes & (~hashes + 1)) - 1;
                hash_line = true;
            }
            std::uint64_t count = static_cast<std::uint64_t>(count_bits(ends));
            if (count > n - done) {
                ends = lowest_bits(ends, n - done);
                count = n - done;
                hash_line = false;
            }
            // Line feeds with a carriage return right before them.
            const std::uint64_t crlf = (m.returns & valid & (ends >> 1)) |
                                       ((ends & 1) != 0 && p > 0 && buf[p - 1] == '\r' ? 1 : 0);

            if (copy_all && crlf == 0) {
                // The lines join the pending block unchanged.
                if (ends != 0) {
                    line_start = p + static_cast<std::size_t>(highest_bit(ends)) + 1;
                }
                done += count;
            } else if (countdown >= count) {
                countdown -= count;
                done += count;
                if (ends != 0) {
                    line_start = p + static_cast<std::size_t>(highest_bit(ends)) + 1;
                }
            } else {
                if (copy_all) {
                    sink->write(std::string_view(buf + copy_from, line_start - copy_from));
                }
                while (ends != 0) {
                    const std::size_t lf = p + static_cast<std::size_t>(std::countr_zero(ends));
                    ends &= ends - 1;
                    if (lf > line_start && buf[lf - 1] == '\r') {
                        keep_line(std::string_view(buf + line_start, lf - 1 - line_start));
                    } else if (countdown == 0) {
                        // The line and its line feed as they stand.
                        sink->write(std::string_view(buf + line_start, lf + 1 - line_start));
                        countdown = step - 1;
                        ++done;
                    } else {
                        --countdown;
                        ++done;
                    }
                    line_start = lf + 1;
                }
                copy_from = line_start;
            }
            if (hash_line) {
                break;
            }
        }
        if (copy_all && line_start > copy_from) {
            sink->write(std::string_view(buf + copy_from, line_start - copy_from));
        }
        pos_ = line_start;
        if (done == n) {
            break;
        }
        if (hash_line) {
            slow_line();
            continue;
        }
        // What is left of the window is part of one line.
        if (!eof_seen_ && !(pos_ == 0 && end_ == capacity_)) {
            fill();
            continue;
        }
        if (!slow_line()) {
            break;
        }
    }
    return done;
}

} // namespace rangekit::ptx
