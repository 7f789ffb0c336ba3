// Reading a regular file ahead of its reader, on threads of its own.
//
// Copying a file out of the page cache costs the reading thread about as
// much as finding its line ends: on a file of point lines that is read by
// many workers, the one thread that reads is the bound. Here helper threads
// read the blocks after the reader's position with pread(), several at
// once, into a ring of block buffers; read() then takes the bytes out of
// those blocks in file order, as ::read would give them. A failed pread
// is seen by the reader where it happened: the bytes before it first, then
// -1 with its errno. The first short block ends the file, as a read() of
// 0 bytes would.
//
// Memory is the ring, whatever the size of the file.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace rangekit::ptx {

class read_ahead {
  public:
    static constexpr std::size_t default_block_size = std::size_t{1} << 20;

    // Reads fd (not owned) from `offset` on, on up to `helpers` threads (as
    // many as the system gives; helper_count() tells). Throws
    // std::bad_alloc when the ring cannot be had.
    read_ahead(int fd, std::uint64_t offset, int helpers,
               std::size_t block_size = default_block_size);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    int helper_count() const { return static_cast<int>(helpers_.size()); }

    // As ::read on the descriptor, from where the last call left off: up
    // to size bytes (size > 0), 0 at the end of the file, -1 with errno set
    // when reading failed. After 0 or -1 nothing more is read.
    ssize_t read(char* out, std::size_t size);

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
    std::size_t block_size_;
    std::vector<block> blocks_;
    std::vector<std::thread> helpers_;

    std::mutex mutex_;
    std::condition_variable block_ready_;   // for the reader
    std::condition_variable slot_free_;     // for the helpers
    std::uint64_t next_claim_ = 0;          // the next block a helper takes
    std::uint64_t last_block_ = UINT64_MAX; // the first block that came short
    bool stopping_ = false;

    // The reader's own: the block it takes bytes from, and where in it.
    std::uint64_t current_ = 0;
    std::size_t position_ = 0;
    bool over_ = false;
};

} // namespace rangekit::ptx
