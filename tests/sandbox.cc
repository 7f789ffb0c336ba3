/*
 * Sets up the files, folders and links of one test below a temporary root, runs a program there
 * and lists what it left. The run goes through run_in(), which builds the argument vector for
 * run_program(). A file that can't be read or written is a test failure that lets the test go on,
 * while failing folder, link, copy and permission calls throw.
 */
#include "tests/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace rangekit_test {

namespace fs = std::filesystem;

std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in.is_open()) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void sandbox::write(const std::string& name, const std::string& bytes) const {
    fs::path path = root() / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    EXPECT_TRUE(out.good()) << path;
}

void sandbox::make_dir(const std::string& name) const {
    fs::create_directories(root() / name);
}

void sandbox::make_symlink(const std::string& target, const std::string& name) const {
    fs::create_symlink(target, root() / name);
}

std::string sandbox::open_copy(const std::string& program, const std::string& name) const {
    const fs::path copy = root() / "bin" / name;
    fs::create_directories(copy.parent_path());
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    // The folder needs the bits as well as the file: without search permission on bin, another
    // user could not reach the copy inside.
    for (const fs::path& open_to_all : {copy.parent_path(), copy}) {
        fs::permissions(open_to_all,
                        fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    }
    return copy.string();
}

std::set<std::string> sandbox::entries() const {
    std::set<std::string> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root())) {
        std::string name = e.path().lexically_relative(root()).string();
        // Links come first because is_directory() follows them: a link to a folder would otherwise
        // be listed with "/".
        if (e.is_symlink()) {
            name += "@";
        } else if (e.is_directory()) {
            name += "/";
        }
        found.insert(name);
    }
    return found;
}

program_result sandbox::run(const std::string& program, const std::string& argv0,
                            const std::vector<std::string>& args, const run_limits& limits) const {
    // "." below the root is the root itself.
    return run_in(".", program, argv0, args, limits);
}

program_result sandbox::run_in(const std::string& dir, const std::string& program,
                               const std::string& argv0, const std::vector<std::string>& args,
                               const run_limits& limits) const {
    std::vector<std::string> argv{argv0};
    argv.insert(argv.end(), args.begin(), args.end());
    program_result r = run_program(program, argv, path(dir), limits);
    EXPECT_EQ(r.out, "") << "nothing goes to standard output";
    return r;
}

} // namespace rangekit_test
