// Command-line parameters shared by rangethin and rangeconv: declaration, lenient
// parsing of the argument vector, typed lookup of the parsed values, usage text.
#pragma once

#include <cstddef>
#include <ios>
#include <locale>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace rangekit {

// (flag, name) -> type letter. The map order (flag first, then name, bytes compared as
// unsigned) is both the parsing order and the order of the usage listing.
// The letters: 'S' the words up to the next one that starts with '-' (a
// string_list, possibly empty); 'w' the first of those words, whole (a
// string, empty when there is none), the others left unused; 's' the first
// blank-delimited token of the next word (a string); 'i', 'f', 'c' an int, a
// float, a char from the next word; 'n' no word (an int 0: the flag is
// there). Any other letter yields nothing.
using param_decls = std::map<std::pair<std::string, std::string>, char>;

// Value of an "S" parameter: the gathered words in command-line order.
class string_list {
  public:
    std::size_t size() const { return items.size(); }
    // Past the end yields a shared empty string, so callers may probe without checking.
    const std::string& item(std::size_t i) const;
    void push_back(std::string word) { items.push_back(std::move(word)); }

  private:
    std::vector<std::string> items;
};

// A parsed parameter. A plain param_base stands for "not given": get_value stores nothing,
// so a caller's pointer that was null before stays null.
class param_base {
  public:
    param_base() = default;
    // Copying would slice a param<T> into an empty one.
    param_base(const param_base&) = delete;
    param_base& operator=(const param_base&) = delete;
    virtual ~param_base() = default;

    // Stores a new heap copy of the value through target when the parameter holds a T;
    // otherwise leaves *target as it was. The copy belongs to the caller.
    template <class T> void get_value(T** target) const {
        if (target != nullptr) {
            copy_value_to(typeid(T), target);
        }
    }

  protected:
    // target is really a T** for the T named by type.
    virtual void copy_value_to(const std::type_info& type, void* target) const;
};

template <class T> class param : public param_base {
  public:
    explicit param(T parsed) : value(std::move(parsed)) {}

  protected:
    void copy_value_to(const std::type_info& type, void* target) const override {
        if (type == typeid(T)) {
            *static_cast<T**>(target) = new T(value);
        }
    }

  private:
    const T value;
};

extern template class param<int>;
extern template class param<char>;
extern template class param<float>;
extern template class param<std::string>;
extern template class param<string_list>;

// Reads one T from one command-line word with the stream's own formatted extraction,
// independent of the global locale. Memory exhaustion propagates as std::bad_alloc, also
// from inside the extraction, which would otherwise leave a value-initialised T.
template <class T> class string_caster : public std::stringstream {
  public:
    explicit string_caster(const std::string& word)
        : std::stringstream(word, std::ios_base::in | std::ios_base::out) {
        imbue(std::locale::classic());
        exceptions(std::ios_base::badbit);
    }

    // A failed extraction is not reported: the result is whatever operator>> left in a
    // value-initialised T.
    T extract() {
        T result{};
        *this >> result;
        return result;
    }
};

// A command-line word that no declaration took, and why.
struct unused_word {
    enum class reason {
        unknown_option,  // starts with '-' and is no declared flag
        repeated_option, // a later occurrence of a flag: the first one counts
        ignored_word,    // anything else: neither a flag, nor a value, nor a list word
    };
    reason why;
    std::string word;
};

// The parameters found on one command line. Parsing never fails and never prints;
// callers test which values are present.
class param_parser {
  public:
    // argv and decls are referenced, not copied, and must outlive the parser.
    param_parser(int argc, const char* const* argv, const param_decls& decls,
                 std::string program_description);
    param_parser(const param_parser&) = delete;
    param_parser& operator=(const param_parser&) = delete;
    ~param_parser();

    // The parameter recorded under name (exact match), or empty_param.
    param_base& lookup(const std::string& name);

    // program_path is normally argv[0]; null prints an empty program name.
    void print_usage(std::ostream& out, const char* program_path) const;

