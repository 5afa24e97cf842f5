// A memory file filled from bytes that come in many small pieces to a thread with other work to
// do (a download, whose thread decrypts the next piece of the answer meanwhile). Each piece is
// copied into one of a few staging blocks, and a thread of the writer's own writes full blocks
// to the file, whose pages the kernel makes as they are written: the caller's thread only
// copies. The blocks are few and small, whatever the file's size; bytes that fit in one block
// start no thread and are written when the writer finishes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/posix/sealed_writer.h"
#include "platform/result.h"

namespace ov {

class StagedMemfdWriter {
 public:
  explicit StagedMemfdWriter(SealedMemfdWriter file);
  // Ends the thread; bytes not written yet are dropped.
  ~StagedMemfdWriter();
  StagedMemfdWriter(const StagedMemfdWriter&) = delete;
  StagedMemfdWriter& operator=(const StagedMemfdWriter&) = delete;

  // Takes the bytes after those taken already. A write of an earlier block that failed fails
  // this call and every later one, with its reason.
  Status append(const std::uint8_t* data, std::size_t size);
  // How many bytes were taken.
  std::uint64_t size() const { return taken_; }

  // Writes what is left and ends the thread: the file, holding every byte taken, or the reason
  // a write failed. Called once; the writer takes nothing after it.
  Result<SealedMemfdWriter> finish();

 private:
  struct Shared;
  struct Block;

  // Where the next bytes are copied: the block being filled, or a free one (waiting for the
  // thread to give one back when all are in its hands).
  Status fill_block();
  // Gives the block being filled to the thread, which is started for the first full block.
  void hand_over();

  std::unique_ptr<Shared> shared_;
  std::unique_ptr<Block> filling_;
  std::uint64_t taken_ = 0;
  bool finished_ = false;
};

}  // namespace ov
