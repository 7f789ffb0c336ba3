// Whole-program tests of rangethin and rangeconv against hostile inputs and a failing
// machine: full and read-only file systems, inputs that are empty, binary or hold NUL
// bytes, lines of a hundred megabytes, counts at and beyond the 32-bit limits, and ten
// thousand inputs on one command line. Each case runs both built programs and checks the
// exit status, every byte of standard error, every file left behind and its bytes, that the
// next input on the command line is still processed, and that the program's peak memory
// stays under a fixed bound.
//
// Faults the other end-to-end files already cover are not repeated here: an input that is
// a directory or /proc/self/mem (rangethin_e2e_files.unreadable_input_creates_no_output,
// rangeconv_e2e_files.unusable_inputs_and_outputs_are_reported_and_the_next_input_goes_on;
// both come back below only as names among ten thousand), an output name held by a
// directory (the same rangeconv test, rangethin_e2e_files.output_name_held_by_a_directory_
// cannot_be_opened), pose and matrix lines cut by the end of the input
// (rangethin_e2e_end_of_input.*, rangeconv_e2e_end_of_input.complete_and_broken_scans) and
// writes past the file size limit (both files).

#include "tests/program_texts.h"
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace rangekit_test::texts;

namespace fs = std::filesystem;
using rangekit_test::program_result;
using rangekit_test::sandbox;
using words = std::vector<std::string>;
using file_set = std::set<std::string>;

// Both programs read and write through fixed buffers: their memory must not grow with the
// input, the length of its lines or the number of inputs. rangeconv's threads each hold a
// few chunks of point lines and their vertices.
constexpr long memory_bound_kib = 16 * 1024;
long conv_memory_bound_kib(int threads) {
    return 8 * 1024 + 4 * 1024 * static_cast<long>(threads);
}

// rangeconv's threads without -threads: the processors it may run on, at most 16.
int default_conv_threads() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof set, &set) == 0 ? std::clamp(CPU_COUNT(&set), 1, 16) : 1;
}

// Every rangeconv case runs with the default number of threads and with four.
struct conv_threads {
    words flags;
    int threads;
    std::string name;
};
std::vector<conv_threads> conv_thread_variants() {
    return {{{}, default_conv_threads(), ""}, {{"-threads", "4"}, 4, " -threads 4"}};
}
words with(words args, const conv_threads& variant) {
    args.insert(args.end(), variant.flags.begin(), variant.flags.end());
    return args;
}

// The sanitizers' shadow memory and their quarantine of freed blocks grow a program's
// resident memory, and this process's own, whatever the program does: in such a build,
// which compiles the programs the same way, the bound is not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizers_built_in = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) ||                         \
    __has_feature(thread_sanitizer)
constexpr bool sanitizers_built_in = true;
#else
constexpr bool sanitizers_built_in = false;
#endif
#else
constexpr bool sanitizers_built_in = false;
#endif

// Nor when the programs run under valgrind (tests/valgrind_e2e.sh): their memory is then
// valgrind's.
bool memory_is_measured() {
    return !sanitizers_built_in && std::getenv("RANGEKIT_PROGRAMS_UNDER_VALGRIND") == nullptr;
}

constexpr std::uint64_t mib = std::uint64_t{1} << 20;

// --- file contents -----------------------------------------------------------------------

// File content as runs of repeated text, so that files of a hundred megabytes are written
// and compared a block at a time. This process must stay small: what it holds at a fork
// counts in the child's peak memory.
struct repeated_text {
    std::string text;
    std::uint64_t times = 1;
};
using content = std::vector<repeated_text>;

content bytes(const std::string& text) {
    return {repeated_text{text, 1}};
}
content repeat(const std::string& text, std::uint64_t times) {
    return {repeated_text{text, times}};
}
content operator+(content a, const content& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
content operator+(content a, const std::string& b) {
    return a + bytes(b);
}
content operator+(const std::string& a, const content& b) {
    return bytes(a) + b;
}

std::uint64_t size_of(const content& c) {
    std::uint64_t size = 0;
    for (const repeated_text& r : c) {
        size += r.text.size() * r.times;
    }
    return size;
}

// Hands the content to emit in blocks of at most about 64 KiB each.
template <class Emit> void for_each_block(const content& c, Emit emit) {
    for (const repeated_text& r : c) {
        if (r.times == 1 || r.text.empty()) {
            for (std::uint64_t i = 0; i < r.times; ++i) {
                emit(std::string_view(r.text));
            }
            continue;
        }
        const std::uint64_t per_block = std::max<std::uint64_t>(1, 65536 / r.text.size());
        std::string block;
        for (std::uint64_t i = 0; i < std::min(per_block, r.times); ++i) {
            block += r.text;
        }
        for (std::uint64_t i = 0; i < r.times / per_block; ++i) {
            emit(std::string_view(block));
        }
        const std::uint64_t rest = r.times % per_block;
        emit(std::string_view(block).substr(0, rest * r.text.size()));
    }
}

std::string flatten(const content& c) {
    std::string text;
    for_each_block(c, [&](std::string_view block) { text += block; });
    return text;
}

void write_content(const fs::path& path, const content& c) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    for_each_block(c, [&](std::string_view block) {
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    });
    out.close();
    EXPECT_TRUE(out.good()) << path;
}

