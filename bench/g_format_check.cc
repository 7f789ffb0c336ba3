// g_format_check: compares rangekit::ply::format_float_general with snprintf("%g") on every
// float bit pattern (or a range of them), on all hardware threads, then times both on a
// sample of typical laser-scan values.
//
//   g_format_check [FIRST LAST] [--stride N] [--threads N] [--no-timing]
//
// FIRST and LAST are bit patterns, inclusive, decimal or 0x-hex (default: all 2^32).
// --stride N checks, of every sign and exponent in the range, only the mantissas 0, N, 2N,
// ... and the largest one (0x7fffff): a slice through all exponents, denormals, infinities
// and NaNs included, about 1/N of the patterns. The tests run such a slice; the full run is
// the default.
// Exit status: 0 if every pattern matched, 1 on any difference, 2 on bad arguments.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "plyfile/general_format.h"

namespace {

using rangekit::ply::format_double_general;
using rangekit::ply::format_float_general;
using rangekit::ply::general_format_max;

struct Difference {
    std::uint32_t bits;
    std::string expected;
    std::string got;
};

constexpr std::size_t max_examples = 10;

constexpr std::uint64_t mantissa_mask = 0x7fffff;

struct Shared {
    std::uint64_t first;
    std::uint64_t last;   // inclusive
    std::uint64_t stride; // of the mantissas; 1 checks every pattern
    std::atomic<std::uint64_t> next;
    std::atomic<std::uint64_t> checked{0};
    std::atomic<std::uint64_t> differences{0};
    std::mutex examples_mutex;
    std::vector<Difference> examples;
};

// The first pattern from `bits` on that the slice takes: its mantissa a multiple of the
// stride, or the largest mantissa of its exponent.
std::uint64_t next_in_slice(std::uint64_t bits, std::uint64_t stride) {
    const std::uint64_t mantissa = bits & mantissa_mask;
    const std::uint64_t multiple = (mantissa + stride - 1) / stride * stride;
    return bits - mantissa + std::min(multiple, mantissa_mask);
}

void check_worker(Shared& shared) {
    constexpr std::uint64_t chunk = std::uint64_t{1} << 20;
    char expected[64];
    char got[general_format_max];
    std::uint64_t local_checked = 0;
    std::uint64_t local_differences = 0;
    for (;;) {
        const std::uint64_t begin = shared.next.fetch_add(chunk);
        if (begin > shared.last)
            break;
        const std::uint64_t end = std::min(shared.last + 1, begin + chunk);
        for (std::uint64_t b = next_in_slice(begin, shared.stride); b < end;
             b = next_in_slice(b + 1, shared.stride)) {
            ++local_checked;
            const auto bits = static_cast<std::uint32_t>(b);
            const float value = std::bit_cast<float>(bits);
            const int expected_len =
                std::snprintf(expected, sizeof expected, "%g", static_cast<double>(value));
            const std::size_t got_len = format_float_general(value, got);
            if (expected_len < 0 || got_len != static_cast<std::size_t>(expected_len) ||
                std::memcmp(expected, got, got_len) != 0) {
                ++local_differences;
                const std::lock_guard lock(shared.examples_mutex);
                if (shared.examples.size() < max_examples) {
                    shared.examples.push_back(
                        {bits,
                         std::string(expected, static_cast<std::size_t>(std::max(expected_len, 0))),
                         std::string(got, std::min(got_len, general_format_max))});
                }
            }
        }
    }
    shared.checked += local_checked;
    shared.differences += local_differences;
}

// Values like those in a PTX scan: coordinates with 0.1 mm steps, small offsets, projected
// (UTM-like) coordinates, intensities k/255, rotation-matrix entries, exact 0 and 1.
std::vector<float> typical_values(std::size_t count) {
    std::mt19937_64 rng(20240611);
    std::uniform_real_distribution<double> coordinate(-100.0, 100.0);
    std::uniform_real_distribution<double> small(-0.01, 0.01);
    std::uniform_real_distribution<double> utm(0.0, 1000.0);
    std::uniform_int_distribution<int> intensity(0, 255);
    std::uniform_real_distribution<double> angle(-3.14159, 3.14159);
    std::vector<float> values;
    values.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        float v;
        switch (i % 8) {
        case 0:
        case 1:
        case 2:
            v = static_cast<float>(std::round(coordinate(rng) * 10000.0) / 10000.0);
            break;
        case 3:
            v = static_cast<float>(std::round(small(rng) * 100000.0) / 100000.0);
            break;
        case 4:
            v = static_cast<float>(4500000.0 + std::round(utm(rng) * 2.0) / 2.0);
            break;
        case 5:
            v = static_cast<float>(intensity(rng)) / 255.0f;
            break;
        case 6:
            v = static_cast<float>(std::cos(angle(rng)));
            break;
        default:
            v = (rng() & 1) != 0 ? 0.0f : 1.0f;
            break;
        }
        values.push_back(v);
    }
    std::shuffle(values.begin(), values.end(), rng);
    return values;
}

