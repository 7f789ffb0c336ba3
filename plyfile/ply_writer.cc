/*
 * Formats PLY headers and elements into one buffer per output and hands that buffer to a stdio
 * stream when it runs full. Header text may be split at the buffer's end, while a value is
 * formatted in place after a check that item_room bytes are free. ply_elements_setup asks for a
 * plan of the current kind; ply_write_element uses it while its format is still the writer's, and
 * otherwise walks the property descriptions for each record. The first write failure sticks to the
 * output and silences later writes, whereas a bad description ends the program through fail, which
 * first flushes the outputs on the shared open_outputs list. A count can be replaced in place only
 * after the header is written, since the header pass records where the count lies.
 */
#include "plyfile/ply_writer.h"

#include "plyfile/element_plan.h"
#include "plyfile/general_format.h"
#include "plyfile/shortest_format.h"
#include "plyfile/value_encoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace rangekit::ply {

using namespace detail;

// One room check covers a formatted number and the blank after it, which is the 1 added here. The
// element writers put both down without checking again, so a longer number format needs a larger
// item_room.
static_assert(general_format_max + 1 <= item_room && shortest_format_room + 1 <= item_room);

namespace {

// Outputs not yet closed. A fatal failure hands their buffered bytes to
// their streams before the process ends, so that what was written before
// the failure is in the files, as it would be with plain stdio output.
// The writer is meant for one thread.
struct open_output_node {
    // Points into the writer record itself, so the node has to leave the list before that record
    // is freed.
    ply_output* output;
    open_output_node* next;
};
// Newest output first. A node is linked as the last step of ply_attach_output and unlinked in
// ply_close_output.
open_output_node* open_outputs = nullptr;

// ---- Buffered output ---------------------------------------------------

// Keeps the first failure and its errno. The calls that may fail run with
// errno cleared, so that one that sets no errno gives 0, not an older one.
void mark_failed(ply_output& out, int error) {
    if (!out.failed) {
        out.failed = true;
        out.error = error;
    }
}

// Hands bytes to the stream unless the output has failed already.
void write_to_stream(ply_output& out, const char* bytes, std::size_t size) {
    // After a failure the bytes are dropped without a word. flush_output still empties its buffer,
    // so formatting can go on until the caller asks for the result.
    if (size == 0 || out.failed) {
        return;
    }
    errno = 0;
    // Some streams (fopencookie's) report a failed write only through the
    // error flag.
    if (std::fwrite(bytes, 1, size, out.file) != size || std::ferror(out.file) != 0) {
        mark_failed(out, errno);
    }
}

// Leaves the whole buffer free whether or not the write succeeded. Keeps the rule that
// buffer_position plus the cursor's distance from the buffer's start is the file offset of the
// next byte: with position 0 and 300 bytes used, the empty buffer afterwards stands at 300. An
// unknown position stays -1.
void flush_output(ply_output& out) {
    const auto used = static_cast<std::size_t>(out.cursor - out.buffer);
    write_to_stream(out, out.buffer, used);
    if (out.buffer_position >= 0) {
        out.buffer_position += static_cast<std::int64_t>(used);
    }
    out.cursor = out.buffer;
}

// Afterwards the caller may write up to item_room bytes at the cursor unchecked. The buffer may
// have been flushed, so a copy of the cursor taken before the call is stale.
inline void reserve_item(ply_output& out) {
    if (out.limit - out.cursor < item_room) [[unlikely]] {
        make_room(out);
    }
}

void put_text(ply_output& out, std::string_view text) {
    while (!text.empty()) {
        // Text needs no contiguous room, so the buffer is filled to its last byte before it is
        // flushed: ten bytes with four free go in as four, a flush, then six. Texts longer than
        // the whole buffer pass through the same way.
        if (out.cursor == out.limit) {
            flush_output(out);
        }
        const std::size_t chunk =
            std::min(text.size(), static_cast<std::size_t>(out.limit - out.cursor));
        std::memcpy(out.cursor, text.data(), chunk);
        out.cursor += chunk;
        text.remove_prefix(chunk);
    }
}

// ---- Failures ------------------------------------------------------------

[[noreturn, gnu::cold, gnu::noinline, gnu::format(printf, 1, 2)]] void fail(const char* format,
                                                                            ...) {
    for (open_output_node* node = open_outputs; node != nullptr; node = node->next) {
        flush_output(*node->output);
    }
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stderr, format, arguments);
    va_end(arguments);
    // Unlike abort, exit flushes and closes the open stdio streams, which is what carries the
    // bytes handed over above into their files.
    std::exit(-1);
}

