#include "ptx/point_pass.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace rangekit::ptx {

void point_consumer::finish(const point_chunk&, chunk_work&, const std::vector<neighbour>&) {}

namespace {

// With a reach a chunk waits for the chunks after it, and each carries the
// lines around it: larger chunks, fewer of them.
constexpr int reach_chunk_scale = 3;

// The values a chunk's lines leave behind: lines supply their values from
// the first on, so the values a chunk supplies at all are the first
// `supplied`, each as the last line that supplied it left it. The rest
// come from before the chunk.
struct value_summary {
    int supplied = 0;
    point_values values;
};

point_values carry_over(point_values before, const value_summary& summary) {
    const point_values& after = summary.values;
    const int n = summary.supplied;
    before.x = n > 0 ? after.x : before.x;
    before.y = n > 1 ? after.y : before.y;
    before.z = n > 2 ? after.z : before.z;
    before.intensity = n > 3 ? after.intensity : before.intensity;
    before.red = n > 4 ? after.red : before.red;
    before.green = n > 5 ? after.green : before.green;
    before.blue = n > 6 ? after.blue : before.blue;
    return before;
}

struct chunk {
    std::uint64_t sequence = 0; // in the input, over all its scans
    std::string lines;          // the point lines, each with a line feed
    point_chunk view;           // what the consumer sees of it
    std::vector<point_values> values;
    std::vector<std::uint8_t> supplied;
    // The input's number of its first line, and where '#' lines stood
    // among its lines: before the line at `index`, `lines` of them.
    std::int64_t first_line_number = 0;
    struct skipped_lines {
        int index;
        std::int64_t lines;
    };
    std::vector<skipped_lines> skips;
    std::unique_ptr<point_consumer::chunk_work> work;
    value_summary summary;
    bool summary_posted = false;
    point_values start; // the values the chunks before leave
    bool start_known = false;
    bool processed = false;
    bool finish_queued = false;
    bool finished = false; // ready to be delivered
    std::vector<point_consumer::neighbour> neighbours;

    std::int64_t first_line(std::int64_t line_size) const { return view.first_point / line_size; }
    std::int64_t line_count(std::int64_t line_size) const {
        return (view.count + line_size - 1) / line_size;
    }

    std::int64_t line_number(int index) const {
        std::int64_t number = first_line_number + index;
        for (const skipped_lines& skip : skips) {
            number += skip.index <= index ? skip.lines : 0;
        }
        return number;
    }

    void reset() {
        lines.clear();
        skips.clear();
        view = {};
        summary = {};
        summary_posted = false;
        start = {};
        start_known = false;
        processed = false;
        finish_queued = false;
        finished = false;
        neighbours.clear();
    }
};

// A queue of chunks with room for all of them, made before a scan is read:
// the bookkeeping under the lock allocates nothing, so it cannot fail.
class chunk_ring {
  public:
    void make_room(std::size_t capacity) {
        if (slots_.size() < capacity) {
            std::vector<chunk*> bigger(capacity);
            for (std::size_t i = 0; i < size_; ++i) {
                bigger[i] = (*this)[i];
            }
            slots_ = std::move(bigger);
            first_ = 0;
        }
    }
    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    chunk* front() const { return slots_[first_]; }
    chunk* operator[](std::size_t i) const { return slots_[(first_ + i) % slots_.size()]; }
    void push_back(chunk* c) {
        slots_[(first_ + size_) % slots_.size()] = c;
        ++size_;
    }
    void pop_front() {
        first_ = (first_ + 1) % slots_.size();
        --size_;
    }
    std::size_t find(const chunk* c) const {
        std::size_t i = 0;
        while (i < size_ && (*this)[i] != c) {
            ++i;
        }
        return i;
    }

  private:
    std::vector<chunk*> slots_;
    std::size_t first_ = 0;
    std::size_t size_ = 0;
};

// What the chunks of the scan being read are handed to.
struct scan_job {
    point_consumer* consumer = nullptr;
    grid_reach grid;
    bool neighbourhood() const { return grid.reach > 0; }
};

// The lines of a chunk one after another.
class chunk_lines {
  public:
    explicit chunk_lines(const std::string& lines)
        : cursor_(lines.data()), end_(lines.data() + lines.size()) {}
    bool next(std::string_view& line) {
        if (cursor_ == end_) {
            return false;
        }
        const auto* feed = static_cast<const char*>(
            std::memchr(cursor_, '\n', static_cast<std::size_t>(end_ - cursor_)));
        line = std::string_view(cursor_, static_cast<std::size_t>(feed - cursor_));
        cursor_ = feed + 1;
        return true;
    }

