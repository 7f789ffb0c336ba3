// Writing PLY files: a text header that declares element kinds and their
// properties, followed by the elements in ascii or binary form.
//
// A procedural module of plain records. The user names the element kinds
// when the output is created, sets how many elements of each kind there
// will be, and describes each property by where its value lies in the
// user's own record and with which type it goes to the file. Calling order:
// ply_open_output (or ply_attach_output); ply_element_count and
// ply_describe_property for each kind; ply_header_complete once; for each
// kind in header order ply_elements_setup and ply_write_element per
// element; ply_close_output.
//
// Mistakes in the descriptions (unknown element names, bad type codes) are
// reported on standard error as "<operation>: <text>" and end the program
// with exit(-1), after what was already formatted has been handed to the
// file. Write failures are not fatal: see ply_output_failed. When memory
// cannot be had, the call throws std::bad_alloc and the writer is as it was
// before the call (ply_attach_output: no writer, and the stream is closed);
// ply_close_output still releases it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace rangekit::ply {

static_assert(sizeof(int) == 4, "the PLY records hold 32-bit codes, counts and offsets");

// Value types. The header names a type by ply_type_names[code]; a value of
// the type takes ply_type_sizes[code] bytes. Code 0 is no type at all and is
// rejected wherever a type is used, like any code above 8.
inline constexpr int ply_invalid_type = 0;
inline constexpr int ply_char = 1;   // signed 8 bits
inline constexpr int ply_short = 2;  // signed 16 bits
inline constexpr int ply_int = 3;    // signed 32 bits
inline constexpr int ply_uchar = 4;  // unsigned 8 bits
inline constexpr int ply_ushort = 5; // unsigned 16 bits
inline constexpr int ply_uint = 6;   // unsigned 32 bits
inline constexpr int ply_float = 7;  // IEEE single precision
inline constexpr int ply_double = 8; // IEEE double precision

inline constexpr const char* ply_type_names[9] = {"invalid", "char", "short", "int",   "uchar",
                                                  "ushort",  "uint", "float", "double"};
inline constexpr int ply_type_sizes[9] = {0, 1, 2, 4, 1, 2, 4, 4, 8};

// File types, the writer's `format`.
inline constexpr int ply_ascii = 1;
inline constexpr int ply_binary_big_endian = 2;
inline constexpr int ply_binary_little_endian = 3;

// One property as the user describes it. For a list, the types are those of
// each entry, value_offset is the offset of a pointer to the first entry
// (entries lie one after another, spaced by the size of record_type) and the
// length_* fields describe the entry count.
struct ply_property_desc {
    const char* name; // as written in the header
    int output_type;  // type in the file
    int record_type;  // type in the user's record
    int value_offset; // byte offset in the user's record
    int list_flag;    // nonzero for a list property
    int length_output_type;
    int length_record_type;
    int length_offset;
};

// One element kind. Everything it points to belongs to the writer.
struct ply_element_desc {
    char* name;
    int count;       // as declared in the header; 0 until ply_element_count
    int record_size; // unused by the writer
    int property_count;
    ply_property_desc** properties; // copies, in the order described
    char* stored;                   // per property: 1 when the value lies in the user's record
    int extra_offset;               // unused by the writer: values kept outside the record
    int extra_size;                 // unused by the writer
    // Digits the header keeps for the count, with leading zeros, so that
    // ply_update_element_count can change it in place; 0 for none (see
    // ply_element_count_room).
    int count_width;
    std::int64_t count_position; // file offset of the count's text; -1 until known
};

// The writer's buffered output. Values are formatted straight into `buffer`
// and reach `file` in large blocks. After the first failed write nothing
// more goes to the file and `failed` stays set.
struct ply_output {
    std::FILE* file;
    char* buffer;
    char* cursor; // next free byte of buffer
    char* limit;  // end of buffer
    bool failed;
    // File offset of buffer[0]: where the stream stood when the writer took
    // it over plus what has been handed to it since; -1 when the stream
    // cannot tell its position (a pipe).
    std::int64_t buffer_position;
    // The errno of the call that failed first; 0 when none gave one (a
    // stream's error flag alone, a count without room).
    int error;
};

// One open output, from ply_open_output or ply_attach_output until
// ply_close_output.
struct ply_writer {
    ply_output out;
    int format; // ply_ascii at creation
    // Ascii doubles (single values, not list entries) as the shortest text
    // that reads back as the same double (plyfile/shortest_format.h) instead
    // of "%g"; false at creation. Set it before ply_elements_setup.
    bool shortest_doubles;
    float version; // 1.0; the format line always says "1.0"
    int element_count;
    ply_element_desc** elements; // in the order of the names at creation
    // Comment and obj_info lines of the header. The writer adds none itself;
    // a user may point these at texts of its own, which the writer only
    // reads and never releases.
    int comment_count;
    const char* const* comments;
    int info_count;
    const char* const* infos;
    ply_element_desc* current_element; // the kind ply_write_element writes
    void* extra_elements;              // unused by the writer
    // The writer's own: how ply_write_element lays out current_element
    // when every property is a single value of its record type; else null.
    struct ply_element_plan* current_plan;
};

