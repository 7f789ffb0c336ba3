// Bit masks of the bytes of a 64-byte block that equal a given character:
// bit i is set when p[i] == c. The block must be readable in full.
#pragma once

#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace rangekit::ptx {

struct block_masks {
    std::uint64_t line_feeds;
    std::uint64_t hashes;
    std::uint64_t returns;
};

#if defined(__SSE2__)

inline std::uint64_t mask16(__m128i bytes, __m128i needle) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, needle)));
}

inline block_masks scan_block(const char* p) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i cr = _mm_set1_epi8('\r');
    block_masks m{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const int shift = 16 * i;
        m.line_feeds |= mask16(bytes, lf) << shift;
        m.hashes |= mask16(bytes, hash) << shift;
        m.returns |= mask16(bytes, cr) << shift;
    }
    return m;
}

#else

inline block_masks scan_block(const char* p) {
    block_masks m{0, 0, 0};
    for (int i = 0; i < 64; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        m.line_feeds |= p[i] == '\n' ? bit : 0;
        m.hashes |= p[i] == '#' ? bit : 0;
        m.returns |= p[i] == '\r' ? bit : 0;
    }
    return m;
}

#endif

} // namespace rangekit::ptx