  private:
    const char* cursor_;
    const char* end_;
};

} // namespace

struct point_pass::state {
    int thread_count;
    chunk_limits limits;
    std::size_t max_chunks;
    std::size_t reach_max_chunks;
    std::size_t ring_capacity = 0; // chunks there may be in this scan

    mutable std::mutex mutex;
    std::condition_variable work_ready;      // a chunk to take, or the end
    std::condition_variable start_ready;     // more chunks know their start values
    std::condition_variable chunk_delivered; // a chunk went back to the free ones

    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<chunk>> chunks;
    std::vector<chunk*> free_chunks;
    chunk_ring queue;     // handed on, not yet taken by a worker
    chunk_ring in_flight; // handed on, not yet delivered, in input order
    // With a reach: chunks whose neighbours are processed, to be finished;
    // and the last chunks delivered, whose lines the chunks after them may
    // need.
    chunk_ring finish_queue;
    chunk_ring held;
    std::size_t held_chunks = 0; // how many: one a grid line of reach
    std::uint64_t scan = 0;      // scans read so far
    bool scan_read = false;      // every chunk of the scan is handed on
    std::uint64_t next_sequence = 0;
    // The chained summaries: the first chunk whose start values are not
    // known yet, and what the chunks before it leave.
    std::uint64_t next_resolved = 0;
    point_values resolved_values;
    bool delivering = false;              // a worker is delivering chunks
    std::uint64_t delivered = 0;          // chunks delivered (or dropped once stopped)
    bool stopping = false;                // the pass is going: workers return
    bool stopped = false;                 // nothing more is processed, finished or delivered
    std::exception_ptr failure;           // what a consumer threw first
    point_consumer* work_owner = nullptr; // whose works the chunks hold
    scan_job job;

    std::size_t most_chunks() const {
        return held_chunks > 0 ? reach_max_chunks + 2 * held_chunks + 1 : max_chunks;
    }
    void work();
    bool run_one(std::unique_lock<std::mutex>& lock);
    void read_chunk(chunk& c);
    void post_summary(chunk& c);
    void wait_for_start(chunk& c);
    bool lines_known(const chunk& c) const;
    void queue_ready_finishes();
    void deliver_in_order(std::unique_lock<std::mutex>& lock);
    void stop_with(std::exception_ptr error);
    chunk* take_free_chunk();
    bool hand_on(chunk* c);
};

void point_pass::state::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        work_ready.wait(lock,
                        [this] { return stopping || !queue.empty() || !finish_queue.empty(); });
        if (!run_one(lock)) {
            return;
        }
    }
}

// Takes one chunk that has work waiting and does it, the lock let go
// meanwhile. False when there was none.
bool point_pass::state::run_one(std::unique_lock<std::mutex>& lock) {
    chunk* c = nullptr;
    bool finishing = false;
    // The older chunks first: they are the ones delivered next.
    if (!finish_queue.empty()) {
        c = finish_queue.front();
        finish_queue.pop_front();
        finishing = true;
    } else if (!queue.empty()) {
        c = queue.front();
        queue.pop_front();
    } else {
        return false;
    }
    const bool skip = stopped;
    lock.unlock();
    try {
        if (finishing) {
            if (!skip) {
                job.consumer->finish(c->view, *c->work, c->neighbours);
            }
        } else {
            read_chunk(*c);
            if (!skip) {
                job.consumer->process(c->view, *c->work);
            }
        }
    } catch (...) {
        stop_with(std::current_exception());
        if (!finishing && !c->summary_posted) {
            post_summary(*c); // the chunks after it wait for it
        }
    }
    lock.lock();
    if (job.neighbourhood() && !finishing) {
        c->processed = true;
        queue_ready_finishes();
    } else {
        c->finished = true;
        deliver_in_order(lock);
    }
    return true;
}