// ---- Memory --------------------------------------------------------------

template <class T> T* allocate_array(int count) {
    // A negative count is taken as zero. The entries are not initialised, so the caller has to
    // fill them before reading or releasing through them.
    const auto size = static_cast<std::size_t>(count < 0 ? 0 : count) * sizeof(T);
    return static_cast<T*>(ply_allocate(size));
}

// T{} sets every pointer to null and every count to 0, and the cleanup paths rely on that when a
// record is only half made. The memory is released with std::free and no destructor runs, so T
// must be a plain record.
template <class T> T* allocate_record() {
    return new (ply_allocate(sizeof(T))) T{};
}

char* copy_text(const char* text) {
    const std::size_t size = std::strlen(text) + 1;
    char* copy = static_cast<char*>(ply_allocate(size));
    std::memcpy(copy, text, size);
    return copy;
}

// Room for a count is capped: an int has at most eleven characters.
constexpr int count_room_limit = 16;

// The count's text as the header holds it: "%d", a count of 0 or more with
// leading zeros up to width digits ("%0*d"). Readers take the digits as a
// decimal number; some warn about blanks in the header, so the room is not
// kept with blanks.
int count_text(char* text, int count, int width) {
    char* p = text;
    // A negative count gets no leading zeros. Its magnitude is formed in unsigned arithmetic
    // because negating the lowest int would overflow: -2147483648 becomes 2147483648u.
    if (count < 0) {
        *p++ = '-';
        return static_cast<int>(put_decimal(p, 0u - static_cast<std::uint32_t>(count)) - text);
    }
    const auto magnitude = static_cast<std::uint32_t>(count);
    // Count 12 with width 5 has two digits, so three zeros precede it and the text is "00012".
    // When the digits exceed the width the loop does not run and the number is written in full:
    // 1234 with width 2 stays "1234".
    for (int zeros = width - decimal_digits(magnitude); zeros > 0; --zeros) {
        *p++ = '0';
    }
    return static_cast<int>(put_decimal(p, magnitude) - text);
}

void put_count(ply_output& out, int count, int width) {
    // A padded count has at most count_room_limit characters and an unpadded one at most eleven,
    // so either fits. This depends on count_width having been clamped in ply_element_count_room.
    char text[count_room_limit + 16];
    put_text(out, {text, static_cast<std::size_t>(count_text(text, count, width))});
}

// Truncation toward zero without the undefined behaviour of an
// out-of-range conversion: such values, and NaN, give the lowest value.
std::int32_t truncate_to_int32(double value) {
    // The bounds are exclusive and lie one outside the int range because the fraction is cut off:
    // -2147483648.5 still gives -2147483648. NaN fails both comparisons and falls through.
    if (value > -2147483649.0 && value < 2147483648.0) {
        return static_cast<std::int32_t>(value);
    }
    return std::numeric_limits<std::int32_t>::min();
}

std::uint32_t truncate_low_bits(double value) {
    if (value >= -9223372036854775808.0 && value < 9223372036854775808.0) {
        return static_cast<std::uint32_t>(static_cast<std::int64_t>(value));
    }
    return 0; // low 32 bits of the lowest 64-bit value
}

ply_value_forms real_value_forms(double value) {
    return {truncate_to_int32(value), truncate_low_bits(value), value};
}

ply_value_forms signed_value_forms(std::int32_t value) {
    return {value, static_cast<std::uint32_t>(value), static_cast<double>(value)};
}

// Values above 2147483647 turn negative in the signed form, 4294967295 becoming -1. The real form
// is exact, since a double holds every 32-bit integer.
ply_value_forms unsigned_value_forms(std::uint32_t value) {
    return {static_cast<std::int32_t>(value), value, static_cast<double>(value)};
}

