// Compiled once per instruction set (RANGEKIT_SCAN_ISA names the namespace).
// Everything here is a builtin, an intrinsic or an out-of-line call: an
// inline function shared with other files could otherwise be emitted with
// this file's instructions and picked by the linker for all of them.
#include "ptx/line_scan.h"

#include "ptx/line_sink.h"

#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#ifndef RANGEKIT_SCAN_ISA
#define RANGEKIT_SCAN_ISA baseline
#endif

namespace rangekit::ptx::RANGEKIT_SCAN_ISA {

namespace {

#include "ptx/byte_mask.h"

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

std::size_t after_highest_bit(std::uint64_t mask) {
    return static_cast<std::size_t>(64 - __builtin_clzll(mask));
}

// Kept lines one by one are built in the writer's buffer: no call to the
// writer per line.
class line_stage {
  public:
    explicit line_stage(file_sink* sink) : sink_(sink) {}
    ~line_stage() { flush(); }
    line_stage(const line_stage&) = delete;
    line_stage& operator=(const line_stage&) = delete;

    // A line of `size` bytes at `line`, then a line feed. The 64 bytes from
    // `line` must be readable.
    void put(const char* line, std::size_t size) {
        if (used_ + size + 1 > room_) {
            flush();
            area_ = sink_->free_area(size + 1, room_);
            if (size + 1 > room_) {
                // Longer than the writer's buffer: written directly, after
                // which the area is no longer free.
                sink_->append(line, size);
                sink_->append("\n", 1);
                area_ = nullptr;
                room_ = 0;
                return;
            }
        }
        if (size < block_size) {
            // A fixed-size copy is a few vector moves; the bytes beyond the
            // line are overwritten by the next one or lie in the slack.
            __builtin_memcpy(area_ + used_, line, block_size);
        } else {
            __builtin_memcpy(area_ + used_, line, size);
        }
        area_[used_ + size] = '\n';
        used_ += size + 1;
    }
    // Hands the lines over; the area is asked for anew, since the writer may
    // be written to directly in between.
    void flush() {
        if (used_ > 0) {
            sink_->commit(used_);
        }
        area_ = nullptr;
        room_ = 0;
        used_ = 0;
    }

  private:
    file_sink* sink_;
    char* area_ = nullptr;
    std::size_t room_ = 0;
    std::size_t used_ = 0;
};

} // namespace

// The line from line_start to the line feed at lf: kept (without a carriage
// return before the line feed) when no more lines are to be dropped first.
// Moves line_start past it.
inline void take_line(const char* buf, std::size_t& line_start, std::size_t lf,
                      std::uint64_t& countdown, std::uint64_t step, line_stage& stage) {
    if (countdown == 0) {
        const bool crlf_end = lf > line_start && buf[lf - 1] == '\r';
        stage.put(buf + line_start, lf - line_start - (crlf_end ? 1 : 0));
        countdown = step - 1;
    } else {
        --countdown;
    }
    line_start = lf + 1;
}

// Short steps keep many lines: looking for each line end on its own is
// cheaper than keeping the books of whole blocks.
constexpr std::uint64_t line_by_line_steps = 8;

void scan_lines(const char* buf, std::size_t end, line_scan_state& s, file_sink* sink) {
    line_stage stage(sink);
    // Locals, not the state: the compiler cannot tell that the lines written
    // through `stage` never land in it.
    std::uint64_t done = s.done;
    std::uint64_t countdown = s.countdown;
    std::size_t line_start = s.line_start;
    const std::uint64_t wanted = s.wanted;
    const std::uint64_t step = s.step;
    while (done < wanted && line_start < end) {
        // The next line feeds from here, a block at a time.
        std::size_t p = line_start;
        std::uint64_t ends = 0;
        for (; p < end; p += block_size) {
            const std::size_t avail = end - p;
            ends = line_feed_mask(buf + p) &
                   (avail >= block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << avail) - 1);
            if (ends != 0) {
                break;
            }
        }
        if (ends == 0) {
            break; // the rest of the window is part of one line
        }
        for (; ends != 0 && done < wanted; ends &= ends - 1) {
            if (buf[line_start] == '#') {
                s.hash_line = true;
                break;
            }
            const std::size_t lf = p + static_cast<std::size_t>(__builtin_ctzll(ends));
            take_line(buf, line_start, lf, countdown, step, stage);
            ++done;
        }
        if (s.hash_line) {
            break;
        }
    }
    s.done = done;
    s.countdown = countdown;
    s.line_start = line_start;
}

