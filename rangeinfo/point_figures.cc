/*
 * Turns chunks of parsed points into a scan's figures and, when wanted, its picture samples. The
 * point pass calls process(), which writes only to that chunk's own work object, and deliver(),
 * which adds the result to the caller's stats and picture. read_points() points the one consumer
 * at the scan's targets before it starts the pass.
 */
#include "rangeinfo/point_figures.h"

#include <vector>

namespace rangekit::info {

namespace {

struct figures_work : ptx::point_consumer::chunk_work {
    point_stats stats;
    std::vector<point_sample> samples;
};

// A scan's figures, gathered chunk by chunk and merged in input order.
class figures_consumer final : public ptx::point_consumer {
  public:
    ptx::affine_map map;
    point_stats* stats = nullptr;
    scan_picture* picture = nullptr;

    std::unique_ptr<chunk_work> make_work() override { return std::make_unique<figures_work>(); }

    void process(const ptx::point_chunk& chunk, chunk_work& work) override {
        auto& w = static_cast<figures_work&>(work);
        // Cleared first, so a work object used for an earlier chunk adds nothing twice; the damage
        // must be set after this or it would be lost.
        w.stats = {};
        w.stats.damage = chunk.damage;
        w.samples.clear();
        for (int i = 0; i < chunk.count; ++i) {
            add_point(w.stats, chunk.values[i], chunk.supplied[i], map);
        }
        if (picture != nullptr) {
            w.samples.reserve(static_cast<std::size_t>(chunk.count));
            for (int i = 0; i < chunk.count; ++i) {
                const ptx::point_values& v = chunk.values[i];
                w.samples.push_back(sample_of(v, !is_no_return(v)));
            }
        }
    }

    bool deliver(const ptx::point_chunk&, chunk_work& work) override {
        auto& w = static_cast<figures_work&>(work);
        // The shared stats and picture are touched here and not in process(), so gathering a chunk
        // needs no access to them.
        merge(*stats, w.stats);
        if (picture != nullptr) {
            picture->add(w.samples.data(), w.samples.size());
        }
        return true;
    }
};

} // namespace

struct point_figures::state {
    state(int thread_count, ptx::chunk_limits limits) : pass(thread_count, limits) {}
    ptx::point_pass pass;
    figures_consumer consumer;
};

point_figures::point_figures(int thread_count, ptx::chunk_limits limits)
    : state_(std::make_unique<state>(thread_count, limits)) {}

// Defined here, where state is complete, because unique_ptr needs the full type to delete it.
point_figures::~point_figures() = default;

std::int64_t point_figures::read_points(ptx::file_source& in, std::int64_t point_count,
                                        const ptx::affine_map& map, point_stats& stats,
                                        scan_picture* picture) {
    figures_consumer& consumer = state_->consumer;
    // Set anew on each call, since the consumer outlives the scan and would otherwise keep
    // pointers to the previous scan's targets.
    consumer.map = map;
    consumer.stats = &stats;
    consumer.picture = picture;
    return state_->pass.read_scan(in, point_count, consumer);
}

} // namespace rangekit::info
