#include "rangeinfo/point_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace rangekit::info {

namespace {

struct chunk {
    std::uint64_t sequence = 0;
    std::string lines; // the point lines, each with a line feed
    std::int64_t line_count = 0;
    bool gathered = false; // by a worker: the first line supplied every value
    bool done = false;     // the worker is through with it
    point_stats stats;
    std::vector<point_sample> samples;
    convert::point_values end_values; // what the last line left

    void reset() {
        lines.clear();
        line_count = 0;
        gathered = false;
        done = false;
        stats = {};
        samples.clear();
    }
};

// What the chunks of the scan being read are gathered with, and into.
struct scan_job {
    convert::affine_map map;
    point_stats* stats = nullptr;
    scan_picture* picture = nullptr;
};

// Reads the chunk's lines on top of `start`, or on top of nothing when
// start is null: then false, with nothing gathered, if the first line does
// not supply every value.
bool gather(chunk& c, const convert::point_values* start, const scan_job& job) {
    const char* cursor = c.lines.data();
    const char* const end = cursor + c.lines.size();
    convert::point_values values = start != nullptr ? *start : convert::point_values{};
    const bool want_samples = job.picture != nullptr;
    bool first = true;
    while (cursor != end) {
        const auto* feed = static_cast<const char*>(
            std::memchr(cursor, '\n', static_cast<std::size_t>(end - cursor)));
        const std::string_view line(cursor, static_cast<std::size_t>(feed - cursor));
        cursor = feed + 1;
        const int supplied = convert::read_point_line(line, values);
        if (first && start == nullptr && supplied < convert::point_value_count) {
            return false;
        }
        first = false;
        add_point(c.stats, values, supplied, job.map);
        if (want_samples) {
            c.samples.push_back(sample_of(values, !is_no_return(values)));
        }
    }
    c.end_values = values;
    return true;
}

} // namespace

struct point_pass::state {
    int thread_count;
    convert::chunk_limits limits;
    std::size_t max_chunks;

    std::mutex mutex;
    std::condition_variable work_ready;   // a chunk to take, or the end
    std::condition_variable chunk_merged; // a chunk went back to the free ones

    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<chunk>> chunks;
    std::vector<chunk*> free_chunks;
    std::deque<chunk*> queue;     // handed on, not yet taken by a worker
    std::deque<chunk*> in_flight; // handed on, not yet merged, in input order
    std::uint64_t next_sequence = 0;
    std::uint64_t merged = 0;
    bool merging = false; // a worker is merging chunks
    bool stopping = false;
    // An allocation failed on some thread: nothing more is gathered or
    // merged, the reader hands on no more chunks, and read_points() throws
    // std::bad_alloc once every chunk in flight is through.
    bool out_of_memory = false;
    scan_job job;
    // The merger's: the values the chunks merged so far leave.
    convert::point_values carried;

    void work();
    void note_out_of_memory();
    void merge(chunk& c);
    void merge_in_order(std::unique_lock<std::mutex>& lock);
    chunk* take_free_chunk();
    void hand_on(chunk* c);
};

void point_pass::state::work() {
    for (;;) {
        chunk* c = nullptr;
        {
            std::unique_lock lock(mutex);
            work_ready.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty()) {
                return;
            }
            c = queue.front();
            queue.pop_front();
            if (out_of_memory) {
                c->done = true;
                merge_in_order(lock);
                continue;
            }
        }
        bool gathered = false;
        try {
            gathered = gather(*c, nullptr, job);
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex);
            note_out_of_memory();
        }
        std::unique_lock lock(mutex);
        c->gathered = gathered;
        c->done = true;
        merge_in_order(lock);
    }
}

// With the lock held.
void point_pass::state::note_out_of_memory() {
    out_of_memory = true;
    chunk_merged.notify_all();
}

// Adds a chunk to the scan, after every chunk before it.
void point_pass::state::merge(chunk& c) {
    if (!c.gathered) {
        c.stats = {};
        c.samples.clear();
        gather(c, &carried, job);
    }
    info::merge(*job.stats, c.stats);
    if (job.picture != nullptr) {
        job.picture->add(c.samples.data(), c.samples.size());
    }
    carried = c.end_values;
}