// Reads the values of the chunk's lines: at once when its first line
// supplies every value, otherwise on top of its own lines only, filled in
// from the chunks before once they tell theirs.
void point_pass::state::read_chunk(chunk& c) {
    const auto count = static_cast<std::size_t>(c.view.count);
    c.values.resize(count);
    c.supplied.resize(count);
    c.view.values = c.values.data();
    c.view.supplied = c.supplied.data();
    chunk_lines lines(c.lines);
    std::string_view line;
    point_values values;
    std::size_t index = 0;
    int known = point_value_count; // the values some line up to here supplied
    line_damage damage;
    while (lines.next(line)) {
        bool damaged = false;
        const int supplied = read_point_line(line, values, damaged);
        known = index == 0 ? supplied : std::max(known, supplied);
        c.values[index] = values;
        c.supplied[index] = static_cast<std::uint8_t>(supplied);
        if (damaged) {
            damage.add_line(c.line_number(static_cast<int>(index)));
        }
        ++index;
    }
    c.view.damage = damage;
    c.summary = {known, values};
    post_summary(c);
    if (c.supplied[0] == point_value_count) {
        return;
    }
    // Each value that no line up to a line supplied comes from the start.
    wait_for_start(c);
    int leading = 0;
    for (std::size_t i = 0; i < count; ++i) {
        leading = std::max(leading, static_cast<int>(c.supplied[i]));
        c.values[i] = carry_over(c.start, {leading, c.values[i]});
    }
}

void point_pass::state::post_summary(chunk& c) {
    std::lock_guard lock(mutex);
    c.summary_posted = true;
    // Chain the summaries as far as they are there.
    bool moved = false;
    while (!in_flight.empty()) {
        const std::uint64_t index = next_resolved - in_flight.front()->sequence;
        if (index >= in_flight.size() || !in_flight[index]->summary_posted) {
            break;
        }
        chunk& next = *in_flight[index];
        next.start = resolved_values;
        next.start_known = true;
        resolved_values = carry_over(resolved_values, next.summary);
        ++next_resolved;
        moved = true;
    }
    if (moved) {
        start_ready.notify_all();
    }
}

void point_pass::state::wait_for_start(chunk& c) {
    std::unique_lock lock(mutex);
    start_ready.wait(lock, [&c] { return c.start_known; });
}

// Whether every chunk holding a grid line within reach of the chunk's lines
// is processed.
bool point_pass::state::lines_known(const chunk& c) const {
    const std::int64_t line_size = job.grid.line_size;
    const int reach = job.grid.reach;
    // Before: the chunks delivered and held, then those in flight before it.
    const std::int64_t needed_from = c.first_line(line_size) - reach;
    const std::size_t own = in_flight.find(&c);
    for (std::size_t i = 0; i < own; ++i) {
        const chunk& k = *in_flight[i];
        if (k.first_line(line_size) + k.line_count(line_size) > needed_from && !k.processed) {
            return false;
        }
    }
    // After: in flight, up to reach lines or the end of the scan.
    const std::int64_t own_end = c.first_line(line_size) + c.line_count(line_size);
    const std::int64_t needed_to = own_end + reach;
    std::int64_t covered = own_end;
    for (std::size_t i = own + 1; i < in_flight.size() && covered < needed_to; ++i) {
        const chunk& k = *in_flight[i];
        if (!k.processed) {
            return false;
        }
        covered = k.first_line(line_size) + k.line_count(line_size);
    }
    return covered >= needed_to || scan_read;
}

// Queues the chunks in flight that can now be finished, with their
// neighbours.
void point_pass::state::queue_ready_finishes() {
    const std::int64_t line_size = job.grid.line_size;
    const int reach = job.grid.reach;
    int queued = 0;
    for (std::size_t i = 0; i < in_flight.size(); ++i) {
        chunk* c = in_flight[i];
        if (c->finish_queued || !c->processed || !lines_known(*c)) {
            continue;
        }
        const std::int64_t from = c->first_line(line_size) - reach;
        const std::int64_t to = c->first_line(line_size) + c->line_count(line_size) + reach;
        const auto wanted = [from, to, line_size](const chunk& k) {
            const std::int64_t first = k.first_line(line_size);
            return first + k.line_count(line_size) > from && first < to;
        };
        for (const chunk_ring* ring : {&held, &in_flight}) {
            for (std::size_t j = 0; j < ring->size(); ++j) {
                const chunk* k = (*ring)[j];
                if (wanted(*k)) {
                    c->neighbours.push_back({&k->view, k->work.get()});
                }
            }
        }
        c->finish_queued = true;
        finish_queue.push_back(c);
        ++queued;
    }
    for (; queued > 0; --queued) {
        work_ready.notify_one();
    }
}

