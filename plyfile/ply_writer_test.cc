/*
 * Runs a PLY writer against memory streams, temporary files, pipes and failing streams, and
 * compares what arrives with literal text, printf output or hex bytes. The usual path is to attach
 * or open a writer, set format and counts, describe the properties, complete the header, choose an
 * element kind, write records and close. Closing the writer also closes its stream, and results
 * are read after that, because until then bytes may still sit in the writer's buffer. Many element
 * tests go through one helper that leaves the header out. The death tests make the fatal call in a
 * child process and then read the file it left behind.
 */
#include "plyfile/ply_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace rangekit::ply {
namespace {

// ---- Helpers ---------------------------------------------------------------

// A stream into memory; what was written can be read once it is closed.
class memory_stream {
  public:
    // The stream keeps the addresses of data_ and size_ and stores the buffer's address and length
    // there, which is why an object of this class can't be copied.
    memory_stream() : file_(open_memstream(&data_, &size_)) {}
    // The buffer of open_memstream belongs to the caller and is released with free. The stream
    // itself is not closed here: that is left to the writer, or to the test that used the stream
    // without one.
    ~memory_stream() { std::free(data_); }
    memory_stream(const memory_stream&) = delete;
    memory_stream& operator=(const memory_stream&) = delete;

    std::FILE* file() const { return file_; }
    // The length is passed along with the pointer, so zero bytes in binary output don't cut the
    // string short.
    std::string bytes() const { return std::string(data_, size_); }

  private:
    // These two are declared before file_ because members are initialised in declaration order.
    // Were they to come after it, their own initialisers would overwrite what open_memstream had
    // already stored.
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::FILE* file_;
};

// A fresh directory, removed with its content at the end of the test.
class temp_dir {
  public:
    temp_dir() {
        // mkdtemp replaces the six X characters in place, so it needs a writable buffer and not a
        // literal. The name it returns is that same buffer, which path_ copies.
        std::string pattern = testing::TempDir() + "ply_writer_XXXXXX";
        path_ = ::mkdtemp(pattern.data());
    }
    ~temp_dir() { std::filesystem::remove_all(path_); }
    // Two objects with one path would each remove the directory, the first while the second is
    // still in use.
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;

    std::string file(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Reads the whole file unchanged. A file that can't be opened gives an empty string, so a missing
// file shows up as a failed comparison and not as an error here.
std::string file_bytes(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// "3F 80 00 00" for the bytes 0x3f 0x80 0 0, so that differences are readable.
std::string hex(const std::string& bytes) {
    std::string text;
    for (const char byte : bytes) {
        // Room for two digits and the terminator. Without the cast below, a negative char would be
        // widened to int, and the byte 0xFF would come out as FFFFFFFF, cut to FFF by the size
        // limit.
        char pair[4];
        std::snprintf(pair, sizeof pair, "%02X", static_cast<unsigned char>(byte));
        // The separator goes in front of each byte but the first, so the text has no trailing
        // space to allow for in the expected strings.
        text += text.empty() ? "" : " ";
        text += pair;
    }
    return text;
}

// The converter's vertex: what the writer sees of it is the property table.
struct vertex {
    // Three floats, four bytes and a float fill 20 bytes without padding, in the order of the
    // property table. On a little endian machine the record in memory therefore equals its little
    // endian element, and some tests append it raw as the expected bytes.
    float x, y, z;
    unsigned char red, green, blue, alpha;
    float quality;
};

// The fields of an entry are name, type in the file, type in the record, offset of the value, list
// flag, then the file type, record type and offset of a list's length. The last four are zero for
// a single value. The order of the entries is the order in the file.
const ply_property_desc vertex_properties[] = {
    {"x", ply_float, ply_float, offsetof(vertex, x), 0, 0, 0, 0},
    {"y", ply_float, ply_float, offsetof(vertex, y), 0, 0, 0, 0},
    {"z", ply_float, ply_float, offsetof(vertex, z), 0, 0, 0, 0},
    {"red", ply_uchar, ply_uchar, offsetof(vertex, red), 0, 0, 0, 0},
    {"green", ply_uchar, ply_uchar, offsetof(vertex, green), 0, 0, 0, 0},
    {"blue", ply_uchar, ply_uchar, offsetof(vertex, blue), 0, 0, 0, 0},
    {"alpha", ply_uchar, ply_uchar, offsetof(vertex, alpha), 0, 0, 0, 0},
    {"quality", ply_float, ply_float, offsetof(vertex, quality), 0, 0, 0, 0},
};

const char* const vertex_names[] = {"vertex"};

// Must match vertex_properties entry by entry: one line for each, with the output type and the
// name.
const char converter_properties_header[] = "property float x\n"
                                           "property float y\n"
                                           "property float z\n"
                                           "property uchar red\n"
                                           "property uchar green\n"
                                           "property uchar blue\n"
                                           "property uchar alpha\n"
                                           "property float quality\n";

// Has to run before ply_header_complete if the properties are to appear in the header. The tests
// that write vertices also call it before ply_elements_setup.
void describe_vertex(ply_writer* writer) {
    for (const ply_property_desc& property : vertex_properties) {
        ply_describe_property(writer, "vertex", &property);
    }
}

// A value as it lies in a user's record, with its type code.
struct stored_value {
    int type;
    // Eight bytes hold the widest type, double. Shorter values use the front and leave the rest
    // zero.
    unsigned char bytes[8];
};

// Maps a C++ type to the writer's code while compiling, so a test value can't be paired with the
// wrong code. A type without a code stops at the static_assert instead of being taken for a
// double.
template <class T> constexpr int type_code() {
    if constexpr (std::is_same_v<T, std::int8_t>) {
        return ply_char;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return ply_short;
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return ply_int;
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
        return ply_uchar;
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return ply_ushort;
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return ply_uint;
    } else if constexpr (std::is_same_v<T, float>) {
        return ply_float;
    } else {
        static_assert(std::is_same_v<T, double>);
        return ply_double;
    }
}

template <class T> stored_value stored(T value) {
    stored_value result{type_code<T>(), {}};
    // Copies the object's bytes as they are in memory, without conversion. For a float, 4 of the 8
    // bytes are filled and the others keep the zeros from the initialiser.
    std::memcpy(result.bytes, &value, sizeof value);
    return result;
}

// A record holding one value at an odd offset: the writer must not rely on
// alignment.
struct one_value_record {
    unsigned char bytes[12] = {};
    explicit one_value_record(const stored_value& value) {
        // All 8 bytes are copied whatever the type, and they occupy positions 1 to 8 of the 12.
        // The start at 1 is the default offset in single(), so the two have to change together.
        std::memcpy(bytes + 1, value.bytes, sizeof value.bytes);
    }
};

// Describes a property that is no list. With the default offset it fits one_value_record; keeping
// output type and record type apart lets a case ask for a conversion.
ply_property_desc single(int output_type, int record_type, int offset = 1) {
    return {"v", output_type, record_type, offset, 0, 0, 0, 0};
}

// The bytes of the given records written as elements of one kind, header
// left out (the writer keeps no state between them).
std::string element_bytes(int format, const std::vector<ply_property_desc>& properties,
                          const std::vector<const void*>& records) {
    // ply_header_complete is not called, so the first byte in the stream is the first byte of the
    // first element. The format is set before ply_elements_setup.
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    writer->format = format;
    for (const ply_property_desc& property : properties) {
        ply_describe_property(writer, "vertex", &property);
    }
    ply_elements_setup(writer, "vertex");
    for (const void* record : records) {
        ply_write_element(writer, record);
    }
    // An EXPECT and not an ASSERT, because gtest's fatal assertions return without a value and
    // can't be used in a function that returns a string. The close must come before bytes(), since
    // it hands over what is still buffered.
    EXPECT_TRUE(ply_close_output(writer));
    return stream.bytes();
}

// ---- Header ------------------------------------------------------------------

TEST(PlyHeader, ConverterVertexByteForByte) {
    // The stream is closed by ply_close_output, which is what makes bytes() complete. This is the
    // pattern for the tests on a memory stream.
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    ply_element_count(writer, "vertex", 12345);
    describe_vertex(writer);
    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), std::string("ply\n"
                                          "format ascii 1.0\n"
                                          "element vertex 12345\n") +
                                  converter_properties_header + "end_header\n");
}

// A kind has a count of zero from the moment the writer is attached, so leaving out
// ply_element_count gives a valid element line and no failure.
TEST(PlyHeader, CountNeverSetIsDeclaredAsZero) {
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    describe_vertex(writer);
    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), std::string("ply\nformat ascii 1.0\nelement vertex 0\n") +
                                  converter_properties_header + "end_header\n");
}

TEST(PlyHeader, CommentsInfosSeveralKindsAndLists) {
    memory_stream stream;
    // This order decides the order of the element blocks. Below, face gets its count and its first
    // property before vertex does, yet vertex comes first in the header. A kind without count or
    // properties, here edge, still gets its line.
    const char* const names[] = {"vertex", "face", "edge"};
    ply_writer* writer = ply_attach_output(stream.file(), 3, names);
    const char* const comments[] = {"made by a test", "second comment"};
    const char* const infos[] = {"scanner 7"};
    // The writer is given the arrays by pointer and reads them when the header is written, so they
    // have to live at least until ply_header_complete. Comments come out before infos.
    writer->comments = comments;
    writer->comment_count = 2;
    writer->infos = infos;
    writer->info_count = 1;
    ply_element_count(writer, "face", 7);
    ply_element_count(writer, "vertex", -3); // no check on the value
    // Just the output types reach the header. The weights list is float in the record with an int
    // length, but is declared as "list ushort double"; x is a float in the record and is declared
    // as short.
    const ply_property_desc corners = {"corners", ply_int, ply_int, 8, 1, ply_uchar, ply_uchar, 0};
    const ply_property_desc weights = {"weights", ply_double, ply_float, 8,
                                       1,         ply_ushort, ply_int,   0};
    const ply_property_desc x = {"x", ply_short, ply_float, 0, 0, 0, 0, 0};
    ply_describe_property(writer, "face", &corners);
    ply_describe_property(writer, "vertex", &x);
    // Properties of different kinds may be described in any interleaving. Within a kind they keep
    // the order of the calls, so corners precedes weights.
    ply_describe_property(writer, "face", &weights);
    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), "ply\n"
                              "format ascii 1.0\n"
                              "comment made by a test\n"
                              "comment second comment\n"
                              "obj_info scanner 7\n"
                              "element vertex -3\n"
                              "property short x\n"
                              "element face 7\n"
                              "property list uchar int corners\n"
                              "property list ushort double weights\n"
                              "element edge 0\n"
                              "end_header\n");
}

