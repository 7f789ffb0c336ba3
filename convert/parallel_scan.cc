#include "convert/parallel_scan.h"

#include "convert/point_line.h"
#include "convert/vertex_layout.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

namespace rangekit::convert {

namespace {

// With normals a chunk's vertices wait for the chunks after it, and each
// carries the lines around it: larger chunks, fewer of them.
constexpr int normal_chunk_scale = 3;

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

// A buffer that grows to what one chunk's vertices take, and keeps its
// memory for the next chunk.
struct byte_buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    char* room_for(std::size_t bytes) {
        if (capacity - size < bytes) {
            const std::size_t grown = std::max(capacity * 2, size + bytes);
            std::unique_ptr<char[]> bigger(new char[grown]);
            if (size > 0) {
                std::memcpy(bigger.get(), data.get(), size);
            }
            data = std::move(bigger);
            capacity = grown;
        }
        return data.get() + size;
    }
};

struct chunk {
    std::uint64_t sequence = 0; // in the input, over all its scans
    std::string lines;          // the point lines, each with a line feed
    int line_count = 0;
    // The worker's.
    byte_buffer output;
    int vertices = 0;
    double largest_coordinate = 0.0;
    value_summary summary;
    bool summary_posted = false;
    point_values start; // the values the chunks before leave
    bool start_known = false;
    bool formatted = false;
    // For a chunk that needs values from before: what each line left, read
    // on top of the lines before it in the chunk only, and the first line
    // that supplied each value (line_count when none did). Kept from the
    // first pass, so that the lines are read once.
    std::vector<point_values> line_values;
    int first_supplying[point_value_count] = {};
    // With normals: the chunk's grid lines, its vertices as filled (each
    // with whether it is a no-return point), and the chunks whose lines
    // its normals take, in order, itself among them.
    std::uint64_t scan = 0;
    int first_line = 0;
    std::vector<vertex_record> records;
    std::vector<char> zero;
    bool positions_ready = false;
    bool normals_queued = false;
    std::vector<const chunk*> neighbours;

    void reset() {
        lines.clear();
        line_values.clear();
        line_count = 0;
        output.size = 0;
        vertices = 0;
        largest_coordinate = 0.0;
        summary = {};
        summary_posted = false;
        start = {};
        start_known = false;
        formatted = false;
        records.clear();
        zero.clear();
        positions_ready = false;
        normals_queued = false;
        neighbours.clear();
    }
};

// What every chunk of the scan being converted is written with.
struct scan_job {
    ply::ply_writer* writer = nullptr;
    std::size_t element_room = 0;
    affine_map map;
    bool skip_zero_points = false;
    bool normals = false;
    scan_grid grid;
};

// A worker's grid window for the normals of the chunks of one scan.
struct normal_workspace {
    std::unique_ptr<grid_window> window;
    std::uint64_t scan = 0;
    std::vector<normal_vector> normals; // of one grid line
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

struct parallel_scan_converter::state {
    int thread_count;
    chunk_limits limits;
    std::size_t max_chunks = 0;
    std::size_t normal_max_chunks = 0;

    std::mutex mutex;
    std::condition_variable work_ready;    // a chunk to take, or the end
    std::condition_variable start_ready;   // more chunks know their start values
    std::condition_variable chunk_written; // a chunk went back to the free ones

