#include "platform/posix/staged_writer.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace ov {
namespace {

// Large enough that the file is written in few calls, small enough to stay in the cache
// between the copy into it and the write out of it.
constexpr std::size_t kBlockSize = std::size_t{128} << 10;
// How far the caller may run ahead of the thread: then it waits for a block to come back.
constexpr std::size_t kMostBlocks = 4;

}  // namespace

struct StagedMemfdWriter::Block {
  std::unique_ptr<std::uint8_t[]> bytes{new std::uint8_t[kBlockSize]};
  std::size_t filled = 0;
};

// What the caller and the thread share, under the mutex but for `file`: the thread alone writes
// it while it runs, the caller before the thread starts and after it ended.
struct StagedMemfdWriter::Shared {
  explicit Shared(SealedMemfdWriter written) : file(std::move(written)) {}

  SealedMemfdWriter file;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Block>> full;  // to be written, in the order taken
  std::vector<std::unique_ptr<Block>> free;
  std::size_t blocks = 0;  // made so far
  bool closing = false;    // no block comes after those in `full`
  std::optional<std::string> failure;
  std::thread thread;
  bool no_thread = false;  // none could be started: the caller writes

  // The thread: writes each full block, in order, and gives it back. After a failed write the
  // rest are only given back.
  void write_blocks() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !full.empty() || closing; });
      if (full.empty()) return;
      std::unique_ptr<Block> block = std::move(full.front());
      full.pop_front();
      const bool failed = failure.has_value();
      lock.unlock();
      Status written = failed ? ok_status() : file.append(block->bytes.get(), block->filled);
      lock.lock();
      if (!written && !failure) failure = written.error();
      block->filled = 0;
      free.push_back(std::move(block));
      changed.notify_all();
    }
  }

  // Ends the thread once it has written what it holds.
  void close() {
    {
      std::lock_guard lock(mutex);
      closing = true;
    }
    changed.notify_all();
    if (thread.joinable()) thread.join();
  }
};

StagedMemfdWriter::StagedMemfdWriter(SealedMemfdWriter file)
    : shared_(std::make_unique<Shared>(std::move(file))) {}

StagedMemfdWriter::~StagedMemfdWriter() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->full.clear();
  }
  shared_->close();
}

Status StagedMemfdWriter::fill_block() {
  if (filling_) return ok_status();
  Shared& shared = *shared_;
  std::unique_lock lock(shared.mutex);
  if (shared.failure) return fail(*shared.failure);
  if (shared.free.empty() && shared.blocks < kMostBlocks) {
    lock.unlock();
    try {
      filling_ = std::make_unique<Block>();
    } catch (const std::bad_alloc&) {
      return fail(std::string("writing: ") + std::strerror(ENOMEM));
    }
    lock.lock();
    ++shared.blocks;
    return ok_status();
  }
  shared.changed.wait(lock, [&] { return !shared.free.empty() || shared.failure; });
  if (shared.failure) return fail(*shared.failure);
  filling_ = std::move(shared.free.back());
  shared.free.pop_back();
  return ok_status();
}

void StagedMemfdWriter::hand_over() {
  Shared& shared = *shared_;
  if (!shared.thread.joinable() && !shared.no_thread) {
    try {
      shared.thread = std::thread([&shared] { shared.write_blocks(); });
    } catch (const std::system_error&) {
      shared.no_thread = true;
    }
  }
  if (shared.no_thread) {
    // No thread to be had: the block is written here, and filled again.
    Status written = shared.file.append(filling_->bytes.get(), filling_->filled);
    filling_->filled = 0;
    if (!written) shared.failure = written.error();
    return;
  }
  {
    std::lock_guard lock(shared.mutex);
    shared.full.push_back(std::move(filling_));
  }
  shared.changed.notify_all();
}

Status StagedMemfdWriter::append(const std::uint8_t* data, std::size_t size) {
  if (finished_) return fail("writing: the writer is finished");
  while (size > 0) {
    if (Status ready = fill_block(); !ready) return ready;
    const std::size_t count = std::min(size, kBlockSize - filling_->filled);
    std::memcpy(filling_->bytes.get() + filling_->filled, data, count);
    filling_->filled += count;
    data += count;
    size -= count;
    taken_ += count;
    if (filling_->filled == kBlockSize) hand_over();
  }
  // A write that failed here, without a thread, is said at once; the thread's at the next block.
  if (shared_->no_thread && shared_->failure) return fail(*shared_->failure);
  return ok_status();
}

Result<SealedMemfdWriter> StagedMemfdWriter::finish() {
  if (finished_) return fail("writing: the writer is finished");
  finished_ = true;
  Shared& shared = *shared_;
  if (filling_ && filling_->filled > 0) {
    if (shared.thread.joinable()) {
      std::lock_guard lock(shared.mutex);
      shared.full.push_back(std::move(filling_));
    } else if (!shared.failure) {
      // Everything fitted in one block: no thread was needed.
      Status written = shared.file.append(filling_->bytes.get(), filling_->filled);
      if (!written) shared.failure = written.error();
    }
  }
  shared.close();
  filling_.reset();
  if (shared.failure) return fail(*shared.failure);
  return std::move(shared.file);
}

}  // namespace ov
