/*
 * Checks the in-place rewrite of an element count by building small PLY files in a scratch
 * directory, calling the rewriter by file name and comparing the whole file byte for byte with
 * what it should hold. The by-name overload hands its descriptor to the other one, so both run
 * here. Successful cases cover shrinking, growing and equal digit counts, with data and headers
 * that exceed one 64 KiB block. Failing cases require a false result and unchanged bytes. Each
 * test owns its directory and reuses one file name inside it, so every case writes its input
 * afresh before the call.
 */
#include "plyfile/ply_recount.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace rangekit::ply {
namespace {

// Owns a scratch directory for the length of one test. The destructor also runs when a failed
// ASSERT returns early from the test, so files don't pile up. Copying is deleted because two
// owners would both remove the same directory.
class temp_dir {
  public:
    temp_dir() {
        // mkdtemp overwrites the six X characters in place, so the pattern has to be a modifiable
        // string and not a literal.
        std::string pattern = testing::TempDir() + "ply_recount_XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path_); }
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the rewriter opens it. Opening truncates, so a shorter case leaves no bytes of the
// previous one behind.
void write_file(const std::string& name, const std::string& content) {
    std::ofstream(name, std::ios::binary) << content;
}

// An empty file gives an empty string: inserting an empty buffer only sets the failure flag on the
// output stream. A file that can't be opened gives the same result.
std::string read_file(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Element data that a careless header reader would take for header lines,
// with zero bytes, carriage returns and a missing last line feed.
const std::string tricky_data = std::string("element vertex 1000\nend_header\n\0\r\n\xff", 35) +
                                "ply\nelement vertex 99\nend_header";

// Bytes of every value, line feeds and header words among them, longer than
// any buffer of the rewriter.
std::string long_data(std::size_t size) {
    // The fixed seed makes the data the same on every run. The last piece may be a whole 28-byte
    // header fragment, so the result can exceed the requested size by up to 27 bytes.
    std::mt19937 rng(7);
    std::string data;
    while (data.size() < size) {
        switch (rng() % 4) {
        case 0:
            data += "element vertex 5\nend_header\n";
            break;
        case 1:
            data += '\n';
            break;
        default:
            data += static_cast<char>(rng());
        }
    }
    return data;
}

TEST(PlyRecount, CountReplacedAndDataMoved) {
    const std::string vertex_lines = "property float x\nproperty uchar red\n";
    const struct {
        const char* element;
        int count;
        std::string before;
        std::string after;
    } cases[] = {
        // Fewer digits, the same number, none left.
        {"vertex", 7,
         "ply\nformat ascii 1.0\nelement vertex 1000\n" + vertex_lines + "end_header\n",
         "ply\nformat ascii 1.0\nelement vertex 7\n" + vertex_lines + "end_header\n"},
        {"vertex", 10, "ply\nelement vertex 10\nend_header\n",
         "ply\nelement vertex 10\nend_header\n"},
        {"vertex", 0, "ply\nelement vertex 5\nend_header\n", "ply\nelement vertex 0\nend_header\n"},
        // More digits than before.
        {"vertex", 1000, "ply\nelement vertex 7\nend_header\n",
         "ply\nelement vertex 1000\nend_header\n"},
        {"vertex", 2147483647, "ply\nelement vertex 0\nend_header\n",
         "ply\nelement vertex 2147483647\nend_header\n"},
        // Only the named kind, only its element line, only the digits.
        {"vertex", 3,
         "ply\ncomment element vertex 1000\nelement vertex2 1000\nelement face 1000\n"
         "element vertex 1000\nelement edge 1000\nend_header\n",
         "ply\ncomment element vertex 1000\nelement vertex2 1000\nelement face 1000\n"
         "element vertex 3\nelement edge 1000\nend_header\n"},
        {"face", 12, "ply\nelement vertex 1000\nelement face 1\nend_header\n",
         "ply\nelement vertex 1000\nelement face 12\nend_header\n"},
        {"vertex", 8, "ply\nelement  vertex\t 0100 \nend_header\n",
         "ply\nelement  vertex\t 8 \nend_header\n"},
        {"vertex", 42, "ply\r\nformat ascii 1.0\r\nelement vertex 1000\r\nend_header\r\n",
         "ply\r\nformat ascii 1.0\r\nelement vertex 42\r\nend_header\r\n"},
        // The first of two lines for the same kind.
        {"vertex", 1, "ply\nelement vertex 50\nelement vertex 60\nend_header\n",
         "ply\nelement vertex 1\nelement vertex 60\nend_header\n"},
    };
    const temp_dir dir;
    const std::string file = dir.file("scan.ply");
    for (const auto& c : cases) {
        // With empty data the bytes to move are just the rest of the header. With the second
        // string, a scan that went on past end_header would meet further lines that look like
        // counts.
        for (const std::string& data : {std::string(), tricky_data}) {
            write_file(file, c.before + data);
            EXPECT_TRUE(ply_rewrite_element_count(file, c.element, c.count)) << c.before;
            EXPECT_EQ(read_file(file), c.after + data) << c.before;
        }
    }
}

TEST(PlyRecount, DataLongerThanTheBuffer) {
    const std::string data = long_data(700000);
    // The tail spans about eleven blocks, so the order of copying matters. Going from "7" to
    // "1000000" shifts by 7 - 1 = 6 bytes; copying front to back would overwrite the first 6 bytes
    // of the next block before they were read. "1000000" to "7" shifts by -6 and needs the
    // opposite order, while "123456" to "654321" moves nothing.
    const struct {
        const char* declared;
        int count;
        const char* written;
    } cases[] = {
        {"1000000", 7, "7"},
        {"7", 1000000, "1000000"},
        {"123456", 654321, "654321"},
        {"10", 9, "9"},
    };
    const temp_dir dir;
    const std::string file = dir.file("scan.ply");
    for (const auto& c : cases) {
        write_file(file, std::string("ply\nformat binary_little_endian 1.0\nelement vertex ") +
                             c.declared + "\nproperty float x\nend_header\n" + data);
        ASSERT_TRUE(ply_rewrite_element_count(file, "vertex", c.count)) << c.declared;
        const std::string expected =
            std::string("ply\nformat binary_little_endian 1.0\nelement vertex ") + c.written +
            "\nproperty float x\nend_header\n" + data;
        EXPECT_EQ(std::filesystem::file_size(file), expected.size()) << c.declared;
        // Compared inside EXPECT_TRUE so that a mismatch doesn't print two strings of some 700,000
        // bytes; the size check above shows a wrong length in readable form.
        EXPECT_TRUE(read_file(file) == expected) << c.declared;
    }
}

// The comment line alone runs across more than three blocks, so the count's position must be
// tracked as a file offset: its digits start at byte 270055, in the fifth block. For "vertex" the
// scanner keeps 6 + 64 = 70 characters of a line, and both long lines exceed that. They must be
// skipped as cut, without disturbing the start of the next line.
TEST(PlyRecount, HeaderLongerThanTheBuffer) {
    const std::string comment = "comment " + std::string(200000, 'c') + "\n";
    const std::string long_line = "obj_info element vertex 5 " + std::string(70000, ' ') + "\n";
    const temp_dir dir;
    const std::string file = dir.file("scan.ply");
    write_file(file,
               "ply\n" + comment + long_line + "element vertex 5000\nend_header\n" + tricky_data);
    ASSERT_TRUE(ply_rewrite_element_count(file, "vertex", 50));
    EXPECT_TRUE(read_file(file) ==
                "ply\n" + comment + long_line + "element vertex 50\nend_header\n" + tricky_data);
}

// In the two end_header cases the digits are located, but a position counts only once a complete
// end_header line, line feed included, has been read. The negative count is refused before the
// file is opened.
TEST(PlyRecount, FileLeftAsItWasWhenNoCountIsFound) {
    const struct {
        const char* why;
        std::string content;
        const char* element;
        int count;
    } cases[] = {
        {"no such element", "ply\nelement vertex 5\nend_header\n", "face", 1},
        {"name differs in case", "ply\nelement vertex 5\nend_header\n", "Vertex", 1},
        {"longer name only", "ply\nelement vertex2 5\nend_header\n", "vertex", 1},
        {"element line only in the data", "ply\nelement face 5\nend_header\nelement vertex 5\n",
         "vertex", 1},
        {"no end_header", "ply\nelement vertex 5\nproperty float x\n", "vertex", 1},
        {"end_header without line feed", "ply\nelement vertex 5\nend_header", "vertex", 1},
        {"not a PLY file", "plyx\nelement vertex 5\nend_header\n", "vertex", 1},
        {"first line elsewhere", "\nply\nelement vertex 5\nend_header\n", "vertex", 1},
        {"count not a number", "ply\nelement vertex many\nend_header\n", "vertex", 1},
        {"signed count", "ply\nelement vertex -5\nend_header\n", "vertex", 1},
        {"count missing", "ply\nelement vertex\nend_header\n", "vertex", 1},
        {"words after the count", "ply\nelement vertex 5 6\nend_header\n", "vertex", 1},
        {"negative new count", "ply\nelement vertex 5\nend_header\n", "vertex", -1},
        {"empty file", "", "vertex", 1},
    };
    const temp_dir dir;
    const std::string file = dir.file("scan.ply");
    for (const auto& c : cases) {
        write_file(file, c.content);
        EXPECT_FALSE(ply_rewrite_element_count(file, c.element, c.count)) << c.why;
        EXPECT_EQ(read_file(file), c.content) << c.why;
    }
}

TEST(PlyRecount, NoRegularFileOfThatName) {
    const temp_dir dir;
    EXPECT_FALSE(ply_rewrite_element_count(dir.file("missing.ply"), "vertex", 1));
    std::filesystem::create_directory(dir.file("directory.ply"));
    EXPECT_FALSE(ply_rewrite_element_count(dir.file("directory.ply"), "vertex", 1));
    // The rewriter opens without creating, so the failed call on the missing name must not leave a
    // new empty file.
    EXPECT_FALSE(std::filesystem::exists(dir.file("missing.ply")));
}

} // namespace
} // namespace rangekit::ply