    std::vector<std::thread> threads;
    std::vector<std::unique_ptr<chunk>> chunks;
    std::vector<chunk*> free_chunks;
    std::deque<chunk*> queue;     // handed on, not yet taken by a worker
    std::deque<chunk*> in_flight; // handed on, not yet written, in input order
    // With normals: chunks whose positions are known and whose neighbours'
    // are too, to be given normals and formatted; and the last chunks
    // written, whose lines the normals of the chunks after them may need.
    std::deque<chunk*> normal_queue;
    std::deque<chunk*> held;
    std::size_t held_chunks = 0; // how many: one a grid line of reach
    std::uint64_t scan = 0;      // scans converted so far
    bool scan_read = false;      // every chunk of the scan is handed on
    std::uint64_t next_sequence = 0;
    // The chained summaries: the first chunk whose start values are not
    // known yet, and what the chunks before it leave.
    std::uint64_t next_resolved = 0;
    point_values resolved_values;
    bool writing = false;      // a worker is writing chunks
    std::uint64_t written = 0; // chunks written (or dropped after a failure)
    bool stopping = false;
    std::atomic<bool> failed{false}; // a write failed: nothing more is formatted
    // An allocation failed on some thread: as after a failed write, and the
    // reader hands on no more chunks; convert() throws std::bad_alloc once
    // every chunk in flight is through. Chunks that waited for what will not
    // come (their start values, their normals) count as through.
    bool out_of_memory = false;
    int vertices_written = 0;
    double largest_written = 0.0;
    scan_job job;