// Best time per value over several rounds, the formatters taking turns, so that a busy spell
// of the machine does not favour one of them.
void report_timing() {
    const std::vector<float> values = typical_values(1'000'000);
    char buf[64];
    std::size_t sink = 0;
    const auto time_one = [&](int which) {
        const auto start = std::chrono::steady_clock::now();
        switch (which) {
        case 0:
            for (const float v : values)
                sink += format_float_general(v, buf);
            break;
        case 1:
            for (const float v : values)
                sink += format_double_general(static_cast<double>(v), buf);
            break;
        default:
            for (const float v : values) {
                sink += static_cast<std::size_t>(
                    std::snprintf(buf, sizeof buf, "%g", static_cast<double>(v)));
            }
            break;
        }
        const auto stop = std::chrono::steady_clock::now();
        return std::chrono::duration<double, std::nano>(stop - start).count() /
               static_cast<double>(values.size());
    };
    double best[3] = {1e300, 1e300, 1e300};
    constexpr int rounds = 7;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 3; ++which)
            best[which] = std::min(best[which], time_one(which));
    }
    if (sink == 42)
        std::puts(""); // keeps the loops from being optimized away
    std::printf("timing, %zu typical values, one thread, best of %d rounds:\n", values.size(),
                rounds);
    std::printf("  format_float_general   %6.1f ns/value\n", best[0]);
    std::printf("  format_double_general  %6.1f ns/value (doubles holding floats)\n", best[1]);
    std::printf("  snprintf(\"%%g\")         %6.1f ns/value (%.1fx the fast path)\n", best[2],
                best[2] / best[0]);
}

bool parse_u64(const char* text, std::uint64_t& value) {
    if (*text == '\0' || *text == '-')
        return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(text, &end, 0);
    if (errno != 0 || *end != '\0')
        return false;
    value = parsed;
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: g_format_check [FIRST LAST] [--stride N] [--threads N] [--no-timing]\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::uint64_t first = 0;
    std::uint64_t last = 0xffffffffu;
    std::uint64_t stride = 1;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    bool timing = true;
    std::vector<std::uint64_t> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        std::uint64_t number = 0;
        if (arg == "--no-timing") {
            timing = false;
        } else if (arg == "--threads") {
            if (i + 1 >= argc || !parse_u64(argv[i + 1], number) || number == 0 || number > 1024) {
                return usage();
            }
            threads = static_cast<unsigned>(number);
            ++i;
        } else if (arg == "--stride") {
            if (i + 1 >= argc || !parse_u64(argv[i + 1], number) || number == 0 ||
                number > mantissa_mask) {
                return usage();
            }
            stride = number;
            ++i;
        } else if (parse_u64(argv[i], number)) {
            positional.push_back(number);
        } else {
            return usage();
        }
    }
    if (positional.size() == 2) {
        first = positional[0];
        last = positional[1];
        if (first > last || last > 0xffffffffu)
            return usage();
    } else if (!positional.empty()) {
        return usage();
    }

    Shared shared;
    shared.first = first;
    shared.last = last;
    shared.stride = stride;
    shared.next = first;
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back(check_worker, std::ref(shared));
    for (auto& thread : pool)
        thread.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::printf("checked %" PRIu64 " bit patterns (0x%08" PRIx64 "..0x%08" PRIx64,
                shared.checked.load(), first, last);
    if (stride > 1) {
        std::printf(", of each exponent the mantissas 0, %" PRIu64 ", %" PRIu64
                    ", ... and 0x%06" PRIx64,
                    stride, 2 * stride, mantissa_mask);
    }
    std::printf(") on %u threads in %.1f s\n", threads, seconds);
    const std::uint64_t differences = shared.differences.load();
    std::printf("differences: %" PRIu64 "\n", differences);
    std::sort(shared.examples.begin(), shared.examples.end(),
              [](const Difference& a, const Difference& b) { return a.bits < b.bits; });
    for (const Difference& d : shared.examples) {
        std::printf("  0x%08" PRIx32 " (%.9g): snprintf \"%s\", format_float_general \"%s\"\n",
                    d.bits, static_cast<double>(std::bit_cast<float>(d.bits)), d.expected.c_str(),
                    d.got.c_str());
    }
    if (timing)
        report_timing();
    return differences == 0 ? 0 : 1;
}
