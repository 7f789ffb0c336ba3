#include "params/params.h"

#include "status/messages.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sched.h>
#include <sys/stat.h>

namespace rangekit {

template class param<int>;
template class param<char>;
template class param<float>;
template class param<std::string>;
template class param<string_list>;

const std::string& string_list::item(std::size_t i) const {
    static const std::string none;
    return i < items.size() ? items[i] : none;
}

void param_base::copy_value_to(const std::type_info&, void*) const {}

namespace {

bool starts_with_dash(const char* word) {
    return word[0] == '-';
}

template <class T> std::unique_ptr<param_base> convert(const char* word) {
    string_caster<T> caster(word);
    return std::make_unique<param<T>>(caster.extract());
}

// Builds the parameter for a flag found at argv[pos], or nothing.
std::unique_ptr<param_base> make_param(char letter, int argc, const char* const* argv, int pos) {
    const int next = pos + 1;
    switch (letter) {
    case 'S': {
        string_list words;
        for (int i = next; i < argc && !starts_with_dash(argv[i]); ++i) {
            words.push_back(argv[i]);
        }
        return std::make_unique<param<string_list>>(std::move(words));
    }
    case 'w':
        // Only the first of the words a list would gather: the rest stay unused.
        return std::make_unique<param<std::string>>(
            next < argc && !starts_with_dash(argv[next]) ? argv[next] : "");
    case 'n':
        return std::make_unique<param<int>>(0);
    case 'i':
    case 'f':
    case 'c':
    case 's':
        // A value flag as the last word has no value word; it counts as not given.
        if (next >= argc) {
            return nullptr;
        }
        // The value word is taken whatever it starts with, so "-0.5" is a value.
        switch (letter) {
        case 'i':
            return convert<int>(argv[next]);
        case 'f':
            return convert<float>(argv[next]);
        case 'c':
            return convert<char>(argv[next]);
        default:
            return convert<std::string>(argv[next]);
        }
    default:
        return nullptr;
    }
}

// Position of the first occurrence of flag, or argc. Only argv[1] and words starting
// with "-" are candidates; everything else is a value or a stray word.
int find_flag(const std::string& flag, int argc, const char* const* argv) {
    int pos = 1;
    while (pos < argc) {
        if (flag == argv[pos]) {
            return pos;
        }
        ++pos;
        while (pos < argc && !starts_with_dash(argv[pos])) {
            ++pos;
        }
    }
    return argc;
}

// How many words after a flag at pos its parameter takes.
int words_taken(char letter, int argc, const char* const* argv, int pos) {
    switch (letter) {
    case 'S': {
        int end = pos + 1;
        while (end < argc && !starts_with_dash(argv[end])) {
            ++end;
        }
        return end - pos - 1;
    }
    case 'w':
        return pos + 1 < argc && !starts_with_dash(argv[pos + 1]) ? 1 : 0;
    case 'i':
    case 'f':
    case 'c':
    case 's':
        return pos + 1 < argc ? 1 : 0;
    default:
        return 0;
    }
}

bool is_long_option(const char* word) {
    return std::strcmp(word, "--help") == 0 || std::strcmp(word, "--version") == 0;
}

// Every word from argv[1] on that no declaration took, as the parser
// leaves it: a flag counts at its first occurrence only, where it takes
// its words, and a word taken by one flag may be another one's flag too.
std::vector<unused_word> find_unused_words(int argc, const char* const* argv,
                                           const param_decls& decls) {
    std::vector<bool> taken(argc > 0 ? static_cast<std::size_t>(argc) : 0, false);
    std::map<std::string, char> found; // flags on the command line, with their first letter
    for (const auto& [key, letter] : decls) {
        const int pos = find_flag(key.first, argc, argv);
        if (pos >= argc) {
            continue;
        }
        found.try_emplace(key.first, letter);
        const int count = words_taken(letter, argc, argv, pos);
        for (int i = pos; i <= pos + count; ++i) {
            taken[static_cast<std::size_t>(i)] = true;
        }
    }
    std::vector<unused_word> unused;
    for (int i = 1; i < argc; ++i) {
        if (taken[static_cast<std::size_t>(i)] || is_long_option(argv[i])) {
            continue;
        }
        const std::string word = argv[i];
        const auto flag = found.find(word);
        if (flag == found.end()) {
            unused.push_back({starts_with_dash(argv[i]) ? unused_word::reason::unknown_option
                                                        : unused_word::reason::ignored_word,
                              word});
            continue;
        }
        unused.push_back({unused_word::reason::repeated_option, word});
        // Its words went with it; they are not worth a warning of their own.
        i += words_taken(flag->second, argc, argv, i);
    }
    return unused;
}

} // namespace

param_parser::param_parser(int argc, const char* const* argv, const param_decls& decls,
                           std::string program_description)
    : arg_count(argc), arg_vector(argv), declarations(&decls),
      description(std::move(program_description)) {
    // Each declaration scans the words on its own, so a word taken as one flag's value is
    // still seen as a flag by the others.
    for (const auto& [key, letter] : *declarations) {
        const auto& [flag, name] = key;
        const int pos = find_flag(flag, arg_count, arg_vector);
        if (pos >= arg_count) {
            continue;
        }
        std::unique_ptr<param_base> found = make_param(letter, arg_count, arg_vector, pos);
        // For a name declared under two flags the earlier declaration keeps its entry.
        if (found) {
            values.try_emplace(name, std::move(found));
        }
    }
    unused = find_unused_words(arg_count, arg_vector, *declarations);
}

param_parser::~param_parser() = default;

param_base& param_parser::lookup(const std::string& name) {
    const auto it = values.find(name);
    return it != values.end() ? *it->second : empty_param;
}

long_option find_long_option(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) {
        if (argv[i] != nullptr && std::strcmp(argv[i], "--help") == 0) {
            return long_option::help;
        }
        if (argv[i] != nullptr && std::strcmp(argv[i], "--version") == 0) {
            return long_option::version;
        }
    }
    return long_option::none;
}

