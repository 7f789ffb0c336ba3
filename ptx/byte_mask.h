// Bit masks of the bytes of a 64-byte block that equal a given character:
// bit i is set when p[i] == c. The block must be readable in full.
#pragma once

#include <cstddef>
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

// Line feeds in a chunk of chunk_bytes, and whether any '#' (or carriage
// return, when asked) occurs in it.
constexpr std::size_t chunk_bytes = 2048;

struct chunk_summary {
    std::uint64_t line_feeds;
    bool odd;
};

inline chunk_summary summarize_chunk(const char* p, bool returns_matter) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i cr = _mm_set1_epi8(returns_matter ? '\r' : '#');
    // Each compare gives -1 per match; subtracting counts per byte lane,
    // which cannot overflow in 128 rounds.
    __m128i counts = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    static_assert(chunk_bytes / 16 <= 255);
    for (std::size_t i = 0; i < chunk_bytes; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, lf));
        odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(bytes, hash), _mm_cmpeq_epi8(bytes, cr)));
    }
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    const auto total = static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
                       static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    return {total, _mm_movemask_epi8(odd) != 0};
}

#else

constexpr std::size_t chunk_bytes = 2048;

struct chunk_summary {
    std::uint64_t line_feeds;
    bool odd;
};

inline chunk_summary summarize_chunk(const char* p, bool returns_matter) {
    chunk_summary s{0, false};
    for (std::size_t i = 0; i < chunk_bytes; ++i) {
        s.line_feeds += p[i] == '\n';
        s.odd |= p[i] == '#' || (returns_matter && p[i] == '\r');
    }
    return s;
}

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

// Set bits of a 64-bit mask; inline where the processor has no instruction
// for it, instead of a library call per block.
inline int count_bits(std::uint64_t m) {
#if defined(__POPCNT__)
    return __builtin_popcountll(m);
#else
    m = m - ((m >> 1) & 0x5555555555555555u);
    m = (m & 0x3333333333333333u) + ((m >> 2) & 0x3333333333333333u);
    m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    return static_cast<int>((m * 0x0101010101010101u) >> 56);
#endif
}

} // namespace rangekit::ptx
