// Hostile inputs through rangeinfo, as the fault tests put them through the
// other programs: empty and binary files, NUL bytes, lines cut short, grids
// far larger than the file, lines of megabytes. Whatever the input: the
// messages of the other programs naming the file, standard output holding
// only a whole summary or a document that parses, a status that tells, and
// memory that does not grow with the grid or the lines (the pictures aside).

#include "tests/program_texts.h"
#include "tests/run_program.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace rangekit_test::texts;
using json = nlohmann::json;
using rangekit_test::program_result;
using rangekit_test::run_program;
using rangekit_test::sandbox;
using words = std::vector<std::string>;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizers_built_in = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool sanitizers_built_in = true;
#else
constexpr bool sanitizers_built_in = false;
#endif
#else
constexpr bool sanitizers_built_in = false;
#endif

// Shadow memory and valgrind's own make the figure meaningless there.
bool memory_is_measured() {
    return !sanitizers_built_in && std::getenv("RANGEKIT_PROGRAMS_UNDER_VALGRIND") == nullptr;
}

program_result run_info(const sandbox& box, const words& args) {
    words argv{"rangeinfo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(RANGEINFO_PATH, argv, box.path("."));
}

std::string binary_garbage(std::size_t size) {
    std::mt19937 generator(20270102u);
    std::string text(size, '\0');
    for (char& ch : text) {
        ch = static_cast<char>(generator() & 0xffu);
    }
    return text;
}

const std::string point = "1 2 3 0.5 10 20 30\n";
std::string counts(long first, long second) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n";
}

struct hostile_case {
    const char* name;
    std::string input;
    std::string err; // the messages about in.ptx, each naming it
    long scans;      // in the document
};

