// Whole PTX inputs thinned scan after scan twice: line by line on standard
// streams, and with the block reader from a memory file into the buffered
// writer on another. The bytes written, the messages, the number of scans
// thinned and where the input stopped must agree.
//
// Input: byte 0 chooses the values (bit 0: skips instead of factors; bits
// 1-3: the row value, 4-6: the column value, from the tables below; bit 7:
// the baseline inner loop). Byte 1 sizes the buffers (bits 0-4: the
// reader's, 64 + 9 per step; bit 5: the reader's default instead; bits 6-7:
// the writer's). The rest is the PTX text.
#include "fuzz/fuzz_support.h"
#include "ptx/file_source.h"
#include "ptx/line_sink.h"
#include "thin/thin_scan.h"

#include <cstdint>
#include <sstream>
#include <string>
#include <unistd.h>

namespace {

using namespace rangekit;
using fuzz::check;

// The block reader bounds lines at 1 MiB; the stream functions do not.
constexpr std::size_t max_text = std::size_t{1} << 20;

// Factors in (0, 1], as the program accepts them, and skips as the program
// hands them on (a negative skip as its unsigned pattern).
constexpr float factors[8] = {1.0f, 0.5f, 0.3f, 0.25f, 0.1f, 0.75f, 1e-6f, 2.3283064e-10f};
constexpr float skips[8] = {1.0f, 2.0f, 3.0f, 5.0f, 7.0f, 64.0f, 65536.0f, 4294967296.0f};
constexpr std::size_t sink_capacities[4] = {64, 100, 333, ptx::file_sink::default_capacity};

struct thin_result {
    std::string output;
    std::string messages;
    int scans = 0;
    bool at_end = false;
    bool exhausted = false;
};

thin_result thin_stream(std::string_view text, float row, float col, bool values_are_skips) {
    std::istringstream in{std::string(text)};
    std::ostringstream out;
    thin_result result;
    std::ostringstream messages;
    {
        const fuzz::cerr_redirect redirect(messages);
        while (thin::thin_scan(in, out, row, col, values_are_skips, "in.ptx")) {
            ++result.scans;
        }
    }
    result.output = out.str();
    result.messages = messages.str();
    result.at_end = in.eof();
    result.exhausted = in.fail();
    return result;
}

// As the program thins a file.
thin_result thin_fast(std::string_view text, float row, float col, bool values_are_skips,
                      std::size_t capacity, std::size_t sink_capacity,
                      ptx::window_scanner scanner) {
    const int in_fd = fuzz::memfd_with(text);
    const int out_fd = fuzz::memfd_with({});
    thin_result result;
    {
        ptx::file_source source(in_fd, capacity, scanner);
        ptx::file_sink sink(::dup(out_fd), sink_capacity);
        std::ostringstream messages;
        {
            const fuzz::cerr_redirect redirect(messages);
            while (thin::thin_scan(source, sink, row, col, values_are_skips, "in.ptx") &&
                   !sink.failed()) {
                ++result.scans;
            }
        }
        check(sink.close(), "writing to the memory file failed");
        check(!source.read_error(), "the block reader reports a read error");
        result.messages = messages.str();
        result.at_end = source.at_end();
        result.exhausted = source.exhausted();
    }
    result.output = fuzz::file_content(out_fd);
    ::close(out_fd);
    ::close(in_fd);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2 || size - 2 > max_text) {
        return 0;
    }
    const std::uint8_t values = data[0];
    const std::uint8_t buffers = data[1];
    const std::string_view text = fuzz::as_text(data + 2, size - 2);

    const bool values_are_skips = (values & 1) != 0;
    const float* table = values_are_skips ? skips : factors;
    const float row = table[(values >> 1) & 7];
    const float col = table[(values >> 4) & 7];
    const std::size_t capacity =
        (buffers & 0x20) != 0 ? ptx::file_source::default_capacity : 64 + (buffers & 0x1fu) * 9;
    const ptx::window_scanner scanner = (values & 0x80) != 0 ? ptx::baseline::scan_window : nullptr;

    const thin_result plain = thin_stream(text, row, col, values_are_skips);
    const thin_result fast = thin_fast(text, row, col, values_are_skips, capacity,
                                       sink_capacities[buffers >> 6], scanner);
    check(fast.output == plain.output, "the thinned bytes differ");
    check(fast.messages == plain.messages, "the messages differ");
    check(fast.scans == plain.scans, "the number of scans thinned differs");
    check(fast.at_end == plain.at_end, "where the input stopped differs");
    check(fast.exhausted == plain.exhausted, "whether the input was exhausted differs");
    return 0;
}
