// Generated words and point lines for the tests that hold the readers and
// the conversion against the plain ways: numbers as printing programs write
// them, near rounding boundaries, with junk, odd blanks and bytes of every
// kind, and lines at the limits of the fast reader.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <string_view>

namespace rangekit::ptx {

class text_maker {
  public:
    explicit text_maker(std::uint64_t seed = 20240611) : random_(seed) {}

    std::string number_word() {
        std::string word = maybe_space();
        word += pick({"", "", "", "", "-", "-", "+", "--", "+-", "-+", "."});
        word += digits(mantissa_length());
        if (chance(60)) {
            word += '.';
            word += digits(mantissa_length());
            if (chance(3)) {
                word += '.';
            }
        }
        if (chance(25)) {
            word += pick({"e", "E"});
            word += pick({"", "", "-", "+", "--", "."});
            word += digits(exponent_length());
        }
        if (chance(30)) {
            word += junk();
        }
        return word;
    }

    // A double as printing programs write it, or a decimal close to a
    // rounding boundary of one.
    std::string printed_double() {
        const double value = random_double();
        char text[96];
        switch (below(6)) {
        case 0: {
            // How scanners write coordinates and intensities.
            const double coordinate = std::uniform_real_distribution<double>(-60, 60)(random_);
            std::snprintf(text, sizeof text, "%.6f", chance(50) ? coordinate : value);
            break;
        }
        case 1:
            std::snprintf(text, sizeof text, "%.17g", value);
            break;
        case 2:
            std::snprintf(text, sizeof text, "%.*e", static_cast<int>(below(25)), value);
            break;
        case 3:
            std::snprintf(text, sizeof text, "%g", value);
            break;
        default: {
            // Halfway to the next double: exact in long double, and the
            // printed digits end up just above, just below or on it.
            const double next = std::nextafter(value, std::numeric_limits<double>::infinity());
            const long double halfway =
                (static_cast<long double>(value) + static_cast<long double>(next)) / 2;
            std::snprintf(text, sizeof text, "%.*Lg", static_cast<int>(15 + below(30)), halfway);
        }
        }
        return text;
    }

    std::string short_word() {
        std::string word = maybe_space();
        word += pick({"", "", "", "-", "+", "--", "."});
        if (chance(40)) {
            word += std::to_string(static_cast<int>(below(66000)) - 33000);
        } else {
            word += digits(below(4) == 0 ? below(25) : below(7));
        }
        if (chance(30)) {
            word += junk();
        }
        return word;
    }

    std::string random_bytes() {
        std::string text;
        const std::size_t length = below(14);
        for (std::size_t i = 0; i < length; ++i) {
            text += chance(50) ? pick_char("0123456789+-.eE \t\n\v\f\rx") : byte();
        }
        return text;
    }

    std::string point_line() {
        std::string line = chance(20) ? space() : "";
        const std::size_t fields = chance(85) ? 7 : below(10);
        for (std::size_t i = 0; i < fields; ++i) {
            if (i > 0) {
                line += chance(95) ? space() : "";
            }
            if (chance(5)) {
                line += random_bytes();
            } else if (i < 4) {
                line += chance(70) ? printed_double() : number_word();
            } else {
                line += chance(70) ? std::to_string(below(256)) : short_word();
            }
        }
        if (chance(20)) {
            line += pick({"\r", " ", "\t\r", " 1 2 3", "x"});
        }
        return line;
    }

    // Lines of seven plain words (a sign, digits, a point, digits; only
    // digits for the colours) as scanners write them, with the lengths of
    // words and lines often at the limits of the fast way of reading them,
    // and now and then one character changed or put in. With `values` 4 or
    // 3, the first words only, as files without colour or intensity hold.
    std::string plain_line(int values = 7) {
        std::string line = chance(10) ? space() : "";
        for (int i = 0; i < values; ++i) {
            if (i > 0) {
                line += space();
            }
            line += i < 4 ? plain_double_word() : plain_colour_word();
        }
        if (chance(15)) {
            line += space() + number_word();
        }
        if (chance(15)) {
            line += pick({"\r", " ", "\t", "x"});
        }
        if (chance(20)) {
            const std::size_t place = below(line.size() + 1);
            const char c =
                chance(70) ? pick_char(std::string_view(".-+eE0 \t\rx,\0\x80", 13)) : byte();
            if (chance(50) && place < line.size()) {
                line[place] = c;
            } else {
                line.insert(place, 1, c);
            }
        }
        return line;
    }

    bool chance(unsigned percent) { return below(100) < percent; }
    std::size_t below(std::size_t bound) {
        return std::uniform_int_distribution<std::size_t>(0, bound - 1)(random_);
    }

    std::string pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + below(choices.size()));
    }

  private:
    std::string plain_double_word() {
        std::string word = pick({"", "", "", "-", "-", "+"});
        word += digits(chance(10) ? below(17) : 1 + below(3));
        if (chance(85)) {
            word += '.';
            word += digits(chance(10) ? below(17) : chance(70) ? 6 : below(9));
        }
        return word;
    }
    std::string plain_colour_word() {
        std::string word = chance(10) ? pick({"-", "+"}) : "";
        word += chance(75) ? std::to_string(below(256)) : digits(below(chance(70) ? 6 : 9));
        return word;
    }

    char pick_char(std::string_view choices) { return choices[below(choices.size())]; }
    char byte() { return static_cast<char>(below(256)); }

    std::string space() {
        std::string text(1 + (chance(80) ? 0 : below(3)), ' ');
        for (char& c : text) {
            if (chance(30)) {
                c = pick_char(" \t\n\v\f\r");
            }
        }
        return text;
    }
    std::string maybe_space() { return chance(30) ? space() : ""; }

    std::size_t mantissa_length() {
        switch (below(10)) {
        case 0:
            return 0;
        case 1:
            return 15 + below(30);
        default:
            return 1 + below(8);
        }
    }
    std::size_t exponent_length() {
        switch (below(10)) {
        case 0:
            return 0;
        case 1:
            return 4 + below(20);
        default:
            return 1 + below(3);
        }
    }
    std::string digits(std::size_t count) {
        std::string text;
        const bool leading_zeros = chance(15);
        for (std::size_t i = 0; i < count; ++i) {
            text += leading_zeros && i < count / 2 ? '0' : pick_char("0123456789");
        }
        return text;
    }
    std::string junk() {
        if (chance(40)) {
            return space() + digits(1 + below(4));
        }
        return std::string(1, chance(50) ? pick_char("eE.+-x,aiInN") : byte());
    }

    double random_double() {
        const auto bits = static_cast<std::uint64_t>(random_());
        switch (below(4)) {
        case 0: {
            // The magnitudes of scanned coordinates, with all 53 bits in use.
            const double value =
                std::ldexp(static_cast<double>(bits >> 11), static_cast<int>(below(120)) - 113);
            return chance(50) ? -value : value;
        }
        case 1:
            // Subnormal.
            return std::bit_cast<double>(bits >> (12 + below(4)));
        default: {
            const double value = std::bit_cast<double>(bits);
            return std::isfinite(value) ? value : 1.0 / value;
        }
        }
    }

    std::mt19937_64 random_;
};

} // namespace rangekit::ptx
