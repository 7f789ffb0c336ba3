// Reading a regular file ahead of its reader, on threads of its own.
//
// Copying a file out of the page cache costs the reading thread about as
// much as finding its line ends: on a file of point lines that is read by
// many workers, the one thread that reads is the bound. Here helper threads
// read the blocks after the reader's position with pread(), several at
// once, into a ring of block buffers, and the reader takes the blocks in
// file order and reads their bytes where they are. Each block has room in
// front of its bytes, where the reader puts the unread end of the block
// before (a line cut by the block's start), and readable zeros behind them.
// A failed pread is seen where it happened: the bytes before it first,
// then the end with its errno. The first short block ends the file.
//
// Memory is the ring, whatever the size of the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace rangekit::ptx {

class read_ahead {
  public:
    static constexpr std::size_t default_block_size = std::size_t{1} << 20;
    // The readable zeros behind a block's bytes.
    static constexpr std::size_t slack = 64;

    // Reads fd (not owned) from `offset` on, in blocks of block_size bytes
    // with `room` bytes of room in front, on up to `helpers` threads (as
    // many as the system gives; helper_count() tells). Throws
    // std::bad_alloc when the ring cannot be had.
    read_ahead(int fd, std::uint64_t offset, int helpers, std::size_t room,
               std::size_t block_size = default_block_size);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    int helper_count() const { return static_cast<int>(helpers_.size()); }

    struct block_view {
        char* data;       // `room` writable bytes before it, `slack` zeros after it
        std::size_t size; // 0: the file ends, or reading it failed
    };
    // The next block of the file, held until released. After an empty one
    // nothing more is read; error() tells why it is empty.
    block_view next_block();
    // Lets the oldest block held go back to the helpers.
    void release_block();
    // After an empty block: the errno of the failed read, 0 at the end of
    // the file.
    int error() const { return error_; }

  private:
    struct block {
        std::unique_ptr<char[]> data;
        std::size_t size = 0; // the bytes read into it
        int error = 0;        // the errno of a pread that failed after them
        bool ready = false;
    };
    void help();
    block& slot(std::uint64_t index) { return blocks_[index % blocks_.size()]; }

    int fd_;
    std::uint64_t offset_;
    std::size_t room_;
    std::size_t block_size_;
    std::vector<block> blocks_;
    std::vector<std::thread> helpers_;

    std::mutex mutex_;
    std::condition_variable block_ready_;   // for the reader
    std::condition_variable slot_free_;     // for the helpers
    std::uint64_t next_claim_ = 0;          // the next block a helper takes
    std::uint64_t released_ = 0;            // blocks the reader let go
    std::uint64_t last_block_ = UINT64_MAX; // the first block that came short
    bool stopping_ = false;

    // The reader's own: the next block it takes, and how the file ended.
    std::uint64_t current_ = 0;
    bool ends_after_this_ = false; // the block handed out last came short
    int end_error_ = 0;
    bool over_ = false;
    int error_ = 0;
};

} // namespace rangekit::ptx