TEST(PlyHeader, FormatLineOfEachFileType) {
    const struct {
        int format;
        const char* line;
    } cases[] = {
        {ply_ascii, "format ascii 1.0\n"},
        {ply_binary_big_endian, "format binary_big_endian 1.0\n"},
        {ply_binary_little_endian, "format binary_little_endian 1.0\n"},
    };
    for (const auto& c : cases) {
        memory_stream stream;
        // No element kinds at all, with a null table of names: the header is then the magic line,
        // the format line and the end line.
        ply_writer* writer = ply_attach_output(stream.file(), 0, nullptr);
        writer->format = c.format;
        writer->version = 2.5f; // the line says 1.0 whatever this holds
        ply_header_complete(writer);
        ASSERT_TRUE(ply_close_output(writer));
        EXPECT_EQ(stream.bytes(), std::string("ply\n") + c.line + "end_header\n") << c.format;
    }
}

// Room kept for a count that shrinks once the elements are written: the
// header is mended in place and the elements after it keep their bytes.
TEST(PlyHeader, CountRoomIsMendedInPlace) {
    temp_dir dir;
    const std::string name = dir.file("room.ply");
    const vertex v = {1.0f, -2.5f, 0.0f, 1, 2, 3, 255, 0.5f};
    // The width equals the number of digits of the declared count, and the new count is filled up
    // with zeros to that width: 20000 in a room of 7 becomes 0020000. The line keeps its length,
    // so nothing after it has to move.
    const struct {
        int declared, width, written;
        const char* count_line;
    } cases[] = {
        {2000000000, 10, 1, "element vertex 0000000001\n"},
        {2000000, 7, 20000, "element vertex 0020000\n"},
        {768, 3, 751, "element vertex 751\n"},
        {768, 3, 0, "element vertex 000\n"},
        {5, 1, 5, "element vertex 5\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count_line);
        // Each case opens the same name again and replaces the file of the case before, so
        // leftovers of a longer file would show in the comparison.
        ply_writer* writer = ply_open_output(name.c_str(), 1, vertex_names, nullptr);
        writer->format = ply_binary_little_endian;
        ply_element_count(writer, "vertex", c.declared);
        ply_element_count_room(writer, "vertex", c.width);
        describe_vertex(writer);
        ply_header_complete(writer);
        ply_elements_setup(writer, "vertex");
        // Many elements, so that the buffer has gone to the file several times.
        for (int i = 0; i < c.written; ++i) {
            ply_write_element(writer, &v);
        }
        // The update comes while the writer is still open and may hold elements in its buffer.
        // These must reach the file in their place, behind the header, although the header is
        // changed in between.
        ASSERT_TRUE(ply_update_element_count(writer, "vertex", c.written));
        ASSERT_TRUE(ply_close_output(writer));
        std::string elements;
        for (int i = 0; i < c.written; ++i) {
            // The raw record serves as the expected element, which needs the padding-free layout
            // of vertex and a little endian machine.
            elements.append(reinterpret_cast<const char*>(&v), sizeof v);
        }
        // EXPECT_TRUE on the comparison and not EXPECT_EQ, because a mismatch would otherwise
        // print both strings. 20000 elements of 20 bytes are 400000 bytes.
        EXPECT_TRUE(file_bytes(name) == std::string("ply\nformat binary_little_endian 1.0\n") +
                                            c.count_line + converter_properties_header +
                                            "end_header\n" + elements);
    }
}

// The count mended while elements are still to come: the ones written before stay where
// they were, the later ones follow them, and the header is the mended one.
TEST(PlyHeader, ElementsAfterAMendedCountFollowTheEarlierOnes) {
    temp_dir dir;
    const std::string name = dir.file("mended.ply");
    // In the case with 0 before, the count is mended right after the header, with no element
    // written yet. The larger cases have elements both in the file and in the buffer at the time
    // of the update.
    const struct {
        int format;
        int before, after;
    } cases[] = {
        {ply_ascii, 3, 4},
        {ply_binary_little_endian, 3, 4},
        {ply_ascii, 0, 2},
        // More than the output buffer holds on either side of the update.
        {ply_ascii, 6000, 7000},
        {ply_binary_little_endian, 9000, 11000},
    };
    for (const auto& c : cases) {
        const int total = c.before + c.after;
        SCOPED_TRACE(std::to_string(c.before) + " + " + std::to_string(c.after) +
                     (c.format == ply_ascii ? ", ascii" : ", binary"));
        // Each vertex follows from its index, so a lost, repeated or misplaced element changes the
        // result. The remainder by 251 keeps red within a byte.
        const auto vertex_at = [](int i) {
            return vertex{static_cast<float>(i),
                          0.5f,
                          -1.0f,
                          static_cast<unsigned char>(i % 251),
                          2,
                          3,
                          255,
                          0.25f};
        };
        ply_writer* writer = ply_open_output(name.c_str(), 1, vertex_names, nullptr);
        writer->format = c.format;
        ply_element_count(writer, "vertex", 99999);
        // Five places for 99999. The largest total here is 20000, so each new count fits.
        ply_element_count_room(writer, "vertex", 5);
        describe_vertex(writer);
        ply_header_complete(writer);
        ply_elements_setup(writer, "vertex");
        for (int i = 0; i < c.before; ++i) {
            const vertex v = vertex_at(i);
            ply_write_element(writer, &v);
        }
        // The count given here is the final one, although c.after elements are still to be
        // written. The update then has to return to the end of the output, or the next element
        // would overwrite what follows the count.
        ASSERT_TRUE(ply_update_element_count(writer, "vertex", total));
        for (int i = c.before; i < total; ++i) {
            const vertex v = vertex_at(i);
            ply_write_element(writer, &v);
        }
        ASSERT_TRUE(ply_close_output(writer));

        char count_line[64];
        std::snprintf(count_line, sizeof count_line, "element vertex %05d\n", total);
        std::string expected = std::string("ply\nformat ") +
                               (c.format == ply_ascii ? "ascii" : "binary_little_endian") +
                               " 1.0\n" + count_line + converter_properties_header + "end_header\n";
        for (int i = 0; i < total; ++i) {
            const vertex v = vertex_at(i);
            if (c.format == ply_ascii) {
                char line[128];
                // x is a float, yet %d gives its text: the totals stay at 20000 or less, and whole
                // numbers of up to six digits look the same under %g. Each value is followed by a
                // space, the last one too.
                std::snprintf(line, sizeof line, "%d 0.5 -1 %d 2 3 255 0.25 \n", i, i % 251);
                expected += line;
            } else {
                expected.append(reinterpret_cast<const char*>(&v), sizeof v);
            }
        }
        const std::string got = file_bytes(name);
        // Checked apart from the content, because the sizes are short enough to print and tell a
        // missing element from a wrong one.
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST(PlyHeader, CountThatDoesNotFitItsRoomFailsTheOutput) {
    // With a width of 0 there is no room at all, 100 needs three places where two are kept, and a
    // negative count is refused although "-1" has fewer characters than the room of 3.
    const struct { int width, count; } cases[] = {{0, 7}, {2, 100}, {3, -1}};
    for (const auto& c : cases) {
        memory_stream stream;
        ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
        ply_element_count(writer, "vertex", 99);
        ply_element_count_room(writer, "vertex", c.width);
        ply_header_complete(writer);
        // A refused count is not just a false result: it marks the output as failed for good, so
        // the close reports false too, even though the stream itself took every byte.
        EXPECT_FALSE(ply_update_element_count(writer, "vertex", c.count)) << c.count;
        EXPECT_TRUE(ply_output_failed(writer));
        EXPECT_FALSE(ply_close_output(writer));
    }
}

TEST(PlyHeader, CountRoomOnAStreamThatCannotSeek) {
    // The count 5 fits its room of 2, so the refusal can come just from the pipe, where the header
    // can't be reached again. The read end stays open until the end, since writing to a pipe
    // without reader would raise SIGPIPE.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // fdopen hands ends[1] to the stream, so the test itself closes only the read end.
    ply_writer* writer = ply_attach_output(::fdopen(ends[1], "w"), 1, vertex_names);
    ply_element_count(writer, "vertex", 99);
    ply_element_count_room(writer, "vertex", 2);
    ply_header_complete(writer);
    EXPECT_FALSE(ply_update_element_count(writer, "vertex", 5));
    EXPECT_FALSE(ply_close_output(writer));
    ::close(ends[0]);
}

TEST(PlyHeader, TextsLongerThanTheOutputBuffer) {
    // A text this long can't be gathered in the buffer whole and has to go out in parts or
    // directly, without changing the order of what was buffered before it.
    const std::string comment(300000, 'c');
    const std::string name(200000, 'n');
    const char* const comments[] = {comment.c_str()};
    const char* const names[] = {name.c_str()};
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, names);
    writer->comments = comments;
    writer->comment_count = 1;
    // The kind is looked up by its full name of 200000 characters. The count is the largest int,
    // which gives the longest number a positive count can have.
    ply_element_count(writer, name.c_str(), 2147483647);
    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), "ply\nformat ascii 1.0\ncomment " + comment + "\nelement " + name +
                                  " 2147483647\nend_header\n");
}

// ---- Output files --------------------------------------------------------------

TEST(PlyOutputFile, NameGetsPlySuffixUnlessItHasIt) {
    // The suffix counts just at the very end and in lower case: x.PLY and a.plyx both get another
    // one. A bare ".ply" already has it. "ply", "a" and the empty name are shorter than the
    // suffix, so a test of the last four characters has to look at the length first.
    const struct {
        const char* name;
        const char* file;
    } cases[] = {
        {"scan_0", "scan_0.ply"},
        {"scan_0.ply", "scan_0.ply"},
        {"a", "a.ply"},
        {"x.PLY", "x.PLY.ply"},
        {".ply", ".ply"},
        {"ply", "ply.ply"},
        {"", ".ply"},
        {"d/s.ply.x", "d/s.ply.x.ply"},
        {"a.plyx", "a.plyx.ply"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ply_output_file_name(c.name), c.file) << c.name;
    }
}

// Runs with the working directory changed, so that short relative names
// can be tried.
class working_directory {
  public:
    // The old directory is stored by the initialiser list, which runs before the body changes it.
    // The working directory belongs to the whole process, so one object of this class affects all
    // relative names while it lives.
    explicit working_directory(const std::string& path)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(path);
    }
    ~working_directory() { std::filesystem::current_path(previous_); }
    working_directory(const working_directory&) = delete;
    working_directory& operator=(const working_directory&) = delete;

  private:
    std::filesystem::path previous_;
};

