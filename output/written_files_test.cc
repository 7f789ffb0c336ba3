/*
 * Checks the set of written files against real files in a throwaway directory: first one file
 * reached by several names, then new files that may receive a removed file's inode number.
 */
#include "output/written_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>

namespace rangekit::output {
namespace {

namespace fs = std::filesystem;

struct scratch {
    fs::path dir;
    scratch() {
        std::string pattern = (fs::temp_directory_path() / "written_files.XXXXXX").string();
        // mkdtemp() overwrites the X's in place, so it needs the string's own writable buffer.
        dir = ::mkdtemp(pattern.data());
    }
    ~scratch() { fs::remove_all(dir); }
    std::string make(const std::string& name) const {
        // The unnamed stream closes at the end of this statement, so the content is written before
        // a test takes the file's identity.
        std::ofstream(dir / name) << name;
        return (dir / name).string();
    }
};

ino_t inode(const std::string& name) {
    struct stat info {};
    ::stat(name.c_str(), &info);
    return info.st_ino;
}

TEST(WrittenFiles, KnowsAFileByAnyNameThatLeadsToIt) {
    const scratch s;
    written_files written;
    const std::string a = s.make("a");
    EXPECT_FALSE(written_earlier(written, a));
    note_written(written, a);
    EXPECT_TRUE(written_earlier(written, a));
    EXPECT_TRUE(written_earlier(written, (s.dir / "." / "a").string()));
    // The relative target is resolved from the link's own directory, so it leads to the file noted
    // above.
    fs::create_symlink("a", s.dir / "link");
    EXPECT_TRUE(written_earlier(written, (s.dir / "link").string()));
    EXPECT_FALSE(written_earlier(written, s.make("b")));
    EXPECT_FALSE(written_earlier(written, (s.dir / "missing").string()));
}

// Another program replaces one of our files, and a new file of its gets the
// inode number ours had (ext4 hands freed numbers out again at once): that
// file is not ours.
TEST(WrittenFiles, ANewFileWithTheInodeOfAReplacedOneIsNotOurs) {
    const scratch s;
    written_files written;
    const std::string ours = s.make("ours");
    const ino_t number = inode(ours);
    note_written(written, ours);
    fs::remove(ours);
    bool reused = false;
    // Earlier files stay in place, so each round has to take a different inode number.
    for (int i = 0; i < 100 && !reused; ++i) {
        const std::string other = s.make("other" + std::to_string(i));
        reused = inode(other) == number;
        EXPECT_FALSE(written_earlier(written, other)) << other;
    }
    // Without a reused number the inode alone told the files apart, and the change time was not
    // put to the test.
    if (!reused) {
        GTEST_SKIP() << "this file system gave the inode number to no new file";
    }
}

} // namespace
} // namespace rangekit::output
