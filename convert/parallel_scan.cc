/*
 * Turns the point chunks of a scan into PLY vertex bytes through a consumer that the threaded
 * point pass drives. Without normals, process() formats a chunk's vertices at once; with them it
 * only stores records, and finish() later formats these, reading the records of the chunks around
 * it as well. deliver() then hands the bytes to the writer and adds up the totals that convert()
 * returns. The job is shared by all chunks and set before the pass runs, each chunk's results stay
 * in its own work object, and the pool of normal workspaces is the one thing guarded by a mutex.
 */
#include "convert/parallel_scan.h"

#include "convert/vertex_layout.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace rangekit::convert {

namespace {

// A buffer that grows to what one chunk's vertices take, and keeps its
// memory for the next chunk.
struct byte_buffer {
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;

    // Returns the place after the bytes in use, with at least `bytes` free behind it. It does not
    // advance `size`; the caller does that once it knows what it wrote. Capacity at least doubles,
    // so appending many vertices copies little: with 90 of 100 bytes used, asking for 30 gives
    // max(200, 120) = 200. Growing moves the data, so pointers from earlier calls become invalid.
    char* room_for(std::size_t bytes) {
        if (capacity - size < bytes) {
            const std::size_t grown = std::max(capacity * 2, size + bytes);
            std::unique_ptr<char[]> bigger(new char[grown]);
            // An empty buffer may have no memory yet, and memcpy must not be given a null pointer
            // even for zero bytes.
            if (size > 0) {
                std::memcpy(bigger.get(), data.get(), size);
            }
            data = std::move(bigger);
            capacity = grown;
        }
        return data.get() + size;
    }
};

// A chunk's vertices: formatted, and with normals first as records (each
// with whether it is a no-return point) for the chunks around it too.
struct vertex_work : ptx::point_consumer::chunk_work {
    byte_buffer output;
    int vertices = 0;
    double largest_coordinate = 0.0;
    std::vector<vertex_record> records;
    std::vector<char> zero;
};

// A grid window for the normals of the chunks of one scan, used by one
// thread at a time.
struct normal_workspace {
    std::unique_ptr<grid_window> window;
    // The scan the window was built for; it means nothing while `window` is null.
    std::uint64_t scan = 0;
    std::vector<normal_vector> normals; // of one grid line
};

// What every chunk of the scan being converted is written with.
struct scan_job {
    ply::ply_writer* writer = nullptr;
    std::size_t element_room = 0;
    ptx::affine_map map;
    bool skip_zero_points = false;
    bool normals = false;
    scan_grid grid;
};

} // namespace

// The vertices of a scan's chunks, as a consumer of the point pass.
class vertex_consumer final : public ptx::point_consumer {
  public:
    // Set by convert() before the pass starts and only read during it, which is why process() and
    // finish() can use it without a lock.
    scan_job job;
    int vertices_written = 0;
    double largest_written = 0.0;
    ptx::line_damage damage; // the damaged lines delivered

    std::unique_ptr<chunk_work> make_work() override { return std::make_unique<vertex_work>(); }

    void process(const ptx::point_chunk& chunk, chunk_work& work) override {
        auto& w = static_cast<vertex_work&>(work);
        // Only the size goes back to zero, so the memory serves again. With normals, finish()
        // appends to this output later and counts from the zeros set here.
        w.output.size = 0;
        w.vertices = 0;
        w.largest_coordinate = 0.0;
        if (job.normals) {
            keep_records(chunk, w);
        } else {
            format_vertices(chunk, w);
        }
    }

    void finish(const ptx::point_chunk& chunk, chunk_work& work,
                const std::vector<neighbour>& neighbours) override {
        // Holding a workspace for the whole call keeps its window to one thread. If formatting
        // throws, the workspace is destroyed instead of going back to the pool half filled.
        std::unique_ptr<normal_workspace> workspace = take_workspace();
        format_with_normals(chunk, static_cast<vertex_work&>(work), neighbours, *workspace);
        give_back(std::move(workspace));
    }

    // Adds to plain members and appends to the one writer, so calls must not overlap and must come
    // in input order. Returns false once the writer's output has failed.
    bool deliver(const ptx::point_chunk& chunk, chunk_work& work) override {
        const auto& w = static_cast<const vertex_work&>(work);
        damage.add(chunk.damage);
        ply::ply_write_formatted(job.writer, w.output.data.get(), w.output.size);
        vertices_written += w.vertices;
        largest_written = std::max(largest_written, w.largest_coordinate);
        return !ply::ply_output_failed(job.writer);
    }

