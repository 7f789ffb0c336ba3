/*
 * Checks the hand-written JSON text against nlohmann's own dump, byte for byte. A shared list of
 * leaves pairs a call on the writer with the equal library value. One test writes each leaf alone,
 * the other puts them into a nested document built in both forms side by side. A last small
 * document is compared with a literal.
 */
#include "rangeinfo/json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace rangekit::info {
namespace {

using json = nlohmann::ordered_json;

// The values of one kind, in both forms.
struct leaf {
    // Takes the writer as an argument, so one leaf can be written alone and again at several
    // places in a document.
    std::function<void(json_text&)> write;
    json value;
};

std::vector<leaf> leaves() {
    std::vector<leaf> all;
    // Covers the sign of negative zero, values with and without an exponent, and the smallest and
    // largest positive doubles.
    for (const double d : {0.0, -0.0, 0.1, 1.0, -2.5, 1e-300, 1e+300, 624560.051853, 1e15, 1e16,
                           1e-5, 123456789012345680.0, std::numeric_limits<double>::denorm_min(),
                           std::numeric_limits<double>::max()}) {
        all.push_back({[d](json_text& t) { t.value(d); }, json(d)});
    }
    for (const std::int64_t i : {std::int64_t{0}, std::int64_t{-7}, std::int64_t{4096},
                                 std::numeric_limits<std::int64_t>::min()}) {
        all.push_back({[i](json_text& t) { t.value(i); }, json(i)});
    }
    // Above the int64 range, so it only comes out right through the unsigned overload.
    const std::uint64_t big = std::numeric_limits<std::uint64_t>::max();
    all.push_back({[big](json_text& t) { t.value(big); }, json(big)});
    for (const bool b : {true, false}) {
        all.push_back({[b](json_text& t) { t.value(b); }, json(b)});
    }
    // Among these are control characters, a valid two-byte character, a byte that is never valid
    // in UTF-8, and a three-byte sequence cut off after two bytes.
    const std::vector<std::string> texts{"",
                                         "a.ptx",
                                         "quote \" back\\slash",
                                         "tab\tline\nnul",
                                         "\x01\x1f\x7f",
                                         "caf\xc3\xa9",
                                         "we\xffird",
                                         "\xe2\x82",
                                         "ERROR: could not open file x"};
    for (const std::string& s : texts) {
        // Captured by value: the leaf outlives the local list of texts.
        all.push_back({[s](json_text& t) { t.value(s); }, json(s)});
    }
    all.push_back({[](json_text& t) { t.null(); }, json(nullptr)});
    return all;
}

// Needs the same replace handler as the writer, since the default one throws on the malformed
// texts above.
std::string dumped(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace);
}

TEST(JsonText, EveryValueAsNlohmannDumpsIt) {
    for (const leaf& l : leaves()) {
        // A fresh writer for each leaf, so the value is the outermost one and nothing comes before
        // it.
        json_text text;
        l.write(text);
        EXPECT_EQ(text.text(), dumped(l.value));
    }
}

// Objects and arrays, empty, of one member, of several and nested, laid out
// as dump(2) lays them out.
TEST(JsonText, DocumentsLaidOutAsDumpWithTwoBlanks) {
    const std::vector<leaf> values = leaves();
    // {"files": [{"path": ..., "scans": [], "nested": [[v, v], [], {}], "last": v}, {}], "n": v}
    json_text text;
    json doc = json::object();
    text.begin_object();
    text.key("files");
    text.begin_array();
    json files = json::array();
    for (std::size_t i = 0; i < values.size(); ++i) {
        text.begin_object();
        json file = json::object();
        text.key("path");
        values[i].write(text);
        // The ordered json keeps members as inserted, so these assignments must follow the order
        // of the key() calls; a sorting json would put "last" before "nested".
        file["path"] = values[i].value;
        text.key("scans");
        text.begin_array();
        text.end_array();
        file["scans"] = json::array();
        text.key("nested");
        text.begin_array();
        text.begin_array();
        values[i].write(text);
        // The index wraps round: with 31 leaves, the last file (i = 30) takes leaf 0 here and leaf
        // 1 for "last".
        values[(i + 1) % values.size()].write(text);
        text.end_array();
        text.begin_array();
        text.end_array();
        text.begin_object();
        text.end_object();
        text.end_array();
        file["nested"] =
            json::array({json::array({values[i].value, values[(i + 1) % values.size()].value}),
                         json::array(), json::object()});
        text.key("last");
        values[(i + 2) % values.size()].write(text);
        file["last"] = values[(i + 2) % values.size()].value;
        text.end_object();
        files.push_back(file);
    }
    // An empty object after filled ones still needs the comma and indent before it, but no line
    // feed inside.
    text.begin_object();
    text.end_object();
    files.push_back(json::object());
    text.end_array();
    doc["files"] = files;
    text.key("n");
    text.null();
    doc["n"] = nullptr;
    text.end_object();
    EXPECT_EQ(text.text(), dumped(doc));

    json_text empty;
    empty.begin_object();
    empty.key("files");
    empty.begin_array();
    empty.end_array();
    empty.end_object();
    // Spelled out by hand, so the layout is also pinned without relying on the library's dump.
    EXPECT_EQ(empty.text(), "{\n  \"files\": []\n}");
}

} // namespace
} // namespace rangekit::info
