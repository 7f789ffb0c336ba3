// rangeinfo when reading an input fails after it was opened (the fault library's
// fail_read_after=1: the read() after the first block fails with EIO), at a place of the
// input that each case chooses: the one message "could not read file NAME" for it, the
// scans read before the failure in the document (a scan whose point lines were being read
// as incomplete), their pictures and none of the scan being read, then the next input
// read whole; status 2.

#include "tests/faults/fault_run.h"
#include "tests/program_texts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace rangekit_test::texts;
using namespace rangekit_test::faults;
using json = nlohmann::json;
using words = std::vector<std::string>;

// rangeinfo reads an input in blocks of this size.
constexpr std::size_t block = std::size_t{1} << 17;

std::string point(unsigned o, unsigned j) {
    return std::to_string(o) + " " + std::to_string(j) + " 0.5 0.25 " + std::to_string(o) + " " +
           std::to_string(j) + " 7\n";
}
std::string scan(unsigned first, unsigned second) {
    std::string text = ptx_header(first, second);
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            text += point(o, j);
        }
    }
    return text;
}

// `before`, a comment line and `at_the_cut`, exactly one block.
std::string first_block(const std::string& before, const std::string& at_the_cut) {
    const std::size_t used = before.size() + at_the_cut.size();
    if (used + 2 > block) {
        throw std::logic_error("the first block cannot hold the text before the cut");
    }
    return before + "#" + std::string(block - used - 2, 'x') + "\n" + at_the_cut;
}

struct read_error_case {
    const char* name;
    std::string input;
    unsigned whole_scans; // read before the failure
    bool cut_scan;        // and one whose point lines were being read
};

TEST(rangeinfo_read_error_e2e, the_scans_read_before_the_failure) {
    const std::string small = scan(1, 1);
    const std::string large = scan(80, 80); // more than one chunk
    const std::vector<read_error_case> cases = {
        {"among the point lines of the first scan", large + small, 0, true},
        {"among the point lines of a later scan", small + large + small, 1, true},
        {"where the next scan's first count is due",
         first_block(small + scan(40, 40), "") + small + scan(2, 2), 2, false},
        {"between a scan's two counts",
         first_block(small, "1\n") + "1\n" + poses + identity + point(0, 0) + small, 1, false},
        {"among a scan's matrix lines",
         first_block(small, "1\n1\n" + poses + identity.substr(0, 13)) + identity.substr(13) +
             point(0, 0) + small,
         1, false},
    };
    scratch_dir probe_dir;
    if (!faults_reach(RANGEINFO_PATH, {"rangeinfo", "-in", "probe.ptx"}, probe_dir.path())) {
        GTEST_SKIP() << "the fault library does not reach the program's file calls in this "
                     << "build (LD_PRELOAD=" << preload_list() << ")";
    }
    for (const read_error_case& c : cases) {
        for (const words& flags : {words{"-threads", "1"}, words{"-threads", "4"}}) {
            SCOPED_TRACE(std::string(c.name) + " " + flags[1]);
            ASSERT_GT(c.input.size(), block);
            scratch_dir box;
            const fs::path in = box.path() / "in";
            const fs::path pictures = box.path() / "pictures";
            fs::create_directories(in);
            fs::create_directories(pictures);
            write_file(in / "multi.ptx", c.input);
            write_file(in / "next.ptx", scan(2, 3));
            words argv{"rangeinfo",
                       "-json",
                       "-png",
                       pictures.string(),
                       "-in",
                       (in / "multi.ptx").string(),
                       (in / "next.ptx").string()};
            argv.insert(argv.end(), flags.begin(), flags.end());
            const fault_settings faults{"fail_read_after=1", (box.path() / "log").string(), ""};
            const run_outcome r = run_with_faults(RANGEINFO_PATH, argv, box.path(), faults,
                                                  box.path() / "out", box.path() / "err");
            const std::string message =
                "ERROR: could not read file " + (in / "multi.ptx").string() + ": " + io_error;
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_EQ(r.err, message + "\n");
            EXPECT_EQ(read_fault_log(box.path() / "log").lines, words{"read"});
            const json files = json::parse(r.out).at("files");
            ASSERT_EQ(files.size(), 2u);
            const json& scans = files[0].at("scans");
            ASSERT_EQ(scans.size(), c.whole_scans + (c.cut_scan ? 1 : 0));
            for (unsigned n = 0; n < scans.size(); ++n) {
                EXPECT_EQ(scans[n].at("complete").get<bool>(), n < c.whole_scans) << n;
            }
            EXPECT_EQ(files[0].at("problems"), json::array({message}));
            EXPECT_EQ(files[1].at("scans").size(), 1u);
            std::set<std::string> expected = {"next_0.png"};
            for (unsigned n = 0; n < c.whole_scans; ++n) {
                expected.insert("multi_" + std::to_string(n) + ".png");
            }
            std::set<std::string> found;
            for (const fs::directory_entry& e : fs::directory_iterator(pictures)) {
                found.insert(e.path().filename().string());
            }
            EXPECT_EQ(found, expected);
        }
    }
}

} // namespace