// Compares the file with the content block by block and names the first byte that differs.
testing::AssertionResult file_holds(const fs::path& path, const content& expected) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        return testing::AssertionFailure() << path << " cannot be read";
    }
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> difference;
    std::string got;
    for_each_block(expected, [&](std::string_view block) {
        if (difference) {
            return;
        }
        got.resize(block.size());
        in.read(got.data(), static_cast<std::streamsize>(block.size()));
        const auto read = static_cast<std::size_t>(in.gcount());
        const auto end = block.begin() + static_cast<std::ptrdiff_t>(read);
        const auto first_difference = std::mismatch(block.begin(), end, got.begin()).first;
        if (first_difference != end || read < block.size()) {
            difference = offset + static_cast<std::uint64_t>(first_difference - block.begin());
            return;
        }
        offset += block.size();
    });
    if (difference) {
        return testing::AssertionFailure() << path << " differs from byte " << *difference
                                           << " on, of " << size_of(expected) << " expected";
    }
    if (in.peek() != std::ifstream::traits_type::eof()) {
        return testing::AssertionFailure()
               << path << " goes on after the " << size_of(expected) << " bytes expected";
    }
    return testing::AssertionSuccess();
}

// Small files are compared as text, so that a failure shows both; large ones a block at
// a time.
void expect_file(const sandbox& box, const std::string& name, const content& expected) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(box.root() / name, error);
    if (error) {
        ADD_FAILURE() << name << " is missing";
    } else if (size <= 4096 && size_of(expected) <= 4096) {
        EXPECT_EQ(box.read(name), flatten(expected)) << name;
    } else {
        EXPECT_TRUE(file_holds(box.root() / name, expected));
    }
}

void expect_flat_memory(const program_result& r, const std::string& what,
                        long bound_kib = memory_bound_kib) {
    EXPECT_GT(r.peak_rss_kib, 0) << what;
    if (memory_is_measured()) {
        EXPECT_LT(r.peak_rss_kib, bound_kib) << what << ": peak resident memory in KiB";
    }
    std::string key = "peak_rss_kib_" + what;
    for (char& ch : key) {
        if (!std::isalnum(static_cast<unsigned char>(ch))) {
            ch = '_';
        }
    }
    testing::Test::RecordProperty(key, std::to_string(r.peak_rss_kib));
}

// --- scans -------------------------------------------------------------------------------

const std::string poses = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n";
const std::string matrix = "1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

std::string counts(std::uint64_t first, std::uint64_t second) {
    return std::to_string(first) + "\n" + std::to_string(second) + "\n";
}
std::string header(std::uint64_t first, std::uint64_t second) {
    return counts(first, second) + poses + matrix;
}
// Point line (o, j) names its position along the first and the second count, in its
// coordinates and in its colour.
std::string point(unsigned o, unsigned j) {
    return std::to_string(o) + " " + std::to_string(j) + " 0.5 0.25 " + std::to_string(o) + " " +
           std::to_string(j) + " 7\n";
}
std::string scan(unsigned first, unsigned second) {
    std::string text = header(first, second);
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            text += point(o, j);
        }
    }
    return text;
}

// What rangeconv makes of point(o, j).
std::string vertex(unsigned o, unsigned j) {
    return std::to_string(o) + " " + std::to_string(j) + " 0.5 " + std::to_string(o) + " " +
           std::to_string(j) + " 7 255 0.25 \n";
}
std::string scan_ply(unsigned first, unsigned second) {
    std::string vertices;
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; ++j) {
            vertices += vertex(o, j);
        }
    }
    return ply(std::uint64_t{first} * second, vertices);
}

// Every byte value, from a generator with a fixed seed: the same bytes on every run.
std::string binary_garbage(std::size_t size) {
    std::mt19937 generator(20261222u);
    std::string text(size, '\0');
    for (char& ch : text) {
        ch = static_cast<char>(generator() & 0xffu);
    }
    return text;
}

// --- one hostile input through both programs ---------------------------------------------

// The input is in/in.ptx, given by its absolute name and followed by in/next.ptx, a good
// 1 x 1 scan. rangethin (-rs 2 -cs 2) writes into thin/, rangeconv into conv/. The
// messages name the input in_name, which stands for that absolute name.
const std::string in_name = "<in/in.ptx>";
std::string naming_input(std::string text, const std::string& input) {
    for (std::size_t at; (at = text.find(in_name)) != std::string::npos;) {
        text.replace(at, in_name.size(), input);
    }
    return text;
}

struct hostile_case {
    const char* name;
    content input;
    std::string thin_err;           // before the next input's message
    std::optional<content> thinned; // thin/in_2X2.ptx; none: no such file remains
    std::string conv_err;           // between the announcement and the next input
    std::vector<content> converted; // conv/in_0.ply, conv/in_1.ply, ...
};

