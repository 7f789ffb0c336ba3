// Argument vectors through the parameter parser and through both programs,
// run in a scratch directory that holds a few tiny PTX files.
//
// Input: the words of the argument vector after the program name,
// separated by NUL bytes; the empty input is the empty vector (argc 0).
// Every '/' is dropped from the words, and a word ".." becomes ".", so that
// a word can only name an entry of the scratch directory (an -outdir too):
// the programs read only the files made here and write only beside them.
// The programs must leave their inputs as they were; what they write is
// removed after each run.
#include "convert/rangeconv.h"
#include "fuzz/fuzz_support.h"
#include "params/params.h"
#include "thin/rangethin.h"

#include <cstdint>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using namespace rangekit;
using fuzz::check;

constexpr std::size_t max_words = 64;

const std::string pose = "0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n0 1 0 0\n0 0 1 0\n0 0 0 1\n";

// No name holds '_': every name the programs write does.
const std::map<std::string, std::string> inputs = {
    {"a.ptx", "1\n1\n" + pose + "1 2 3 0.5 10 20 30\n"},
    {"b.ptx", "2\r\n3\r\n" + pose + "1 1 1 0.5 1 2 3\r\n2 2 2 0.5 1 2 3\r\n3 3 3 0.5 1 2 3\r\n" +
                  "4 4 4 0.5 1 2 3\r\n5 5 5 0.5 1 2 3\r\n6 6 6 0.5 1 2 3\r\n1\n1\n" + pose +
                  "7 7 7 0.5 4 5 6\n"},
    {"c", "1\n2\n" + pose + "1 2 3 0.5 10 20 30\n4 5 6 0.5 40 50 60"},
    {"d.ptx", "1\n1\n0 0 0\n1 0 0\n0 1 0\n0 0 1\n1 0 0 0\n"},
    {"e.PTX", ""},
    {"f.g.h", "#head\n2\n1\n" + pose + "1 2 3 0.5 1 1 1\n#x\n4 5 6 0.5 2 2 2\n\n\n"},
};
const std::string directory_input = "dir.ptx";

std::set<std::string> fixture_names() {
    std::set<std::string> names{directory_input};
    for (const auto& entry : inputs) {
        names.insert(entry.first);
    }
    return names;
}

// Removes what a program wrote and checks that its inputs stayed.
void clean_up(const std::set<std::string>& fixtures) {
    fuzz::remove_files_except(fixtures);
    check(fuzz::directory_names() == fixtures, "an input was removed");
    for (const auto& [name, content] : inputs) {
        check(fuzz::file_content(name) == content, "an input was changed");
    }
}

template <class T> bool given(param_parser& parser, const std::string& name) {
    return fetch_value<T>(parser, name) != nullptr;
}

// A parser with every kind of declaration; a name holds one type at most,
// whatever the words are.
void check_parser(int argc, const char* const* argv) {
    param_decls decls;
    decls[{"-in", "input_names"}] = 'S';
    decls[{"-i", "int_value"}] = 'i';
    decls[{"-i2", "int_value"}] = 'f';
    decls[{"-f", "float_value"}] = 'f';
    decls[{"-c", "char_value"}] = 'c';
    decls[{"-s", "string_value"}] = 's';
    decls[{"-w", "word_value"}] = 'w';
    decls[{"-n", "flag"}] = 'n';
    decls[{"-x", "unknown"}] = 'x';
    decls[{"", "empty_flag"}] = 'S';
    param_parser parser(argc, argv, decls, "fuzzed parameters");
    for (const auto& entry : decls) {
        const std::string& name = entry.first.second;
        const int types = given<int>(parser, name) + given<float>(parser, name) +
                          given<char>(parser, name) + given<std::string>(parser, name) +
                          given<string_list>(parser, name);
        check(types <= 1, "a parameter holds more than one type");
    }
    check(!given<int>(parser, "unknown") && !given<int>(parser, "no_such_name"),
          "a parameter that cannot be given is there");
    if (const auto flag = fetch_value<int>(parser, "flag")) {
        check(*flag == 0, "a flag holds a value");
    }
    if (const auto names = fetch_value<string_list>(parser, "input_names")) {
        check(names->item(names->size()).empty(), "a list gives a word past its end");
    }
    std::ostringstream usage;
    parser.print_usage(usage, argc > 0 ? argv[0] : nullptr);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::make_scratch_directory("rangekit_fuzz_params");
    const fuzz::in_scratch_directory here;
    check(::mkdir(directory_input.c_str(), 0755) == 0, "mkdir failed");
    for (const auto& [name, content] : inputs) {
        fuzz::write_file(name, content);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::set<std::string> fixtures = fixture_names();
    std::vector<std::string> words;
    if (size > 0) {
        words.emplace_back();
        for (std::size_t i = 0; i < size && words.size() <= max_words; ++i) {
            if (data[i] == 0) {
                words.emplace_back();
            } else if (data[i] != '/') {
                words.back() += static_cast<char>(data[i]);
            }
        }
    }
    for (std::string& word : words) {
        if (word == "..") {
            word = ".";
        }
    }
    const bool no_arguments = words.empty();

    const struct {
        const char* path;
        int (*run)(int, const char* const*);
    } programs[] = {{"/usr/local/bin/rangethin", thin::run_rangethin},
                    {"rangeconv", convert::run_rangeconv}};
    for (const auto& program : programs) {
        std::vector<const char*> argv;
        if (!no_arguments) {
            argv.push_back(program.path);
        }
        for (std::size_t i = 0; i < words.size() && i < max_words; ++i) {
            argv.push_back(words[i].c_str());
        }
        const int argc = static_cast<int>(argv.size());
        argv.push_back(nullptr);

        check_parser(argc, argv.data());
        const fuzz::in_scratch_directory here;
        int status = 0;
        {
            const fuzz::cerr_redirect quiet;
            status = program.run(argc, argv.data());
        }
        // 0: every input done; 1: the command line rejected; 2: some input failed.
        check(status >= 0 && status <= 2, "a program ends with a status other than 0, 1 or 2");
        clean_up(fixtures);
    }
    return 0;
}
