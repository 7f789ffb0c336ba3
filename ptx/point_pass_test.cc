// The threaded point pass against reading the lines one after another: the
// same values in the same order at any number of threads and any chunk
// size, the neighbours a consumer asks for, and a consumer's failure.
#include "ptx/generated_text.h"
#include "ptx/point_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace rangekit::ptx {
namespace {

// A descriptor that reads the text from its start.
class text_file {
  public:
    // The text goes into an anonymous in-memory file. Writing leaves the offset at the end, so it
    // is set back to 0; without that a reader would find the end of the input at once.
    explicit text_file(const std::string& text) : fd_(::memfd_create("point_pass_test", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    ~text_file() { ::close(fd_); }
    // A copy would close the same descriptor a second time.
    text_file(const text_file&) = delete;
    text_file& operator=(const text_file&) = delete;
    // The descriptor stays owned by this object. The tests declare the text_file before the
    // file_source that reads it, so it is closed after the reader is gone.
    int fd() const { return fd_; }

  private:
    int fd_;
};

// What a consumer was given of a line, as text that compares exactly.
std::string describe(std::uint64_t scan, std::int64_t point, const point_values& v, int supplied) {
    std::ostringstream out;
    // Seventeen significant digits tell any two different finite doubles apart, so equal texts
    // mean equal values, not merely close ones.
    out.precision(17);
    out << scan << ' ' << point << ": " << v.x << ' ' << v.y << ' ' << v.z << ' ' << v.intensity
        << ' ' << v.red << ' ' << v.green << ' ' << v.blue << " (" << supplied << ')';
    return out.str();
}

// The text of one chunk's lines, filled by process on whichever thread has the chunk and read
// later by deliver.
struct kept_lines : point_consumer::chunk_work {
    std::vector<std::string> lines;
};

// Keeps every line it is delivered, in delivery order.
class recording_consumer : public point_consumer {
  public:
    // Needs no lock: only deliver appends here, and the pass calls it for one chunk at a time.
    std::vector<std::string> delivered;
    // Points before this are delivered; at it the pass is stopped.
    std::int64_t stop_at = -1;

    std::unique_ptr<chunk_work> make_work() override { return std::make_unique<kept_lines>(); }
    void process(const point_chunk& chunk, chunk_work& work) override {
        auto& kept = static_cast<kept_lines&>(work);
        // The work stays with its buffer from chunk to chunk, so the lines of the chunk it served
        // before must go first or they would be delivered again.
        kept.lines.clear();
        for (int i = 0; i < chunk.count; ++i) {
            kept.lines.push_back(
                describe(chunk.scan, chunk.first_point + i, chunk.values[i], chunk.supplied[i]));
        }
    }
    bool deliver(const point_chunk& chunk, chunk_work& work) override {
        const auto& kept = static_cast<const kept_lines&>(work);
        delivered.insert(delivered.end(), kept.lines.begin(), kept.lines.end());
        // A negative stop_at never stops the pass. The lines are kept before this test, so the
        // chunk that runs past stop_at still counts as delivered: with stop_at 100, a chunk of
        // points 98 to 104 ends at 105 and gives false, leaving 105 lines.
        return stop_at < 0 || chunk.first_point + chunk.count <= stop_at;
    }
};

// The plain way: the lines one after another, the values carried on from
// line to line and from scan to scan.
std::vector<std::string> read_one_by_one(const std::vector<std::vector<std::string>>& scans) {
    std::vector<std::string> out;
    // Declared outside both loops on purpose: a short line keeps what the line before left here,
    // across the border between scans too.
    point_values values;
    for (std::size_t s = 0; s < scans.size(); ++s) {
        for (std::size_t i = 0; i < scans[s].size(); ++i) {
            const int supplied = read_point_line(scans[s][i], values);
            out.push_back(describe(s, static_cast<std::int64_t>(i), values, supplied));
        }
    }
    return out;
}

// Point lines that supply every number of values, so that chunks of any
// size start on lines that need the values from before.
std::vector<std::vector<std::string>> generated_scans(std::uint64_t seed) {
    text_maker random(seed);
    std::vector<std::vector<std::string>> scans(3);
    // The scan of a single line in the middle makes the carried values pass through a scan that is
    // one chunk long before the third scan takes them up.
    const std::size_t sizes[] = {700, 1, 333};
    for (std::size_t s = 0; s < scans.size(); ++s) {
        for (std::size_t i = 0; i < sizes[s]; ++i) {
            std::string line;
            // A line may get no words at all and then takes all seven values from before; eight
            // words are one more than a line can supply.
            const int words = static_cast<int>(random.below(9));
            for (int w = 0; w < words; ++w) {
                if (w > 0) {
                    line += ' ';
                }
                // The first four words fall where x, y, z and intensity are read, the later ones
                // on the colours, where numbers may exceed 255, the largest a byte holds.
                line.append(w < 4 ? random.printed_double() : std::to_string(random.below(300)));
            }
            if (random.chance(10)) {
                line += " junk";
            }
            scans[s].push_back(line);
        }
    }
    return scans;
}

// Puts the scans straight after one another with nothing between them, so only the counts given to
// read_scan tell where one ends. The last line gets its line end as well.
std::string joined(const std::vector<std::vector<std::string>>& scans, const char* end) {
    std::string text;
    for (const auto& scan : scans) {
        for (const std::string& line : scan) {
            text += line + end;
        }
    }
    return text;
}

TEST(PointPass, EveryThreadCountAndChunkSizeGivesTheLinesInOrder) {
    const auto scans = generated_scans(11);
    const std::vector<std::string> expected = read_one_by_one(scans);
    for (const char* end : {"\n", "\r\n"}) {
        for (const int threads : {1, 2, 3, 8}) {
            // Limits of 1 make each line a chunk of its own, so every short line depends on
            // another chunk. The default limit of 4096 lines is above the longest scan here, 700
            // lines.
            for (const chunk_limits limits : {chunk_limits{1, 1}, chunk_limits{64, 3},
                                              chunk_limits{4096, 50}, chunk_limits{}}) {
                SCOPED_TRACE(testing::Message() << "threads " << threads << ", chunks of "
                                                << limits.lines << " lines or " << limits.bytes
                                                << " bytes, CR LF " << (end[0] == '\r'));
                text_file file(joined(scans, end));
                file_source in(file.fd());
                // One pass and one source serve all three scans. A new pass for each would start
                // again from zero values and scan number 0, and the expected lines would not
                // match.
                point_pass pass(threads, limits);
                recording_consumer consumer;
                for (const auto& scan : scans) {
                    const auto count = static_cast<std::int64_t>(scan.size());
                    EXPECT_EQ(pass.read_scan(in, count, consumer), count);
                }
                EXPECT_EQ(consumer.delivered, expected);
            }
        }
    }
}

TEST(PointPass, StopsAtTheEndOfTheInputAndWhenTheConsumerSays) {
    const auto scans = generated_scans(12);
    const std::vector<std::string> expected = read_one_by_one({scans[0]});
    for (const int threads : {1, 3}) {
        SCOPED_TRACE(threads);
        {
            // A scan that announces more lines than the file holds.
            text_file file(joined({scans[0]}, "\n"));
            file_source in(file.fd());
            point_pass pass(threads, {64, 7});
            recording_consumer consumer;
            // The result counts the lines really read, so it is 700 here and not the number
            // announced.
            EXPECT_EQ(pass.read_scan(in, 100000, consumer), 700);
            EXPECT_EQ(consumer.delivered, expected);
        }
        {
            text_file file(joined({scans[0]}, "\n"));
            file_source in(file.fd());
            point_pass pass(threads, {64, 7});
            recording_consumer consumer;
            consumer.stop_at = 100;
            const std::int64_t read = pass.read_scan(in, 700, consumer);
            // Lines read are not lines delivered: chunks already cut when the consumer stops count
            // here but never reach it. The exact number depends on the threads, so only bounds are
            // checked.
            EXPECT_GE(read, 100);
            EXPECT_LT(read, 700);
            // Delivered up to the chunk that stopped it, nothing after.
            ASSERT_GE(consumer.delivered.size(), 100u);
            ASSERT_LT(consumer.delivered.size(), 100u + 7);
            EXPECT_TRUE(
                std::equal(consumer.delivered.begin(), consumer.delivered.end(), expected.begin()));
        }
    }
}

// A neighbour's work is read while its own finish writes: apart.
struct grid_work : point_consumer::chunk_work {
    // Not atomic, because process writes it before any finish that reads it may start. No chunk
    // begins at -1, so work that was never processed shows up.
    std::int64_t processed_point = -1; // the first point of the chunk processed last
    std::atomic<bool> finished{false};
};

// With a reach: which grid lines each finish was given, and the order of
// delivery.
class neighbour_consumer : public point_consumer {
  public:
    std::int64_t line_size = 1;
    int reach = 0;
    std::int64_t lines_in_scan = 0;
    std::vector<std::int64_t> delivered_points;
    // Guards faults, which finish may add to from several threads at once.
    std::mutex mutex;
    std::vector<std::string> faults;

    std::unique_ptr<chunk_work> make_work() override { return std::make_unique<grid_work>(); }
    void process(const point_chunk& chunk, chunk_work& work) override {
        auto& w = static_cast<grid_work&>(work);
        w.processed_point = chunk.first_point;
        // Work is reused, so a true left by an earlier chunk would hide one delivered without its
        // finish.
        w.finished = false;
    }
    // Collects the grid lines held by the given chunks, then checks that every line within reach
    // is among them. Faults are noted rather than asserted, and the test looks at them after the
    // pass.
    void finish(const point_chunk& chunk, chunk_work& work,
                const std::vector<neighbour>& neighbours) override {
        std::set<std::int64_t> lines;
        bool self = false;
        for (const neighbour& n : neighbours) {
            self = self || n.chunk == &chunk;
            if (static_cast<const grid_work&>(*n.work).processed_point != n.chunk->first_point) {
                note("a neighbour not processed");
            }
            for (std::int64_t p = n.chunk->first_point; p < n.chunk->first_point + n.chunk->count;
                 p += line_size) {
                lines.insert(p / line_size);
            }
        }
        const std::int64_t first = chunk.first_point / line_size;
        const std::int64_t end = (chunk.first_point + chunk.count + line_size - 1) / line_size;
        for (std::int64_t line = std::max<std::int64_t>(0, first - reach);
             line < std::min(lines_in_scan, end + reach); ++line) {
            if (lines.count(line) == 0) {
                note("line " + std::to_string(line) + " missing for the chunk at " +
                     std::to_string(chunk.first_point));
            }
        }
        // Checking the start is enough to catch a chunk that ends inside a grid line when another
        // follows, since that one would then start off a multiple of line_size.
        if (!self || chunk.first_point % line_size != 0) {
            note("not whole grid lines, or without itself");
        }
        static_cast<grid_work&>(work).finished = true;
    }
    bool deliver(const point_chunk& chunk, chunk_work& work) override {
        auto& w = static_cast<grid_work&>(work);
        if (!w.finished) {
            note("delivered before it was finished");
        }
        delivered_points.push_back(chunk.first_point);
        return true;
    }

  private:
    void note(const std::string& fault) {
        std::lock_guard lock(mutex);
        faults.push_back(fault);
    }
};

TEST(PointPass, AReachGivesEveryChunkTheGridLinesAroundIt) {
    struct shape {
        std::int64_t line_size;
        int lines;
        int reach;
        chunk_limits limits;
    };
    // Among these are grid lines of a single point, chunks smaller than the reach, so that several
    // are needed on each side, and a scan of one grid line with no neighbours at all.
    const shape shapes[] = {
        {5, 40, 2, {1, 1}},    {5, 40, 3, {64, 4}}, {1, 300, 1, {1, 1}},
        {37, 11, 2, {32, 50}}, {3, 1, 2, {1, 1}},   {2, 4000, 2, {}},
    };
    for (const shape& g : shapes) {
        for (const int threads : {1, 2, 5}) {
            SCOPED_TRACE(testing::Message() << g.line_size << " x " << g.lines << ", reach "
                                            << g.reach << ", threads " << threads);
            std::string text;
            for (std::int64_t i = 0; i < g.line_size * g.lines; ++i) {
                text += std::to_string(i) + " 1 2 0.5\n";
            }
            text_file file(text);
            file_source in(file.fd());
            point_pass pass(threads, g.limits);
            neighbour_consumer consumer;
            consumer.line_size = g.line_size;
            consumer.reach = g.reach;
            consumer.lines_in_scan = g.lines;
            EXPECT_EQ(pass.read_scan(in, g.line_size * g.lines, consumer, {g.line_size, g.reach}),
                      g.line_size * g.lines);
            // Comparing with an empty list, rather than testing for emptiness, prints the faults
            // when it fails. No chunk is in flight by now, so the mutex is not needed.
            EXPECT_EQ(consumer.faults, std::vector<std::string>{});
            EXPECT_TRUE(
                std::is_sorted(consumer.delivered_points.begin(), consumer.delivered_points.end()));
            ASSERT_FALSE(consumer.delivered_points.empty());
            EXPECT_EQ(consumer.delivered_points.front(), 0);
        }
    }
}

// Throws std::bad_alloc in one step of one chunk.
class failing_consumer : public recording_consumer {
  public:
    std::int64_t fail_at = 0; // the first point of the chunk that fails
    int step = 0;             // 0 process, 1 deliver, 2 make_work

    std::unique_ptr<chunk_work> make_work() override {
        // Fails at the first call, before there is any work to process into; fail_at plays no
        // part.
        if (step == 2) {
            throw std::bad_alloc();
        }
        return recording_consumer::make_work();
    }
    void process(const point_chunk& chunk, chunk_work& work) override {
        if (step == 0 && contains(chunk)) {
            throw std::bad_alloc();
        }
        recording_consumer::process(chunk, work);
    }
    bool deliver(const point_chunk& chunk, chunk_work& work) override {
        // Thrown before the base class records anything, so the failing chunk leaves no lines in
        // delivered.
        if (step == 1 && contains(chunk)) {
            throw std::bad_alloc();
        }
        return recording_consumer::deliver(chunk, work);
    }

  private:
    bool contains(const point_chunk& chunk) const {
        // Where chunks end depends on the bytes in their lines, so the failing point is looked for
        // inside the chunk. The end is excluded, so just one chunk matches: with fail_at 350,
        // points 345 to 349 do not.
        return chunk.first_point <= fail_at && fail_at < chunk.first_point + chunk.count;
    }
};

TEST(PointPass, AConsumersFailureEndsThePassAndIsThrownToTheCaller) {
    const auto scans = generated_scans(13);
    const std::vector<std::string> expected = read_one_by_one({scans[0]});
    for (const int step : {0, 1, 2}) {
        for (const int threads : {1, 2, 6}) {
            // The first line, the one after it, the middle and the last of 700, where no chunk
            // follows the failing one.
            for (const std::int64_t fail_at : {0, 1, 350, 699}) {
                SCOPED_TRACE(testing::Message()
                             << "step " << step << ", threads " << threads << ", at " << fail_at);
                text_file file(joined({scans[0]}, "\n"));
                file_source in(file.fd());
                point_pass pass(threads, {64, 5});
                failing_consumer consumer;
                consumer.step = step;
                consumer.fail_at = fail_at;
                EXPECT_THROW(pass.read_scan(in, 700, consumer), std::bad_alloc);
                // What was delivered is the start of the scan, in order.
                ASSERT_LE(consumer.delivered.size(), expected.size());
                EXPECT_TRUE(std::equal(consumer.delivered.begin(), consumer.delivered.end(),
                                       expected.begin()));
                // The chunk holding fail_at and those after it must not arrive, so at most the
                // fail_at lines before it do: none for 0.
                if (step != 2) {
                    EXPECT_LE(static_cast<std::int64_t>(consumer.delivered.size()), fail_at);
                }
            }
        }
    }
}

} // namespace
} // namespace rangekit::ptx