// Does not check for room: write_binary_item reserves it first. The width of T decides how many
// bytes go out, so callers cast to the exact unsigned type. memcpy is used because the cursor may
// stand at any alignment.
template <class T> void put_binary(ply_output& out, T bits, bool big_endian) {
    bits = in_byte_order(bits, big_endian);
    std::memcpy(out.cursor, &bits, sizeof bits);
    out.cursor += sizeof bits;
}

// ---- Header --------------------------------------------------------------

void put_type_name(ply_output& out, int type) {
    // Checked before the code is used as an index into ply_type_names.
    if (!valid_type(type)) {
        fail("write_scalar_type: bad data code = %d\n", type);
    }
    put_text(out, ply_type_names[type]);
}

void put_format_line(ply_output& out, int format) {
    switch (format) {
    case ply_ascii:
        put_text(out, "format ascii 1.0\n");
        break;
    case ply_binary_big_endian:
        put_text(out, "format binary_big_endian 1.0\n");
        break;
    case ply_binary_little_endian:
        put_text(out, "format binary_little_endian 1.0\n");
        break;
    default:
        fail("ply_header_complete: bad file type = %d\n", format);
    }
}

// A list line names the type of the entry count before that of the entries, as in "property list
// uchar int vertex_indices".
void put_property_line(ply_output& out, const ply_property_desc& property) {
    if (property.list_flag != 0) {
        put_text(out, "property list ");
        put_type_name(out, property.length_output_type);
        put_text(out, " ");
    } else {
        put_text(out, "property ");
    }
    put_type_name(out, property.output_type);
    put_text(out, " ");
    put_text(out, property.name);
    put_text(out, "\n");
}

// ---- Elements ------------------------------------------------------------

template <bool ascii>
void write_value(ply_writer& writer, int output_type, const ply_value_forms& value) {
    if constexpr (ascii) {
        write_ascii_item(writer.out, output_type, value);
    } else {
        write_binary_item(writer.out, writer.format, output_type, value);
    }
}

// The general way for one property, working through out.cursor. A single value is converted and
// written; a list is written as its count followed by its entries, each item reserving its own
// room, so a long list may flush several times.
template <bool ascii>
[[gnu::noinline]] void write_property(ply_writer& writer, const ply_property_desc& property,
                                      const char* record) {
    if (property.list_flag == 0) {
        write_value<ascii>(writer, property.output_type,
                           get_stored_item(record + property.value_offset, property.record_type));
        return;
    }
    const ply_value_forms length =
        get_stored_item(record + property.length_offset, property.length_record_type);
    // The count goes out even when no entry follows, since a reader needs it to find the next
    // property. With zero or fewer entries the function returns before the entry pointer is
    // loaded, so that pointer may then be null.
    write_value<ascii>(writer, property.length_output_type, length);
    const auto entries = static_cast<std::int32_t>(length.unsigned_form);
    if (entries <= 0) {
        return;
    }
    const char* entry = load<const char*>(record + property.value_offset);
    // With a bad type get_stored_item ends the program at the first entry.
    const int step = valid_type(property.record_type) ? ply_type_sizes[property.record_type] : 0;
    for (std::int32_t n = 0; n < entries; ++n, entry += step) {
        write_value<ascii>(writer, property.output_type,
                           get_stored_item(entry, property.record_type));
    }
}

void write_binary_element(ply_writer& writer, const char* record) {
    const ply_element_desc& element = *writer.current_element;
    for (int i = 0; i < element.property_count; ++i) {
        write_property<false>(writer, *element.properties[i], record);
    }
}

