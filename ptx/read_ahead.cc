/*
 * Fills a ring of block buffers on helper threads and hands the blocks to one reader in file
 * order. Helpers claim block indexes under the mutex, read with the mutex free and then mark the
 * slot ready, while the reader waits for the slot whose index is next. A slot is used again only
 * after release_block(), so next_claim_ and released_ bound how far the helpers run ahead.
 */
#include "ptx/read_ahead.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <unistd.h>

namespace rangekit::ptx {

read_ahead::read_ahead(int fd, std::uint64_t offset, int helpers, std::size_t room,
                       std::size_t block_size)
    : fd_(fd), offset_(offset), room_(room), block_size_(std::max<std::size_t>(block_size, 1)) {
    const auto wanted = static_cast<std::size_t>(std::max(helpers, 1));
    // Every helper can fill a block while the reader reads one and holds
    // the one before (its end goes in front of the next), and one more is
    // ready.
    blocks_.resize(2 * wanted + 2);
    for (block& b : blocks_) {
        b.data.reset(new char[room_ + block_size_ + slack]);
    }
    helpers_.reserve(wanted);
    for (std::size_t i = 0; i < wanted; ++i) {
        try {
            helpers_.emplace_back([this] { help(); });
        } catch (const std::system_error&) {
            break; // as many as the system gives
        } catch (const std::bad_alloc&) {
            break;
        }
    }
}

read_ahead::~read_ahead() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    slot_free_.notify_all();
    for (std::thread& helper : helpers_) {
        helper.join();
    }
}

void read_ahead::help() {
    std::unique_lock lock(mutex_);
    for (;;) {
        // A block is taken once its slot is free, and none after the one
        // that ends the file.
        slot_free_.wait(lock, [this] {
            // With 6 slots and 2 blocks released, block 7 may be claimed (7 < 8) and goes into
            // slot 1, while block 8 has to wait.
            return stopping_ || next_claim_ > last_block_ ||
                   next_claim_ < released_ + blocks_.size();
        });
        if (stopping_ || next_claim_ > last_block_) {
            return;
        }
        const std::uint64_t index = next_claim_++;
        block& b = slot(index);
        lock.unlock();
        char* const data = b.data.get() + room_;
        std::size_t got = 0;
        int error = 0;
        const std::uint64_t at = offset_ + index * block_size_;
        while (got < block_size_) {
            const ssize_t n =
                ::pread(fd_, data + got, block_size_ - got, static_cast<off_t>(at + got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                error = n < 0 ? errno : 0;
                break;
            }
        }
        std::memset(data + got, 0, slack);
        lock.lock();
        b.size = got;
        b.error = error;
        b.ready = true;
        if (got < block_size_) {
            // Helpers finish out of order, so a later short block must not replace an earlier one.
            last_block_ = std::min(last_block_, index);
        }
        block_ready_.notify_one();
    }
}

read_ahead::block_view read_ahead::next_block() {
    // Helpers claim nothing new past a short block, so waiting for the next slot could last
    // forever.
    if (!over_ && ends_after_this_) {
        over_ = true;
        error_ = end_error_;
    }
    if (over_) {
        return {nullptr, 0};
    }
    block& b = slot(current_);
    {
        std::unique_lock lock(mutex_);
        // Once ready is seen, the block is read without the lock: helpers leave the slot alone
        // until it is released.
        block_ready_.wait(lock, [&b] { return b.ready; });
    }
    // A file of 8192 bytes in blocks of 4096 ends here, at the empty block 2.
    if (b.size == 0) {
        over_ = true;
        error_ = b.error;
        return {nullptr, 0};
    }
    ++current_;
    if (b.size < block_size_) {
        ends_after_this_ = true;
        end_error_ = b.error;
    }
    return {b.data.get() + room_, b.size};
}

void read_ahead::release_block() {
    {
        std::lock_guard lock(mutex_);
        // Cleared before the slot can be claimed again, or next_block() would take the old bytes
        // for the new block.
        slot(released_).ready = false;
        ++released_;
    }
    slot_free_.notify_one();
}

} // namespace rangekit::ptx