void check_hostile_cases(const std::vector<hostile_case>& cases) {
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        write_content(box.root() / "in/in.ptx", c.input);
        box.write("in/next.ptx", scan(1, 1));
        box.make_dir("thin");
        box.make_dir("conv");
        const std::string input = box.path("in/in.ptx");
        const std::string next = box.path("in/next.ptx");

        const program_result thin = box.run_in("thin", RANGETHIN_PATH, "rangethin",
                                               {"-in", input, next, "-rs", "2", "-cs", "2"});
        EXPECT_EQ(thin.exit_status, run_status(c.thin_err, c.thinned.has_value()));
        EXPECT_EQ(thin.err, naming_input(c.thin_err, input) + rows_warning(next));
        expect_flat_memory(thin, std::string(c.name) + " rangethin");

        for (const conv_threads& variant : conv_thread_variants()) {
            SCOPED_TRACE("rangeconv" + variant.name);
            fs::remove_all(box.root() / "conv");
            box.make_dir("conv");
            const program_result conv = box.run_in("conv", RANGECONV_PATH, "rangeconv",
                                                   with({"-in", input, next}, variant));
            EXPECT_EQ(conv.exit_status, run_status(c.conv_err, !c.converted.empty()));
            EXPECT_EQ(conv.err, not_applied + naming_input(c.conv_err, input));
            expect_flat_memory(conv, std::string(c.name) + " rangeconv" + variant.name,
                               conv_memory_bound_kib(variant.threads));

            file_set expected{"in/",   "in/in.ptx",         "in/next.ptx",    "thin/",
                              "conv/", "thin/next_2X2.ptx", "conv/next_0.ply"};
            if (c.thinned) {
                expected.insert("thin/in_2X2.ptx");
                expect_file(box, "thin/in_2X2.ptx", *c.thinned);
            }
            for (std::size_t k = 0; k < c.converted.size(); ++k) {
                const std::string name = "conv/in_" + std::to_string(k) + ".ply";
                expected.insert(name);
                expect_file(box, name, c.converted[k]);
            }
            EXPECT_EQ(box.entries(), expected);
            expect_file(box, "thin/next_2X2.ptx", bytes(scan(1, 1)));
            expect_file(box, "conv/next_0.ply", bytes(scan_ply(1, 1)));
        }
    }
}

TEST(fault_e2e_inputs, empty_and_binary_inputs) {
    // The first 64 KiB of these bytes hold no empty line, the first 128 KiB two: lines of
    // text where a count is due are passed over up to an empty line or the end of the input.
    const std::string short_garbage = binary_garbage(64 * 1024);
    const std::string garbage = binary_garbage(128 * 1024);
    const std::string no_scan = rows_warning(in_name) + no_scan_error(in_name);
    check_hostile_cases({
        {"empty file", bytes(""), no_scan, std::nullopt, cols_warning(in_name), {}},
        {"binary garbage without empty lines",
         bytes(short_garbage),
         no_scan,
         std::nullopt,
         cols_warning(in_name),
         {}},
        {"binary garbage", bytes(garbage), no_scan, std::nullopt, cols_warning(in_name), {}},
        {"binary garbage after a scan",
         bytes(scan(1, 1) + garbage),
         rows_warning(in_name),
         std::nullopt,
         cols_warning(in_name),
         {bytes(scan_ply(1, 1))}},
    });
}

TEST(fault_e2e_inputs, nul_bytes) {
    using namespace std::string_literals;
    // A count line with a NUL is no count and is passed over: the line after it is taken
    // for the first count, and no second count follows before the end.
    const std::string nul_count = "1\0\n"s + header(1, 1).substr(2) + point(0, 0);
    // Each number ends at the NUL, as at any other character that is no part of one: both
    // lines are damaged, one giving two values, the other four and more.
    const std::string line0 = "0 0\0 0.5 0.25 0 0 7\n"s;
    const std::string line2 = "0 2 0.5 0.25\0 0 2 7\n"s;
    check_hostile_cases({
        {"in a count line",
         bytes(scan(1, 1) + nul_count),
         columns_error(in_name),
         bytes(scan(1, 1) + "1\n"),
         rows_error(in_name),
         {bytes(scan_ply(1, 1))}},
        {"in point lines",
         bytes(header(1, 3) + line0 + point(0, 1) + line2),
         rows_warning(in_name),
         bytes(header(1, 2) + line0 + line2),
         damaged_warning(2, 11, in_name),
         {bytes(ply(3, "0 0 0 0 0 0 255 0 \n" + vertex(0, 1) + "0 2 0.5 0 1 7 255 0.25 \n"))}},
    });
}

TEST(fault_e2e_inputs, input_ends_in_the_middle_of_a_point_line) {
    const std::string cut = scan(1, 1) + header(1, 4) + point(0, 0) + point(0, 1) + "0 2 0.5 0.2";
    check_hostile_cases({
        {"third of four point lines cut",
         bytes(cut),
         incomplete_error(in_name),
         bytes(scan(1, 1) + header(1, 2) + point(0, 0) + "0 2 0.5 0.2\n"),
         incomplete_error(in_name),
         {bytes(scan_ply(1, 1)),
          bytes(ply(3, vertex(0, 0) + vertex(0, 1) + "0 2 0.5 0 1 7 255 0.2 \n"))}},
    });
}