// Floats and uchars written with their own type, as all of the converter's
// values are, take a direct way to the text that get_stored_item and
// write_ascii_item would give (a float's "%g" is that of its double). The
// two switches per value of the general way cost more than the rest of
// the element: their indirect jumps are predicted badly. The cursor stays
// in a local, so it is not stored and loaded again for every value.
void write_ascii_element(ply_writer& writer, const char* record) {
    ply_output& out = writer.out;
    const ply_element_desc& element = *writer.current_element;
    char* p = out.cursor;
    // Within the loop p is the true end of the output and out.cursor may lag behind it. Whatever
    // flushes or writes through out needs p stored first and loaded again afterwards.
    for (int i = 0; i < element.property_count; ++i) {
        const ply_property_desc& property = *element.properties[i];
        if (out.limit - p < item_room) [[unlikely]] {
            out.cursor = p;
            make_room(out);
            p = out.cursor;
        }
        if (property.list_flag == 0 && property.record_type == property.output_type) {
            const char* value = record + property.value_offset;
            if (property.output_type == ply_float) {
                p += format_float_general(load<float>(value), p);
                *p++ = ' ';
                continue;
            }
            if (property.output_type == ply_uchar) {
                p = put_unsigned_item(p, load<std::uint8_t>(value));
                continue;
            }
        }
        // The record type may differ from double here, since the value is taken from its real
        // form. List entries do not come this way and keep "%g".
        if (property.list_flag == 0 && property.output_type == ply_double &&
            writer.shortest_doubles) {
            const ply_value_forms forms =
                get_stored_item(record + property.value_offset, property.record_type);
            p += format_double_shortest(forms.real_form, p);
            *p++ = ' ';
            continue;
        }
        // write_property appends at out.cursor and may flush, so the values formatted so far have
        // to be published first. Without this they would be overwritten.
        out.cursor = p;
        write_property<true>(writer, property, record);
        p = out.cursor;
    }
    // The newline needs a single byte, so only a completely full buffer matters. The check in the
    // loop does not cover it, because the last item may have ended exactly at the limit.
    if (p == out.limit) [[unlikely]] {
        out.cursor = p;
        make_room(out);
        p = out.cursor;
    }
    *p++ = '\n';
    out.cursor = p;
}

// Also accepts an element that was never finished: its null pointers are ignored by std::free and
// its property_count of 0 skips the loop. The property names are the writer's own copies, so the
// const can be cast away to free them.
void release_element(ply_element_desc* element) {
    for (int i = 0; i < element->property_count; ++i) {
        std::free(const_cast<char*>(element->properties[i]->name));
        std::free(element->properties[i]);
    }
    std::free(element->properties);
    std::free(element->stored);
    std::free(element->name);
    std::free(element);
}

// Walks the links rather than the nodes, so that removing the first node changes open_outputs
// itself without a special case. An output that is not listed leaves the list alone.
void forget_open_output(const ply_output* output) {
    for (open_output_node** link = &open_outputs; *link != nullptr; link = &(*link)->next) {
        if ((*link)->output == output) {
            open_output_node* node = *link;
            *link = node->next;
            std::free(node);
            return;
        }
    }
}

bool ends_in_ply_suffix(std::string_view name) {
    return name.size() >= 4 && name.substr(name.size() - 4) == ".ply";
}

} // namespace

namespace detail {

// The flush moves the cursor back to the start of the buffer, so a caller that keeps it in a local
// has to store it before the call and load it again after.
[[gnu::noinline]] void make_room(ply_output& out) {
    flush_output(out);
}

} // namespace detail