    // The words that no declaration took, in command-line order. The words
    // after a repeated flag that its first occurrence would have taken (its
    // value word, or its list) are not listed again; "--help" and
    // "--version", which find_long_option reads, are not listed at all.
    const std::vector<unused_word>& unused_words() const { return unused; }

  private:
    int arg_count;
    const char* const* arg_vector;
    const param_decls* declarations;
    std::map<std::string, std::unique_ptr<param_base>> values;
    param_base empty_param;
    std::string description;
    std::vector<unused_word> unused;
};

// The value of the named parameter as a heap copy owned by the caller, or
// null when it was not given (or holds another type).
template <class T> std::unique_ptr<T> fetch_value(param_parser& parser, const std::string& name) {
    T* value = nullptr;
    parser.lookup(name).get_value(&value);
    return std::unique_ptr<T>(value);
}

// The exit status when the command line was sound but some input failed: it
// got an "ERROR: " message, or its output was not kept.
inline constexpr int failed_input_status = 2;

// The long options users of any command-line tool try: "--help", which asks
// for what -h gives, and "--version". Whole words only; the first of them on
// the command line counts. No input name can be either: words after -in
// that start with '-' end the list.
enum class long_option { none, help, version };
long_option find_long_option(int argc, const char* const* argv);

// A folder given on the command line (a 'w' parameter), with a '/' after
// it. A folder that does not exist (or no word) is reported as
// "ERROR: <long_name> must be an existing directory" and one empty line,
// and gives the exit status 1.
std::optional<int> existing_dir_exit_status(const std::string& dir, const char* long_name,
                                            std::string& prefix);

// Where the outputs go: the folder given with -outdir as above, or "" for
// the current directory when none is given.
std::optional<int> output_dir_exit_status(const std::string* output_dir, std::string& prefix);

// The threads a program runs without -threads: the processors it may run on
// (its CPU affinity, as taskset sets it), from 1 to at_most.
int available_processors(int at_most);

// The most threads -threads takes: more only cost time and memory to start.
inline constexpr int max_thread_count = 256;

// A -threads value outside 1 .. max_thread_count: "ERROR: thread_count must
// be between 1 and 256", one empty line and the usage text, exit status 1.
// Nothing without -threads.
std::optional<int> thread_count_exit_status(const param_parser& parser, const int* thread_count,
                                            const char* program_path);

// Prints "<program> (rangekit) <version>" on standard output; the exit
// status: 0, or 1 when standard output could not be written.
int print_version(const char* program);

// One line of the --help text: an option with its value, and what it does,
// its value and its default, in a few words.
struct option_help {
    const char* option;
    const char* text;
};

// The --help text on out: "Usage: " with the program name (as print_usage
// takes it from program_path) and the synopsis, an empty line, one line
// per option with the texts in one column, an empty line and the line
// that says where the manual is.
void print_help(std::ostream& out, const char* program_path, const char* synopsis,
                const std::vector<option_help>& options, const char* manual);

// One warning on standard error for each word of the command line that no
// declaration took, in command-line order: "WARNING: unknown option WORD",
// "WARNING: repeated option WORD: the first one counts" or "WARNING: ignored
// word WORD". Both programs print them before any other message, unless the
// usage text is shown for -h or --help.
void report_unused_words(const param_parser& parser);

// What a program says of itself for --version and --help.
struct program_help {
    const char* name;     // as --version prints it
    const char* synopsis; // after "Usage: <program> "
    const std::vector<option_help>& options;
    const char* manual; // the line that says where the manual is
};

// What every program does first with its command line: the warnings for
// unused words (not when the usage is shown, for -h or --help: help), then
// --version or --help as asked. The exit status when the run ends there.
std::optional<int> long_option_exit_status(const param_parser& parser, long_option asked, bool help,
                                           const char* program_path, const program_help& program);

// The common start of both programs, once their parameters are fetched: the
// usage text when help was asked for (status 0), or the parse error and the
// usage text when no input list was given (status 1). Nothing, and nothing
// printed, when the program goes on.
std::optional<int> usage_exit_status(const param_parser& parser, bool help, bool have_inputs,
                                     const char* program_path);

} // namespace rangekit