TEST(PlyOutputFile, OpenCreatesTheFileOfThatName) {
    const temp_dir dir;
    // Declared after dir and so destroyed before it: the process leaves the directory before
    // temp_dir removes it.
    const working_directory inside(dir.path());
    for (const char* name : {"scan_0", "scan_0.ply", "a", "x.PLY", ".ply"}) {
        // Starts at a value other than the expected 1.0, so the check shows that ply_open_output
        // really stored something.
        float version = 0.0f;
        ply_writer* writer = ply_open_output(name, 1, vertex_names, &version);
        ASSERT_NE(writer, nullptr) << name;
        EXPECT_EQ(version, 1.0f);
        ply_header_complete(writer);
        ASSERT_TRUE(ply_close_output(writer));
        // The name is computed by the same function that the test above checks against literals,
        // so here just the agreement of the opened file with it is tested.
        const std::string file = ply_output_file_name(name);
        EXPECT_EQ(file_bytes(file), "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n")
            << name;
        // Removed after each name because "scan_0" and "scan_0.ply" give the same file. It also
        // lets the check after the loop find any file created under another name.
        std::filesystem::remove(file);
    }
    // Nothing else was created (no "scan_0.ply.ply", no ".ply" for "a").
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(PlyOutputFile, ExistingFileIsReplaced) {
    const temp_dir dir;
    const std::string file = dir.file("scan.ply");
    // The temporary stream is destroyed at the end of this statement, so the 10000 bytes are in
    // the file before the writer opens it. They are more than the new header, so a file that
    // wasn't emptied would keep a tail of x.
    std::ofstream(file) << std::string(10000, 'x');
    ply_writer* writer = ply_open_output(dir.file("scan").c_str(), 1, vertex_names, nullptr);
    ASSERT_NE(writer, nullptr);
    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(file_bytes(file), "ply\nformat ascii 1.0\nelement vertex 0\nend_header\n");
}

TEST(PlyOutputFile, NoWriterWithoutAStream) {
    const temp_dir dir;
    // A value the writer would not store. It must survive the failed open, which shows that the
    // version is set only on success.
    float version = -1.0f;
    // The directory "missing" does not exist, and the writer does not create it: the open fails
    // and gives null. A null stream gives null as well, and closing a null writer is allowed and
    // returns false.
    EXPECT_EQ(ply_open_output(dir.file("missing/scan").c_str(), 1, vertex_names, &version),
              nullptr);
    EXPECT_EQ(version, -1.0f);
    EXPECT_EQ(ply_attach_output(nullptr, 1, vertex_names), nullptr);
    EXPECT_FALSE(ply_close_output(nullptr));
}

// ---- Element kinds and descriptions ------------------------------------------------

TEST(PlyElements, NewWriterHoldsCopiesOfTheNames) {
    memory_stream stream;
    std::string face = "face";
    // The name vertex occurs twice on purpose. Both become kinds of their own, and a lookup finds
    // the first.
    const char* const names[] = {"vertex", face.c_str(), "vertex"};
    ply_writer* writer = ply_attach_output(stream.file(), 3, names);
    // Writes over the characters that names[1] points to. A writer that kept the pointer would now
    // know an "edge" and no "face", which the lookups below would show.
    face = "edge";
    EXPECT_EQ(writer->format, ply_ascii);
    EXPECT_EQ(writer->version, 1.0f);
    EXPECT_EQ(writer->element_count, 3);
    EXPECT_EQ(writer->comment_count, 0);
    EXPECT_EQ(writer->info_count, 0);
    EXPECT_EQ(writer->current_element, nullptr);
    EXPECT_EQ(writer->extra_elements, nullptr);
    for (int i = 0; i < 3; ++i) {
        // With char pointers EXPECT_NE compares addresses and not text, which is the point here:
        // the name has to be a copy.
        EXPECT_NE(writer->elements[i]->name, names[i]);
        EXPECT_EQ(writer->elements[i]->count, 0);
        EXPECT_EQ(writer->elements[i]->property_count, 0);
    }

    // Names match whole and by case. A prefix, a trailing space, another case or the empty name
    // find nothing, and the result is null.
    const struct {
        const char* name;
        int index; // -1: none
    } lookups[] = {
        {"vertex", 0}, {"face", 1},     {"edge", -1}, {"Vertex", -1},
        {"vert", -1},  {"vertex ", -1}, {"", -1},
    };
    for (const auto& l : lookups) {
        // The expected result is the very pointer in the table, not an equal description, since
        // callers may change an element through it.
        ply_element_desc* expected = l.index < 0 ? nullptr : writer->elements[l.index];
        EXPECT_EQ(ply_lookup_element(writer, l.name), expected) << l.name;
    }
    EXPECT_TRUE(ply_close_output(writer));
}

TEST(PlyElements, DescriptionsAreCopiedWhole) {
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    // Held on the heap so that the test can free it while the writer is still in use.
    auto name = std::make_unique<std::string>("intensity");
    ply_property_desc user = {name->c_str(), ply_short, ply_double, 24, 1, ply_uchar, ply_int, 4};
    ply_describe_property(writer, "vertex", &vertex_properties[0]);
    ply_describe_property(writer, "vertex", &user);
    // A third description follows the one under test, so its copy also has to survive the growth
    // of the property list.
    ply_describe_property(writer, "vertex", &vertex_properties[7]);
    const char* user_name = user.name;
    // Each field gets a new value, and the name is freed after that. From here on, correct values
    // can come just from the writer's own copy.
    user = {"changed", 1, 1, 1, 0, 1, 1, 1};
    name.reset();

    const ply_element_desc& element = *writer->elements[0];
    ASSERT_EQ(element.property_count, 3);
    const ply_property_desc& copy = *element.properties[1];
    EXPECT_NE(copy.name, user_name);
    EXPECT_STREQ(copy.name, "intensity");
    EXPECT_EQ(copy.output_type, ply_short);
    EXPECT_EQ(copy.record_type, ply_double);
    EXPECT_EQ(copy.value_offset, 24);
    EXPECT_EQ(copy.list_flag, 1);
    EXPECT_EQ(copy.length_output_type, ply_uchar);
    EXPECT_EQ(copy.length_record_type, ply_int);
    EXPECT_EQ(copy.length_offset, 4);
    EXPECT_STREQ(element.properties[0]->name, "x");
    EXPECT_STREQ(element.properties[2]->name, "quality");
    EXPECT_NE(element.properties[0]->name, vertex_properties[0].name);
    for (int i = 0; i < 3; ++i) {
        // The flag is 1 for each property that was described through ply_describe_property, with
        // no further call.
        EXPECT_EQ(element.stored[i], 1);
    }

    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), "ply\nformat ascii 1.0\nelement vertex 0\n"
                              "property float x\n"
                              "property list uchar short intensity\n"
                              "property float quality\n"
                              "end_header\n");
}

// An unknown kind is treated more mildly here than in ply_element_count and ply_elements_setup,
// which end the program: this call prints a line and returns, and the writer stays usable.
TEST(PlyElements, DescribingAnUnknownKindIsReportedAndChangesNothing) {
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    ply_describe_property(writer, "vertex", &vertex_properties[0]);
    // The capture spans both calls, so the comparison also proves that nothing else was printed.
    // "Vertex" fails because names are compared by case.
    testing::internal::CaptureStderr();
    ply_describe_property(writer, "face", &vertex_properties[1]);
    ply_describe_property(writer, "Vertex", &vertex_properties[1]);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "ply_describe_property: can't find element 'face'\n"
              "ply_describe_property: can't find element 'Vertex'\n");
    // An ASSERT, because the next line reads properties[0] and needs it to be there.
    ASSERT_EQ(writer->elements[0]->property_count, 1);
    EXPECT_STREQ(writer->elements[0]->properties[0]->name, "x");

    ply_header_complete(writer);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(),
              "ply\nformat ascii 1.0\nelement vertex 0\nproperty float x\nend_header\n");
}

// ---- Values from the user's record ----------------------------------------------------

TEST(PlyStoredItem, ThreeFormsOfEveryType) {
    // A value is offered in three forms, and the output type later picks one. Small signed types
    // are widened with their sign: -1 in a signed byte has the unsigned form 4294967295. Unsigned
    // 4294967295 has the same bits and so the signed form -1. Reals lose their fraction towards
    // zero, so -2.9 becomes -2.
    const struct {
        stored_value value;
        std::int32_t signed_form;
        std::uint32_t unsigned_form;
        // 1e10 is 2 * 4294967296 + 1410065408, and the remainder is the unsigned form. For -1e10
        // it is 4294967296 - 1410065408 = 2884901888. 1e30 is out of range even for 64 bits, and
        // its unsigned form is 0.
        double real_form;
    } cases[] = {
        {stored<std::int8_t>(-1), -1, 4294967295u, -1.0},
        {stored<std::int8_t>(-128), -128, 4294967168u, -128.0},
        {stored<std::int8_t>(127), 127, 127u, 127.0},
        {stored<std::int16_t>(-2), -2, 4294967294u, -2.0},
        {stored<std::int16_t>(32767), 32767, 32767u, 32767.0},
        {stored<std::int32_t>(INT_MIN), INT_MIN, 2147483648u, -2147483648.0},
        {stored<std::int32_t>(123456789), 123456789, 123456789u, 123456789.0},
        {stored<std::uint8_t>(255), 255, 255u, 255.0},
        {stored<std::uint16_t>(65535), 65535, 65535u, 65535.0},
        {stored<std::uint32_t>(4294967295u), -1, 4294967295u, 4294967295.0},
        {stored<std::uint32_t>(2147483648u), INT_MIN, 2147483648u, 2147483648.0},
        {stored(2.9f), 2, 2u, static_cast<double>(2.9f)},
        {stored(-2.9f), -2, 4294967294u, static_cast<double>(-2.9f)},
        {stored(-0.5f), 0, 0u, -0.5},
        // The unsigned form comes from a 64-bit truncation: 3e9 keeps its
        // value there, 1e10 its low 32 bits. Beyond int the signed form is
        // the lowest int.
        {stored(3e9f), INT_MIN, 3000000000u, 3e9},
        {stored(1e10), INT_MIN, 1410065408u, 1e10},
        {stored(-1e10), INT_MIN, 2884901888u, -1e10},
        {stored(2147483647.9), INT_MAX, 2147483647u, 2147483647.9},
        {stored(-2147483648.9), INT_MIN, 2147483648u, -2147483648.9},
        {stored(1e30), INT_MIN, 0u, 1e30},
        {stored(-7.75), -7, 4294967289u, -7.75},
    };
    for (const auto& c : cases) {
        const one_value_record record(c.value);
        // The record type is passed along with an odd address, so the value has to be copied out
        // bytewise and not read through a typed pointer.
        const ply_value_forms forms = get_stored_item(record.bytes + 1, c.value.type);
        EXPECT_EQ(forms.signed_form, c.signed_form) << c.real_form;
        EXPECT_EQ(forms.unsigned_form, c.unsigned_form) << c.real_form;
        // An exact comparison is right here: a double holds each value of the eight types without
        // rounding.
        EXPECT_EQ(forms.real_form, c.real_form) << c.real_form;
    }
}

