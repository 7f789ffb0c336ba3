#include <algorithm>
#include <string>
#include <string_view>

#include "params/params.h"

namespace rangekit {

namespace {

// Only "/" separates: a Windows path with backslashes is shown whole.
std::string_view program_name(const char* program_path) {
    if (program_path == nullptr) {
        return {};
    }
    const std::string_view path(program_path);
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

} // namespace

// Every line is flushed so the text is complete on the terminal even if the program
// ends abnormally right after.
void param_parser::print_usage(std::ostream& out, const char* program_path) const {
    out << "Usage: " << program_name(program_path) << " ARGS" << std::endl;
    out << description << std::endl;
    out << std::endl;
    out << "The list of possible argument is: " << std::endl;
    for (const auto& entry : *declarations) {
        out << "\t" << entry.first.first << "\t" << entry.first.second << std::endl;
    }
}

void print_help(std::ostream& out, const char* program_path, const char* synopsis,
                const std::vector<option_help>& options, const char* manual) {
    std::size_t width = 0;
    for (const option_help& option : options) {
        width = std::max(width, std::string_view(option.option).size());
    }
    out << "Usage: " << program_name(program_path) << " " << synopsis << std::endl;
    out << std::endl;
    for (const option_help& option : options) {
        const std::string_view flag(option.option);
        out << "  " << flag << std::string(width - flag.size() + 2, ' ') << option.text
            << std::endl;
    }
    out << std::endl;
    out << manual << std::endl;
}

} // namespace rangekit
