// Line feeds, '#' and carriage returns of a block of bytes, found a vector
// at a time. Included only by line_scan.cc, inside the namespace of the
// instruction set it is compiled for, so that the variants never meet.

constexpr std::size_t block_size = 64;
// Bounds the byte-wide counters in summarize_chunk: the 16-byte variant adds at most 1 per lane in
// each of 2048 / 16 = 128 rounds, below the limit of 255. At 4096 bytes it would be 256 rounds,
// and a lane could wrap to 0. The size must also stay a multiple of 64, the widest loop step.
constexpr std::size_t chunk_bytes = 2048;

// Bit i is set when byte i of the block is that character.
struct block_masks {
    std::uint64_t line_feeds;
    std::uint64_t hashes;
    std::uint64_t returns;
};

// The line feeds of a chunk, and whether any '#' (or carriage return, when
// they matter) occurs in it.
struct chunk_summary {
    // A count from 0 to chunk_bytes, not a bit mask like the field of the same name in
    // block_masks.
    std::uint64_t line_feeds;
    bool odd;
};

#if defined(__AVX2__)

// The movemask result is a signed int, negative when byte 31 matches. Going through uint32_t keeps
// the sign from filling the upper 32 bits, which would corrupt the other half once the two are
// joined.
inline std::uint64_t mask32(__m256i bytes, char c) {
    return static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8(c))));
}

// Always loads 64 bytes from p, at any alignment, so the caller must keep that many readable and
// clear the bits past the end of its data.
inline std::uint64_t line_feed_mask(const char* p) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    // A line feed at byte 40 is bit 8 of the high half, and the shift by 32 makes it bit 40.
    return mask32(low, '\n') | mask32(high, '\n') << 32;
}

inline block_masks scan_block(const char* p) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {mask32(low, '\n') | mask32(high, '\n') << 32,
            mask32(low, '#') | mask32(high, '#') << 32,
            mask32(low, '\r') | mask32(high, '\r') << 32};
}

// Gives up positions for speed: the caller learns how many line feeds there are, not where. All
// chunk_bytes bytes from p must be readable.
template <bool returns_matter> chunk_summary summarize_chunk(const char* p) {
    const __m256i lf = _mm256_set1_epi8('\n');
    const __m256i hash = _mm256_set1_epi8('#');
    const __m256i cr = _mm256_set1_epi8('\r');
    // Each compare gives -1 per match; subtracting counts per byte lane,
    // which cannot overflow in 32 rounds of two vectors.
    __m256i counts0 = _mm256_setzero_si256();
    __m256i counts1 = _mm256_setzero_si256();
    __m256i odd = _mm256_setzero_si256();
    for (std::size_t i = 0; i < chunk_bytes; i += 64) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        counts0 = _mm256_sub_epi8(counts0, _mm256_cmpeq_epi8(a, lf));
        counts1 = _mm256_sub_epi8(counts1, _mm256_cmpeq_epi8(b, lf));
        // Matches are only ever added, so one hit anywhere survives to the single test after the
        // loop, with no branch per round.
        odd = _mm256_or_si256(
            odd, _mm256_or_si256(_mm256_cmpeq_epi8(a, hash), _mm256_cmpeq_epi8(b, hash)));
        if constexpr (returns_matter) {
            odd = _mm256_or_si256(
                odd, _mm256_or_si256(_mm256_cmpeq_epi8(a, cr), _mm256_cmpeq_epi8(b, cr)));
        }
    }
    const __m256i zero = _mm256_setzero_si256();
    // The sum of absolute differences against zero adds each group of eight byte counters into a
    // 64-bit lane, so totals above 255 fit.
    const __m256i sums =
        _mm256_add_epi64(_mm256_sad_epu8(counts0, zero), _mm256_sad_epu8(counts1, zero));
    // Folds four sums into two, then one. For a chunk of nothing but line feeds, four lanes of 512
    // become two of 1024, then 2048.
    const __m128i half =
        _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    const auto total =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(half, half)));
    return {total, _mm256_movemask_epi8(odd) != 0};
}

#elif defined(__SSE2__)

inline std::uint64_t mask16(__m128i bytes, char c) {
    return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, _mm_set1_epi8(c))));
}

inline std::uint64_t line_feed_mask(const char* p) {
    std::uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        // Byte 37 is bit 5 of the third vector (i = 2), and 5 + 32 puts it at bit 37.
        m |= mask16(bytes, '\n') << (16 * i);
    }
    return m;
}

inline block_masks scan_block(const char* p) {
    block_masks m{0, 0, 0};
    for (int i = 0; i < 4; ++i) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
        const int shift = 16 * i;
        m.line_feeds |= mask16(bytes, '\n') << shift;
        m.hashes |= mask16(bytes, '#') << shift;
        m.returns |= mask16(bytes, '\r') << shift;
    }
    return m;
}

template <bool returns_matter> chunk_summary summarize_chunk(const char* p) {
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i hash = _mm_set1_epi8('#');
    const __m128i cr = _mm_set1_epi8('\r');
    // As above, 128 rounds of 16 bytes.
    __m128i counts = _mm_setzero_si128();
    __m128i odd = _mm_setzero_si128();
    for (std::size_t i = 0; i < chunk_bytes; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(bytes, lf));
        odd = _mm_or_si128(odd, _mm_cmpeq_epi8(bytes, hash));
        if constexpr (returns_matter) {
            odd = _mm_or_si128(odd, _mm_cmpeq_epi8(bytes, cr));
        }
    }
    // A lane may hold 128, which is negative as a signed byte, but this sum reads the lanes as
    // unsigned.
    const __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    const auto total =
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
        static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    return {total, _mm_movemask_epi8(odd) != 0};
}

#else

inline std::uint64_t line_feed_mask(const char* p) {
    std::uint64_t m = 0;
    for (int i = 0; i < 64; ++i) {
        // The one must be 64 bits wide, since shifting a plain int by 32 or more is undefined.
        m |= p[i] == '\n' ? std::uint64_t{1} << i : 0;
    }
    return m;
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

template <bool returns_matter> chunk_summary summarize_chunk(const char* p) {
    chunk_summary s{0, false};
    for (std::size_t i = 0; i < chunk_bytes; ++i) {
        s.line_feeds += p[i] == '\n';
        s.odd |= p[i] == '#' || (returns_matter && p[i] == '\r');
    }
    return s;
}

#endif

// Without a popcount instruction, inline bit arithmetic beats a library
// call per block.
inline std::uint64_t count_bits(std::uint64_t m) {
#if defined(__POPCNT__)
    return static_cast<std::uint64_t>(__builtin_popcountll(m));
#else
    // Each pair of bits becomes its own count: 11 is 3 - 1 = 2.
    m = m - ((m >> 1) & 0x5555555555555555u);
    // Masked before adding, because a sum of up to 4 does not fit in two bits.
    m = (m & 0x3333333333333333u) + ((m >> 2) & 0x3333333333333333u);
    // A sum of up to 8 fits in four bits, so one mask after the addition is enough.
    m = (m + (m >> 4)) & 0x0f0f0f0f0f0f0f0fu;
    // The multiplication gathers the sum of all eight bytes in the top one. With every bit set
    // that is 8 * 8 = 64, so it cannot overflow.
    return (m * 0x0101010101010101u) >> 56;
#endif
}