// Counts are read as 32-bit values, but a grid of two of them has up to 62 bits of points.
TEST(fault_e2e_inputs, counts_at_and_beyond_the_32_bit_limits) {
    const std::string one_line = poses + matrix + point(0, 0);
    check_hostile_cases({
        {"far more points than the file holds",
         bytes(header(40000, 50000) + point(0, 0) + point(0, 1)),
         incomplete_error(in_name),
         bytes(header(20000, 25000) + point(0, 0)),
         incomplete_error(in_name),
         {bytes(ply(2, vertex(0, 0) + vertex(0, 1)))}},
        {"2147483647 x 1",
         bytes(counts(2147483647, 1) + one_line),
         incomplete_error(in_name),
         bytes(counts(1073741824, 1) + one_line),
         incomplete_error(in_name),
         {bytes(ply(1, vertex(0, 0)))}},
        {"1 x 2147483647",
         bytes(counts(1, 2147483647) + one_line),
         incomplete_error(in_name),
         bytes(counts(1, 1073741824) + one_line),
         incomplete_error(in_name),
         {bytes(ply(1, vertex(0, 0)))}},
        {"2147483647 x 2147483647",
         bytes(counts(2147483647, 2147483647) + one_line),
         incomplete_error(in_name),
         bytes(counts(1073741824, 1073741824) + one_line),
         too_large_error(in_name),
         {}},
        // 2^32 points: a 32-bit product would be 0
        {"65536 x 65536",
         bytes(counts(65536, 65536) + one_line),
         incomplete_error(in_name),
         bytes(counts(32768, 32768) + one_line),
         too_large_error(in_name),
         {}},
        // a 32-bit product would be 131073
        {"65537 x 65537",
         bytes(counts(65537, 65537) + one_line),
         incomplete_error(in_name),
         bytes(counts(32769, 32769) + one_line),
         too_large_error(in_name),
         {}},
        // no count: passed over, so the second count line is taken for the first
        {"2147483648 x 1",
         bytes(counts(2147483648, 1) + one_line),
         columns_error(in_name),
         bytes("1\n"),
         rows_error(in_name),
         {}},
    });
}

// --- long lines --------------------------------------------------------------------------

// A point line of 100 MiB: seven numbers, then " 7" to the end.
content long_line() {
    const std::string numbers = "1 2 3 0.5 10 20 30";
    return bytes(numbers) + repeat(" 7", (100 * mib - numbers.size()) / 2);
}
const std::string long_vertex = "1 2 3 10 20 30 255 0.5 \n";

// Each input is written once; only the first numbers of a line are read, and a kept point
// line is copied whole however long it is.
TEST(fault_e2e_long_lines, lines_of_100_mib) {
    const content line = long_line();
    ASSERT_EQ(size_of(line), 100 * mib);
    check_hostile_cases({
        {"first line, then a scan",
         line + "\n" + scan(1, 2),
         rows_warning(in_name),
         bytes(header(1, 1) + point(0, 0)),
         "",
         {bytes(scan_ply(1, 2))}},
        {"first line without line feed, the whole file",
         line,
         rows_warning(in_name) + no_scan_error(in_name),
         std::nullopt,
         cols_warning(in_name),
         {}},
        {"kept point line, CR LF line ends",
         with_crlf(header(1, 4) + point(0, 0) + point(0, 1)) + line + "\r\n" +
             with_crlf(point(0, 3)),
         rows_warning(in_name),
         header(1, 2) + point(0, 0) + line + "\n",
         "",
         {bytes(ply(4, vertex(0, 0) + vertex(0, 1) + long_vertex + vertex(0, 3)))}},
        {"dropped point line",
         header(1, 3) + point(0, 0) + line + "\n" + point(0, 2),
         rows_warning(in_name),
         bytes(header(1, 2) + point(0, 0) + point(0, 2)),
         "",
         {bytes(ply(3, vertex(0, 0) + long_vertex + vertex(0, 2)))}},
        {"kept last point line without line feed",
         header(1, 3) + point(0, 0) + point(0, 1) + line,
         rows_warning(in_name),
         header(1, 2) + point(0, 0) + line + "\n",
         "",
         {bytes(ply(3, vertex(0, 0) + vertex(0, 1) + long_vertex))}},
        {"comment line among the point lines",
         header(1, 3) + point(0, 0) + "#" + line + "\n" + point(0, 1) + point(0, 2),
         rows_warning(in_name),
         bytes(header(1, 2) + point(0, 0) + point(0, 2)),
         "",
         {bytes(scan_ply(1, 3))}},
    });
}

// Lines are read as their first MiB; what lies beyond is consumed unread, while a kept
// point line is copied whole.
TEST(fault_e2e_long_lines, point_lines_just_over_one_mib) {
    // The fifth number ends the first MiB of the first line; the second line has none in it.
    // Both are damaged lines, read as one value and as none.
    const content first = repeat(" ", mib - 1) + "5 6 7 0.5 1 2 3\n";
    const content second = repeat(" ", mib) + "8 9 10 0.5 1 2 3\n";
    const std::string cut_vertex = "5 0 0 0 0 0 255 0 \n";
    check_hostile_cases({
        {"point lines at the cut",
         header(1, 3) + first + second + point(0, 2),
         rows_warning(in_name),
         header(1, 2) + first + point(0, 2),
         damaged_warning(2, 11, in_name),
         {bytes(ply(3, cut_vertex + cut_vertex + vertex(0, 2)))}},
    });
}