  private:
    std::mutex workspaces_mutex_;
    std::vector<std::unique_ptr<normal_workspace>> workspaces_;

    void add_vertex(vertex_work& w, vertex_record& record) const {
        w.largest_coordinate = largest_coordinate(w.largest_coordinate, record);
        // The room has to be made before formatting, and the buffer start read after it, since
        // growing may move the data. The new size is the distance from that start to the end
        // pointer the formatter returns.
        char* at = w.output.room_for(job.element_room);
        w.output.size = static_cast<std::size_t>(ply::ply_format_element(job.writer, &record, at) -
                                                 w.output.data.get());
        ++w.vertices;
    }

    void format_vertices(const ptx::point_chunk& chunk, vertex_work& w) const {
        vertex_record record{};
        for (int i = 0; i < chunk.count; ++i) {
            const ptx::point_values& values = chunk.values[i];
            if (job.skip_zero_points && is_zero_point(values)) {
                continue;
            }
            fill_vertex_record(values, job.map, record);
            add_vertex(w, record);
        }
    }

    // With normals every vertex is kept, no-return points too, and
    // formatted once its normal is known.
    static void keep_records(const ptx::point_chunk& chunk, vertex_work& w, const scan_job& job) {
        const auto count = static_cast<std::size_t>(chunk.count);
        w.records.resize(count);
        w.zero.resize(count);
        for (std::size_t i = 0; i < count; ++i) {
            fill_vertex_record(chunk.values[i], job.map, w.records[i]);
            // Zero points are flagged, not dropped, so that index i stays the point's place in the
            // grid; dropping one would shift every later point of the line.
            w.zero[i] = is_zero_point(chunk.values[i]) ? 1 : 0;
        }
    }
    void keep_records(const ptx::point_chunk& chunk, vertex_work& w) const {
        keep_records(chunk, w, job);
    }

    std::unique_ptr<normal_workspace> take_workspace() {
        {
            // The lock covers only the pool, so a new workspace is allocated outside it. The pool
            // never holds more workspaces than there were finish() calls running at once.
            std::lock_guard lock(workspaces_mutex_);
            if (!workspaces_.empty()) {
                std::unique_ptr<normal_workspace> workspace = std::move(workspaces_.back());
                workspaces_.pop_back();
                return workspace;
            }
        }
        return std::make_unique<normal_workspace>();
    }
    void give_back(std::unique_ptr<normal_workspace> workspace) {
        std::lock_guard lock(workspaces_mutex_);
        workspaces_.push_back(std::move(workspace));
    }