// Delivers the chunks at the front that are finished, in order, by one
// thread at a time; the lock is let go while a chunk is delivered.
void point_pass::state::deliver_in_order(std::unique_lock<std::mutex>& lock) {
    if (delivering) {
        return;
    }
    delivering = true;
    while (!in_flight.empty() && in_flight.front()->finished) {
        chunk* c = in_flight.front();
        in_flight.pop_front();
        // Held from now on: the chunks after it may still take its lines
        // while it is delivered.
        if (job.neighbourhood()) {
            held.push_back(c);
        }
        if (!stopped) {
            lock.unlock();
            bool go_on = false;
            try {
                go_on = job.consumer->deliver(c->view, *c->work);
            } catch (...) {
                stop_with(std::current_exception());
            }
            lock.lock();
            stopped = stopped || !go_on;
        }
        ++delivered;
        if (job.neighbourhood()) {
            if (held.size() > held_chunks) {
                free_chunks.push_back(held.front());
                held.pop_front();
            }
        } else {
            free_chunks.push_back(c);
        }
        chunk_delivered.notify_all();
    }
    delivering = false;
}

void point_pass::state::stop_with(std::exception_ptr error) {
    std::lock_guard lock(mutex);
    stopped = true;
    if (failure == nullptr) {
        failure = std::move(error);
    }
}

chunk* point_pass::state::take_free_chunk() {
    std::unique_lock lock(mutex);
    // With a reach, fewer chunks (they are larger), and besides them the
    // chunks held for their lines and as many in flight after the one
    // delivered next as its neighbours may take.
    const std::size_t most = most_chunks();
    if (!threads.empty()) {
        chunk_delivered.wait(lock,
                             [this, most] { return !free_chunks.empty() || chunks.size() < most; });
    }
    chunk* c = nullptr;
    if (!free_chunks.empty()) {
        c = free_chunks.back();
        free_chunks.pop_back();
    } else {
        auto made = std::make_unique<chunk>();
        made->lines.reserve(limits.bytes + 64);
        made->neighbours.reserve(ring_capacity);
        free_chunks.reserve(chunks.size() + 1);
        chunks.push_back(std::move(made));
        c = chunks.back().get();
    }
    c->reset();
    if (c->work == nullptr) {
        try {
            c->work = job.consumer->make_work();
        } catch (...) {
            free_chunks.push_back(c);
            throw;
        }
    }
    return c;
}

// Hands the chunk on; true when the pass is stopped (no more are wanted).
bool point_pass::state::hand_on(chunk* c) {
    std::unique_lock lock(mutex);
    c->sequence = next_sequence++;
    in_flight.push_back(c);
    queue.push_back(c);
    if (threads.empty()) {
        while (run_one(lock)) {
        }
        return stopped;
    }
    const bool stop = stopped;
    lock.unlock();
    work_ready.notify_one();
    return stop;
}

