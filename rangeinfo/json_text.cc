/*
 * Builds JSON text by appending to one string, with a stack of flags in place of a document tree.
 * Keys, values and opening brackets first pass through start_item(), which adds the comma, line
 * feed and indent due at that spot. Calls must come in document order: inside an object key()
 * precedes each value, and each bracket opened is closed by its own kind.
 */
#include "rangeinfo/json_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace rangekit::info {

namespace {

using json = nlohmann::ordered_json;

std::string value_text(const json& value) {
    // The replace handler keeps dump() from throwing on a text that is not valid UTF-8.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

} // namespace

// A value after its key stays on the key's line, and the outermost value gets no line feed.
// Otherwise, at depth one, a second member gets a comma, a line feed and two blanks.
void json_text::start_item() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (empty_.empty()) {
        return;
    }
    text_ += empty_.back() ? "\n" : ",\n";
    empty_.back() = false;
    text_.append(2 * empty_.size(), ' ');
}

void json_text::open(char bracket) {
    start_item();
    text_ += bracket;
    empty_.push_back(true);
}

void json_text::close(char bracket) {
    const bool was_empty = empty_.back();
    // Popped before the indent is measured, so closing at depth two indents by two blanks, level
    // with the line that opened it.
    empty_.pop_back();
    if (!was_empty) {
        text_ += '\n';
        text_.append(2 * empty_.size(), ' ');
    }
    text_ += bracket;
}

void json_text::begin_object() {
    open('{');
}
void json_text::end_object() {
    close('}');
}
void json_text::begin_array() {
    open('[');
}
void json_text::end_array() {
    close(']');
}

void json_text::key(std::string_view name) {
    start_item();
    text_ += '"';
    text_ += name;
    text_ += "\": ";
    after_key_ = true;
}

// Numbers as its serializer writes them, without a value made for each.
void json_text::value(double number) {
    start_item();
    if (!std::isfinite(number)) {
        text_ += "null";
        return;
    }
    std::array<char, 64> digits;
    text_.append(digits.data(),
                 nlohmann::detail::to_chars(digits.data(), digits.data() + digits.size(), number));
}
void json_text::value(std::int64_t number) {
    start_item();
    // The longest value, -9223372036854775808, takes 20 characters, so it fits.
    std::array<char, 24> digits;
    text_.append(digits.data(),
                 std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr);
}
void json_text::value(std::uint64_t number) {
    start_item();
    std::array<char, 24> digits;
    text_.append(digits.data(),
                 std::to_chars(digits.data(), digits.data() + digits.size(), number).ptr);
}
void json_text::value(bool truth) {
    start_item();
    text_ += truth ? "true" : "false";
}
void json_text::value(std::string_view text) {
    start_item();
    text_ += value_text(json(text));
}
void json_text::null() {
    start_item();
    text_ += "null";
}

} // namespace rangekit::info