// The three forms in which a value from the user's record is carried; each
// output type takes the one it needs.
struct ply_value_forms {
    std::int32_t signed_form;    // char, short, int
    std::uint32_t unsigned_form; // uchar, ushort, uint, list entry counts
    double real_form;            // float, double
};

// The file name ply_open_output creates: the name itself when it ends in
// ".ply" (case-sensitive), otherwise the name with ".ply" appended.
std::string ply_output_file_name(std::string_view name);

// Creates (or replaces) the file named by ply_output_file_name(name) and
// returns a writer for it, with one element kind per name; stores the
// format version 1.0 in *version when version is not null. Null when the
// file cannot be created.
ply_writer* ply_open_output(const char* name, int element_count, const char* const* element_names,
                            float* version);

// A writer on a stream that is already open; it takes the stream over and
// closes it in ply_close_output. Null when stream is null.
ply_writer* ply_attach_output(std::FILE* stream, int element_count,
                              const char* const* element_names);

// The element kind of exactly that name, or null.
ply_element_desc* ply_lookup_element(ply_writer* writer, const char* element_name);

// Sets the count that the header declares. Ends the program when there is
// no such element kind.
void ply_element_count(ply_writer* writer, const char* element_name, int count);

// Appends a copy of *property to the element kind's properties; the user's
// description is not referenced afterwards. An unknown element name is
// reported and nothing is added.
void ply_describe_property(ply_writer* writer, const char* element_name,
                           const ply_property_desc* property);

// Keeps `width` characters for the count in the header: its digits after
// leading zeros up to `width` (the header line then reads "element vertex
// 00012", which readers take as the count 12). A count that may shrink once the
// elements are written can then be mended in place with
// ply_update_element_count, without a second pass over the file. Call it
// before ply_header_complete; a width of 0 keeps no room (the default).
// Ends the program when there is no such element kind.
void ply_element_count_room(ply_writer* writer, const char* element_name, int width);

// Writes the header. Ends the program on a bad file type or type code.
void ply_header_complete(ply_writer* writer);

// Chooses the element kind that ply_write_element writes. Ends the program
// when there is no such element kind.
void ply_elements_setup(ply_writer* writer, const char* element_name);

// Writes one element of the current kind from the user's record. Obtains no
// memory and looks nothing up by name. The writer does not count elements:
// the user writes as many as the header declares.
void ply_write_element(ply_writer* writer, const void* record);

// Replaces the element kind's count in the header with `count`, inside the
// room ply_element_count_room kept for it; everything formatted so far is
// handed to the file first, and later elements follow it as before. False,
// with the output marked failed, when the count does not fit in that room
// (or there is none), the stream cannot seek, or a write fails. Ends the
// program when there is no such element kind.
bool ply_update_element_count(ply_writer* writer, const char* element_name, int count);

// Formatting elements away from the writer, on other threads, to be
// written in order later: ply_element_room gives the most bytes one element
// of the current kind takes, or 0 when it cannot be formatted this way
// (some property is not a single value of its record type).
// ply_format_element writes one element from the record at `at`, which must
// have that much room, and returns the end; the text or bytes are those
// ply_write_element writes. It reads the writer's plan only, so several
// threads may call it at once while the writer is otherwise left alone or
// is writing with ply_write_formatted.
std::size_t ply_element_room(const ply_writer* writer);
char* ply_format_element(const ply_writer* writer, const void* record, char* at);

// Hands bytes formatted with ply_format_element to the output, after
// everything written before.
void ply_write_formatted(ply_writer* writer, const char* bytes, std::size_t size);

// True once anything formatted so far could not be written to the file.
bool ply_output_failed(const ply_writer* writer);

// Writes out what is buffered, closes the stream and releases the writer
// and everything it owns. True when everything written reached the file,
// closing included; false otherwise (or for a null writer), and *error, when
// error is not null, then holds the errno of the call that failed first (0
// when none gave one). The writer is gone in either case.
bool ply_close_output(ply_writer* writer, int* error = nullptr);

// The routines behind ply_write_element, for one value each.

// The value of the given type at `item` (no alignment needed). Floating
// values are truncated toward zero for the integer forms; the unsigned form
// is the low 32 bits of that 64-bit truncation. Values outside an integer
// form's range, and NaN, give that range's lowest value (what x86 converts
// them to), the unsigned form the low 32 bits of the lowest 64-bit value.
// Ends the program on a bad type code.
ply_value_forms get_stored_item(const void* item, int type);

// Writes the value as text for the output type, followed by one blank:
// "%d" of the signed form for char, short and int, "%u" of the unsigned form
// for uchar, ushort and uint (not narrowed to the type), "%g" of the real
// form for float and double. Ends the program on a bad type code. (An
// element's doubles under shortest_doubles take their own way.)
void write_ascii_item(ply_output& out, int type, const ply_value_forms& value);

// Writes the value as the bytes of the output type: integers from the low
// bits of the signed or unsigned form, float as the real form rounded to
// single precision. Most significant byte first when format is
// ply_binary_big_endian, least significant first otherwise. Ends the
// program on a bad type code.
void write_binary_item(ply_output& out, int format, int type, const ply_value_forms& value);

// The writer's one way to obtain memory (release it with std::free). Throws
// std::bad_alloc, and prints nothing, when none can be had.
void* ply_allocate(std::size_t size);

} // namespace rangekit::ply