void scan_window(const char* buf, std::size_t end, line_scan_state& s, file_sink* sink) {
    if (sink != nullptr && !s.copy_all && s.step <= line_by_line_steps) {
        scan_lines(buf, end, s, sink);
        return;
    }
    line_stage stage(sink);
    std::size_t copy_from = s.line_start; // start of the pending block when copying all
    for (std::size_t p = s.line_start; p < end && s.done < s.wanted; p += block_size) {
        // Whole chunks without '#' (or carriage returns, where lines are
        // copied as they stand) are only counted.
        // The start of the line being read is only looked up once this
        // stops: after the last chunk that held a line feed.
        std::size_t last_chunk_end = 0;
        while (end - p >= chunk_bytes && (s.copy_all || s.countdown >= s.wanted - s.done)) {
            const chunk_summary chunk =
                s.copy_all ? summarize_chunk<true>(buf + p) : summarize_chunk<false>(buf + p);
            // A carriage return just before the chunk may end a line in it.
            const bool return_before = s.copy_all && p > s.line_start && buf[p - 1] == '\r';
            if (chunk.odd || return_before || chunk.line_feeds >= s.wanted - s.done) {
                break;
            }
            if (chunk.line_feeds > 0) {
                s.done += chunk.line_feeds;
                if (!s.copy_all) {
                    s.countdown -= chunk.line_feeds;
                }
                last_chunk_end = p + chunk_bytes;
            }
            p += chunk_bytes;
        }
        if (last_chunk_end != 0) {
            const auto* last = static_cast<const char*>(
                ::memrchr(buf + last_chunk_end - chunk_bytes, '\n', chunk_bytes));
            s.line_start = static_cast<std::size_t>(last - buf) + 1;
        }
        if (p >= end) {
            break;
        }
        const std::size_t avail = end - p;
        const std::uint64_t valid =
            avail >= block_size ? ~std::uint64_t{0} : (std::uint64_t{1} << avail) - 1;
        const block_masks m = scan_block(buf + p);
        std::uint64_t ends = m.line_feeds & valid;

        // A '#' at the start of a line: stop before that line.
        const std::uint64_t starts = (ends << 1) | (s.line_start == p ? 1 : 0);
        const std::uint64_t hashes = m.hashes & valid & starts;
        if (hashes != 0) {
            ends &= (hashes & (~hashes + 1)) - 1;
            s.hash_line = true;
        }
        std::uint64_t count = count_bits(ends);
        if (count > s.wanted - s.done) {
            count = s.wanted - s.done;
            ends = lowest_bits(ends, count);
            s.hash_line = false;
        }
        // Line feeds with a carriage return right before them.
        const std::uint64_t crlf = (m.returns & valid & (ends >> 1)) |
                                   ((ends & 1) != 0 && p > 0 && buf[p - 1] == '\r' ? 1 : 0);

        if (s.copy_all && crlf == 0) {
            // The lines join the pending block unchanged.
            if (ends != 0) {
                s.line_start = p + after_highest_bit(ends);
            }
            s.done += count;
        } else if (s.countdown >= count) {
            s.countdown -= count;
            s.done += count;
            if (ends != 0) {
                s.line_start = p + after_highest_bit(ends);
            }
        } else {
            if (s.copy_all && s.line_start > copy_from) {
                stage.flush();
                sink->append(buf + copy_from, s.line_start - copy_from);
            }
            while (ends != 0) {
                const std::size_t lf = p + static_cast<std::size_t>(__builtin_ctzll(ends));
                ends &= ends - 1;
                take_line(buf, s.line_start, lf, s.countdown, s.step, stage);
                ++s.done;
            }
            copy_from = s.line_start;
        }
        if (s.hash_line) {
            break;
        }
    }
    stage.flush();
    if (s.copy_all && s.line_start > copy_from) {
        sink->append(buf + copy_from, s.line_start - copy_from);
    }
}

} // namespace rangekit::ptx::RANGEKIT_SCAN_ISA