TEST(PlyStoredItem, NotANumber) {
    // A NaN has no integer value, so the two integer forms are fixed results that the writer
    // promises. The real form is tested with isnan because a NaN is not equal to itself.
    const one_value_record record(stored(std::nan("")));
    const ply_value_forms forms = get_stored_item(record.bytes + 1, ply_double);
    EXPECT_EQ(forms.signed_form, INT_MIN);
    EXPECT_EQ(forms.unsigned_form, 0u);
    EXPECT_TRUE(std::isnan(forms.real_form));
}

// ---- Ascii elements --------------------------------------------------------------------

TEST(PlyAsciiElements, ConverterVertexLine) {
    // The colours come out as numbers and not as characters, and a whole float such as 2.0 has no
    // decimal point.
    const vertex v = {1.5f, 2.0f, -3.0f, 255, 128, 0, 255, 0.5f};
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    ply_element_count(writer, "vertex", 2);
    describe_vertex(writer);
    ply_header_complete(writer);
    ply_elements_setup(writer, "vertex");
    ply_write_element(writer, &v);
    ply_write_element(writer, &v);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), std::string("ply\nformat ascii 1.0\nelement vertex 2\n") +
                                  converter_properties_header +
                                  "end_header\n"
                                  "1.5 2 -3 255 128 0 255 0.5 \n"
                                  "1.5 2 -3 255 128 0 255 0.5 \n");
}

TEST(PlyAsciiElements, ValueTexts) {
    // The output type picks the form and %g gives six digits: 1234.5678 becomes 1234.57. Integers
    // are not narrowed to the output type in ascii, so 300.7 as uchar is 300 and -1 from a signed
    // byte as uchar is 4294967295. In binary the same values would lose their upper bytes.
    const struct {
        stored_value value;
        int output_type;
        const char* text;
    } cases[] = {
        {stored(1234.5678), ply_double, "1234.57 "},
        {stored(100000.0), ply_float, "100000 "},
        {stored(0.0001), ply_double, "0.0001 "},
        {stored(0.00001), ply_double, "1e-05 "},
        {stored(1e6f), ply_float, "1e+06 "},
        {stored(-0.0f), ply_float, "-0 "},
        {stored(0.1f), ply_float, "0.1 "},
        {stored(0.1f), ply_double, "0.1 "},
        {stored(0.1), ply_float, "0.1 "},
        {stored(123456789.0), ply_double, "1.23457e+08 "},
        {stored<std::int8_t>(-1), ply_uchar, "4294967295 "},
        {stored<std::int8_t>(-1), ply_char, "-1 "},
        {stored(2.9f), ply_int, "2 "},
        {stored(-2.9f), ply_int, "-2 "},
        {stored(-2.9f), ply_uint, "4294967294 "},
        {stored(300.7), ply_uchar, "300 "},
        {stored<std::uint32_t>(4294967295u), ply_int, "-1 "},
        {stored<std::uint32_t>(4294967295u), ply_double, "4.29497e+09 "},
        {stored<std::int16_t>(-32768), ply_short, "-32768 "},
        {stored<std::int32_t>(INT_MIN), ply_int, "-2147483648 "},
        {stored<std::int32_t>(-7), ply_float, "-7 "},
        {stored<std::uint8_t>(200), ply_float, "200 "},
        {stored<std::uint8_t>(7), ply_uchar, "7 "},
        {stored<std::uint8_t>(7), ply_ushort, "7 "},
        {stored<std::uint16_t>(65535), ply_uchar, "65535 "},
    };
    for (const auto& c : cases) {
        const one_value_record record(c.value);
        EXPECT_EQ(element_bytes(ply_ascii, {single(c.output_type, c.value.type)}, {&record}),
                  std::string(c.text) + "\n")
            << c.text;
    }
}

// Integers of every length and sign, in enough elements to pass through
// the output buffer many times, against printf.
TEST(PlyAsciiElements, IntegersAsPrintfWritesThem) {
    std::vector<std::uint32_t> values;
    // The small numbers without a gap cover each one, two and three digit text, and the first ones
    // with four.
    for (std::uint32_t v = 0; v < 1200; ++v) {
        values.push_back(v);
    }
    // The power is 64 bits wide so that it can pass the largest 32-bit value and end the loop; in
    // 32 bits it would wrap around. For each power the values run from two below to one above, as
    // in 8, 9, 10, 11, which covers both sides of a change in length.
    for (std::uint64_t power = 10; power <= 4294967295u; power *= 10) {
        for (std::uint64_t v = power - 2; v <= power + 1; ++v) {
            values.push_back(static_cast<std::uint32_t>(v));
        }
    }
    // The sequence starts 1, 10, 37, 118 and then wraps modulo 2^32, which spreads it over all
    // lengths. Unsigned arithmetic makes the wrap well defined.
    for (std::uint32_t i = 0, v = 1; i < 300; ++i, v = v * 3 + 7) {
        values.push_back(v);
    }
    // The two edges for the signed column: the first is -1 there, the second the lowest int, whose
    // absolute value doesn't fit an int.
    values.push_back(4294967295u);
    values.push_back(2147483648u);

    struct record {
        std::uint32_t u;
        std::int32_t s;
        std::uint8_t small;
    };
    std::vector<record> records;
    std::string expected;
    for (int round = 0; round < 40; ++round) {
        for (const std::uint32_t v : values) {
            const auto s = static_cast<std::int32_t>(v);
            const auto small = static_cast<std::uint8_t>(v);
            records.push_back({v, s, small});
            char line[64];
            // Column order as in the property table below. The field small appears twice, once for
            // each of the two descriptions that point to it.
            std::snprintf(line, sizeof line, "%u %d %u %d \n", v, s, small, small);
            expected += line;
        }
    }

    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 1, vertex_names);
    // The first three columns have the same type in record and file. The last reads the byte of
    // small and writes it as short, so a conversion is mixed in with the direct columns.
    const ply_property_desc properties[] = {
        {"u", ply_uint, ply_uint, offsetof(record, u), 0, 0, 0, 0},
        {"s", ply_int, ply_int, offsetof(record, s), 0, 0, 0, 0},
        {"small", ply_uchar, ply_uchar, offsetof(record, small), 0, 0, 0, 0},
        {"small_signed", ply_short, ply_uchar, offsetof(record, small), 0, 0, 0, 0},
    };
    for (const ply_property_desc& property : properties) {
        ply_describe_property(writer, "vertex", &property);
    }
    ply_elements_setup(writer, "vertex");
    for (const record& r : records) {
        ply_write_element(writer, &r);
    }
    ASSERT_TRUE(ply_close_output(writer));
    // Guards the test itself: if the values were cut down so far that the text fell to 1 MiB or
    // less, the output buffer might hardly be passed through, and the test fails here instead of
    // losing its meaning.
    ASSERT_GT(expected.size(), std::size_t{1} << 20);
    EXPECT_TRUE(stream.bytes() == expected);
}

// Every scalar type written with its own record type, by two writers taking
// turns element by element, against printf; then a property described after
// ply_elements_setup, which the next elements show.
TEST(PlyAsciiElements, SameTypeScalarsWithTwoWritersTakingTurns) {
    struct record {
        std::int8_t c;
        std::uint8_t uc;
        std::int16_t s;
        std::uint16_t us;
        std::int32_t i;
        std::uint32_t u;
        float f;
        double d;
    };
    const ply_property_desc properties[] = {
        {"c", ply_char, ply_char, offsetof(record, c), 0, 0, 0, 0},
        {"uc", ply_uchar, ply_uchar, offsetof(record, uc), 0, 0, 0, 0},
        {"s", ply_short, ply_short, offsetof(record, s), 0, 0, 0, 0},
        {"us", ply_ushort, ply_ushort, offsetof(record, us), 0, 0, 0, 0},
        {"i", ply_int, ply_int, offsetof(record, i), 0, 0, 0, 0},
        {"u", ply_uint, ply_uint, offsetof(record, u), 0, 0, 0, 0},
        {"f", ply_float, ply_float, offsetof(record, f), 0, 0, 0, 0},
        {"d", ply_double, ply_double, offsetof(record, d), 0, 0, 0, 0},
    };
    memory_stream first_stream;
    memory_stream second_stream;
    const char* const names[] = {"vertex"};
    // Two writers are open at once, each with its own descriptions, so whatever one prepares in
    // ply_elements_setup must not be shared with the other.
    ply_writer* first = ply_attach_output(first_stream.file(), 1, names);
    ply_writer* second = ply_attach_output(second_stream.file(), 1, names);
    for (ply_writer* writer : {first, second}) {
        for (const ply_property_desc& property : properties) {
            ply_describe_property(writer, "vertex", &property);
        }
        ply_elements_setup(writer, "vertex");
    }
    std::string first_expected;
    std::string second_expected;
    // Fixed start of a simple congruential sequence. Each run and each platform gets the same
    // values, so a failure can be repeated.
    std::uint32_t bits = 777;
    for (int n = 0; n < 20000; ++n) {
        bits = bits * 1664525u + 1013904223u;
        // Taking random bits as a float reaches all exponents, tiny and huge, where a random
        // number in a range would stay near its upper end. Infinities and NaNs are replaced by a
        // plain multiple of -0.25.
        float f = std::bit_cast<float>(bits);
        if (!std::isfinite(f)) {
            f = static_cast<float>(n) * -0.25f;
        }
        // Neighbouring fields get different parts or multiples of the bits, so that a value read
        // from the wrong offset or with the wrong sign changes the line.
        const record r{static_cast<std::int8_t>(bits >> 24),
                       static_cast<std::uint8_t>(bits >> 16),
                       static_cast<std::int16_t>(bits >> 8),
                       static_cast<std::uint16_t>(bits),
                       static_cast<std::int32_t>(bits * 7u),
                       bits * 13u,
                       f,
                       static_cast<double>(f) * 1.000000123};
        char line[256];
        std::snprintf(line, sizeof line, "%d %u %d %u %d %u %g %g \n", r.c, r.uc, r.s, r.us, r.i,
                      r.u, static_cast<double>(r.f), r.d);
        // The order is second, first, first, and so on. The switch comes at irregular distances
        // for each writer, and each one's text has to come out as if the other were not there.
        ply_write_element(n % 3 == 0 ? second : first, &r);
        (n % 3 == 0 ? second_expected : first_expected) += line;
    }
    // A list property afterwards: the element is written the general way.
    struct with_list {
        // The plain record comes first, at offset 0, so the offsets of the eight properties
        // described earlier hold for this longer record too.
        record r;
        std::uint8_t length;
        const std::int32_t* entries;
    };
    const ply_property_desc list = {"l", ply_int,   ply_int,   offsetof(with_list, entries),
                                    1,   ply_uchar, ply_uchar, offsetof(with_list, length)};
    // Only the first writer gets the list. Its next element must show it without another
    // ply_elements_setup, so anything prepared for the eight scalars can't be used any longer.
    ply_describe_property(first, "vertex", &list);
    const std::int32_t entries[] = {-5, 6};
    // The length 2 is written before the entries, so the line ends with "2 -5 6 ".
    const with_list w{{-1, 2, -3, 4, -5, 6, 0.5f, 0.25}, 2, entries};
    ply_write_element(first, &w);
    first_expected += "-1 2 -3 4 -5 6 0.5 0.25 2 -5 6 \n";
    ASSERT_TRUE(ply_close_output(first));
    ASSERT_TRUE(ply_close_output(second));
    EXPECT_TRUE(first_stream.bytes() == first_expected);
    EXPECT_TRUE(second_stream.bytes() == second_expected);
}