TEST(rangeinfo_fault_e2e, hostile_inputs) {
    using namespace std::string_literals;
    const std::string one_point = poses + identity + point;
    const std::string incomplete = "ERROR: found incomplete scan in file in.ptx\n";
    const std::string no_scan = "WARNING: could not find cols count in file in.ptx\n";
    const std::vector<hostile_case> cases = {
        {"empty file", "", no_scan, 0},
        {"blank lines", "\n\n\n", no_scan, 0},
        {"binary garbage", binary_garbage(128 * 1024), no_scan, 0},
        {"binary garbage after a scan", ptx_header(1, 1) + point + binary_garbage(128 * 1024),
         "WARNING: could not find cols count in file in.ptx\n", 1},
        {"NUL in a count line", ptx_header(1, 1) + point + "1\0\n"s + "1\n" + poses,
         "ERROR: could not find rows count in file in.ptx\n", 1},
        {"NUL in point lines", ptx_header(1, 2) + "0 0\0 0.5 0.25 0 0 7\n"s + point,
         damaged_warning(1, 11, "in.ptx"), 1},
        {"point line cut", ptx_header(1, 4) + point + point + "0 2 0.5 0.2", incomplete, 1},
        {"pose line cut", counts(2, 2) + "0 0 0\n1 0",
         "ERROR: could not find trasformation in file in.ptx\n", 0},
        {"matrix cut", counts(2, 2) + poses + "1 0 0 0\n0 1",
         "ERROR: could not find affine map in file in.ptx\n", 0},
        {"far more points than the file holds", counts(40000, 50000) + one_point, incomplete, 1},
        {"2147483647 x 1", counts(2147483647, 1) + one_point, incomplete, 1},
        {"1 x 2147483647", counts(1, 2147483647) + one_point, incomplete, 1},
        {"2147483647 x 2147483647", counts(2147483647, 2147483647) + one_point, incomplete, 1},
        {"65537 x 65537", counts(65537, 65537) + one_point, incomplete, 1},
        {"2147483648 x 1", counts(2147483648, 1) + one_point,
         "ERROR: could not find rows count in file in.ptx\n", 0},
        // The second line's number is too large for a double: no value, a damaged line.
        {"point lines of 3 MiB",
         ptx_header(1, 2) + "1 2 3 0.5 1 2 3" + std::string(3 << 20, ' ') + "9\n" +
             std::string(3 << 20, '7') + "\n",
         damaged_warning(1, 12, "in.ptx"), 1},
        {"header line of 3 MiB", counts(1, 1) + std::string(3 << 20, '0') + "\n" + poses,
         "ERROR: could not find trasformation in file in.ptx\n", 0},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        box.write("in.ptx", c.input);
        box.write("next.ptx", ptx_header(1, 1) + point);
        box.make_dir("p");
        const int status = c.err.find("ERROR: ") != std::string::npos || c.scans == 0 ? 2 : 0;
        for (const words& options : {words{"-threads", "1"}, words{}}) {
            SCOPED_TRACE(options.empty() ? "default threads" : "one thread");
            const words inputs = {"-in", "in.ptx", "next.ptx"};
            words args = inputs;
            args.insert(args.end(), options.begin(), options.end());
            const program_result text = run_info(box, args);
            EXPECT_EQ(text.exit_status, status);
            EXPECT_EQ(text.err, c.err);
            EXPECT_EQ(text.out.rfind("in.ptx: ", 0), 0u) << text.out.substr(0, 200);
            EXPECT_NE(text.out.find("\n\nnext.ptx: "), std::string::npos);
            if (memory_is_measured()) {
                EXPECT_LT(text.peak_rss_kib, 16 * 1024) << "peak resident memory in KiB";
            }

            args.push_back("-json");
            const program_result document = run_info(box, args);
            EXPECT_EQ(document.exit_status, status);
            EXPECT_EQ(document.err, c.err);
            const json files = json::parse(document.out).at("files");
            ASSERT_EQ(files.size(), 2u);
            EXPECT_EQ(files[0].at("scans").size(), static_cast<std::size_t>(c.scans));
            EXPECT_EQ(files[1].at("scans").size(), 1u);

            args.insert(args.end(), {"-png", "p"});
            const program_result pictures = run_info(box, args);
            EXPECT_EQ(pictures.exit_status, status);
            EXPECT_EQ(pictures.err, c.err);
            EXPECT_EQ(pictures.out, document.out);
            if (memory_is_measured()) {
                // The pictures of grids that the file holds little of take
                // memory for what it holds.
                EXPECT_LT(pictures.peak_rss_kib, 16 * 1024) << "peak resident memory in KiB";
            }
        }
    }
}

// Inputs that cannot be read: named in the message, in the document with
// no size.
TEST(rangeinfo_fault_e2e, inputs_that_cannot_be_read) {
    sandbox box;
    box.make_dir("folder");
    const words names = {"missing.ptx", "folder", "/proc/self/mem"};
    const words reasons = {no_such_file, is_a_directory, io_error};
    words args = {"-json", "-in"};
    args.insert(args.end(), names.begin(), names.end());
    const program_result r = run_info(box, args);
    EXPECT_EQ(r.exit_status, 2);
    std::string err;
    for (std::size_t i = 0; i < names.size(); ++i) {
        err += open_error(names[i], reasons[i]);
    }
    EXPECT_EQ(r.err, err);
    const json files = json::parse(r.out).at("files");
    ASSERT_EQ(files.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(files[i].at("path"), names[i]);
        EXPECT_TRUE(files[i].at("bytes").is_null());
    }
}

// Standard output that cannot take the summary: a message, and status 2.
TEST(rangeinfo_fault_e2e, standard_output_full) {
    sandbox box;
    box.write("a.ptx", ptx_header(1, 1) + point);
    const program_result r = run_program(
        "/bin/sh",
        {"sh", "-c", std::string("exec \"$0\" -in a.ptx -json >/dev/full"), RANGEINFO_PATH},
        box.path("."));
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(r.err, "ERROR: could not write standard output\n");
}

} // namespace
