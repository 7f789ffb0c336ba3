#include "ptx/read_ahead.h"

#include "ptx/file_source.h"
#include "ptx/temp_input.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <unistd.h>

namespace rangekit::ptx {
namespace {

std::string random_bytes(std::mt19937& rng, std::size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(rng());
    }
    return bytes;
}

// The blocks hold the bytes from the offset on, in order, whatever their
// size and the helpers; room in front of each is the reader's, zeros
// follow; then the end, for good.
TEST(ReadAhead, GivesTheFileFromTheOffsetInOrder) {
    std::mt19937 rng(7);
    struct setting {
        std::size_t file_size, offset, block_size;
        int helpers;
    };
    const setting settings[] = {
        {0, 0, 4096, 1},          {1, 0, 4096, 2},
        {4096, 0, 4096, 1},       {4097, 1, 4096, 3},
        {300000, 0, 4099, 2},     {3000, 17, 7, 2},
        {300000, 299999, 64, 3},  {300000, 300000, 64, 2},
        {1 << 20, 0, 1 << 16, 4}, {(1 << 20) + 3, 5, 10000, 8},
    };
    const std::size_t room = 100;
    for (const setting& s : settings) {
        SCOPED_TRACE("file of " + std::to_string(s.file_size) + " bytes, blocks of " +
                     std::to_string(s.block_size) + ", " + std::to_string(s.helpers) + " helpers");
        const std::string content = random_bytes(rng, s.file_size);
        temp_input file(content);
        read_ahead ahead(file.fd(), s.offset, s.helpers, room, s.block_size);
        ASSERT_GE(ahead.helper_count(), 1);
        std::string read;
        // As a reader that puts the end of a block in front of the next: the
        // block before is let go once the next is there.
        for (bool holding = false;; holding = true) {
            const read_ahead::block_view block = ahead.next_block();
            if (block.size == 0) {
                break;
            }
            ASSERT_LE(block.size, s.block_size);
            read.append(block.data, block.size);
            EXPECT_EQ(std::string(block.data + block.size, read_ahead::slack),
                      std::string(read_ahead::slack, '\0'));
            std::memset(block.data - room, 'r', room);
            if (holding) {
                ahead.release_block();
            }
        }
        EXPECT_TRUE(read == content.substr(s.offset));
        EXPECT_EQ(ahead.next_block().size, 0u);
        EXPECT_EQ(ahead.error(), 0);
    }
}

TEST(ReadAhead, ReportsAFailedReadWithItsErrno) {
    // pread on a directory fails with EISDIR.
    const int dir = ::open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    {
        read_ahead ahead(dir, 0, 2, 16, 4096);
        EXPECT_EQ(ahead.next_block().size, 0u);
        EXPECT_EQ(ahead.error(), EISDIR);
        EXPECT_EQ(ahead.next_block().size, 0u);
    }
    ::close(dir);
}

// A reader that stops early leaves the helpers waiting for room in the
// ring: dropping it ends them.
TEST(ReadAhead, EndsWhenDroppedBeforeTheEnd) {
    std::mt19937 rng(8);
    temp_input file(random_bytes(rng, 1 << 20));
    for (int helpers = 1; helpers <= 4; ++helpers) {
        read_ahead ahead(file.fd(), 0, helpers, 0, 512);
        EXPECT_EQ(ahead.next_block().size, 512u);
    }
}

// A file_source reads a pipe as before: there is nothing to read ahead at
// an offset.
TEST(ReadAhead, LeavesAPipeToPlainReads) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const std::string text = "1 2 3 4\n5 6 7 8\n";
    ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(ends[1]);
    {
        file_source source(ends[0]);
        source.start_read_ahead(2);
        EXPECT_EQ(source.next_line(), "1 2 3 4");
        EXPECT_EQ(source.next_line(), "5 6 7 8");
        EXPECT_EQ(source.next_line(), "");
        EXPECT_TRUE(source.exhausted());
        EXPECT_FALSE(source.read_error());
    }
    ::close(ends[0]);
}

} // namespace
} // namespace rangekit::ptx