    void work();
    void convert_chunk(chunk& c);
    template <bool keep_records> void format_lines(chunk& c, const point_values& first_values);
    template <bool keep_records> void format_kept_values(chunk& c);
    template <bool keep_records>
    void add_vertex(chunk& c, const point_values& values, vertex_record& record) const;
    void queue_ready_normals();
    bool lines_known(const chunk& c) const;
    void format_with_normals(chunk& c, normal_workspace& workspace);
    void post_summary(chunk& c);
    bool wait_for_start(chunk& c);
    void note_out_of_memory();
    bool through(const chunk& c) const;
    void write_in_order(std::unique_lock<std::mutex>& lock);
    chunk* take_free_chunk();
    void hand_on(chunk* c);
};

void parallel_scan_converter::state::work() {
    normal_workspace workspace;
    for (;;) {
        chunk* c = nullptr;
        bool normals = false;
        {
            std::unique_lock lock(mutex);
            work_ready.wait(lock,
                            [this] { return stopping || !queue.empty() || !normal_queue.empty(); });
            // The older chunks first: they are the ones written next.
            if (!normal_queue.empty()) {
                c = normal_queue.front();
                normal_queue.pop_front();
                normals = true;
            } else if (!queue.empty()) {
                c = queue.front();
                queue.pop_front();
            } else {
                return;
            }
        }
        try {
            if (normals) {
                format_with_normals(*c, workspace);
            } else {
                convert_chunk(*c);
            }
        } catch (const std::bad_alloc&) {
            std::lock_guard lock(mutex);
            note_out_of_memory();
        }
        // The chunks after it may wait for its summary. Only this worker
        // posts it, so it reads the flag without the lock.
        if (!normals && !c->summary_posted) {
            post_summary(*c);
        }
        std::unique_lock lock(mutex);
        if (job.normals && !normals && !out_of_memory) {
            c->positions_ready = true;
            try {
                queue_ready_normals();
            } catch (const std::bad_alloc&) {
                note_out_of_memory();
            }
        } else {
            c->formatted = true;
            write_in_order(lock);
        }
    }
}

// With the lock held.
void parallel_scan_converter::state::note_out_of_memory() {
    out_of_memory = true;
    failed.store(true, std::memory_order_relaxed);
    work_ready.notify_all();
    start_ready.notify_all();
    chunk_written.notify_all();
}

// Whether the chunk may be written (or dropped): it is formatted, or, after
// a failed allocation, it waits for normals that no worker is given.
bool parallel_scan_converter::state::through(const chunk& c) const {
    return c.formatted || (out_of_memory && c.positions_ready && !c.normals_queued);
}

// Whether the positions of every line within reach of the chunk's lines are
// known; records the chunks that hold them.
bool parallel_scan_converter::state::lines_known(const chunk& c) const {
    const int line_size = job.grid.line_size;
    const int reach = job.grid.normals.reach;
    const auto line_count = [line_size](const chunk& k) {
        return (k.line_count + line_size - 1) / line_size;
    };
    // Before: the chunks written and held, then those in flight before it.
    int needed_from = c.first_line - reach;
    for (auto it = in_flight.begin(); it != in_flight.end() && *it != &c; ++it) {
        if ((*it)->first_line + line_count(**it) > needed_from && !(*it)->positions_ready) {
            return false;
        }
    }
    // After: in flight, up to reach lines or the end of the scan.
    const int needed_to = c.first_line + line_count(c) + reach;
    auto it = std::find(in_flight.begin(), in_flight.end(), &c);
    int covered = c.first_line + line_count(c);
    for (++it; it != in_flight.end() && covered < needed_to; ++it) {
        if (!(*it)->positions_ready) {
            return false;
        }
        covered = (*it)->first_line + line_count(**it);
    }
    return covered >= needed_to || scan_read;
}

// Queues the chunks in flight whose normals can now be computed.
void parallel_scan_converter::state::queue_ready_normals() {
    const int line_size = job.grid.line_size;
    const int reach = job.grid.normals.reach;
    int queued = 0;
    for (chunk* c : in_flight) {
        if (c->normals_queued || !c->positions_ready || !lines_known(*c)) {
            continue;
        }
        const int from = c->first_line - reach;
        const int to = c->first_line + (c->line_count + line_size - 1) / line_size + reach;
        const auto wanted = [from, to, line_size](const chunk& k) {
            const int first = k.first_line;
            const int end = first + (k.line_count + line_size - 1) / line_size;
            return end > from && first < to;
        };
        for (const chunk* k : held) {
            if (wanted(*k)) {
                c->neighbours.push_back(k);
            }
        }
        for (const chunk* k : in_flight) {
            if (wanted(*k)) {
                c->neighbours.push_back(k);
            }
        }
        // Queued before it is marked: a chunk whose queueing failed is one
        // no worker is given.
        normal_queue.push_back(c);
        c->normals_queued = true;
        ++queued;
    }
    for (; queued > 0; --queued) {
        work_ready.notify_one();
    }
}

// Feeds the lines within reach of the chunk's lines to the window, in order,
// and formats the vertices of each of the chunk's lines, with its normals,
// once the lines after it are in.
void parallel_scan_converter::state::format_with_normals(chunk& c, normal_workspace& workspace) {
    if (failed.load(std::memory_order_relaxed)) {
        return;
    }
    const scan_grid& grid = job.grid;
    const int line_size = grid.line_size;
    const int reach = grid.normals.reach;
    if (workspace.window == nullptr || workspace.scan != c.scan) {
        workspace.window = std::make_unique<grid_window>(line_size, grid.normals, grid.scanner);
        workspace.scan = c.scan;
    }
    grid_window* window = workspace.window.get();
    std::vector<normal_vector>& normals = workspace.normals;

    const int own_lines = (c.line_count + line_size - 1) / line_size;
    const int own_end = c.first_line + own_lines;
    int next = c.first_line;
    const auto format_line = [&](int line) {
        const auto first =
            static_cast<std::size_t>(line - c.first_line) * static_cast<std::size_t>(line_size);
        const std::size_t end =
            std::min(c.records.size(), first + static_cast<std::size_t>(line_size));
        if (end <= first) {
            return;
        }
        normals.resize(std::max(normals.size(), end - first));
        window->line_normals(line, static_cast<int>(end - first), normals.data());
        for (std::size_t k = first; k < end; ++k) {
            if (job.skip_zero_points && c.zero[k] != 0) {
                continue;
            }
            vertex_record& record = c.records[k];
            set_normal(record, normals[k - first]);
            c.largest_coordinate = largest_coordinate(c.largest_coordinate, record);
            char* at = c.output.room_for(job.element_room);
            c.output.size = static_cast<std::size_t>(
                ply::ply_format_element(job.writer, &record, at) - c.output.data.get());
            ++c.vertices;
        }
    };
    for (const chunk* k : c.neighbours) {
        const std::size_t count = k->records.size();
        for (std::size_t first = 0; first < count; first += static_cast<std::size_t>(line_size)) {
            const int line =
                k->first_line + static_cast<int>(first / static_cast<std::size_t>(line_size));
            if (line < c.first_line - reach || line >= own_end + reach) {
                continue;
            }
            // From the first line in, in order; a window that held lines not
            // just before it starts anew (any it keeps are this scan's).
            window->start_line(line);
            const std::size_t end = std::min(count, first + static_cast<std::size_t>(line_size));
            window->set_points(static_cast<int>(end - first), &k->records[first].x,
                               sizeof(vertex_record), &k->zero[first]);
            for (; next < own_end && next + reach <= line; ++next) {
                format_line(next);
            }
        }
    }
    for (; next < own_end; ++next) {
        format_line(next);
    }
}

void parallel_scan_converter::state::convert_chunk(chunk& c) {
    if (failed.load(std::memory_order_relaxed)) {
        post_summary(c);
        return;
    }
    chunk_lines lines(c.lines);
    std::string_view line;
    lines.next(line);
    point_values values;
    const int first_supplied = read_point_line(line, values);
    if (first_supplied == point_value_count) {
        // Nothing from before is used: one pass, and the summary after it.
        if (job.normals) {
            format_lines<true>(c, values);
        } else {
            format_lines<false>(c, values);
        }
        return;
    }
    // First what the chunk's own lines leave, for the chunks after it; then,
    // once the chunks before tell theirs, the vertices.
    int supplied = 0;
    int index = 0;
    const auto keep = [&c, &values, &supplied, &index](int line_supplied) {
        c.line_values.push_back(values);
        while (supplied < line_supplied) {
            c.first_supplying[supplied++] = index;
        }
        ++index;
    };
    keep(first_supplied);
    while (lines.next(line)) {
        keep(read_point_line(line, values));
    }
    for (int v = supplied; v < point_value_count; ++v) {
        c.first_supplying[v] = index;
    }
    c.summary = {supplied, values};
    post_summary(c);
    if (!wait_for_start(c)) {
        return;
    }
    if (job.normals) {
        format_kept_values<true>(c);
    } else {
        format_kept_values<false>(c);
    }
}

// The body of both formatting loops, inlined into each. With normals the
// vertex is kept, no-return points too, and formatted once its normal is
// known.
template <bool keep_records>
[[gnu::always_inline]] inline void
parallel_scan_converter::state::add_vertex(chunk& c, const point_values& values,
                                           vertex_record& record) const {
    const scan_job& j = job;
    if constexpr (keep_records) {
        fill_vertex_record(values, j.map, record);
        c.records.push_back(record);
        c.zero.push_back(is_zero_point(values) ? 1 : 0);
        return;
    }
    if (j.skip_zero_points && is_zero_point(values)) {
        return;
    }
    fill_vertex_record(values, j.map, record);
    c.largest_coordinate = largest_coordinate(c.largest_coordinate, record);
    char* at = c.output.room_for(j.element_room);
    c.output.size = static_cast<std::size_t>(ply::ply_format_element(j.writer, &record, at) -
                                             c.output.data.get());
    ++c.vertices;
}

// Formats the vertices of the chunk's lines, the first of which supplied
// all of first_values, and posts the summary.
template <bool keep_records>
void parallel_scan_converter::state::format_lines(chunk& c, const point_values& first_values) {
    chunk_lines lines(c.lines);
    std::string_view line;
    vertex_record record{};
    point_values values = first_values;
    lines.next(line);
    add_vertex<keep_records>(c, values, record);
    while (lines.next(line)) {
        read_point_line(line, values);
        add_vertex<keep_records>(c, values, record);
    }
    c.summary = {point_value_count, values};
    post_summary(c);
}

// Formats the vertices from the kept values, each value that no line up to
// then supplied taken from the chunk's start, as reading the lines on top
// of the start would leave it.
template <bool keep_records> void parallel_scan_converter::state::format_kept_values(chunk& c) {
    vertex_record record{};
    int known = 0;
    const int count = static_cast<int>(c.line_values.size());
    for (int index = 0; index < count; ++index) {
        while (known < point_value_count && c.first_supplying[known] <= index) {
            ++known;
        }
        add_vertex<keep_records>(
            c, carry_over(c.start, {known, c.line_values[static_cast<std::size_t>(index)]}),
            record);
    }
}

void parallel_scan_converter::state::post_summary(chunk& c) {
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

// False when the start values will not come: an allocation failed.
bool parallel_scan_converter::state::wait_for_start(chunk& c) {
    std::unique_lock lock(mutex);
    start_ready.wait(lock, [this, &c] { return c.start_known || out_of_memory; });
    return c.start_known;
}

// Writes the chunks at the front that are formatted, in order, by one worker
// at a time; the lock is let go while the bytes are written.
void parallel_scan_converter::state::write_in_order(std::unique_lock<std::mutex>& lock) {
    if (writing) {
        return;
    }
    writing = true;
    while (!in_flight.empty() && through(*in_flight.front())) {
        chunk* c = in_flight.front();
        in_flight.pop_front();
        // Held from now on: the chunks after it may still take its lines
        // while it is written. Without memory to hold it, it goes back to
        // the free ones, which after that are not handed out again.
        if (job.normals) {
            try {
                held.push_back(c);
            } catch (const std::bad_alloc&) {
                note_out_of_memory();
                free_chunks.push_back(c);
            }
        }
        lock.unlock();
        if (!failed.load(std::memory_order_relaxed)) {
            ply::ply_write_formatted(job.writer, c->output.data.get(), c->output.size);
            if (ply::ply_output_failed(job.writer)) {
                failed.store(true, std::memory_order_relaxed);
            }
        }
        lock.lock();
        ++written;
        vertices_written += c->vertices;
        largest_written = std::max(largest_written, c->largest_coordinate);
        if (job.normals) {
            if (held.size() > held_chunks) {
                free_chunks.push_back(held.front());
                held.pop_front();
            }
        } else {
            free_chunks.push_back(c);
        }
        chunk_written.notify_all();
    }
    writing = false;
}

// Null after a failed allocation: a chunk going back to the free ones may
// still be read by a worker then.
chunk* parallel_scan_converter::state::take_free_chunk() {
    std::unique_lock lock(mutex);
    // With normals, fewer chunks (they are larger), and besides them the
    // chunks held for their lines and as many in flight after the one
    // written next as its normals may wait for.
    const std::size_t most = held_chunks > 0 ? normal_max_chunks + 2 * held_chunks + 1 : max_chunks;
    chunk_written.wait(lock, [this, most] {
        return out_of_memory || !free_chunks.empty() || chunks.size() < most;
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

// In flight and queued, or, when there is no memory for that, neither.
void parallel_scan_converter::state::hand_on(chunk* c) {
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

parallel_scan_converter::parallel_scan_converter(int thread_count, chunk_limits limits)
    : state_(std::make_unique<state>()) {
    state_->thread_count = std::max(thread_count, 1);
    state_->limits = {std::max<std::size_t>(limits.bytes, 1), std::max(limits.lines, 1)};
}

parallel_scan_converter::~parallel_scan_converter() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->work_ready.notify_all();
    for (std::thread& thread : state_->threads) {
        thread.join();
    }
}

bool parallel_scan_converter::start() {
    state& s = *state_;
    while (static_cast<int>(s.threads.size()) < s.thread_count) {
        try {
            s.threads.emplace_back([&s] { s.work(); });
        } catch (const std::system_error&) {
            break; // as many as the system gives
        } catch (const std::bad_alloc&) {
            break; // the same for want of memory: the files do not depend on it
        }
    }
    // Enough for every worker started to hold one while the next wait: the
    // memory stays a few chunks a thread.
    s.max_chunks = 2 * s.threads.size() + 2;
    s.normal_max_chunks = s.threads.size() + 1;
    return !s.threads.empty();
}

point_values parallel_scan_converter::carried_values() const {
    std::lock_guard lock(state_->mutex);
    return state_->resolved_values;
}

void parallel_scan_converter::set_carried_values(const point_values& values) {
    std::lock_guard lock(state_->mutex);
    state_->resolved_values = values;
}

vertex_counts parallel_scan_converter::convert(ptx::file_source& in, ply::ply_writer* writer,
                                               int point_count, const affine_map& map,
                                               bool skip_zero_points, const scan_grid* grid) {
    state& s = *state_;
    const bool normals = grid != nullptr;
    {
        // No chunk is in flight between scans: the workers wait.
        std::lock_guard lock(s.mutex);
        s.job = {writer,  ply::ply_element_room(writer), map, skip_zero_points,
                 normals, normals ? *grid : scan_grid{}};
        s.vertices_written = 0;
        s.largest_written = 0.0;
        s.held_chunks = normals ? static_cast<std::size_t>(std::max(grid->normals.reach, 0)) : 0;
        s.scan_read = false;
    }
    // With normals a chunk is whole grid lines, as many as normal_chunk_scale
    // times the limits hold but at least one, and its text may pass the
    // byte limit by the rest of a grid line.
    const int line_size = normals ? std::max(grid->line_size, 1) : 1;
    const int lines_limit =
        normals ? std::max(1, normal_chunk_scale * s.limits.lines / line_size) * line_size
                : s.limits.lines;
    const std::size_t bytes_taken = normals ? SIZE_MAX : s.limits.bytes;
    const std::size_t bytes_limit =
        normals ? static_cast<std::size_t>(normal_chunk_scale) * s.limits.bytes : s.limits.bytes;
    vertex_counts counts;
    const auto hand_on = [&s, &counts, line_size](chunk* k) {
        k->scan = s.scan;
        k->first_line = (counts.lines - k->line_count) / line_size;
        s.hand_on(k);
    };
    try {
        chunk* c = s.take_free_chunk();
        while (c != nullptr && counts.lines < point_count) {
            const int room =
                normals ? line_size - c->line_count % line_size : s.limits.lines - c->line_count;
            const auto wanted =
                static_cast<std::uint64_t>(std::min(point_count - counts.lines, room));
            const auto taken = static_cast<int>(in.take_lines(wanted, bytes_taken, c->lines));
            if (taken == 0) {
                break;
            }
            c->line_count += taken;
            counts.lines += taken;
            const bool full = c->line_count >= lines_limit || c->lines.size() >= bytes_limit;
            if (full && (!normals || c->line_count % line_size == 0)) {
                hand_on(c);
                c = nullptr;
                if (s.failed.load(std::memory_order_relaxed)) {
                    break;
                }
                c = s.take_free_chunk();
            }
        }
        if (c != nullptr && c->line_count > 0) {
            hand_on(c);
        } else if (c != nullptr) {
            std::lock_guard lock(s.mutex);
            s.free_chunks.push_back(c);
        }
    } catch (const std::bad_alloc&) {
        // A chunk the reader held stays out of the free ones: the input
        // ends here.
        std::lock_guard lock(s.mutex);
        s.note_out_of_memory();
    }
    std::unique_lock lock(s.mutex);
    if (normals && !s.out_of_memory) {
        // The last chunks wait for no more lines.
        s.scan_read = true;
        try {
            s.queue_ready_normals();
        } catch (const std::bad_alloc&) {
            s.note_out_of_memory();
        }
    }
    // After a failed allocation the chunks at the front that wait for
    // normals are written by whoever looks; with every worker idle, that is
    // this thread.
    while (s.written != s.next_sequence) {
        if (s.out_of_memory) {
            s.write_in_order(lock);
        }
        if (s.written != s.next_sequence) {
            s.chunk_written.wait(lock);
        }
    }
    if (s.out_of_memory) {
        throw std::bad_alloc();
    }
    counts.vertices = s.vertices_written;
    counts.largest_coordinate = s.largest_written;
    for (chunk* k : s.held) {
        s.free_chunks.push_back(k);
    }
    s.held.clear();
    ++s.scan;
    return counts;
}

} // namespace rangekit::convert