// Merges the chunks at the front that are done, in order, by one worker at
// a time; the lock is let go while a chunk is merged.
void point_pass::state::merge_in_order(std::unique_lock<std::mutex>& lock) {
    if (merging) {
        return;
    }
    merging = true;
    while (!in_flight.empty() && in_flight.front()->done) {
        chunk* c = in_flight.front();
        in_flight.pop_front();
        if (!out_of_memory) {
            lock.unlock();
            bool merged_whole = true;
            try {
                merge(*c);
            } catch (const std::bad_alloc&) {
                merged_whole = false;
            }
            lock.lock();
            if (!merged_whole) {
                note_out_of_memory();
            }
        }
        ++merged;
        free_chunks.push_back(c);
        chunk_merged.notify_all();
    }
    merging = false;
}

// Null after a failed allocation.
chunk* point_pass::state::take_free_chunk() {
    std::unique_lock lock(mutex);
    chunk_merged.wait(lock, [this] {
        return out_of_memory || !free_chunks.empty() || chunks.size() < max_chunks;
    });
    if (out_of_memory) {
        return nullptr;
    }
    chunk* c = nullptr;
    if (!free_chunks.empty()) {
        c = free_chunks.back();
        free_chunks.pop_back();
    } else {
        // Room for every chunk among the free ones: giving one back then
        // never needs memory.
        free_chunks.reserve(chunks.size() + 1);
        chunks.push_back(std::make_unique<chunk>());
        c = chunks.back().get();
        c->lines.reserve(limits.bytes + 64);
    }
    c->reset();
    return c;
}

void point_pass::state::hand_on(chunk* c) {
    if (threads.empty()) {
        c->gathered = gather(*c, nullptr, job);
        merge(*c);
        free_chunks.push_back(c);
        return;
    }
    // In flight and queued, or, when there is no memory for that, neither.
    {
        std::lock_guard lock(mutex);
        in_flight.push_back(c);
        try {
            queue.push_back(c);
        } catch (const std::bad_alloc&) {
            in_flight.pop_back();
            throw;
        }
        c->sequence = next_sequence++;
    }
    work_ready.notify_one();
}

point_pass::point_pass(int thread_count, convert::chunk_limits limits)
    : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.thread_count = std::max(thread_count, 1);
    s.limits = {std::max<std::size_t>(limits.bytes, 1), std::max(limits.lines, 1)};
    for (int i = 0; s.thread_count > 1 && i < s.thread_count; ++i) {
        try {
            s.threads.emplace_back([&s] { s.work(); });
        } catch (const std::system_error&) {
            break; // as many as the system gives
        } catch (const std::bad_alloc&) {
            break; // the same for want of memory: the figures do not depend on it
        }
    }
    // Enough for every worker started to hold one while the next wait: the
    // memory stays a few chunks a thread.
    s.max_chunks = 2 * std::max<std::size_t>(s.threads.size(), 1) + 2;
}

point_pass::~point_pass() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->work_ready.notify_all();
    for (std::thread& thread : state_->threads) {
        thread.join();
    }
}

std::int64_t point_pass::read_points(ptx::file_source& in, std::int64_t point_count,
                                     const convert::affine_map& map, point_stats& stats,
                                     scan_picture* picture) {
    state& s = *state_;
    {
        // No chunk is in flight between scans: the workers wait.
        std::lock_guard lock(s.mutex);
        s.job = {map, &stats, picture};
    }
    std::int64_t lines = 0;
    try {
        chunk* c = s.take_free_chunk();
        const auto chunk_lines = static_cast<std::int64_t>(s.limits.lines);
        while (c != nullptr && lines < point_count) {
            const auto wanted = static_cast<std::uint64_t>(
                std::min(point_count - lines, chunk_lines - c->line_count));
            const auto taken =
                static_cast<std::int64_t>(in.take_lines(wanted, s.limits.bytes, c->lines));
            if (taken == 0) {
                break;
            }
            c->line_count += taken;
            lines += taken;
            if (c->line_count >= chunk_lines || c->lines.size() >= s.limits.bytes) {
                s.hand_on(c);
                c = s.take_free_chunk();
            }
        }
        if (c != nullptr && c->line_count > 0) {
            s.hand_on(c);
        } else if (c != nullptr) {
            std::lock_guard lock(s.mutex);
            s.free_chunks.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        if (s.threads.empty()) {
            throw; // nothing in flight
        }
        std::lock_guard lock(s.mutex);
        s.note_out_of_memory();
    }
    std::unique_lock lock(s.mutex);
    s.chunk_merged.wait(lock, [&s] { return s.merged == s.next_sequence; });
    if (s.out_of_memory) {
        throw std::bad_alloc();
    }
    return lines;
}

} // namespace rangekit::info