// The types of a scan point (float x3, uchar x4, float) with the fields of
// the record in another order, and the same without the last value: the
// offsets come from the descriptions either way, and the text is printf's.
TEST(PlyAsciiElements, PointTypesInAnyRecordOrderAsPrintfWritesThem) {
    // The reverse of the property table: quality lies at offset 0, alpha at 4, red at 7, z at 8
    // and x at 16. Code that recognised the types and assumed the usual layout would print the
    // fields in the wrong places.
    struct record {
        float quality;
        std::uint8_t alpha;
        std::uint8_t blue;
        std::uint8_t green;
        std::uint8_t red;
        float z;
        float y;
        float x;
    };
    const ply_property_desc properties[] = {
        {"x", ply_float, ply_float, offsetof(record, x), 0, 0, 0, 0},
        {"y", ply_float, ply_float, offsetof(record, y), 0, 0, 0, 0},
        {"z", ply_float, ply_float, offsetof(record, z), 0, 0, 0, 0},
        {"red", ply_uchar, ply_uchar, offsetof(record, red), 0, 0, 0, 0},
        {"green", ply_uchar, ply_uchar, offsetof(record, green), 0, 0, 0, 0},
        {"blue", ply_uchar, ply_uchar, offsetof(record, blue), 0, 0, 0, 0},
        {"alpha", ply_uchar, ply_uchar, offsetof(record, alpha), 0, 0, 0, 0},
        {"quality", ply_float, ply_float, offsetof(record, quality), 0, 0, 0, 0},
    };
    // With 7 the quality is not described and must not be printed, although it is still in the
    // record.
    for (const std::size_t count : {std::size_t{8}, std::size_t{7}}) {
        memory_stream stream;
        const char* const names[] = {"vertex"};
        ply_writer* writer = ply_attach_output(stream.file(), 1, names);
        for (std::size_t i = 0; i < count; ++i) {
            ply_describe_property(writer, "vertex", &properties[i]);
        }
        ply_elements_setup(writer, "vertex");
        std::string expected;
        std::uint32_t bits = 4242;
        // Advances the shared state, so the values depend on the order of the calls. The expected
        // text is made from the stored record, not by drawing again.
        const auto next = [&bits] {
            bits = bits * 1664525u + 1013904223u;
            return bits;
        };
        for (int n = 0; n < 20000; ++n) {
            // Mostly values of fixed notation around 1, some of every other kind.
            float values[4];
            for (float& value : values) {
                const std::uint32_t pick = next();
                // One pick in eight is a raw bit pattern. The others take a whole number from
                // -8388608 to 8388607, which a float holds exactly, and scale it by a power of two
                // from 2^-40 to 2^-1, so the largest magnitude is 4194304.
                value = pick % 8 == 0 ? std::bit_cast<float>(next())
                                      : std::ldexp(static_cast<float>(next() >> 8) - 8388608.0f,
                                                   static_cast<int>(pick % 40) - 40);
                if (!std::isfinite(value)) {
                    // Negative zero takes the place of infinities and NaNs because its sign has to
                    // survive: the text is "-0".
                    value = -0.0f;
                }
            }
            const std::uint32_t colour = next();
            // The initialisers follow the record, which is reversed, so values[3] is the quality
            // and values[0] is x.
            const record r{values[3],
                           static_cast<std::uint8_t>(colour >> 24),
                           static_cast<std::uint8_t>(colour >> 16),
                           static_cast<std::uint8_t>(colour >> 8),
                           static_cast<std::uint8_t>(colour),
                           values[2],
                           values[1],
                           values[0]};
            char line[256];
            int length = std::snprintf(line, sizeof line, "%g %g %g %u %u %u %u ",
                                       static_cast<double>(r.x), static_cast<double>(r.y),
                                       static_cast<double>(r.z), r.red, r.green, r.blue, r.alpha);
            if (count == 8) {
                // Continues at the end of the first part and gives snprintf just the room that is
                // left, so both counts share one line buffer.
                length +=
                    std::snprintf(line + length, sizeof line - static_cast<std::size_t>(length),
                                  "%g ", static_cast<double>(r.quality));
            }
            expected.append(line, static_cast<std::size_t>(length));
            expected += '\n';
            ply_write_element(writer, &r);
        }
        ASSERT_TRUE(ply_close_output(writer));
        EXPECT_TRUE(stream.bytes() == expected) << count << " properties";
    }
}

// Floats of all kinds through both ways of the ascii writer (a float
// written as float, and as double) and a double, against printf.
TEST(PlyAsciiElements, RealsAsPrintfWritesThem) {
    struct record {
        float f;
        double d;
    };
    std::vector<record> records;
    std::string expected;
    std::uint32_t bits = 12345;
    for (int i = 0; i < 20000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float f = std::bit_cast<float>(bits);
        if (!std::isfinite(f)) {
            f = static_cast<float>(i) * 0.37f;
        }
        // The double is not the float widened but a slightly different number, which makes the two
        // sources of the columns distinguishable.
        const double d = static_cast<double>(f) * 1.000000123;
        records.push_back({f, d});
        char line[128];
        std::snprintf(line, sizeof line, "%g %g %g \n", static_cast<double>(f),
                      static_cast<double>(f), d);
        expected += line;
    }
    // The first two columns read the same float and have to give the same text, whether the output
    // type is float or double. The third is declared float but stored as double.
    const std::vector<ply_property_desc> properties = {
        {"f", ply_float, ply_float, offsetof(record, f), 0, 0, 0, 0},
        {"f_as_double", ply_double, ply_float, offsetof(record, f), 0, 0, 0, 0},
        {"d", ply_float, ply_double, offsetof(record, d), 0, 0, 0, 0},
    };
    std::vector<const void*> addresses;
    // The addresses are taken in a second loop, once records has its full size, because growth of
    // the vector moves its elements.
    for (const record& r : records) {
        addresses.push_back(&r);
    }
    // The double is written as "%g" of the double, not of a float.
    EXPECT_TRUE(element_bytes(ply_ascii, properties, addresses) == expected);
}

// ---- Binary elements ---------------------------------------------------------------------

TEST(PlyBinaryElements, BytesOfEachOutputTypeInBothOrders) {
    // Binary output keeps the low bytes of the chosen form: 0x12345678 as short is 56 78 and as
    // char 78. A real goes through truncation first, so -2.9 as char is -2, that is FE. The double
    // 0.1 written as float is rounded, which gives 3D CC CC CD.
    const struct {
        stored_value value;
        int output_type;
        const char* big_endian; // little endian: the same bytes reversed
    } cases[] = {
        {stored<std::int8_t>(-1), ply_char, "FF"},
        {stored<std::int8_t>(-1), ply_uchar, "FF"},
        {stored<std::int16_t>(0x1234), ply_short, "12 34"},
        {stored<std::int32_t>(0x12345678), ply_int, "12 34 56 78"},
        {stored<std::int32_t>(0x12345678), ply_short, "56 78"},
        {stored<std::int32_t>(0x12345678), ply_char, "78"},
        {stored<std::int32_t>(-2), ply_int, "FF FF FF FE"},
        {stored<std::uint8_t>(0xAB), ply_uchar, "AB"},
        {stored<std::uint16_t>(0xBEEF), ply_ushort, "BE EF"},
        {stored<std::uint32_t>(0xDEADBEEF), ply_uint, "DE AD BE EF"},
        {stored<std::uint32_t>(0xDEADBEEF), ply_ushort, "BE EF"},
        {stored<std::uint32_t>(0xDEADBEEF), ply_double, "41 EB D5 B7 DD E0 00 00"},
        {stored(1.0f), ply_float, "3F 80 00 00"},
        {stored(1.0), ply_double, "3F F0 00 00 00 00 00 00"},
        {stored(-2.5), ply_double, "C0 04 00 00 00 00 00 00"},
        {stored(0.1), ply_float, "3D CC CC CD"},
        {stored(2.9f), ply_int, "00 00 00 02"},
        {stored(-2.9f), ply_char, "FE"},
        {stored(-2.9f), ply_ushort, "FF FE"},
    };
    for (const auto& c : cases) {
        const one_value_record record(c.value);
        const ply_property_desc property = single(c.output_type, c.value.type);
        const std::string big = element_bytes(ply_binary_big_endian, {property}, {&record});
        const std::string little = element_bytes(ply_binary_little_endian, {property}, {&record});
        EXPECT_EQ(hex(big), c.big_endian);
        // Reversing the whole string is right only because it holds one value. With several values
        // each would have to be reversed by itself.
        EXPECT_EQ(hex(std::string(little.rbegin(), little.rend())), c.big_endian);
    }
}