// rangethin copies the pose and the matrix lines as they stand, but holds only the first
// MiB of a line: a longer one cannot be copied whole and is reported as a bad header line
// (the output then goes, as more follows). rangeconv reads only the numbers at the start.
TEST(fault_e2e_long_lines, header_lines_over_one_mib_are_not_copied_cut) {
    const std::string pose_head = counts(1, 1);
    const std::string pose_tail = poses.substr(6) + matrix + point(0, 0);
    const std::string matrix_head = counts(1, 1) + poses + matrix.substr(0, 24);
    const std::string matrix_tail = point(0, 0);
    const content pose = pose_head + ("0 0 0 " + repeat("x", 2 * mib)) + "\n" + pose_tail;
    const content matrix_line =
        matrix_head + ("0 0 0 1 " + repeat("x", 2 * mib)) + "\n" + matrix_tail;
    check_hostile_cases({
        {"pose line", pose, pose_error(in_name), std::nullopt, "", {bytes(scan_ply(1, 1))}},
        {"matrix line",
         matrix_line,
         matrix_error(in_name),
         std::nullopt,
         "",
         {bytes(scan_ply(1, 1))}},
    });
}

// --- outputs that cannot be written ------------------------------------------------------

// A tmpfs mounted for one test, unmounted when the test ends however it ends; lazily, so
// that nothing left open can keep it.
class tmpfs_mount {
  public:
    tmpfs_mount(const std::string& target, const std::string& options, unsigned long flags = 0) {
        if (::mount("tmpfs", target.c_str(), "tmpfs", flags, options.c_str()) == 0) {
            target_ = target;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~tmpfs_mount() {
        if (!target_.empty()) {
            ::umount2(target_.c_str(), MNT_DETACH);
        }
    }
    tmpfs_mount(const tmpfs_mount&) = delete;
    tmpfs_mount& operator=(const tmpfs_mount&) = delete;

    bool mounted() const { return !target_.empty(); }
    const std::string& error() const { return error_; }

  private:
    std::string target_;
    std::string error_;
};

// Inputs: first, a small scan; large, a scan whose output does not fit; multi, a small scan,
// a large one and another small one; next, a small scan. rangethin keeps every second point
// line (-rs 2 -cs 1), so that it writes line by line; each program's outputs go into a
// directory of their own below out/.
struct full_case {
    const char* name;
    unsigned thin_side;       // rangethin's large scan is thin_side x thin_side
    unsigned conv_side;       // rangeconv's large scan is conv_side x conv_side
    bool fails_on_closing;    // rangethin reaches the normal end of the large input first
    std::uint64_t min_output; // the output of each large scan is larger than this
    std::uint64_t max_output; // and not larger than this
};
const full_case full_cases[] = {
    // the outputs fit the write buffers: the failure shows when the file is closed, after
    // the normal end of the input
    {"fails on closing", 80, 60, true, 64 * 1024, 128 * 1024},
    // a write fails while the scan is being read: the input ends there
    {"fails while writing", 300, 200, false, 256 * 1024, 4 * mib},
};

// scan(first, second) as -rs 2 -cs 1 thins it.
std::string scan_thinned_by_rows(unsigned first, unsigned second) {
    std::string text = header(first, (second + 1) / 2);
    for (unsigned o = 0; o < first; ++o) {
        for (unsigned j = 0; j < second; j += 2) {
            text += point(o, j);
        }
    }
    return text;
}

void write_full_case_inputs(const sandbox& box, const full_case& c) {
    box.write("in/first.ptx", scan(1, 1));
    box.write("in/large.ptx", scan(c.thin_side, c.thin_side));
    box.write("in/multi.ptx", scan(1, 1) + scan(c.conv_side, c.conv_side) + scan(1, 1));
    box.write("in/next.ptx", scan(1, 1));
    const std::uint64_t sizes[] = {scan_thinned_by_rows(c.thin_side, c.thin_side).size(),
                                   scan_ply(c.conv_side, c.conv_side).size()};
    for (std::uint64_t size : sizes) {
        ASSERT_GT(size, c.min_output);
        ASSERT_LE(size, c.max_output);
    }
}

// The output of the large scan is given up and removed; the finished ones before it stay
// and the next input is written.
void check_full_case(const sandbox& box, const full_case& c, const std::string& thin_dir,
                     const std::string& conv_dir, const std::string& conv_link = "") {
    const program_result thin =
        box.run_in(thin_dir, RANGETHIN_PATH, "rangethin",
                   {"-in", box.path("in/first.ptx"), box.path("in/large.ptx"),
                    box.path("in/next.ptx"), "-rs", "2", "-cs", "1"});
    EXPECT_EQ(thin.exit_status, 2);
    const std::string large = box.path("in/large.ptx");
    EXPECT_EQ(thin.err, rows_warning(box.path("in/first.ptx")) +
                            (c.fails_on_closing ? rows_warning(large) : "") +
                            write_error("large_2X1.ptx", no_space) +
                            rows_warning(box.path("in/next.ptx")));
    expect_flat_memory(thin, std::string(c.name) + " rangethin");
    expect_file(box, thin_dir + "/first_2X1.ptx", bytes(scan(1, 1)));
    expect_file(box, thin_dir + "/next_2X1.ptx", bytes(scan(1, 1)));

    for (const conv_threads& variant : conv_thread_variants()) {
        SCOPED_TRACE("rangeconv" + variant.name);
        for (const char* name : {"/first_0.ply", "/multi_0.ply", "/next_0.ply"}) {
            fs::remove(box.root() / (conv_dir + name));
        }
        // A link at the output name is removed with the output: made again for each run.
        if (!conv_link.empty() && !fs::is_symlink(box.root() / conv_dir / "multi_1.ply")) {
            box.make_symlink(conv_link, conv_dir + "/multi_1.ply");
        }
        const program_result conv =
            box.run_in(conv_dir, RANGECONV_PATH, "rangeconv",
                       with({"-in", box.path("in/first.ptx"), box.path("in/multi.ptx"),
                             box.path("in/next.ptx")},
                            variant));
        EXPECT_EQ(conv.exit_status, 2);
        EXPECT_EQ(conv.err, not_applied + write_error("multi_1.ply", no_space));
        expect_flat_memory(conv, std::string(c.name) + " rangeconv" + variant.name,
                           conv_memory_bound_kib(variant.threads));
        expect_file(box, conv_dir + "/first_0.ply", bytes(scan_ply(1, 1)));
        expect_file(box, conv_dir + "/multi_0.ply", bytes(scan_ply(1, 1)));
        expect_file(box, conv_dir + "/next_0.ply", bytes(scan_ply(1, 1)));
    }
}

const file_set full_case_inputs{"in/",         "in/first.ptx", "in/large.ptx", "in/multi.ptx",
                                "in/next.ptx", "out/",         "out/thin/",    "out/conv/"};
const file_set full_case_outputs{"out/thin/first_2X1.ptx", "out/thin/next_2X1.ptx",
                                 "out/conv/first_0.ply", "out/conv/multi_0.ply",
                                 "out/conv/next_0.ply"};

TEST(fault_e2e_output, full_file_system) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system takes root";
    }
    for (const full_case& c : full_cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        write_full_case_inputs(box, c);
        box.make_dir("out");
        // Inputs lie elsewhere; only the outputs fill this one.
        const tmpfs_mount small(box.path("out"), "size=64k");
        if (!small.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << small.error();
        }
        box.make_dir("out/thin");
        box.make_dir("out/conv");
        check_full_case(box, c, "out/thin", "out/conv");
        file_set expected = full_case_inputs;
        expected.insert(full_case_outputs.begin(), full_case_outputs.end());
        EXPECT_EQ(box.entries(), expected);
    }
}

