// The converter's number readers against formatted extraction from a
// classic-locale string stream, on arbitrary text: read_double and
// read_short value after value (the value bit for bit, success, and where
// each value ends), ptx::read_point_line against ptx::read_values_one_by_one and
// against extracting the seven values from a stream one by one.
//
// Input: the text. libFuzzer's copy of it ends where the text ends, so the
// sanitizers see any read beyond it. The same bytes also describe a point
// line of seven plain numbers, or of four or three as files without colour
// hold them, the kinds the fast line reader takes, which is checked the
// same way.
#include "fuzz/fuzz_support.h"
#include "ptx/number_read.h"
#include "ptx/point_line.h"
#include "ptx/point_line_reference.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <locale>
#include <memory>
#include <sstream>
#include <string>

namespace {

using namespace rangekit;
using fuzz::check;
using ptx::point_values;

bool same(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}
bool same(std::int16_t a, std::int16_t b) {
    return a == b;
}
bool same(const ptx::point_values& a, const ptx::point_values& b) {
    return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z) && same(a.intensity, b.intensity) &&
           a.red == b.red && a.green == b.green && a.blue == b.blue;
}

class classic_stream : public std::istringstream {
  public:
    explicit classic_stream(std::string_view text) : std::istringstream(std::string(text)) {
        imbue(std::locale::classic());
    }
};

template <class T> using reader = bool (*)(const char*&, const char*, T&);

// Reads value after value with the reader and with the stream until the
// stream fails; a failed read must leave `untouched` as it was.
template <class T> void compare_reads(std::string_view text, reader<T> read, T untouched) {
    classic_stream in(text);
    const char* cursor = text.data();
    const char* const end = text.data() + text.size();
    for (int i = 0; i < 64; ++i) {
        T expected{};
        const bool stream_ok = static_cast<bool>(in >> expected);
        T value = untouched;
        const bool ok = read(cursor, end, value);
        check(ok == stream_ok, "a reader succeeds where the stream fails, or the other way");
        if (!ok) {
            check(same(value, untouched), "a failed read stored a value");
            return;
        }
        check(same(value, expected), "a reader gives another value than the stream");
        // tellg reports nothing once the stream has met the end of the text.
        const std::size_t stream_end =
            in.eof() ? text.size() : static_cast<std::size_t>(in.tellg());
        check(static_cast<std::size_t>(cursor - text.data()) == stream_end,
              "a reader stops elsewhere than the stream");
    }
}

// Two earlier states that differ in every value: a value that was read comes
// out the same from both, one that was not keeps its earlier value.
const ptx::point_values earlier_states[] = {{-1.5, -2.5, -3.5, -4.5, -1, -2, -3},
                                            {7.25, 8.25, 9.25, 10.25, 17, 18, 19}};

// Seven words of a sign, digits, and for the doubles maybe a point and more
// digits, then maybe more text; the bytes choose each part in turn. The
// first word's shape, whose low bits choose no separator, chooses four or
// three words instead with 6 and 7 there.
std::string plain_line(std::string_view bytes) {
    std::size_t next = 0;
    const auto take = [&]() -> unsigned {
        return next < bytes.size() ? static_cast<unsigned char>(bytes[next++]) : 0u;
    };
    const auto digits = [&](unsigned count) {
        std::string text;
        for (unsigned i = 0; i < count; ++i) {
            text += static_cast<char>('0' + take() % 10);
        }
        return text;
    };
    static constexpr const char* separators[8] = {" ", " ", " ", "  ", "\t", " \r", "\v", "\f\n"};
    static constexpr const char* signs[4] = {"", "", "-", "+"};
    std::string line;
    int fields = 7;
    for (int field = 0; field < fields; ++field) {
        const unsigned shape = take();
        if (field == 0) {
            fields = (shape & 7) == 6 ? 4 : (shape & 7) == 7 ? 3 : 7;
        }
        line += field == 0 ? (shape & 0x80 ? " " : "") : separators[shape & 7];
        line += signs[(shape >> 3) & 3];
        if (field < 4) {
            const unsigned lengths = take();
            line += digits(lengths % 17);
            if ((shape & 0x20) != 0) {
                line += '.';
                line += digits((lengths / 17) % 17);
            }
        } else {
            line += digits(1 + (shape >> 5) % 6);
        }
    }
    // A byte after the line, or more text.
    if (next < bytes.size()) {
        line += bytes.substr(next, take() % 4);
    }
    return line;
}

void compare_point_lines(std::string_view line) {
    for (const ptx::point_values& earlier : earlier_states) {
        ptx::point_values fast = earlier;
        ptx::read_point_line(line, fast);
        ptx::point_values slow = earlier;
        ptx::read_values_one_by_one(line, slow);
        check(same(fast, slow), "ptx::read_point_line differs from ptx::read_values_one_by_one");
        int supplied = 0;
        check(same(slow, stream_point_line(line, earlier, &supplied)),
              "ptx::read_values_one_by_one differs from the stream");
        ptx::point_values checked = earlier;
        bool damaged = false;
        check(ptx::read_point_line(line, checked, damaged) == supplied && same(checked, fast),
              "telling the damage changes what ptx::read_point_line reads");
        check(damaged == ptx::stream_line_damaged(line),
              "ptx::read_point_line tells other damage than the stream shows");
    }
}

// A value no read gives: a failed read that stores anything shows.
const double untouched_double = std::bit_cast<double>(std::uint64_t{0x7ff4'0000'dead'beef});
constexpr std::int16_t untouched_short = -12345;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);
    compare_reads<double>(text, ptx::read_double, untouched_double);
    compare_reads<std::int16_t>(text, ptx::read_short, untouched_short);
    compare_point_lines(text);
    // In a buffer of its own size, for the same reason.
    const std::string line = plain_line(text);
    const std::unique_ptr<char[]> copy(new char[line.size()]);
    std::copy(line.begin(), line.end(), copy.get());
    compare_point_lines(std::string_view(copy.get(), line.size()));
    return 0;
}