TEST(PlyBinaryElements, ConverterVertexBytes) {
    const vertex v = {1.0f, -2.5f, 0.0f, 1, 2, 3, 255, 0.5f};
    const std::vector<ply_property_desc> properties(std::begin(vertex_properties),
                                                    std::end(vertex_properties));
    // 20 bytes in both orders: three floats, four single bytes, one float. The four colour bytes
    // stand in the same order in both, as a swap works within a value and not across the element.
    EXPECT_EQ(hex(element_bytes(ply_binary_big_endian, properties, {&v})),
              "3F 80 00 00 C0 20 00 00 00 00 00 00 01 02 03 FF 3F 00 00 00");
    EXPECT_EQ(hex(element_bytes(ply_binary_little_endian, properties, {&v})),
              "00 00 80 3F 00 00 20 C0 00 00 00 00 01 02 03 FF 00 00 00 3F");
}

// The planned way (every property a single value of its record type) must
// give the bytes of write_binary_item on get_stored_item, value by value:
// random bit patterns of every type, signalling NaNs among the floats, in
// the converter's layout and in a record of every type, both byte orders.
TEST(PlyBinaryElements, PlannedElementsGiveTheBytesOfTheItemRoutines) {
    struct every_type {
        std::int8_t c;
        std::uint8_t uc;
        std::int16_t s;
        std::uint16_t us;
        std::int32_t i;
        std::uint32_t ui;
        float f;
        double d;
    };
    // The order of the descriptions differs from that of the fields and puts the 8-byte value
    // first, so that most values land at unaligned places in the output.
    const std::vector<ply_property_desc> every_type_properties = {
        {"d", ply_double, ply_double, offsetof(every_type, d), 0, 0, 0, 0},
        {"c", ply_char, ply_char, offsetof(every_type, c), 0, 0, 0, 0},
        {"f", ply_float, ply_float, offsetof(every_type, f), 0, 0, 0, 0},
        {"uc", ply_uchar, ply_uchar, offsetof(every_type, uc), 0, 0, 0, 0},
        {"s", ply_short, ply_short, offsetof(every_type, s), 0, 0, 0, 0},
        {"us", ply_ushort, ply_ushort, offsetof(every_type, us), 0, 0, 0, 0},
        {"i", ply_int, ply_int, offsetof(every_type, i), 0, 0, 0, 0},
        {"ui", ply_uint, ply_uint, offsetof(every_type, ui), 0, 0, 0, 0},
    };
    const std::vector<ply_property_desc> point_properties(std::begin(vertex_properties),
                                                          std::end(vertex_properties));
    std::uint64_t state = 99;
    // The upper half of the state is used because the low bits of such a sequence repeat after
    // short periods, and the choice by bits % 8 below depends on low bits.
    const auto next = [&state] {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<std::uint32_t>(state >> 32);
    };
    // One float in four is a NaN, half of those signalling.
    const auto some_float_bits = [&next] {
        // The remainders 0 and 1 are turned into NaNs, two of eight. The other patterns stay as
        // they are and may hold any float.
        const std::uint32_t bits = next();
        switch (bits % 8) {
        case 0:
            // Clears the exponent and the top mantissa bit, then sets the exponent and the lowest
            // mantissa bit. For bits of 0 this is 0x7f800001. Without the lowest bit the mantissa
            // could be zero, which would be an infinity. The sign is kept.
            return (bits & 0x803fffffu) | 0x7f800001u;
        case 1:
            // Sets the exponent and the top mantissa bit, which marks a quiet NaN, and leaves sign
            // and remaining mantissa random.
            return bits | 0x7fc00000u;
        default:
            return bits;
        }
    };
    std::vector<vertex> points(3000);
    std::vector<every_type> others(3000);
    for (std::size_t n = 0; n < points.size(); ++n) {
        vertex& v = points[n];
        // The bits have to arrive in the file unchanged. A conversion of a signalling NaN from
        // float to double and back would normally set its quiet bit, so a path that converts gives
        // other bytes.
        v.x = std::bit_cast<float>(some_float_bits());
        v.y = std::bit_cast<float>(some_float_bits());
        v.z = std::bit_cast<float>(some_float_bits());
        const std::uint32_t colour = next();
        v.red = static_cast<unsigned char>(colour);
        v.green = static_cast<unsigned char>(colour >> 8);
        v.blue = static_cast<unsigned char>(colour >> 16);
        v.alpha = static_cast<unsigned char>(colour >> 24);
        v.quality = std::bit_cast<float>(some_float_bits());
        every_type& e = others[n];
        const std::uint32_t a = next();
        e.c = static_cast<std::int8_t>(a);
        e.uc = static_cast<std::uint8_t>(a >> 8);
        e.s = static_cast<std::int16_t>(a >> 16);
        e.us = static_cast<std::uint16_t>(next());
        e.i = static_cast<std::int32_t>(next());
        e.ui = next();
        e.f = std::bit_cast<float>(some_float_bits());
        e.d = std::bit_cast<double>((std::uint64_t{next()} << 32) | next());
    }
    // Builds the reference without a writer, by calling the item routines on a ply_output made by
    // hand. Generic in the records so that it serves both layouts.
    const auto item_bytes = [](int format, const std::vector<ply_property_desc>& properties,
                               const auto& records) {
        memory_stream stream;
        char buffer[256]; // the item routines flush when less than a value's room is left
        ply_output out{stream.file(), buffer, buffer, buffer + sizeof buffer, false, 0, 0};
        std::string bytes;
        for (const auto& record : records) {
            for (const ply_property_desc& property : properties) {
                // The same address arithmetic that a description stands for: start of the record
                // plus value_offset.
                const auto* at = reinterpret_cast<const char*>(&record) + property.value_offset;
                write_binary_item(out, format, property.output_type,
                                  get_stored_item(at, property.record_type));
            }
            // The bytes are taken from the buffer after each record and the cursor is set back. A
            // record needs at most 26 bytes of the 256, so nothing is flushed to the stream and
            // lost to this result.
            bytes.append(out.buffer, static_cast<std::size_t>(out.cursor - out.buffer));
            out.cursor = out.buffer;
        }
        // No writer owns this stream, so it is closed here; memory_stream frees just the buffer.
        std::fclose(stream.file());
        return bytes;
    };
    // The pointers stay valid because both vectors have their full size from the start and are
    // taken by reference.
    const auto addresses = [](const auto& records) {
        std::vector<const void*> result;
        for (const auto& record : records) {
            result.push_back(&record);
        }
        return result;
    };
    // In one of the two orders the bytes have to be swapped and in the other they can be copied,
    // so each layout goes through both.
    for (const int format : {ply_binary_little_endian, ply_binary_big_endian}) {
        SCOPED_TRACE(format);
        EXPECT_TRUE(element_bytes(format, point_properties, addresses(points)) ==
                    item_bytes(format, point_properties, points));
        EXPECT_TRUE(element_bytes(format, every_type_properties, addresses(others)) ==
                    item_bytes(format, every_type_properties, others));
    }
}

// ---- Lists ---------------------------------------------------------------------------------

struct list_record {
    std::uint8_t count;
    // The entries are not in the record but behind a pointer, and the offset in the list
    // description is that of the pointer. The length is a separate field with its own offset and
    // type.
    const std::int32_t* entries;
    float after;
};

const ply_property_desc corners = {"corners", ply_int,   ply_int,   offsetof(list_record, entries),
                                   1,         ply_uchar, ply_uchar, offsetof(list_record, count)};
// Follows the list in the tests so that an error in the number or size of the entries moves this
// value too.
const ply_property_desc after = {"after", ply_float, ply_float, offsetof(list_record, after),
                                 0,       0,         0,         0};

TEST(PlyLists, CountThenEntriesInEachFormat) {
    const std::int32_t entries[] = {1, 2, 3};
    const list_record three = {3, entries, 1.0f};
    // With a length of 0 the pointer is null and must not be followed. The element is then the
    // length alone, followed by the next property.
    const list_record none = {0, nullptr, 1.0f};
    const struct {
        int format;
        const list_record* record;
        // The binary lengths show the layout: 1 byte for the count, 3 * 4 for the entries and 4
        // for the float make 17 bytes, and 5 bytes without entries.
        const char* bytes; // hex, or text for ascii
    } cases[] = {
        {ply_ascii, &three, "3 1 2 3 1 \n"},
        {ply_ascii, &none, "0 1 \n"},
        {ply_binary_little_endian, &three, "03 01 00 00 00 02 00 00 00 03 00 00 00 00 00 80 3F"},
        {ply_binary_big_endian, &three, "03 00 00 00 01 00 00 00 02 00 00 00 03 3F 80 00 00"},
        {ply_binary_little_endian, &none, "00 00 00 80 3F"},
        {ply_binary_big_endian, &none, "00 3F 80 00 00"},
    };
    for (const auto& c : cases) {
        const std::string bytes = element_bytes(c.format, {corners, after}, {c.record});
        EXPECT_EQ(c.format == ply_ascii ? bytes : hex(bytes), c.bytes) << c.format;
    }
}

TEST(PlyLists, EntriesSpacedByTheirRecordType) {
    struct short_list {
        std::int32_t count;
        const std::int16_t* entries;
    };
    const std::int16_t entries[] = {-1, 300, 7};
    const short_list record = {3, entries};
    // The step from one entry to the next is the size of the record type, 2 bytes, while 4 bytes
    // are written for each. Stepping by the output type would skip 300 and run past the array. The
    // count is an int in the record and one byte in the file.
    const ply_property_desc property = {"l", ply_int,   ply_short, offsetof(short_list, entries),
                                        1,   ply_uchar, ply_int,   offsetof(short_list, count)};
    EXPECT_EQ(element_bytes(ply_ascii, {property}, {&record}), "3 -1 300 7 \n");
    EXPECT_EQ(hex(element_bytes(ply_binary_big_endian, {property}, {&record})),
              "03 FF FF FF FF 00 00 01 2C 00 00 00 07");
}

TEST(PlyLists, CountNotPositiveAsSignedWritesNoEntries) {
    struct int_list {
        std::int32_t count;
        const std::int32_t* entries;
    };
    // The loop over the entries is governed by the signed form, -1, so it does not run. The count
    // itself is written in the unsigned form, because its output type is uint: 4294967295, or four
    // bytes FF.
    const int_list record = {-1, nullptr}; // entries never read
    const ply_property_desc property = {"l", ply_int,  ply_int, offsetof(int_list, entries),
                                        1,   ply_uint, ply_int, offsetof(int_list, count)};
    EXPECT_EQ(element_bytes(ply_ascii, {property}, {&record}), "4294967295 \n");
    EXPECT_EQ(hex(element_bytes(ply_binary_little_endian, {property}, {&record})), "FF FF FF FF");
}

