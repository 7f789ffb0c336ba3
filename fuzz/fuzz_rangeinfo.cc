// Whole PTX inputs through rangeinfo's one pass (read_file_info), on the
// calling thread and on worker threads with chunks of a line or a few, and
// with pictures. Every figure must be that of a plain reading: the stream
// functions for the lines, ptx::read_point_line for the values, one point after
// another. The intensity sums are chunk sums in chunk order, so only the
// one-thread pass of whole chunks is held to the plain sum, where a scan
// fits one chunk; the threaded passes must give the figures of the
// one-thread pass. Both views are made of every record, and the JSON
// document must parse.
//
// Input: the PTX text. Messages are dropped; pictures are removed after
// each run.
#include "fuzz/fuzz_support.h"
#include "ptx/point_line.h"
#include "ptx/ptx_read.h"
#include "ptx/scan_header.h"
#include "rangeinfo/file_info.h"
#include "rangeinfo/point_stats.h"
#include "rangeinfo/views.h"

#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace rangekit;
using fuzz::check;

const std::string input_name = "scan.ptx";

struct plain_scan {
    ptx::scan_header header;
    info::point_stats stats;
    bool complete = false;
};

// The scans a plain reading finds, up to the first problem.
std::vector<plain_scan> plain_scans(std::string_view text) {
    std::istringstream stream{std::string(text)};
    ptx::stream_source in(stream);
    std::vector<plain_scan> scans;
    ptx::point_values values;
    for (;;) {
        plain_scan scan;
        if (ptx::read_scan_header(in, scan.header) != ptx::header_status::complete) {
            return scans;
        }
        const std::int64_t grid = scan.header.columns * scan.header.rows;
        std::int64_t lines = 0;
        for (; lines < grid; ++lines) {
            const std::string_view line = in.next_line();
            if (in.exhausted()) {
                break;
            }
            const int supplied = ptx::read_point_line(line, values);
            info::add_point(scan.stats, values, supplied, scan.header.map);
        }
        scan.complete = lines == grid;
        scans.push_back(scan);
        if (!scan.complete || in.at_end()) {
            return scans;
        }
    }
}

bool same_bits(double a, double b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

bool same_extent(const info::extent& a, const info::extent& b) {
    for (int i = 0; i < 3; ++i) {
        if (!same_bits(a.min[i], b.min[i]) || !same_bits(a.max[i], b.max[i])) {
            return false;
        }
    }
    return true;
}

bool same_header(const ptx::scan_header& a, const ptx::scan_header& b) {
    if (a.columns != b.columns || a.rows != b.rows) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        if (!same_bits(a.position[i], b.position[i])) {
            return false;
        }
        for (int j = 0; j < 3; ++j) {
            if (!same_bits(a.axes[i][j], b.axes[i][j])) {
                return false;
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            if (!same_bits(a.map.m[i][j], b.map.m[i][j])) {
                return false;
            }
        }
    }
    return true;
}

// Everything but the intensity sum.
bool same_figures(const info::point_stats& a, const info::point_stats& b) {
    return a.points == b.points && a.no_return == b.no_return && a.colour_lines == b.colour_lines &&
           same_extent(a.read, b.read) && same_extent(a.registered, b.registered) &&
           same_bits(a.intensity_min, b.intensity_min) &&
           same_bits(a.intensity_max, b.intensity_max);
}

struct pass_kind {
    int thread_count;
    ptx::chunk_limits chunks;
    bool pictures;
};

const pass_kind passes[] = {
    {1, {}, false},
    {3, {64, 1}, false},
    {2, {200, 3}, true},
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_scratch_directory("rangekit_fuzz_rangeinfo");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::in_scratch_directory here;
    const std::string_view text = fuzz::as_text(data, size);
    fuzz::write_file(input_name, text);
    const std::vector<plain_scan> expected = plain_scans(text);
    const fuzz::cerr_redirect quiet;
    std::vector<info::file_info> records;
    for (const pass_kind& pass : passes) {
        info::info_options options;
        options.thread_count = pass.thread_count;
        options.chunks = pass.chunks;
        options.pictures = pass.pictures;
        records.push_back(info::read_file_info(input_name, options));
        fuzz::remove_files_except({input_name});
        const info::file_info& got = records.back();
        check(got.scans.size() == expected.size(), "another number of scans");
        check(got.bytes && *got.bytes == size, "another size");
        bool error = got.scans.empty();
        for (const std::string& problem : got.problems) {
            error = error || problem.rfind("ERROR: ", 0) == 0;
        }
        check(got.failed == error, "failed does not tell the errors");
        check(expected.empty() || expected.back().complete || error, "a scan cut short unreported");
        for (std::size_t n = 0; n < expected.size(); ++n) {
            const info::scan_info& scan = got.scans[n];
            check(scan.index == n, "scan numbers out of order");
            check(same_header(scan.header, expected[n].header), "another header");
            check(same_figures(scan.stats, expected[n].stats), "other figures");
            check(scan.complete == expected[n].complete, "complete differs");
            const bool one_chunk = expected[n].stats.points <= ptx::chunk_limits{}.lines;
            check(pass.thread_count > 1 || !one_chunk ||
                      same_bits(scan.stats.intensity_sum, expected[n].stats.intensity_sum),
                  "another intensity sum");
            check(
                same_bits(scan.stats.intensity_sum, records.front().scans[n].stats.intensity_sum) ||
                    pass.chunks.lines != ptx::chunk_limits{}.lines,
                "the threads change the sum");
        }
        info::summary_text(got);
    }
    const nlohmann::json document = nlohmann::json::parse(info::json_document(records));
    check(document.at("files").size() == records.size(), "a document of other files");
    return 0;
}
