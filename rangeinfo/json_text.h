// JSON text written as it is made, laid out as nlohmann::json's dump(2)
// lays out a document: each member and element on a line of its own,
// indented by two blanks a level, "{}" and "[]" when empty.
//
// Why not a document of nlohmann::json values: destroying one that holds
// others allocates, in a destructor, so that running out of memory there
// ends the program. Here no such value is ever made. The texts of the
// values are nlohmann::json's: a string is written by it as a value of its
// own (the escapes, U+FFFD for each byte that is no UTF-8), a double by its
// digit generator, as its serializer does. A failed allocation throws
// std::bad_alloc.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace rangekit::info {

class json_text {
  public:
    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member's name, which must need no escapes; its value comes next.
    void key(std::string_view name);

    void value(double number);
    void value(std::int64_t number);
    void value(std::uint64_t number);
    void value(bool truth);
    void value(std::string_view text);
    void null();

    // The text so far.
    const std::string& text() const { return text_; }

  private:
    void start_item();
    void open(char bracket);
    void close(char bracket);

    std::string text_;
    std::vector<bool> empty_; // for each open object or array: nothing in it yet
    bool after_key_ = false;
};

} // namespace rangekit::info