TEST(PlyElementsWithoutProperties, AsciiLineFeedAloneBinaryNothing) {
    // The address of a single char is enough as a record: without properties there is no offset to
    // read from.
    const char record = 0;
    EXPECT_EQ(element_bytes(ply_ascii, {}, {&record, &record}), "\n\n");
    EXPECT_EQ(element_bytes(ply_binary_big_endian, {}, {&record, &record}), "");
    EXPECT_EQ(element_bytes(ply_binary_little_endian, {}, {&record}), "");
}

TEST(PlyElements, SetupChoosesTheKindWritten) {
    struct face {
        std::uint8_t count;
        const std::int32_t* corners;
    };
    const std::int32_t ids[] = {0, 1, 2};
    const face f = {3, ids};
    // Values on both sides of the change of notation: 1e-7 is written with an exponent, 65536 has
    // five digits and is not.
    const vertex v = {0.25f, 1e-7f, 65536.0f, 9, 99, 199, 255, 1.0f};
    const char* const names[] = {"vertex", "face"};
    memory_stream stream;
    ply_writer* writer = ply_attach_output(stream.file(), 2, names);
    ply_element_count(writer, "vertex", 1);
    ply_element_count(writer, "face", 2);
    describe_vertex(writer);
    const ply_property_desc vertex_indices = {
        "vertex_indices",     ply_int, ply_int, offsetof(face, corners), 1, ply_uchar, ply_uchar,
        offsetof(face, count)};
    ply_describe_property(writer, "face", &vertex_indices);
    ply_header_complete(writer);
    // The choice holds until the next ply_elements_setup, so two faces follow one call. The writer
    // doesn't compare the elements with the counts; the test keeps them equal itself.
    ply_elements_setup(writer, "vertex");
    EXPECT_EQ(writer->current_element, writer->elements[0]);
    ply_write_element(writer, &v);
    ply_elements_setup(writer, "face");
    EXPECT_EQ(writer->current_element, writer->elements[1]);
    ply_write_element(writer, &f);
    ply_write_element(writer, &f);
    ASSERT_TRUE(ply_close_output(writer));
    EXPECT_EQ(stream.bytes(), std::string("ply\nformat ascii 1.0\nelement vertex 1\n") +
                                  converter_properties_header +
                                  "element face 2\n"
                                  "property list uchar int vertex_indices\n"
                                  "end_header\n"
                                  "0.25 1e-07 65536 9 99 199 255 1 \n"
                                  "3 0 1 2 \n"
                                  "3 0 1 2 \n");
}

// ---- Failures that end the program ---------------------------------------------------------

// Each case runs in a child process that writes to a file; the parent then
// checks what reached the file before the program ended.
class PlyWriterDeathTest : public testing::Test {
  protected:
    std::string file() const { return dir_.file("out.ply"); }
    // Used inside the child process, where a gtest assertion would not reach the parent. abort
    // ends the child by a signal, which does not satisfy ExitedWithCode(255), so a failed open
    // can't pass for the expected exit.
    ply_writer* open_vertex_output() const {
        ply_writer* writer = ply_open_output(file().c_str(), 1, vertex_names, nullptr);
        if (writer == nullptr) {
            std::abort();
        }
        return writer;
    }

  private:
    // In gtest's default style the child is forked from the running test and inherits this path.
    // It ends through exit, which doesn't destroy the fixture, so the directory is still there
    // when the parent reads the file.
    temp_dir dir_;
};

// What a writer with default settings has put out before its first property: ascii format and a
// count of 0.
const std::string vertex_header_start = "ply\nformat ascii 1.0\nelement vertex 0\n";

TEST_F(PlyWriterDeathTest, ElementCountForUnknownKind) {
    // An exit status has 8 bits, so 255 is also what exit(-1) leaves. The pattern is anchored at
    // both ends, so the message must be all that the child printed.
    EXPECT_EXIT(
        {
            ply_writer* writer = open_vertex_output();
            ply_element_count(writer, "face", 3);
        },
        testing::ExitedWithCode(255), "^ply_element_count: can't find element 'face'\n$");
}

TEST_F(PlyWriterDeathTest, ElementsSetupForUnknownKind) {
    EXPECT_EXIT(
        {
            ply_writer* writer = open_vertex_output();
            ply_header_complete(writer);
            ply_elements_setup(writer, "vertices");
        },
        testing::ExitedWithCode(255), "^ply_elements_setup: can't find element 'vertices'\n$");
    // The child never closed its writer, so the header can be in the file only if the failing call
    // handed over the buffered bytes before it ended the program.
    EXPECT_EQ(file_bytes(file()), vertex_header_start + "end_header\n");
}

TEST_F(PlyWriterDeathTest, BadFileTypeAfterTheFirstLine) {
    for (const int format : {0, 4, -1}) {
        EXPECT_EXIT(
            {
                ply_writer* writer = open_vertex_output();
                writer->format = format;
                ply_header_complete(writer);
            },
            testing::ExitedWithCode(255),
            "^ply_header_complete: bad file type = " + std::to_string(format) + "\n$");
        // The format is examined just when its line is due, so the magic line has already been
        // written and stays. Setting a bad format by itself does nothing.
        EXPECT_EQ(file_bytes(file()), "ply\n");
    }
}

TEST_F(PlyWriterDeathTest, BadTypeCodeInAPropertyLine) {
    const struct {
        ply_property_desc property;
        int code;
        // Shows how far the line got. For a list the length type is written before the value type,
        // so a bad value type leaves "property list uchar " behind, and a bad length type ends the
        // line one word earlier.
        const char* written; // of the property line
    } cases[] = {
        {{"p", 0, ply_float, 0, 0, 0, 0, 0}, 0, "property "},
        {{"p", 9, ply_float, 0, 0, 0, 0, 0}, 9, "property "},
        {{"p", ply_int, ply_int, 0, 1, 9, ply_uchar, 0}, 9, "property list "},
        {{"p", ply_int, ply_int, 0, 1, 0, ply_uchar, 0}, 0, "property list "},
        {{"p", 0, ply_int, 0, 1, ply_uchar, ply_uchar, 0}, 0, "property list uchar "},
    };
    for (const auto& c : cases) {
        // Describing a property with a bad code passes without a message, and the program ends
        // just when the header needs the name of the type. The good property in front shows that
        // complete lines survive.
        EXPECT_EXIT(
            {
                ply_writer* writer = open_vertex_output();
                ply_describe_property(writer, "vertex", &vertex_properties[0]);
                ply_describe_property(writer, "vertex", &c.property);
                ply_header_complete(writer);
            },
            testing::ExitedWithCode(255),
            "^write_scalar_type: bad data code = " + std::to_string(c.code) + "\n$");
        EXPECT_EQ(file_bytes(file()), vertex_header_start + "property float x\n" + c.written);
    }
}

// A vertex whose second property has been spoiled after the header: what
// was written of the element before it stays in the file.
TEST_F(PlyWriterDeathTest, BadTypesWhileWritingAnElement) {
    const struct {
        int format;
        int record_type;
        int output_type;
        // When set, the two type codes of the case go to the length of the list and not to its
        // entries.
        bool list;
        const char* message;
        const char* element_start;
    } cases[] = {
        {ply_ascii, 0, ply_float, false, "get_stored_item: bad type = 0", "1.5 "},
        {ply_ascii, 9, ply_float, false, "get_stored_item: bad type = 9", "1.5 "},
        {ply_binary_big_endian, -4, ply_float, false, "get_stored_item: bad type = -4",
         "\x3f\xc0\0\0"},
        // The record type is tested before the output type.
        {ply_ascii, 0, 9, false, "get_stored_item: bad type = 0", "1.5 "},
        {ply_ascii, ply_float, 0, false, "write_ascii_item: bad type = 0", "1.5 "},
        {ply_ascii, ply_float, 9, false, "write_ascii_item: bad type = 9", "1.5 "},
        {ply_binary_little_endian, ply_float, 9, false, "write_binary_item: bad type = 9",
         "\0\0\xc0\x3f"},
        {ply_binary_big_endian, ply_float, 0, false, "write_binary_item: bad type = 0",
         "\x3f\xc0\0\0"},
        // A list: its count's types, with a count of 2 (the y value 2.0).
        {ply_ascii, 0, ply_uchar, true, "get_stored_item: bad type = 0", "1.5 "},
        {ply_ascii, ply_float, 10, true, "write_ascii_item: bad type = 10", "1.5 "},
    };
    // The x value 1.5 is written before the failure in each case: "1.5 " in ascii, 3F C0 00 00 as
    // a big endian float.
    const vertex v = {1.5f, 2.0f, -3.0f, 255, 128, 0, 255, 0.5f};
    for (const auto& c : cases) {
        const std::string header = c.format == ply_ascii ? "ply\nformat ascii 1.0\n"
                                   : c.format == ply_binary_big_endian
                                       ? "ply\nformat binary_big_endian 1.0\n"
                                       : "ply\nformat binary_little_endian 1.0\n";
        // The codes are changed after the header, because ply_header_complete would already stop
        // at a bad output type. The writer's own copy is changed, since the caller's description
        // is no longer used.
        EXPECT_EXIT(
            {
                ply_writer* writer = open_vertex_output();
                writer->format = c.format;
                describe_vertex(writer);
                ply_header_complete(writer);
                ply_property_desc& y = *writer->elements[0]->properties[1];
                if (c.list) {
                    // Turns y into a list whose length is read from the field y itself. The
                    // pointer to the entries is never used, as the program ends at the length.
                    y.list_flag = 1;
                    y.length_offset = offsetof(vertex, y);
                    y.length_record_type = c.record_type;
                    y.length_output_type = c.output_type;
                } else {
                    y.record_type = c.record_type;
                    y.output_type = c.output_type;
                }
                ply_elements_setup(writer, "vertex");
                ply_write_element(writer, &v);
            },
            testing::ExitedWithCode(255), std::string("^") + c.message + "\n$");
        // The length is given because the binary starts contain zero bytes, at which a plain
        // conversion would stop. All of them have exactly four bytes, the text "1.5 " included.
        const std::string start(c.element_start, 4); // binary starts hold zero bytes
        EXPECT_EQ(file_bytes(file()), header + "element vertex 0\n" + converter_properties_header +
                                          "end_header\n" + start)
            << c.message;
    }
}