point_pass::point_pass(int thread_count, chunk_limits limits) : state_(std::make_unique<state>()) {
    state& s = *state_;
    s.thread_count = std::max(thread_count, 1);
    s.limits = {std::max<std::size_t>(limits.bytes, 1), std::max(limits.lines, 1)};
    if (s.thread_count > 1) {
        s.threads.reserve(static_cast<std::size_t>(s.thread_count));
    }
    for (int i = 0; s.thread_count > 1 && i < s.thread_count; ++i) {
        try {
            s.threads.emplace_back([&s] { s.work(); });
        } catch (const std::system_error&) {
            break; // as many as the system gives
        } catch (const std::bad_alloc&) {
            break; // no memory for another thread: the ones there are do the work
        }
    }
    // Enough for every worker there is to hold one while the next wait: the
    // memory stays a few chunks a thread.
    const std::size_t workers = std::max<std::size_t>(s.threads.size(), 1);
    s.max_chunks = 2 * workers + 2;
    s.reach_max_chunks = workers + 1;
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

bool point_pass::threaded() const {
    return !state_->threads.empty();
}

point_values point_pass::carried_values() const {
    std::lock_guard lock(state_->mutex);
    return state_->resolved_values;
}

void point_pass::set_carried_values(const point_values& values) {
    std::lock_guard lock(state_->mutex);
    state_->resolved_values = values;
}

std::int64_t point_pass::read_scan(file_source& in, std::int64_t point_count,
                                   point_consumer& consumer, grid_reach grid) {
    state& s = *state_;
    const bool neighbourhood = grid.reach > 0;
    {
        // No chunk is in flight between scans: the workers wait.
        std::lock_guard lock(s.mutex);
        grid.line_size = std::max<std::int64_t>(grid.line_size, 1);
        s.job = {&consumer, grid};
        s.held_chunks = neighbourhood ? static_cast<std::size_t>(grid.reach) : 0;
        s.scan_read = false;
        s.stopped = false;
        s.failure = nullptr;
        if (s.work_owner != &consumer) {
            for (const std::unique_ptr<chunk>& c : s.chunks) {
                c->work.reset();
            }
            s.work_owner = &consumer;
        }
        // Room for every chunk there may be: those made for an earlier scan
        // and as many as this one makes.
        s.ring_capacity = std::max(s.most_chunks(), s.chunks.size()) + 1;
        for (chunk_ring* ring : {&s.queue, &s.in_flight, &s.finish_queue, &s.held}) {
            ring->make_room(s.ring_capacity);
        }
        s.free_chunks.reserve(s.ring_capacity);
        for (const std::unique_ptr<chunk>& c : s.chunks) {
            c->neighbours.reserve(s.ring_capacity);
        }
    }
    // With a reach a chunk is whole grid lines, as many as reach_chunk_scale
    // times the limits hold but at least one, and its text may pass the
    // byte limit by the rest of a grid line.
    const std::int64_t line_size = grid.line_size;
    const std::int64_t lines_limit =
        neighbourhood
            ? std::max<std::int64_t>(1, reach_chunk_scale * s.limits.lines / line_size) * line_size
            : s.limits.lines;
    const std::size_t bytes_taken = neighbourhood ? SIZE_MAX : s.limits.bytes;
    const std::size_t bytes_limit =
        neighbourhood ? static_cast<std::size_t>(reach_chunk_scale) * s.limits.bytes
                      : s.limits.bytes;
    std::int64_t lines = 0;
    chunk* c = nullptr;
    const auto hand_on = [&s, &lines](chunk* k) {
        k->view.scan = s.scan;
        k->view.first_point = lines - k->view.count;
        return s.hand_on(k);
    };
    try {
        c = s.take_free_chunk();
        while (lines < point_count) {
            const std::int64_t room =
                neighbourhood ? line_size - c->view.count % line_size : lines_limit - c->view.count;
            const auto wanted = static_cast<std::uint64_t>(std::min(point_count - lines, room));
            const std::uint64_t before = in.lines_read();
            const auto taken =
                static_cast<std::int64_t>(in.take_lines(wanted, bytes_taken, c->lines));
            if (taken == 0) {
                break;
            }
            // Lines given one at a time may come after '#' lines.
            const auto skipped = static_cast<std::int64_t>(in.lines_read() - before) - taken;
            if (c->view.count == 0) {
                c->first_line_number = static_cast<std::int64_t>(before) + skipped + 1;
            } else if (skipped > 0) {
                c->skips.push_back({c->view.count, skipped});
            }
            c->view.count += static_cast<int>(taken);
            lines += taken;
            const bool full = c->view.count >= lines_limit || c->lines.size() >= bytes_limit;
            if (full && (!neighbourhood || c->view.count % line_size == 0)) {
                chunk* k = c;
                c = nullptr;
                if (hand_on(k)) {
                    break;
                }
                c = s.take_free_chunk();
            }
        }
        if (c != nullptr && c->view.count > 0) {
            chunk* k = c;
            c = nullptr;
            hand_on(k);
        }
    } catch (...) {
        s.stop_with(std::current_exception());
    }
    std::unique_lock lock(s.mutex);
    if (c != nullptr) {
        s.free_chunks.push_back(c);
    }
    if (neighbourhood) {
        // The last chunks wait for no more lines.
        s.scan_read = true;
        s.queue_ready_finishes();
        if (s.threads.empty()) {
            while (s.run_one(lock)) {
            }
        }
    }
    s.chunk_delivered.wait(lock, [&s] { return s.delivered == s.next_sequence; });
    for (; !s.held.empty(); s.held.pop_front()) {
        s.free_chunks.push_back(s.held.front());
    }
    ++s.scan;
    if (s.failure != nullptr) {
        std::exception_ptr failure = s.failure;
        s.failure = nullptr;
        lock.unlock();
        std::rethrow_exception(failure);
    }
    return lines;
}

} // namespace rangekit::ptx
