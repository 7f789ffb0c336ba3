/*
 * Checks the command-line parser from the outside, through the values it hands out, the words it
 * leaves over and the usage text it prints. A table row names a function that builds the
 * declarations and gives the words; command_line turns the words into an argument vector,
 * param_parser reads it, and parsed_values or unused_words is compared with the row's expectation.
 * The parser refers to its declarations and argument vector without copying them, so each test
 * keeps both in locals declared before the parser. Further tests cover the ownership of fetched
 * copies, list access past the end, and flushing.
 */
#include "params/params.h"

#include <algorithm>
#include <climits>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace rangekit {
namespace {

using names = std::vector<std::string>;
// One parsed value as the test sees it; names stands for a string_list.
using value = std::variant<names, int, float, char, std::string>;
using values = std::map<std::string, value>;

// Covers the letters 'S', 'f', 'i' and 'n' in one set. The entries are deliberately usable in any
// insertion order: the map sorts them by flag, so the usage test expects -cf, -cs, -h, -in, -rf,
// -rs. The map is returned by value, and the caller must hold it in a local for as long as a
// parser uses it.
param_decls thin_decls() {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-rf", "row_factor"}] = 'f';
    decls[{"-cf", "col_factor"}] = 'f';
    decls[{"-rs", "row_skip"}] = 'i';
    decls[{"-cs", "col_skip"}] = 'i';
    decls[{"-h", "help"}] = 'n';
    return decls;
}

// Both 'n' flags record an int 0 when given, so a test reads their presence from the key being in
// the result, not from the number.
param_decls conv_decls() {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-transf", "apply_transform"}] = 'n';
    decls[{"-h", "help"}] = 'n';
    return decls;
}

// The letters no program uses yet, plus one that is not a letter at all.
param_decls other_letter_decls() {
    param_decls decls;
    decls[{"-c", "letter"}] = 'c';
    decls[{"-s", "word"}] = 's';
    // No value type belongs to 'q'. The flag still counts as declared, so it is not reported as
    // unknown, but it records nothing and takes no word: in "-q v" the v is expected among the
    // ignored words.
    decls[{"-q", "unknown"}] = 'q';
    return decls;
}

// A list beside a flag that takes one word of such a list.
param_decls one_word_decls() {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-outdir", "output_dir"}] = 'w';
    return decls;
}

// Two flags for one name, two names for one flag.
param_decls shared_decls() {
    param_decls decls;
    // Although -b is inserted first, the map puts -a before it, and parsing follows the map. "-b 2
    // -a 1" therefore gives count 1, while "-b 2" alone gives count 2.
    decls[{"-b", "count"}] = 'i';
    decls[{"-a", "count"}] = 'i';
    // The key is the pair of flag and name, so these are two separate entries that read the same
    // word: "-p 2.5" gives whole 2 and real 2.5.
    decls[{"-p", "whole"}] = 'i';
    decls[{"-p", "real"}] = 'f';
    return decls;
}

// Both assignments use the same key, so the second replaces the letter of the first and one entry
// with 'n' remains. "-h 5" then gives 0, where an 'i' would have given 5.
param_decls redeclared_decls() {
    param_decls decls;
    decls[{"-h", "help"}] = 'i';
    decls[{"-h", "help"}] = 'n';
    return decls;
}

// Keeps the words alive for as long as a parser refers to them.
class command_line {
  public:
    explicit command_line(names words) : words_(std::move(words)) {
        // The program name has to go in before any pointer is taken: inserting at the front moves
        // the strings, which would invalidate pointers from c_str().
        words_.insert(words_.begin(), "tools/rangethin");
        for (const std::string& w : words_) {
            pointers_.push_back(w.c_str());
        }
        // The terminating null follows the convention for main's argv. argc() counts words_ and so
        // leaves it out: for the words "-in a" argc() is 3 and pointers_ has 4 entries.
        pointers_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    const char* const* argv() const { return pointers_.data(); }

  private:
    names words_;
    std::vector<const char*> pointers_;
};

// The pointer starts as null and get_value leaves it alone when there is nothing of type T to
// store, so a null result means "not given, or of another type". Otherwise the returned unique_ptr
// takes over the heap copy.
template <class T> std::unique_ptr<T> fetch(param_parser& parser, const std::string& name) {
    T* raw = nullptr;
    parser.lookup(name).get_value(&raw);
    return std::unique_ptr<T>(raw);
}

// T also selects the alternative of the variant, and variants are equal only when they hold the
// same alternative, so an int 2 does not match an expected 2.0f. A name declared under two flags
// gets here twice; emplace keeps the first entry.
template <class T> void add_if_given(values& out, param_parser& parser, const std::string& name) {
    if (const auto got = fetch<T>(parser, name)) {
        out.emplace(name, *got);
    }
}

// Every declared name fetched with the pointer type of its letter.
values parsed_values(param_parser& parser, const param_decls& decls) {
    // Walks the declarations, because the parser offers lookup by name but no listing of what it
    // recorded. A name that was not given gets no entry, which lets a plain map comparison check
    // absent parameters as well as present ones.
    values out;
    for (const auto& [key, letter] : decls) {
        const std::string& name = key.second;
        switch (letter) {
        case 'S':
            // The words are copied out because string_list has no comparison of its own. An empty
            // list still makes an entry, which keeps "-in" without words distinct from no -in at
            // all.
            if (const auto list = fetch<string_list>(parser, name)) {
                names copied;
                for (std::size_t i = 0; i < list->size(); ++i) {
                    copied.push_back(list->item(i));
                }
                out.emplace(name, copied);
            }
            break;
        case 'i':
        case 'n':
            add_if_given<int>(out, parser, name);
            break;
        case 'f':
            add_if_given<float>(out, parser, name);
            break;
        case 'c':
            add_if_given<char>(out, parser, name);
            break;
        case 's':
        case 'w':
            add_if_given<std::string>(out, parser, name);
            break;
        default:
            // Fetch as every type: an unknown letter must give nothing under any of them.
            add_if_given<int>(out, parser, name);
            add_if_given<float>(out, parser, name);
            add_if_given<char>(out, parser, name);
            add_if_given<std::string>(out, parser, name);
            break;
        }
    }
    return out;
}

// The brackets make empty words and blanks visible in a failure trace: the words "" and "two
// words" become " [] [two words]".
std::string joined(const names& words) {
    std::string text;
    for (const std::string& w : words) {
        text += " [" + w + "]";
    }
    return text;
}

// expected must name every parameter the parser should record; one left out is thereby expected to
// be absent.
struct parse_case {
    param_decls (*decls)();
    names words;
    values expected;
};

// The rows fix the lenient conversions. In "-rf -cf 0.5" the word "-cf" is the value of -rf, which
// fails to convert and gives 0, and is also a flag that takes 0.5. "0x10" gives 0 because decimal
// reading stops at the x, and 99999999999 is clamped to INT_MAX. A number flag standing last
// records nothing, whereas a last -in gives an empty list and a last -outdir an empty string.
TEST(ParamParser, RecordsTheFirstOccurrenceOfEachDeclaredFlag) {
    const std::vector<parse_case> cases = {
        // rangethin
        {thin_decls, {}, {}},
        {thin_decls,
         {"x.ptx", "-in", "y.ptx", "z.ptx"},
         {{"input_names", names{"y.ptx", "z.ptx"}}}},
        {thin_decls, {"-in", "x.ptx", "-in", "y.ptx"}, {{"input_names", names{"x.ptx"}}}},
        {thin_decls, {"-in"}, {{"input_names", names{}}}},
        {thin_decls, {"-in", "-rf", "0.5"}, {{"input_names", names{}}, {"row_factor", 0.5f}}},
        {thin_decls, {"-in", "x.ptx", "-x", "y.ptx"}, {{"input_names", names{"x.ptx"}}}},
        {thin_decls, {"-in", "", "two words"}, {{"input_names", names{"", "two words"}}}},
        {thin_decls,
         {"-rs", "2", "x.ptx", "-in", "a.ptx", "-cs", "3", "b.ptx"},
         {{"input_names", names{"a.ptx"}}, {"row_skip", 2}, {"col_skip", 3}}},
        {thin_decls, {"-IN", "x.ptx"}, {}},
        {thin_decls, {"--in", "x.ptx"}, {}},
        {thin_decls, {"-rf=0.5"}, {}},
        {thin_decls, {"-h", "foo"}, {{"help", 0}}},
        {thin_decls, {"-rf", "-cf", "0.5"}, {{"row_factor", 0.0f}, {"col_factor", 0.5f}}},
        {thin_decls, {"-in", "a.ptx", "-rf"}, {{"input_names", names{"a.ptx"}}}},
        // conversions
        {thin_decls, {"-rf", "-0.5"}, {{"row_factor", -0.5f}}},
        {thin_decls, {"-rf", "0.5abc"}, {{"row_factor", 0.5f}}},
        {thin_decls, {"-rf", ".5", "-cf", "1e-1"}, {{"row_factor", 0.5f}, {"col_factor", 0.1f}}},
        {thin_decls, {"-rs", "3.9"}, {{"row_skip", 3}}},
        {thin_decls, {"-rs", "12abc", "-cs", " -7"}, {{"row_skip", 12}, {"col_skip", -7}}},
        {thin_decls, {"-rs", "0x10", "-cs", "x"}, {{"row_skip", 0}, {"col_skip", 0}}},
        {thin_decls,
         {"-rs", "99999999999", "-cs", "-99999999999"},
         {{"row_skip", INT_MAX}, {"col_skip", INT_MIN}}},
        // rangeconv
        {conv_decls, {"-in", "-transf"}, {{"input_names", names{}}, {"apply_transform", 0}}},
        {conv_decls,
         {"-in", "a.ptx", "b.ptx", "-h"},
         {{"input_names", names{"a.ptx", "b.ptx"}}, {"help", 0}}},
        // "c", "s" and a letter that means nothing
        {other_letter_decls,
         {"-c", "abc", "-s", "two words"},
         {{"letter", 'a'}, {"word", std::string("two")}}},
        {other_letter_decls,
         {"-c", " \t b", "-s", "\n x y"},
         {{"letter", 'b'}, {"word", std::string("x")}}},
        {other_letter_decls, {"-c", " ", "-s", ""}, {{"letter", '\0'}, {"word", std::string()}}},
        {other_letter_decls, {"-q", "1", "-c"}, {}},
        // "w": one word, whole, or the empty word when the list would be empty
        {one_word_decls,
         {"-in", "a", "-outdir", "my out", "b", "c"},
         {{"input_names", names{"a"}}, {"output_dir", std::string("my out")}}},
        {one_word_decls,
         {"-outdir", "-in", "a"},
         {{"input_names", names{"a"}}, {"output_dir", std::string()}}},
        {one_word_decls, {"-outdir"}, {{"output_dir", std::string()}}},
        {one_word_decls, {"-outdir", ""}, {{"output_dir", std::string()}}},
        {one_word_decls, {"-outdir", " x"}, {{"output_dir", std::string(" x")}}},
        // shared flags and names, redeclaration
        {shared_decls, {"-b", "2", "-a", "1"}, {{"count", 1}}},
        {shared_decls, {"-b", "2"}, {{"count", 2}}},
        {shared_decls, {"-p", "2.5"}, {{"whole", 2}, {"real", 2.5f}}},
        {redeclared_decls, {"-h", "5"}, {{"help", 0}}},
    };
    for (const parse_case& c : cases) {
        SCOPED_TRACE("words:" + joined(c.words));
        // This must be a named local: the parser keeps referring to the map, and a temporary
        // passed directly would be gone before parsed_values runs.
        const param_decls decls = c.decls();
        const command_line line(c.words);
        param_parser parser(line.argc(), line.argv(), decls, "test");
        EXPECT_EQ(parsed_values(parser, decls), c.expected);
    }
}

// The same words "in a" record a list at the start of the command line and nothing after "-x", so
// a flag declared without a dash depends on its position.
TEST(ParamParser, FlagWithoutDashIsOnlyMatchedAsFirstWord) {
    param_decls decls;
    decls[{"in", "input_names"}] = 'S';
    const std::vector<std::pair<names, values>> cases = {
        {{"in", "a"}, {{"input_names", names{"a"}}}},
        {{"-x", "in", "a"}, {}},
    };
    for (const auto& [words, expected] : cases) {
        SCOPED_TRACE("words:" + joined(words));
        const command_line line(words);
        param_parser parser(line.argc(), line.argv(), decls, "test");
        EXPECT_EQ(parsed_values(parser, decls), expected);
    }
}

// What the parser leaves is a value, never a message: the programs print the warnings.
TEST(ParamParser, ListsTheWordsNoDeclarationTookInCommandLineOrder) {
    using reason = unused_word::reason;
    using listed = std::vector<std::pair<reason, std::string>>;
    // expected lists leftover words only, so a word that a flag took shows by its absence: in "-rs
    // 2 c" the 2 is the value and only c is listed.
    const struct {
        param_decls (*decls)();
        names words;
        listed expected;
    } cases[] = {
        {thin_decls, {"-in", "a", "b", "-rf", "0.5", "-cf", "0.5"}, {}},
        {thin_decls, {"x.ptx", "-in", "y.ptx"}, {{reason::ignored_word, "x.ptx"}}},
        {thin_decls,
         {"-in", "a", "-x", "b", "-rs", "2", "c", "-h", "d"},
         {{reason::unknown_option, "-x"},
          {reason::ignored_word, "b"},
          {reason::ignored_word, "c"},
          {reason::ignored_word, "d"}}},
        // a repeated flag's own words go with it, whatever they start with
        {thin_decls,
         {"-in", "a", "-in", "b", "c", "-rf", "1", "-rf", "-2", "-h", "-h", "e"},
         {{reason::repeated_option, "-in"},
          {reason::repeated_option, "-rf"},
          {reason::repeated_option, "-h"},
          {reason::ignored_word, "e"}}},
        // a word taken as one flag's value is still another one's flag
        {thin_decls, {"-rf", "-cf", "0.5"}, {}},
        {thin_decls,
         {"-rf=0.5", "-IN", "--in", "-"},
         {{reason::unknown_option, "-rf=0.5"},
          {reason::unknown_option, "-IN"},
          {reason::unknown_option, "--in"},
          {reason::unknown_option, "-"}}},
        // the long options are the programs' own
        {conv_decls,
         {"--help", "-in", "--version", "--helpx"},
         {{reason::unknown_option, "--helpx"}}},
        // a value flag standing last has no value word
        {thin_decls, {"-in", "a", "-rs"}, {}},
        // a one-word flag leaves the words a list would have gathered after it
        {one_word_decls,
         {"-in", "a", "-outdir", "out", "b", "c", "-outdir", "x", "y"},
         {{reason::ignored_word, "b"},
          {reason::ignored_word, "c"},
          {reason::repeated_option, "-outdir"},
          {reason::ignored_word, "y"}}},
        {one_word_decls, {"-outdir", "-in", "a"}, {}},
        // a flag of no known letter takes no word
        {other_letter_decls,
         {"-q", "v", "-c", "x", "y", "-s"},
         {{reason::ignored_word, "v"}, {reason::ignored_word, "y"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("words:" + joined(c.words));
        const param_decls decls = c.decls();
        const command_line line(c.words);
        param_parser parser(line.argc(), line.argv(), decls, "test");
        listed got;
        for (const unused_word& unused : parser.unused_words()) {
            // Turned into a pair because unused_word has no equality operator, while pairs and
            // vectors of them compare directly.
            got.emplace_back(unused.why, unused.word);
        }
        EXPECT_EQ(got, c.expected);
    }
    // A flag without a dash counts only as the first word; elsewhere it is a stray word.
    param_decls decls;
    decls[{"in", "input_names"}] = 'S';
    const command_line line(names{"-x", "in", "a", "in"});
    param_parser parser(line.argc(), line.argv(), decls, "test");
    // All four words are left over, since "in" is not the first word here and so takes no list.
    // The size is asserted, not just expected, so that the index below is never read from a
    // shorter vector.
    ASSERT_EQ(parser.unused_words().size(), 4u);
    EXPECT_EQ(parser.unused_words()[1].why, reason::ignored_word);
}

TEST(ParamParser, EmptyArgumentVectorRecordsNothing) {
    const param_decls decls = thin_decls();
    // With a count of 0 and a null vector there is not even a program name, so the constructor
    // must not read argv[0].
    param_parser parser(0, nullptr, decls, "test");
    EXPECT_EQ(parsed_values(parser, decls), values{});
}

TEST(ParamBase, GetValueLeavesPointerUntouchedWithoutMatchingValue) {
    const param_decls decls = thin_decls();
    const command_line line({"-rs", "2", "-in", "a.ptx"});
    param_parser parser(line.argc(), line.argv(), decls, "test");

    int int_sentinel = 0;
    float float_sentinel = 0;
    string_list list_sentinel;
    // The pointers start at real objects instead of null, so that a store of null would be noticed
    // as well as a store of a new copy. Each name is asked for under three types.
    const auto expect_untouched = [&](const std::string& name) {
        SCOPED_TRACE("name: " + name);
        int* i = &int_sentinel;
        float* f = &float_sentinel;
        string_list* l = &list_sentinel;
        parser.lookup(name).get_value(&i);
        parser.lookup(name).get_value(&f);
        parser.lookup(name).get_value(&l);
        EXPECT_EQ(i, &int_sentinel);
        EXPECT_EQ(f, &float_sentinel);
        EXPECT_EQ(l, &list_sentinel);
    };
    expect_untouched("col_skip"); // declared, not given
    expect_untouched("Row_skip"); // differs only in case
    expect_untouched("undeclared");

    // Given, but asked for with the wrong value type.
    float* f = &float_sentinel;
    // row_skip holds an int 2, but the types are compared exactly and nothing is converted, so
    // asking for a float stores nothing.
    parser.lookup("row_skip").get_value(&f);
    EXPECT_EQ(f, &float_sentinel);
    int* i = &int_sentinel;
    parser.lookup("input_names").get_value(&i);
    EXPECT_EQ(i, &int_sentinel);
}

TEST(ParamBase, EachGetValueHandsOutAnIndependentCopyThatOutlivesTheParser) {
    const param_decls decls = thin_decls();
    const command_line line({"-in", "a.ptx", "b.ptx"});
    std::unique_ptr<string_list> first;
    std::unique_ptr<string_list> second;
    std::unique_ptr<string_list> third;
    {
        // The inner block destroys the parser before the contents are checked, which shows that
        // the copies do not depend on it.
        param_parser parser(line.argc(), line.argv(), decls, "test");
        first = fetch<string_list>(parser, "input_names");
        second = fetch<string_list>(parser, "input_names");
        ASSERT_TRUE(first && second);
        EXPECT_NE(first.get(), second.get());
        // Changing one copy must affect neither the other copy nor the stored value. The third
        // fetch comes after this change for that reason: first ends with 3 words, second and third
        // with 2.
        first->push_back("c.ptx");
        third = fetch<string_list>(parser, "input_names");
    }
    ASSERT_TRUE(third);
    EXPECT_EQ(first->size(), 3u);
    for (const string_list* copy : {second.get(), third.get()}) {
        ASSERT_EQ(copy->size(), 2u);
        EXPECT_EQ(copy->item(0), "a.ptx");
        EXPECT_EQ(copy->item(1), "b.ptx");
    }
}

TEST(StringList, IndexPastTheEndGivesOneSharedEmptyString) {
    string_list list;
    list.push_back("a");
    EXPECT_EQ(list.item(0), "a");
    EXPECT_EQ(list.item(list.size()), "");
    // Compares addresses, not text: index 1 of this list and the largest possible index of an
    // unrelated, empty list must yield the very same string object.
    EXPECT_EQ(&list.item(1), &string_list().item(static_cast<std::size_t>(-1)));
}

// Counts the flushes so that a line written without one is noticed.
class flush_counting_buf : public std::stringbuf {
  public:
    int flushes = 0;

  protected:
    // Flushing an ostream, by std::endl or flush(), reaches its buffer through this virtual
    // function, so counting here counts the flushes. The base result is passed on because a
    // failure value would set the stream's badbit.
    int sync() override {
        ++flushes;
        return std::stringbuf::sync();
    }
};

struct usage_case {
    param_decls (*decls)();
    std::string description;
    const char* program_path;
    std::string expected;
};

param_decls no_decls() {
    return {};
}

// The rows also fix how the program name is derived: the part after the last '/' is used, so
// "tools/" gives an empty name, as a null path does, and a path with backslashes is printed whole.
TEST(ParamParser, PrintUsageListsDeclarationsInMapOrder) {
    const std::string thin_description =
        "Perform a row/column subsampling on the range map(s) of a .ptx file";
    const std::string conv_description = "Convert .ptx file into .ply format";
    const std::vector<usage_case> cases = {
        {thin_decls, thin_description, "tools/rangethin",
         "Usage: rangethin ARGS\n" + thin_description +
             "\n"
             "\n"
             "The list of possible argument is: \n"
             "\t-cf\tcol_factor\n"
             "\t-cs\tcol_skip\n"
             "\t-h\thelp\n"
             "\t-in\tinput_names\n"
             "\t-rf\trow_factor\n"
             "\t-rs\trow_skip\n"},
        {conv_decls, conv_description, "rangeconv",
         "Usage: rangeconv ARGS\n" + conv_description +
             "\n"
             "\n"
             "The list of possible argument is: \n"
             "\t-h\thelp\n"
             "\t-in\tinput_names\n"
             "\t-transf\tapply_transform\n"},
        {no_decls, conv_description, "C:\\tools\\rangeconv.exe",
         "Usage: C:\\tools\\rangeconv.exe ARGS\n" + conv_description +
             "\n"
             "\n"
             "The list of possible argument is: \n"},
        {no_decls, "d", "tools/", "Usage:  ARGS\nd\n\nThe list of possible argument is: \n"},
        {no_decls, "d", nullptr, "Usage:  ARGS\nd\n\nThe list of possible argument is: \n"},
    };
    for (const usage_case& c : cases) {
        SCOPED_TRACE(std::string("program path: ") +
                     (c.program_path != nullptr ? c.program_path : "(null)"));
        const param_decls decls = c.decls();
        // The same words serve every row, even the one without declarations: the usage text
        // depends on the declarations, not on what was parsed.
        const command_line line({"-h", "-in", "a.ptx"});
        const param_parser parser(line.argc(), line.argv(), decls, c.description);
        flush_counting_buf buf;
        std::ostream out(&buf);
        parser.print_usage(out, c.program_path);
        EXPECT_EQ(buf.str(), c.expected);
        // Expects one flush per line written. With no declarations that is 4: the usage line, the
        // description, the empty line and the list heading. The six declarations of thin_decls
        // make it 10.
        EXPECT_EQ(buf.flushes,
                  static_cast<int>(std::count(c.expected.begin(), c.expected.end(), '\n')));
    }
}

} // namespace
} // namespace rangekit
