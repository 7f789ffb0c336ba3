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

// Kept lines one by one, and the pieces of runs of CR LF lines, are built in
// the writer's buffer: no call to the writer per line.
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
    // `size` bytes at `data` as they stand. The 64 bytes after them must be
    // readable.
    void copy(const char* data, std::size_t size) {
        if (size >= direct_bytes) {
            flush();
            sink_->append(data, size);
            return;
        }
        if (used_ + size > room_) {
            flush();
            area_ = sink_->free_area(size, room_);
            if (size > room_) {
                sink_->append(data, size);
                area_ = nullptr;
                room_ = 0;
                return;
            }
        }
        // Whole blocks, as in put().
        for (std::size_t i = 0; i < size; i += block_size) {
            __builtin_memcpy(area_ + used_ + i, data + i, block_size);
        }
        used_ += size;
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
    // Pieces this large are handed to the writer as they stand: it copies
    // them no more than this would, and writes the largest from where they lie.
    static constexpr std::size_t direct_bytes = 4096;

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
    // Locals, as in scan_lines.
    std::uint64_t done = s.done;
    std::uint64_t countdown = s.countdown;
    std::size_t line_start = s.line_start;
    bool hash_line = s.hash_line;
    const std::uint64_t wanted = s.wanted;
    const std::uint64_t step = s.step;
    const bool copy_all = s.copy_all;
    // When copying all: the start of the bytes read but not yet staged.
    std::size_t copy_from = line_start;
    // A chunk that held a '#' or a carriage return is gone through a block
    // at a time, without summing up the chunk from each of its blocks again.
    std::size_t next_chunk = line_start;
    for (std::size_t p = line_start; p < end && done < wanted; p += block_size) {
        // Whole chunks without '#' (or carriage returns, where lines are
        // copied as they stand) are only counted.
        // The start of the line being read is only looked up once this
        // stops: after the last chunk that held a line feed.
        std::size_t last_chunk_end = 0;
        while (p >= next_chunk && end - p >= chunk_bytes &&
               (copy_all || countdown >= wanted - done)) {
            const chunk_summary chunk =
                copy_all ? summarize_chunk<true>(buf + p) : summarize_chunk<false>(buf + p);
            // A carriage return just before the chunk may end a line in it.
            const bool return_before = copy_all && p > line_start && buf[p - 1] == '\r';
            if (chunk.odd || return_before || chunk.line_feeds >= wanted - done) {
                next_chunk = p + chunk_bytes;
                break;
            }
            if (chunk.line_feeds > 0) {
                done += chunk.line_feeds;
                if (!copy_all) {
                    countdown -= chunk.line_feeds;
                }
                last_chunk_end = p + chunk_bytes;
            }
            p += chunk_bytes;
        }
        if (last_chunk_end != 0) {
            const auto* last = static_cast<const char*>(
                ::memrchr(buf + last_chunk_end - chunk_bytes, '\n', chunk_bytes));
            line_start = static_cast<std::size_t>(last - buf) + 1;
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
        const std::uint64_t starts = (ends << 1) | (line_start == p ? 1 : 0);
        const std::uint64_t hashes = m.hashes & valid & starts;
        if (hashes != 0) {
            ends &= (hashes & (~hashes + 1)) - 1;
            hash_line = true;
        }
        std::uint64_t count = count_bits(ends);
        if (count > wanted - done) {
            count = wanted - done;
            ends = lowest_bits(ends, count);
            hash_line = false;
        }

        if (copy_all) {
            // A carriage return right before a line feed is left out; the
            // bytes between such returns are staged as they stand. The
            // return before a line feed at p lies in the block before.
            if ((ends & 1) != 0 && p > line_start && buf[p - 1] == '\r') {
                stage.copy(buf + copy_from, p - 1 - copy_from);
                copy_from = p;
            }
            for (std::uint64_t crs = m.returns & (ends >> 1); crs != 0; crs &= crs - 1) {
                const std::size_t cr = p + static_cast<std::size_t>(__builtin_ctzll(crs));
                stage.copy(buf + copy_from, cr - copy_from);
                copy_from = cr + 1;
            }
            if (ends != 0) {
                line_start = p + after_highest_bit(ends);
            }
            done += count;
        } else if (countdown >= count) {
            countdown -= count;
            done += count;
            if (ends != 0) {
                line_start = p + after_highest_bit(ends);
            }
        } else {
            while (ends != 0) {
                const std::size_t lf = p + static_cast<std::size_t>(__builtin_ctzll(ends));
                ends &= ends - 1;
                take_line(buf, line_start, lf, countdown, step, stage);
                ++done;
            }
        }
        if (hash_line) {
            break;
        }
    }
    if (copy_all && line_start > copy_from) {
        stage.copy(buf + copy_from, line_start - copy_from);
    }
    stage.flush();
    s.done = done;
    s.countdown = countdown;
    s.line_start = line_start;
    s.hash_line = hash_line;
}

} // namespace rangekit::ptx::RANGEKIT_SCAN_ISA