TEST(fault_e2e_output, full_device_behind_the_output_name) {
    // Without the device the links would dangle and the programs would create plain files.
    if (!fs::is_character_file("/dev/full")) {
        GTEST_SKIP() << "no /dev/full here";
    }
    for (const full_case& c : full_cases) {
        SCOPED_TRACE(c.name);
        sandbox box;
        write_full_case_inputs(box, c);
        box.make_dir("out/thin");
        box.make_dir("out/conv");
        box.make_symlink("/dev/full", "out/thin/large_2X1.ptx");
        check_full_case(box, c, "out/thin", "out/conv", "/dev/full");
        // The links are removed with the output given up; the device stays.
        file_set expected = full_case_inputs;
        expected.insert(full_case_outputs.begin(), full_case_outputs.end());
        EXPECT_EQ(box.entries(), expected);
        EXPECT_TRUE(fs::is_character_file("/dev/full"));
    }
}

// Takes the write permission from a directory, and gives it back on destruction so that
// the directory can be removed.
class read_only_dir {
  public:
    explicit read_only_dir(fs::path path) : path_(std::move(path)) {
        fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_exec);
    }
    ~read_only_dir() {
        std::error_code ignored;
        fs::permissions(path_, fs::perms::owner_all, ignored);
    }
    read_only_dir(const read_only_dir&) = delete;
    read_only_dir& operator=(const read_only_dir&) = delete;

  private:
    fs::path path_;
};

// Root writes whatever the permission bits say; a read-only mount stops it too.
TEST(fault_e2e_output, unwritable_working_directory) {
    sandbox box;
    box.write("in/first.ptx", scan(1, 1));
    box.write("in/next.ptx", scan(1, 2));
    box.make_dir("out");
    std::optional<tmpfs_mount> read_only_mount;
    std::optional<read_only_dir> read_only_bits;
    if (::geteuid() == 0) {
        read_only_mount.emplace(box.path("out"), "size=64k", MS_RDONLY);
        if (!read_only_mount->mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << read_only_mount->error();
        }
    } else {
        read_only_bits.emplace(box.root() / "out");
    }
    const words inputs{box.path("in/first.ptx"), box.path("in/missing.ptx"),
                       box.path("in/next.ptx")};
    const std::string& reason =
        read_only_mount ? std::string("Read-only file system") : permission_denied;
    words thin_args{"-in"};
    thin_args.insert(thin_args.end(), inputs.begin(), inputs.end());
    thin_args.insert(thin_args.end(), {"-rs", "1", "-cs", "1"});
    const program_result thin = box.run_in("out", RANGETHIN_PATH, "rangethin", thin_args);
    EXPECT_EQ(thin.exit_status, 2);
    // One message for each input: every one is tried.
    EXPECT_EQ(thin.err, open_error("first_1X1.ptx", reason) + open_error(inputs[1], no_such_file) +
                            open_error("next_1X1.ptx", reason));
    expect_flat_memory(thin, "rangethin");

    words conv_args{"-in"};
    conv_args.insert(conv_args.end(), inputs.begin(), inputs.end());
    for (const conv_threads& variant : conv_thread_variants()) {
        const program_result conv =
            box.run_in("out", RANGECONV_PATH, "rangeconv", with(conv_args, variant));
        EXPECT_EQ(conv.exit_status, 2);
        EXPECT_EQ(conv.err, not_applied + open_error("first_0.ply", reason) +
                                open_error(inputs[1], no_such_file) +
                                open_error("next_0.ply", reason));
        expect_flat_memory(conv, "rangeconv" + variant.name,
                           conv_memory_bound_kib(variant.threads));
    }

    EXPECT_EQ(box.entries(), (file_set{"in/", "in/first.ptx", "in/next.ptx", "out/"}));
    EXPECT_EQ(box.read("in/first.ptx"), scan(1, 1));
    EXPECT_EQ(box.read("in/next.ptx"), scan(1, 2));
}