    // Feeds the lines within reach of the chunk's lines to the window, in
    // order, and formats the vertices of each of the chunk's lines, with its
    // normals, once the lines after it are in.
    void format_with_normals(const ptx::point_chunk& chunk, vertex_work& w,
                             const std::vector<neighbour>& neighbours,
                             normal_workspace& workspace) const {
        const scan_grid& grid = job.grid;
        const int line_size = grid.line_size;
        const int reach = grid.normals.reach;
        // A window is built from one scan's line size, settings and scanner, so it cannot serve
        // another scan. Chunks of the same scan reuse it, with any lines it still holds.
        if (workspace.window == nullptr || workspace.scan != chunk.scan) {
            workspace.window = std::make_unique<grid_window>(line_size, grid.normals, grid.scanner);
            workspace.scan = chunk.scan;
        }
        grid_window* window = workspace.window.get();
        std::vector<normal_vector>& normals = workspace.normals;

        const auto first_line = [line_size](const ptx::point_chunk& k) {
            return static_cast<int>(k.first_point / line_size);
        };
        const int own_first = first_line(chunk);
        // Rounded up, so a short last line counts too: 25 points from point 40 on, with 10 to a
        // line, give own_first 4 and own_end 4 + 34 / 10 = 7, the last line having 5 points.
        const int own_end = own_first + (chunk.count + line_size - 1) / line_size;
        int next = own_first;
        const auto format_line = [&](int line) {
            const auto first =
                static_cast<std::size_t>(line - own_first) * static_cast<std::size_t>(line_size);
            const std::size_t end =
                std::min(w.records.size(), first + static_cast<std::size_t>(line_size));
            if (end <= first) {
                return;
            }
            // Only ever grows, so a short line does not shrink the buffer for the next.
            normals.resize(std::max(normals.size(), end - first));
            window->line_normals(line, static_cast<int>(end - first), normals.data());
            for (std::size_t k = first; k < end; ++k) {
                // Zero points are left out only here, after the normals of the whole line are
                // computed, so normals[k - first] still belongs to record k.
                if (job.skip_zero_points && w.zero[k] != 0) {
                    continue;
                }
                vertex_record& record = w.records[k];
                // Chunks nearby read the positions in these same records for their own normals, so
                // the positions must stay as process() left them.
                set_normal(record, normals[k - first]);
                add_vertex(w, record);
            }
        };
        // Lines enter the window only from this list, so it has to hold the chunk's own lines as
        // well as those around it, in input order.
        for (const neighbour& n : neighbours) {
            const auto& k = static_cast<const vertex_work&>(*n.work);
            const std::size_t count = k.records.size();
            for (std::size_t first = 0; first < count;
                 first += static_cast<std::size_t>(line_size)) {
                const int line = first_line(*n.chunk) +
                                 static_cast<int>(first / static_cast<std::size_t>(line_size));
                if (line < own_first - reach || line >= own_end + reach) {
                    continue;
                }
                // From the first line in, in order; a window that held lines
                // not just before it starts anew (any it keeps are this
                // scan's).
                window->start_line(line);
                const std::size_t end =
                    std::min(count, first + static_cast<std::size_t>(line_size));
                // The window gets the address of the first x and steps by whole records, so the
                // coordinates are read in place among the other fields.
                window->set_points(static_cast<int>(end - first), &k.records[first].x,
                                   sizeof(vertex_record), &k.zero[first]);
                for (; next < own_end && next + reach <= line; ++next) {
                    format_line(next);
                }
            }
        }
        // Near the end of the scan the lines after are missing, so the loop above never releases
        // the last ones. They are formatted here with the neighbours there are.
        for (; next < own_end; ++next) {
            format_line(next);
        }
    }
};

struct parallel_scan_converter::state {
    int thread_count;
    chunk_limits limits;
    std::unique_ptr<ptx::point_pass> pass;
    vertex_consumer consumer;
};

parallel_scan_converter::parallel_scan_converter(int thread_count, chunk_limits limits)
    : state_(std::make_unique<state>()) {
    state_->thread_count = std::max(thread_count, 2);
    state_->limits = limits;
}

parallel_scan_converter::~parallel_scan_converter() = default;

bool parallel_scan_converter::start() {
    // The pass is created here, so start() has to come before convert() and the carried values,
    // which use it unchecked. Calling it again would replace the pass and the values it carries.
    state_->pass = std::make_unique<ptx::point_pass>(state_->thread_count, state_->limits);
    return state_->pass->threaded();
}

ptx::point_values parallel_scan_converter::carried_values() const {
    return state_->pass->carried_values();
}

void parallel_scan_converter::set_carried_values(const ptx::point_values& values) {
    state_->pass->set_carried_values(values);
}

vertex_counts parallel_scan_converter::convert(ptx::file_source& in, ply::ply_writer* writer,
                                               int point_count, const ptx::affine_map& map,
                                               bool skip_zero_points, const scan_grid* grid) {
    state& s = *state_;
    const bool normals = grid != nullptr;
    vertex_consumer& consumer = s.consumer;
    consumer.job = {writer,  ply::ply_element_room(writer), map, skip_zero_points,
                    normals, normals ? *grid : scan_grid{}};
    // The consumer outlives a scan, so its totals start again for each one, while its workspaces
    // are kept.
    consumer.vertices_written = 0;
    consumer.largest_written = 0.0;
    consumer.damage = {};
    const ptx::grid_reach reach =
        normals ? ptx::grid_reach{std::max(grid->line_size, 1), std::max(grid->normals.reach, 0)}
                : ptx::grid_reach{};
    vertex_counts counts;
    counts.lines = static_cast<int>(s.pass->read_scan(in, point_count, consumer, reach));
    // Can be less than `lines`, as skipped zero points are read but write no vertex.
    counts.vertices = consumer.vertices_written;
    counts.largest_coordinate = consumer.largest_written;
    counts.damage = consumer.damage;
    return counts;
}

} // namespace rangekit::convert