// Other open writers hand over what they hold as well, as stdio streams do
// at exit.
TEST_F(PlyWriterDeathTest, EveryOpenOutputIsWrittenOutAtAFailure) {
    // The name already ends in .ply, so the file is created under exactly this name and the parent
    // can read it under the same one.
    const std::string other = file() + ".other.ply";
    EXPECT_EXIT(
        {
            ply_writer* first = ply_open_output(other.c_str(), 1, vertex_names, nullptr);
            ply_header_complete(first);
            ply_writer* second = open_vertex_output();
            ply_element_count(second, "nothing", 1);
        },
        testing::ExitedWithCode(255), "^ply_element_count: can't find element 'nothing'\n$");
    // The failure happened on the second writer. The first had just buffered its header and was
    // neither closed nor touched by the failing call, yet the header is in its file.
    EXPECT_EQ(file_bytes(other), vertex_header_start + "end_header\n");
}

// GCC defines the macro; clang tells through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test for __has_feature(...) is nested in its own #if, because a preprocessor without that
// macro can't parse the call, even behind a defined() in the same condition.
constexpr bool address_sanitizer = true;
#else
constexpr bool address_sanitizer = false;
#endif
#else
constexpr bool address_sanitizer = false;
#endif

// The program decides what a failed allocation means: the writer says
// nothing and goes on living.
TEST(PlyWriterMemory, FailedAllocationThrowsAndPrintsNothing) {
    if (address_sanitizer) {
        GTEST_SKIP() << "the sanitizer's allocator reports an impossible size itself";
    }
    testing::internal::CaptureStderr();
    // Half of the largest size_t is more than any allocator can provide, so the failure does not
    // depend on how much memory the machine has.
    EXPECT_THROW(ply_allocate(std::numeric_limits<std::size_t>::max() / 2), std::bad_alloc);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// ---- Write failures -------------------------------------------------------------------------

// Header and enough vertices to fill the output buffer several times.
void write_many_vertices(ply_writer* writer, int count) {
    // The line for this vertex has 38 bytes, so 20000 of them make about 760000 bytes. The count
    // passed in has to be chosen with the buffer in mind: a few vertices stay in it completely.
    const vertex v = {-12.3456f, 7.5f, 0.001f, 10, 20, 30, 255, 0.25f};
    ply_element_count(writer, "vertex", count);
    describe_vertex(writer);
    ply_header_complete(writer);
    // The writer is left open on return. The callers look at ply_output_failed first and then at
    // the result of the close, which are two separate statements about the output.
    ply_elements_setup(writer, "vertex");
    for (int i = 0; i < count; ++i) {
        ply_write_element(writer, &v);
    }
}

// /dev/full when the system has it: every write fails for want of space.
// Opened without creating anything, should the name be missing.
std::FILE* open_full_device() {
    if (!std::filesystem::is_character_file("/dev/full")) {
        return nullptr;
    }
    const int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    // Null in each case where the device can't be used, which the test takes as a reason to skip
    // and not to fail.
    return fd < 0 ? nullptr : ::fdopen(fd, "w");
}

TEST(PlyWriteFailure, DeviceWithoutSpace) {
    std::FILE* full = open_full_device();
    if (full == nullptr) {
        GTEST_SKIP() << "no /dev/full";
    }
    ply_writer* writer = ply_attach_output(full, 1, vertex_names);
    EXPECT_FALSE(ply_output_failed(writer));
    // Enough output that the buffer must be handed to the device during the loop. The failure is
    // therefore known before the close, and the close reports it again.
    write_many_vertices(writer, 20000);
    EXPECT_TRUE(ply_output_failed(writer));
    EXPECT_FALSE(ply_close_output(writer));
}

TEST(PlyWriteFailure, PipeWithoutReader) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // The read end is closed before anything is written, so the first write to the pipe fails. The
    // signal has to be ignored, as its default action would end the whole test program before the
    // error could be returned.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    ply_writer* writer = ply_attach_output(::fdopen(ends[1], "w"), 1, vertex_names);
    write_many_vertices(writer, 20000);
    EXPECT_TRUE(ply_output_failed(writer));
    EXPECT_FALSE(ply_close_output(writer));
    // The old handler comes back after the close, the last call that could write to the pipe.
    std::signal(SIGPIPE, previous);
}

// Writes to a file that may not grow beyond `limit` bytes; exits with 0
// when the writer saw the failure and reported it when closing.
[[noreturn]] void write_beyond_file_size_limit(const std::string& name, rlim_t limit) {
    // A write beyond the limit raises this signal, which by default ends the process. Ignored, it
    // leaves a write that fails with an error, which is what the writer is meant to see.
    std::signal(SIGXFSZ, SIG_IGN);
    // The hard limit is lowered together with the soft one and can't normally be raised again, so
    // this function suits just a process that is about to end.
    const rlimit size_limit = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &size_limit);
    ply_writer* writer = ply_open_output(name.c_str(), 1, vertex_names, nullptr);
    write_many_vertices(writer, 20000);
    const bool failed = ply_output_failed(writer);
    const bool closed = ply_close_output(writer);
    // Both signs of the failure are needed for 0. A writer that noticed nothing, or that noticed
    // but still reported a good close, gives 1.
    std::exit(failed && !closed ? 0 : 1);
}

// A real file, in a child process so that the limit stays there.
TEST(PlyWriteFailureDeathTest, FileSizeLimit) {
    const temp_dir dir;
    const std::string name = dir.file("limited.ply");
    // Well below the 760000 bytes of the vertices, and far above the header, so the failure falls
    // among the elements.
    constexpr rlim_t limit = 100000;
    EXPECT_EXIT(write_beyond_file_size_limit(name, limit), testing::ExitedWithCode(0), "");
    // At most and not exactly the limit, since how much of the last block arrives is not fixed.
    // The beginning of the file must be intact in any case.
    EXPECT_LE(std::filesystem::file_size(name), limit);
    EXPECT_TRUE(file_bytes(name).starts_with("ply\nformat ascii 1.0\nelement vertex 20000\n"));
}

// A stream whose writes fail from a chosen call on, and whose closing may
// fail; it records what it was given.
struct flaky_sink {
    int failing_write = 0; // 1-based; 0: none fails
    bool close_fails = false;
    int writes = 0;
    std::string received;

    // The stream keeps the address of this object as its cookie, so the sink has to stay where it
    // is and outlive the stream.
    std::FILE* open() {
        cookie_io_functions_t functions{};
        // Without a capture, as the stream needs plain function pointers; the state comes through
        // the cookie.
        functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
            auto& sink = *static_cast<flaky_sink*>(cookie);
            // Counted before the decision, so refused calls count too. With failing_write at 3 the
            // first two blocks are accepted and the third and all later ones are refused.
            ++sink.writes;
            if (sink.failing_write != 0 && sink.writes >= sink.failing_write) {
                return -1;
            }
            sink.received.append(data, size);
            return static_cast<ssize_t>(size);
        };
        functions.close = [](void* cookie) {
            return static_cast<flaky_sink*>(cookie)->close_fails ? -1 : 0;
        };
        std::FILE* stream = fopencookie(this, "w", functions);
        std::setvbuf(stream, nullptr, _IONBF, 0); // each block straight to the sink
        return stream;
    }
};

TEST(PlyWriteFailure, NothingIsWrittenAfterTheFirstFailure) {
    // A run without failure gives the complete output to compare with, and the number of blocks it
    // takes.
    flaky_sink reference;
    ply_writer* writer = ply_attach_output(reference.open(), 1, vertex_names);
    write_many_vertices(writer, 15000);
    ASSERT_TRUE(ply_close_output(writer));
    // Makes sure that a failure at the third write falls in the middle of the output, with blocks
    // both before and after it.
    ASSERT_GT(reference.writes, 3);

    flaky_sink sink;
    sink.failing_write = 3;
    writer = ply_attach_output(sink.open(), 1, vertex_names);
    write_many_vertices(writer, 15000);
    ASSERT_TRUE(ply_output_failed(writer));
    // As many blocks again are formatted; none of them is handed on.
    const int writes_at_failure = sink.writes;
    // Differs from the vertex written before, so if one of these elements did arrive, the
    // comparison with the reference would show it as well.
    const vertex v = {1.0f, 2.0f, 3.0f, 4, 5, 6, 7, 8.0f};
    for (int i = 0; i < 15000; ++i) {
        ply_write_element(writer, &v);
    }
    // Checked before the close, so it speaks of the element calls alone. Writing to a failed
    // output is allowed and has no effect on the stream.
    EXPECT_EQ(sink.writes, writes_at_failure);
    EXPECT_FALSE(ply_close_output(writer));
    // The blocks before the failure arrived whole and in order.
    EXPECT_GT(sink.received.size(), 0u);
    EXPECT_TRUE(reference.received.starts_with(sink.received));
}

TEST(PlyWriteFailure, FailureWhenClosingWritesOutTheRest) {
    // Everything fits the buffer, so the failure shows only when closing.
    flaky_sink sink;
    // The very first block is refused, so nothing at all can arrive in the sink.
    sink.failing_write = 1;
    ply_writer* writer = ply_attach_output(sink.open(), 1, vertex_names);
    write_many_vertices(writer, 3);
    EXPECT_FALSE(ply_output_failed(writer));
    // No write has been tried yet, which is why ply_output_failed is still false above. Its answer
    // covers just the past, so the result of the close has to be checked as well.
    EXPECT_EQ(sink.writes, 0);
    EXPECT_FALSE(ply_close_output(writer));
    EXPECT_EQ(sink.received, "");
}

TEST(PlyWriteFailure, FailedCloseIsReported) {
    // The same steps run with a good and a bad close, so the different results can come from the
    // close alone and not from the writing.
    for (const bool close_fails : {false, true}) {
        flaky_sink sink;
        sink.close_fails = close_fails;
        ply_writer* writer = ply_attach_output(sink.open(), 1, vertex_names);
        write_many_vertices(writer, 10);
        EXPECT_FALSE(ply_output_failed(writer));
        EXPECT_EQ(ply_close_output(writer), !close_fails);
        std::string elements;
        for (int i = 0; i < 10; ++i) {
            elements += "-12.3456 7.5 0.001 10 20 30 255 0.25 \n";
        }
        // The data is complete in both cases. A false result from the close can therefore also
        // mean that everything was handed over and just the last step of the stream failed.
        EXPECT_TRUE(sink.received.ends_with("end_header\n" + elements)) << sink.received;
    }
}

} // namespace
} // namespace rangekit::ply