std::optional<int> existing_dir_exit_status(const std::string& dir, const char* long_name,
                                            std::string& prefix) {
    struct stat info {};
    if (dir.empty() || ::stat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        std::cerr << "ERROR: " << long_name << " must be an existing directory" << std::endl
                  << std::endl;
        return 1;
    }
    prefix = dir.back() == '/' ? dir : dir + "/";
    return std::nullopt;
}

std::optional<int> output_dir_exit_status(const std::string* output_dir, std::string& prefix) {
    prefix.clear();
    if (output_dir == nullptr) {
        return std::nullopt;
    }
    return existing_dir_exit_status(*output_dir, "output_dir", prefix);
}

int available_processors(int at_most) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) {
        return 1;
    }
    return std::clamp(CPU_COUNT(&set), 1, std::max(at_most, 1));
}

std::optional<int> thread_count_exit_status(const param_parser& parser, const int* thread_count,
                                            const char* program_path) {
    if (thread_count == nullptr || (*thread_count >= 1 && *thread_count <= max_thread_count)) {
        return std::nullopt;
    }
    std::cerr << "ERROR: "
              << "thread_count must be between 1 and " << max_thread_count << std::endl
              << std::endl;
    parser.print_usage(std::cerr, program_path);
    return 1;
}

std::optional<int> long_option_exit_status(const param_parser& parser, long_option asked, bool help,
                                           const char* program_path, const program_help& program) {
    if (asked == long_option::version || !help) {
        report_unused_words(parser);
    }
    if (asked == long_option::version) {
        return print_version(program.name);
    }
    if (asked == long_option::help) {
        print_help(std::cerr, program_path, program.synopsis, program.options, program.manual);
        return 0;
    }
    return std::nullopt;
}

int print_version(const char* program) {
    std::cout << program << " (rangekit) " << RANGEKIT_VERSION << '\n' << std::flush;
    return std::cout ? 0 : 1;
}

void report_unused_words(const param_parser& parser) {
    for (const unused_word& unused : parser.unused_words()) {
        const std::string word = printable_name(unused.word);
        switch (unused.why) {
        case unused_word::reason::unknown_option:
            std::cerr << "WARNING: unknown option " << word << std::endl;
            break;
        case unused_word::reason::repeated_option:
            std::cerr << "WARNING: repeated option " << word << ": the first one counts"
                      << std::endl;
            break;
        case unused_word::reason::ignored_word:
            std::cerr << "WARNING: ignored word " << word << std::endl;
            break;
        }
    }
}

std::optional<int> usage_exit_status(const param_parser& parser, bool help, bool have_inputs,
                                     const char* program_path) {
    if (help) {
        parser.print_usage(std::cerr, program_path);
        return 0;
    }
    if (!have_inputs) {
        std::cerr << "ERROR: "
                  << "while parsing params" << std::endl
                  << std::endl
                  << std::endl;
        parser.print_usage(std::cerr, program_path);
        return 1;
    }
    return std::nullopt;
}

} // namespace rangekit
