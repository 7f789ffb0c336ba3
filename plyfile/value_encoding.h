// How single values become text and bytes: the pieces that the writer's
// general element loop and its planned element writers share. Internal to
// the PLY writer.
#pragma once

#include "plyfile/ply_writer.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace rangekit::ply::detail {

inline constexpr std::size_t output_capacity = std::size_t{1} << 17;

// Enough free bytes for any one value with its blank, so the formatting
// routines check the room once per value.
inline constexpr std::ptrdiff_t item_room = 48;

// Hands the buffered bytes to the stream, so that the buffer is free again.
void make_room(ply_output& out);

inline constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> pairs{};
    for (std::size_t i = 0; i < 100; ++i) {
        pairs[2 * i] = static_cast<char>('0' + i / 10);
        pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return pairs;
}();

// "%u " of 0 to 255, the colour values that make up half of a typical
// vertex: four bytes are always copied, `length` of them count.
struct small_number_text {
    char text[4];
    unsigned char length;
};
inline constexpr std::array<small_number_text, 256> small_numbers = [] {
    std::array<small_number_text, 256> table{};
    for (unsigned value = 0; value < 256; ++value) {
        small_number_text& entry = table[value];
        std::size_t length = 0;
        if (value >= 100) {
            entry.text[length++] = static_cast<char>('0' + value / 100);
        }
        if (value >= 10) {
            entry.text[length++] = static_cast<char>('0' + value / 10 % 10);
        }
        entry.text[length++] = static_cast<char>('0' + value % 10);
        entry.length = static_cast<unsigned char>(length + 1);
        for (; length < 4; ++length) {
            entry.text[length] = ' ';
        }
    }
    return table;
}();

inline constexpr std::uint64_t powers_of_ten[20] = {1,
                                                    10,
                                                    100,
                                                    1000,
                                                    10000,
                                                    100000,
                                                    1000000,
                                                    10000000,
                                                    100000000,
                                                    1000000000,
                                                    10000000000,
                                                    100000000000,
                                                    1000000000000,
                                                    10000000000000,
                                                    100000000000000,
                                                    1000000000000000,
                                                    10000000000000000,
                                                    100000000000000000,
                                                    1000000000000000000,
                                                    10000000000000000000u};

// The number of decimal digits of value (1 for 0): floor(log10(2^bits))
// estimates it to within one. `| 1` changes no count: powers of ten from 10
// on are even.
inline int decimal_digits(std::uint64_t value) {
    const int estimate = static_cast<int>(std::bit_width(value | 1)) * 1233 >> 12;
    return estimate + ((value | 1) >= powers_of_ten[estimate] ? 1 : 0);
}

// Writes the decimal digits of value at out, two at a time from the last;
// returns the end.
inline char* put_decimal(char* out, std::uint64_t value) {
    char* const end = out + decimal_digits(value);
    char* p = end;
    while (value >= 100) {
        p -= 2;
        std::memcpy(p, &digit_pairs[value % 100 * 2], 2);
        value /= 100;
    }
    if (value >= 10) {
        std::memcpy(p - 2, &digit_pairs[value * 2], 2);
    } else {
        p[-1] = static_cast<char>('0' + value);
    }
    return end;
}

// "%u " and "%d ": the number and its blank.
inline char* put_unsigned_item(char* out, std::uint32_t value) {
    if (value < small_numbers.size()) {
        const small_number_text& entry = small_numbers[value];
        std::memcpy(out, entry.text, 4);
        return out + entry.length;
    }
    out = put_decimal(out, value);
    *out = ' ';
    return out + 1;
}

inline char* put_signed_item(char* out, std::int32_t value) {
    auto magnitude = static_cast<std::uint32_t>(value);
    if (value < 0) {
        *out++ = '-';
        magnitude = 0u - magnitude;
    }
    return put_unsigned_item(out, magnitude);
}

template <class T> inline T load(const void* item) {
    T value;
    std::memcpy(&value, item, sizeof value);
    return value;
}

// The bits in the file's byte order.
template <class T> inline T in_byte_order(T bits, bool big_endian) {
    if (big_endian != (std::endian::native == std::endian::big)) {
        if constexpr (sizeof bits == 2) {
            bits = __builtin_bswap16(bits);
        } else if constexpr (sizeof bits == 4) {
            bits = __builtin_bswap32(bits);
        } else if constexpr (sizeof bits == 8) {
            bits = __builtin_bswap64(bits);
        }
    }
    return bits;
}

inline bool valid_type(int type) {
    return type >= ply_char && type <= ply_double;
}

} // namespace rangekit::ply::detail