// -outdir on another file system than the working directory: a temporary made anywhere but
// in the folder could not be linked or renamed into it, and none can be made at all in a
// working directory that cannot be written. Both a new output and one that replaces an
// older file.
TEST(fault_e2e_output, outdir_on_another_file_system) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "mounting a file system takes root";
    }
    for (const bool writable_cwd : {true, false}) {
        SCOPED_TRACE(writable_cwd ? "working directory on the sandbox's file system"
                                  : "read-only working directory");
        sandbox box;
        box.write("in/first.ptx", scan(1, 1));
        box.write("in/next.ptx", scan(1, 2));
        box.make_dir("work");
        box.make_dir("out");
        std::optional<tmpfs_mount> cwd_mount;
        if (!writable_cwd) {
            cwd_mount.emplace(box.path("work"), "size=64k", MS_RDONLY);
            if (!cwd_mount->mounted()) {
                GTEST_SKIP() << "cannot mount a tmpfs: " << cwd_mount->error();
            }
        }
        const tmpfs_mount out_mount(box.path("out"), "size=1m");
        if (!out_mount.mounted()) {
            GTEST_SKIP() << "cannot mount a tmpfs: " << out_mount.error();
        }
        const words inputs{"-in", box.path("in/first.ptx"), box.path("in/next.ptx")};
        box.write("out/next_1X1.ptx", "older output\n");
        words thin_args = inputs;
        thin_args.insert(thin_args.end(), {"-rs", "1", "-cs", "1", "-outdir", "../out"});
        const program_result thin = box.run_in("work", RANGETHIN_PATH, "rangethin", thin_args);
        EXPECT_EQ(thin.exit_status, 0);
        EXPECT_EQ(thin.err,
                  rows_warning(box.path("in/first.ptx")) + rows_warning(box.path("in/next.ptx")));
        expect_file(box, "out/first_1X1.ptx", bytes(scan(1, 1)));
        expect_file(box, "out/next_1X1.ptx", bytes(scan(1, 2)));

        for (const conv_threads& variant : conv_thread_variants()) {
            SCOPED_TRACE("rangeconv" + variant.name);
            box.write("out/next_0.ply", "older output\n");
            fs::remove(box.root() / "out/first_0.ply");
            words conv_args = inputs;
            conv_args.insert(conv_args.end(), {"-outdir", box.path("out")});
            const program_result conv =
                box.run_in("work", RANGECONV_PATH, "rangeconv", with(conv_args, variant));
            EXPECT_EQ(conv.exit_status, 0);
            EXPECT_EQ(conv.err, not_applied);
            expect_file(box, "out/first_0.ply", bytes(scan_ply(1, 1)));
            expect_file(box, "out/next_0.ply", bytes(scan_ply(1, 2)));
        }
        EXPECT_EQ(box.entries(), (file_set{"in/", "in/first.ptx", "in/next.ptx", "work/", "out/",
                                           "out/first_1X1.ptx", "out/next_1X1.ptx",
                                           "out/first_0.ply", "out/next_0.ply"}));
    }
}

// The programs write through a link at the output name, as into /dev/full above. A link
// that leads back to the input must not truncate the file being read: the output is one
// that cannot be created, and the input stays as it was.
TEST(fault_e2e_output, output_name_that_leads_to_the_input) {
    sandbox box;
    // Larger than a read block: most of it is still unread when the output is opened.
    const std::string input = scan(1, 1) + scan(200, 200);
    box.write("in/a.ptx", input);
    box.write("in/next.ptx", scan(1, 1));
    box.make_dir("thin");
    box.make_dir("conv");
    box.make_symlink(box.path("in/a.ptx"), "thin/a_2X2.ptx");
    box.make_symlink(box.path("in/a.ptx"), "conv/a_1.ply");

    const program_result thin =
        box.run_in("thin", RANGETHIN_PATH, "rangethin",
                   {"-in", box.path("in/a.ptx"), box.path("in/next.ptx"), "-rs", "2", "-cs", "2"});
    EXPECT_EQ(thin.exit_status, 2);
    EXPECT_EQ(thin.err, open_error("a_2X2.ptx", no_reason) + rows_warning(box.path("in/next.ptx")));
    expect_flat_memory(thin, "rangethin");
    EXPECT_TRUE(box.read("in/a.ptx") == input) << "rangethin changed its input";

    const program_result conv = box.run_in("conv", RANGECONV_PATH, "rangeconv",
                                           {"-in", box.path("in/a.ptx"), box.path("in/next.ptx")});
    EXPECT_EQ(conv.exit_status, 2);
    EXPECT_EQ(conv.err, not_applied + open_error("a_1.ply", no_reason));
    expect_flat_memory(conv, "rangeconv", conv_memory_bound_kib(default_conv_threads()));
    EXPECT_TRUE(box.read("in/a.ptx") == input) << "rangeconv changed its input";

    EXPECT_EQ(box.entries(), (file_set{"in/", "in/a.ptx", "in/next.ptx", "thin/", "thin/a_2X2.ptx@",
                                       "thin/next_2X2.ptx", "conv/", "conv/a_0.ply",
                                       "conv/a_1.ply@", "conv/next_0.ply"}));
    EXPECT_EQ(box.read("thin/next_2X2.ptx"), scan(1, 1));
    EXPECT_EQ(box.read("conv/a_0.ply"), scan_ply(1, 1));
    EXPECT_EQ(box.read("conv/next_0.ply"), scan_ply(1, 1));
}