void* ply_allocate(std::size_t size) {
    // malloc(0) may give null, which is no failure.
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

std::string ply_output_file_name(std::string_view name) {
    std::string file_name(name);
    if (!ends_in_ply_suffix(name)) {
        file_name += ".ply";
    }
    return file_name;
}

ply_writer* ply_open_output(const char* name, int element_count, const char* const* element_names,
                            float* version) {
    const std::size_t length = std::strlen(name);
    // Room for ".ply" and the terminating zero.
    char* file_name = static_cast<char*>(ply_allocate(length + 5));
    std::memcpy(file_name, name, length + 1);
    if (!ends_in_ply_suffix({name, length})) {
        // The five bytes include the terminating zero, replacing the one copied before. For
        // "scan", of length 4, they fill bytes 4 to 8 of the nine obtained.
        std::memcpy(file_name + length, ".ply", 5);
    }
    std::FILE* stream = std::fopen(file_name, "w");
    std::free(file_name);
    if (stream == nullptr) {
        return nullptr;
    }
    // The stream now belongs to the callee, which closes it before passing on std::bad_alloc, so
    // nothing has to be released here.
    ply_writer* writer = ply_attach_output(stream, element_count, element_names);
    if (writer != nullptr && version != nullptr) {
        *version = writer->version;
    }
    return writer;
}

ply_writer* ply_attach_output(std::FILE* stream, int element_count,
                              const char* const* element_names) {
    if (stream == nullptr) {
        return nullptr;
    }
    ply_writer* writer = nullptr;
    open_output_node* node = nullptr;
    try {
        writer = allocate_record<ply_writer>();
        writer->out.file = stream;
        writer->out.buffer = static_cast<char*>(ply_allocate(output_capacity));
        writer->out.cursor = writer->out.buffer;
        writer->out.limit = writer->out.buffer + output_capacity;
        writer->out.failed = false;
        // A stream may be handed over with data already in it. Starting from its present offset
        // keeps the count positions recorded by ply_header_complete relative to the file, not to
        // the header.
        const off_t start = ftello(stream);
        writer->out.buffer_position = start < 0 ? -1 : static_cast<std::int64_t>(start);
        writer->format = ply_ascii;
        writer->shortest_doubles = false;
        writer->version = 1.0f;
        const int count = element_count < 0 ? 0 : element_count;
        // element_count is 0 from allocate_record and serves as the loop's counter, so the catch
        // block below releases just the entries that have been filled in this uninitialised array.
        writer->elements = allocate_array<ply_element_desc*>(count);
        // Counted once it is made whole: one that is not is released here.
        for (; writer->element_count < count; ++writer->element_count) {
            auto* element = allocate_record<ply_element_desc>();
            element->count_position = -1;
            try {
                element->name = copy_text(element_names[writer->element_count]);
            } catch (const std::bad_alloc&) {
                release_element(element);
                throw;
            }
            writer->elements[writer->element_count] = element;
        }
        writer->comment_count = 0;
        writer->comments = nullptr;
        writer->info_count = 0;
        writer->infos = nullptr;
        writer->current_element = nullptr;
        writer->extra_elements = nullptr;
        writer->current_plan = nullptr;
        // The list node is obtained while a failure can still be undone; linking it afterwards
        // cannot fail.
        node = allocate_record<open_output_node>();
    } catch (const std::bad_alloc&) {
        // Whatever was made goes, and the stream, which was handed over.
        if (writer != nullptr) {
            for (int i = 0; i < writer->element_count; ++i) {
                release_element(writer->elements[i]);
            }
            std::free(writer->elements);
            std::free(writer->out.buffer);
            std::free(writer);
        }
        std::fclose(stream);
        throw;
    }
    node->output = &writer->out;
    node->next = open_outputs;
    open_outputs = node;
    return writer;
}

// Names are compared exactly and in order of creation, so of two kinds with the same name only the
// first can be reached.
ply_element_desc* ply_lookup_element(ply_writer* writer, const char* element_name) {
    for (int i = 0; i < writer->element_count; ++i) {
        if (std::strcmp(writer->elements[i]->name, element_name) == 0) {
            return writer->elements[i];
        }
    }
    return nullptr;
}

// The header takes the count as it stands when ply_header_complete runs. A later call changes the
// record but not the file; ply_update_element_count does both.
void ply_element_count(ply_writer* writer, const char* element_name, int count) {
    ply_element_desc* element = ply_lookup_element(writer, element_name);
    if (element == nullptr) {
        fail("ply_element_count: can't find element '%s'\n", element_name);
    }
    element->count = count;
}

void ply_describe_property(ply_writer* writer, const char* element_name,
                           const ply_property_desc* property) {
    ply_element_desc* element = ply_lookup_element(writer, element_name);
    if (element == nullptr) {
        std::fprintf(stderr, "ply_describe_property: can't find element '%s'\n", element_name);
        return;
    }
    // The arrays grow by one entry per property: descriptions are few and
    // made once per file.
    const int count = element->property_count + 1;
    // Everything is obtained before anything changes: a failed allocation
    // leaves the element as it was.
    ply_property_desc** properties = nullptr;
    char* stored = nullptr;
    ply_property_desc* copy = nullptr;
    // The name is copied last. If that throws, copy->name still points to the user's text, so the
    // catch block frees the record but not the name.
    try {
        properties = allocate_array<ply_property_desc*>(count);
        stored = allocate_array<char>(count);
        copy = allocate_record<ply_property_desc>();
        *copy = *property;
        copy->name = copy_text(property->name);
    } catch (const std::bad_alloc&) {
        std::free(copy);
        std::free(stored);
        std::free(properties);
        throw;
    }
    // For the first property both old arrays are null, and memcpy must not be given a null pointer
    // even for zero bytes.
    if (element->property_count > 0) {
        const auto kept = static_cast<std::size_t>(element->property_count);
        std::memcpy(properties, element->properties, kept * sizeof *properties);
        std::memcpy(stored, element->stored, kept);
    }
    // Only the old pointer array goes. The property records it pointed to live on through the new
    // array.
    std::free(element->properties);
    std::free(element->stored);
    // A plan made for the kind no longer describes it.
    if (writer->current_plan != nullptr && writer->current_plan->element == element) {
        drop_plan(*writer);
    }

    properties[count - 1] = copy;
    stored[count - 1] = 1;

    element->properties = properties;
    element->stored = stored;
    element->property_count = count;
}

void ply_header_complete(ply_writer* writer) {
    ply_output& out = writer->out;
    put_text(out, "ply\n");
    put_format_line(out, writer->format);
    for (int i = 0; i < writer->comment_count; ++i) {
        put_text(out, "comment ");
        put_text(out, writer->comments[i]);
        put_text(out, "\n");
    }
    for (int i = 0; i < writer->info_count; ++i) {
        put_text(out, "obj_info ");
        put_text(out, writer->infos[i]);
        put_text(out, "\n");
    }
    for (int i = 0; i < writer->element_count; ++i) {
        ply_element_desc& element = *writer->elements[i];
        put_text(out, "element ");
        put_text(out, element.name);
        put_text(out, " ");
        // Taken just before the digits are formatted. With an ascii file that starts at offset 0,
        // has no comments and has vertex as its first kind, "ply", the format line and "element
        // vertex " take 4, 17 and 15 bytes, so the position is 36. It stays right if the buffer is
        // flushed before or amid the digits, because it is a file offset.
        element.count_position =
            out.buffer_position < 0 ? -1 : out.buffer_position + (out.cursor - out.buffer);
        put_count(out, element.count, element.count_width);
        put_text(out, "\n");
        for (int j = 0; j < element.property_count; ++j) {
            put_property_line(out, *element.properties[j]);
        }
    }
    // No flush is forced here: the end of the header may stay in the buffer, and the first element
    // follows directly behind it.
    put_text(out, "end_header\n");
}

void ply_elements_setup(ply_writer* writer, const char* element_name) {
    ply_element_desc* element = ply_lookup_element(writer, element_name);
    if (element == nullptr) {
        fail("ply_elements_setup: can't find element '%s'\n", element_name);
    }
    writer->current_element = element;
    drop_plan(*writer);
    // The plan is made for the format and the shortest_doubles setting of this moment. Changing
    // the setting later does not reach a plan already made.
    writer->current_plan = make_plan(*element, writer->format, writer->shortest_doubles);
}

void ply_write_element(ply_writer* writer, const void* record) {
    const auto* bytes = static_cast<const char*>(record);
    const ply_element_plan* plan = writer->current_plan;
    // The user may change writer->format after the setup. The plan then no longer fits and the
    // general writers take over, with every format but ply_ascii treated as binary.
    if (plan != nullptr && plan->format == writer->format) [[likely]] {
        plan->write(writer->out, *plan, bytes);
    } else if (writer->format == ply_ascii) {
        write_ascii_element(*writer, bytes);
    } else {
        write_binary_element(*writer, bytes);
    }
}

std::size_t ply_element_room(const ply_writer* writer) {
    const ply_element_plan* plan = writer->current_plan;
    return plan != nullptr && plan->format == writer->format ? static_cast<std::size_t>(plan->room)
                                                             : 0;
}

char* ply_format_element(const ply_writer* writer, const void* record, char* at) {
    // The plan is used without a check, so this may be called only when ply_element_room has
    // returned a nonzero size. Output goes through a local ply_output laid over the caller's
    // memory, which leaves the writer's own cursor and buffer untouched.
    const ply_element_plan& plan = *writer->current_plan;
    // The room is there, so the plan's writer never flushes this output.
    ply_output out{nullptr, at, at, at + plan.room, false, -1, 0};
    plan.write(out, plan, static_cast<const char*>(record));
    return out.cursor;
}

void ply_write_formatted(ply_writer* writer, const char* bytes, std::size_t size) {
    if (size == 0) {
        return; // a chunk without vertices may come without any memory
    }
    ply_output& out = writer->out;
    if (size <= static_cast<std::size_t>(out.limit - out.cursor)) {
        std::memcpy(out.cursor, bytes, size);
        out.cursor += size;
        return;
    }
    // Large blocks go to the stream as they are, not through the buffer.
    flush_output(out);
    // The flush has to come first, or this block would land in the file ahead of elements still in
    // the buffer.
    write_to_stream(out, bytes, size);
    // These bytes bypassed the buffer, so flush_output has not counted them and the position is
    // moved here.
    if (out.buffer_position >= 0) {
        out.buffer_position += static_cast<std::int64_t>(size);
    }
}

void ply_element_count_room(ply_writer* writer, const char* element_name, int width) {
    ply_element_desc* element = ply_lookup_element(writer, element_name);
    if (element == nullptr) {
        fail("ply_element_count_room: can't find element '%s'\n", element_name);
    }
    // A width of 40 becomes 16 and one of -3 becomes 0. The upper limit also protects the fixed
    // arrays that count_text writes into.
    element->count_width = std::clamp(width, 0, count_room_limit);
}

bool ply_update_element_count(ply_writer* writer, const char* element_name, int count) {
    ply_element_desc* element = ply_lookup_element(writer, element_name);
    if (element == nullptr) {
        fail("ply_update_element_count: can't find element '%s'\n", element_name);
    }
    ply_output& out = writer->out;
    char text[count_room_limit + 16];
    const int length = count_text(text, count, element->count_width);
    // An accepted count is padded to exactly count_width characters: with width 5, 12 gives
    // "00012", while 123456 needs six and is refused because it would run into the newline. The
    // position is -1 before the header is written and on streams that cannot tell theirs. No
    // system call failed here, so the error recorded is 0; the mark remains, and ply_close_output
    // will return false too.
    if (count < 0 || length > element->count_width || element->count_position < 0) {
        mark_failed(out, 0);
        return false;
    }
    flush_output(out);
    if (out.failed) {
        return false;
    }
    std::FILE* file = out.file;
    errno = 0;
    if (std::fflush(file) != 0) {
        mark_failed(out, errno);
        return false;
    }
    errno = 0;
    // The offset behind everything formatted so far, to which the stream must return so that later
    // elements are appended there.
    const off_t end = ftello(file);
    // The steps run in this order and stop at the first that fails: go to the count, overwrite its
    // digits, push them out, return to the end. Flushing before the return reports a failed write
    // within this call. Since the stream ends where it began, buffer_position needs no change.
    if (end < 0 || fseeko(file, static_cast<off_t>(element->count_position), SEEK_SET) != 0 ||
        std::fwrite(text, 1, static_cast<std::size_t>(length), file) !=
            static_cast<std::size_t>(length) ||
        std::fflush(file) != 0 || fseeko(file, end, SEEK_SET) != 0 || std::ferror(file) != 0) {
        mark_failed(out, errno);
        return false;
    }
    // Changed only after the file has been, so the record does not claim a count that was not
    // written.
    element->count = count;
    return true;
}

bool ply_output_failed(const ply_writer* writer) {
    return writer->out.failed;
}

bool ply_close_output(ply_writer* writer, int* error) {
    if (writer == nullptr) {
        if (error != nullptr) {
            *error = 0;
        }
        return false;
    }
    flush_output(writer->out);
    errno = 0;
    // stdio may hold bytes until the stream is closed, so a full disk can show up only here and
    // has to count as a write failure.
    if (std::fclose(writer->out.file) != 0) {
        mark_failed(writer->out, errno);
    }
    const bool complete = !writer->out.failed;
    if (error != nullptr) {
        *error = complete ? 0 : writer->out.error;
    }
    // Must precede freeing the writer: a later fail for another output would otherwise flush
    // through a pointer into released memory.
    forget_open_output(&writer->out);
    drop_plan(*writer);
    std::free(writer->out.buffer);
    for (int i = 0; i < writer->element_count; ++i) {
        release_element(writer->elements[i]);
    }
    std::free(writer->elements);
    std::free(writer);
    return complete;
}

// Small integers are widened according to their own sign. The byte 0xFF read as ply_char gives -1
// in the signed and 4294967295 in the unsigned form; read as ply_uchar it gives 255 in all three.
ply_value_forms get_stored_item(const void* item, int type) {
    switch (type) {
    case ply_char:
        return signed_value_forms(load<std::int8_t>(item));
    case ply_short:
        return signed_value_forms(load<std::int16_t>(item));
    case ply_int:
        return signed_value_forms(load<std::int32_t>(item));
    case ply_uchar:
        return unsigned_value_forms(load<std::uint8_t>(item));
    case ply_ushort:
        return unsigned_value_forms(load<std::uint16_t>(item));
    case ply_uint:
        return unsigned_value_forms(load<std::uint32_t>(item));
    case ply_float:
        return real_value_forms(load<float>(item));
    case ply_double:
        return real_value_forms(load<double>(item));
    default:
        fail("get_stored_item: bad type = %d\n", type);
    }
}

void write_ascii_item(ply_output& out, int type, const ply_value_forms& value) {
    reserve_item(out);
    // The item is built behind a local pointer and out.cursor moves only once it is whole, so a
    // bad type leaves nothing of it for fail to flush.
    char* p = out.cursor;
    switch (type) {
    case ply_char:
    case ply_short:
    case ply_int:
        p = put_signed_item(p, value.signed_form);
        break;
    case ply_uchar:
    case ply_ushort:
    case ply_uint:
        p = put_unsigned_item(p, value.unsigned_form);
        break;
    case ply_float:
    case ply_double:
        p += format_double_general(value.real_form, p);
        *p++ = ' ';
        break;
    default:
        fail("write_ascii_item: bad type = %d\n", type);
    }
    out.cursor = p;
}

void write_binary_item(ply_output& out, int format, int type, const ply_value_forms& value) {
    reserve_item(out);
    const bool big_endian = format == ply_binary_big_endian;
    switch (type) {
    case ply_char:
        put_binary(out, static_cast<std::uint8_t>(value.signed_form), big_endian);
        break;
    case ply_short:
        // The cast keeps the low 16 bits, which is the two's complement form: -2 becomes 0xFFFE,
        // written as FF FE in a big-endian file and FE FF otherwise.
        put_binary(out, static_cast<std::uint16_t>(value.signed_form), big_endian);
        break;
    case ply_int:
        put_binary(out, static_cast<std::uint32_t>(value.signed_form), big_endian);
        break;
    case ply_uchar:
        // A value too large for the type is cut to its low bits: 300 goes out as 44, whereas the
        // ascii form would show 300.
        put_binary(out, static_cast<std::uint8_t>(value.unsigned_form), big_endian);
        break;
    case ply_ushort:
        put_binary(out, static_cast<std::uint16_t>(value.unsigned_form), big_endian);
        break;
    case ply_uint:
        put_binary(out, value.unsigned_form, big_endian);
        break;
    case ply_float:
        // Rounded to single precision first, then carried as an integer of the same bits, so that
        // put_binary can order its bytes like those of any other value.
        put_binary(out, std::bit_cast<std::uint32_t>(static_cast<float>(value.real_form)),
                   big_endian);
        break;
    case ply_double:
        put_binary(out, std::bit_cast<std::uint64_t>(value.real_form), big_endian);
        break;
    default:
        fail("write_binary_item: bad type = %d\n", type);
    }
}

} // namespace rangekit::ply