// --- many inputs -------------------------------------------------------------------------

TEST(fault_e2e_many_inputs, ten_thousand_names_on_one_command_line) {
    constexpr unsigned count = 10000;
    enum class kind { good, missing, directory, unreadable, empty };
    auto kind_of = [](unsigned i) {
        if (i % 10 == 3) {
            return kind::missing;
        }
        switch (i % 100) {
        case 7:
            return kind::directory;
        case 17:
            return kind::unreadable;
        case 27:
            return kind::empty;
        default:
            return kind::good;
        }
    };
    auto stem = [](unsigned i) {
        char text[16];
        std::snprintf(text, sizeof text, "f%05u", i);
        return std::string(text);
    };
    // Each input names itself in its one point.
    auto input_of = [](unsigned i) {
        return header(1, 1) + std::to_string(i) + " 1 0.5 0.25 1 2 3\n";
    };
    auto vertex_of = [](unsigned i) { return std::to_string(i) + " 1 0.5 1 2 3 255 0.25 \n"; };

    // The command line is built once and the expected files only after the runs: what
    // this process holds when it starts a program counts in that program's peak memory.
    sandbox box;
    box.make_dir("thin");
    box.make_dir("conv");
    words args{"-in"};
    std::string thin_err, conv_err = not_applied;
    std::ptrdiff_t thin_lines = 0;
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = "in/" + stem(i) + ".ptx";
        const std::string path = box.path(name);
        args.push_back(path);
        switch (kind_of(i)) {
        case kind::good:
            box.write(name, input_of(i));
            thin_err += rows_warning(path);
            break;
        case kind::missing:
            thin_err += open_error(path, no_such_file);
            conv_err += open_error(path, no_such_file);
            break;
        case kind::directory:
            box.make_dir(name);
            thin_err += open_error(path, is_a_directory);
            conv_err += open_error(path, is_a_directory);
            break;
        case kind::unreadable:
            // opens, but address 0 of a process is never mapped
            box.make_symlink("/proc/self/mem", name);
            thin_err += open_error(path, io_error);
            conv_err += open_error(path, io_error);
            break;
        case kind::empty:
            box.write(name, "");
            thin_err += rows_warning(path) + no_scan_error(path);
            conv_err += cols_warning(path);
            ++thin_lines;
            break;
        }
        ++thin_lines;
    }
    // A descriptor kept open per input would run out after a few dozen. valgrind keeps
    // descriptors of its own and refuses so low a limit; it is left out there.
    rangekit_test::run_limits limits;
    if (std::getenv("RANGEKIT_PROGRAMS_UNDER_VALGRIND") == nullptr) {
        limits.open_files = 32;
    }

    args.insert(args.end(), {"-rs", "1", "-cs", "1"});
    const program_result thin = box.run_in("thin", RANGETHIN_PATH, "rangethin", args, limits);
    EXPECT_EQ(thin.exit_status, 2);
    EXPECT_TRUE(thin.err == thin_err) << "standard error differs";
    EXPECT_EQ(std::count(thin.err.begin(), thin.err.end(), '\n'), thin_lines);
    expect_flat_memory(thin, "rangethin");

    args.resize(args.size() - 4);
    const program_result conv = box.run_in("conv", RANGECONV_PATH, "rangeconv", args, limits);
    EXPECT_EQ(conv.exit_status, 2);
    EXPECT_TRUE(conv.err == conv_err) << "standard error differs";
    expect_flat_memory(conv, "rangeconv", conv_memory_bound_kib(default_conv_threads()));

    file_set expected{"in/", "thin/", "conv/"};
    for (unsigned i = 0; i < count; ++i) {
        const std::string name = "in/" + stem(i) + ".ptx";
        switch (kind_of(i)) {
        case kind::good:
            expected.insert({name, "thin/" + stem(i) + "_1X1.ptx", "conv/" + stem(i) + "_0.ply"});
            break;
        case kind::missing:
            break;
        case kind::directory:
            expected.insert(name + "/");
            break;
        case kind::unreadable:
            expected.insert(name + "@");
            break;
        case kind::empty:
            expected.insert(name);
            break;
        }
    }
    EXPECT_TRUE(box.entries() == expected) << "the files left differ";
    int differing = 0;
    for (unsigned i = 0; i < count; ++i) {
        if (kind_of(i) == kind::good) {
            differing += box.read("thin/" + stem(i) + "_1X1.ptx") != input_of(i);
            differing += box.read("conv/" + stem(i) + "_0.ply") != ply(1, vertex_of(i));
        }
    }
    EXPECT_EQ(differing, 0) << "outputs that differ";
}

} // namespace
