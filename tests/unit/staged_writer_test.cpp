/*
 * Tests the staged writer that accepts bytes through `append` and writes them into a sealed-memfd
 * file. A writer may report a failed write on a later append or at `finish`, and once finished it
 * refuses all further calls. `FileSizeLimit` lowers the process's file size limit so that the
 * underlying writes fail.
 */
#include "platform/posix/staged_writer.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/posix/sealed_memfd.h"

namespace ov {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kKiB = 1024;
constexpr std::size_t kMiB = 1024 * kKiB;

// `(i*131) ^ (i>>11)` truncated to a byte: for example i = 2 gives 6, and i = 2048 gives 1,
// because the shifted term changes every 2048 bytes. Bytes written at the wrong offset therefore
// read back different.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 ^ i >> 11);
  return bytes;
}

// A failed create is reported here, but `*file` is still dereferenced afterwards.
std::unique_ptr<StagedMemfdWriter> new_writer() {
  auto file = SealedMemfdWriter::create();
  EXPECT_TRUE(file) << file.error();
  return std::make_unique<StagedMemfdWriter>(std::move(*file));
}

// Files may grow only to `limit` bytes while it lives; a write past it fails (EFBIG) instead
// of ending the process.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    // Ignoring SIGXFSZ makes a write past the limit fail with EFBIG instead of ending the process.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = before_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  // Restores the old limit and the old handler in that order when the scope ends.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit before_{};
  void (*old_handler_)(int) = nullptr;
};

TEST(StagedMemfdWriter, TheFileHoldsEveryByteInOrderHoweverTheyCome) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t piece;  // the bytes come in pieces of this size
  };
  for (const Case& c : std::vector<Case>{
           {"nothing", 0, 1},
           {"a few bytes", 5, 1},
           {"less than a block", 100 * kKiB, 16 * kKiB},
           {"network pieces", 3 * kMiB + 7, 16 * kKiB},
           {"pieces that straddle blocks", 2 * kMiB + 1, 100 * kKiB + 3},
           {"one call of many blocks", 5 * kMiB + 3, 5 * kMiB + 3},
           {"exactly whole blocks", 2 * kMiB, 256 * kKiB},
       }) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = pattern(c.size);
    auto writer = new_writer();
    // The last piece is shortened to what remains; the empty case makes no append at all.
    for (std::size_t at = 0; at < bytes.size(); at += c.piece) {
      const std::size_t count = std::min(c.piece, bytes.size() - at);
      ASSERT_TRUE(writer->append(bytes.data() + at, count));
    }
    EXPECT_EQ(writer->size(), c.size);
    auto file = writer->finish();
    ASSERT_TRUE(file) << file.error();
    EXPECT_EQ(file->size(), c.size);
    auto read = file->read_from(0);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(*read == bytes);
    auto sealed = file->seal();
    ASSERT_TRUE(sealed) << sealed.error();
    // The sealed file must show no fault for the expected size.
    EXPECT_EQ(sealed_memfd_fault(sealed->get(), c.size), std::nullopt);
    // Nothing is taken once finished.
    EXPECT_FALSE(writer->append(bytes.data(), 0 < c.size ? 1 : 0));
    EXPECT_FALSE(writer->finish());
  }
}

TEST(StagedMemfdWriter, AFailedWriteFailsTheLaterCallsAndTheFinish) {
  FileSizeLimit limit(1 * kMiB);
  const Bytes bytes = pattern(8 * kMiB);
  auto writer = new_writer();
  // The caller runs ahead of the failed write by a few blocks at most: a later call says so.
  std::optional<std::string> failure;
  // Stops at the first failed append; the 1 MiB limit makes the write fail long before all 8 MiB
  // are offered.
  for (std::size_t at = 0; at < bytes.size() && !failure; at += 16 * kKiB) {
    Status taken = writer->append(bytes.data() + at, 16 * kKiB);
    if (!taken) failure = taken.error();
  }
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->rfind("writing: ", 0), 0u) << *failure;
  auto file = writer->finish();
  ASSERT_FALSE(file);
  // finish repeats the same error instead of producing a file.
  EXPECT_EQ(file.error(), *failure);
}

TEST(StagedMemfdWriter, AFailedWriteOfTheLastBytesFailsTheFinish) {
  FileSizeLimit limit(64 * kKiB);
  const Bytes bytes = pattern(100 * kKiB);
  auto writer = new_writer();
  // All bytes are accepted, so the failure past 64 KiB can only show up at finish.
  ASSERT_TRUE(writer->append(bytes.data(), bytes.size()));
  auto file = writer->finish();
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().rfind("writing: ", 0), 0u) << file.error();
}

TEST(StagedMemfdWriter, OneLeftUnfinishedEndsItsThread) {
  const Bytes bytes = pattern(3 * kMiB);
  auto writer = new_writer();
  ASSERT_TRUE(writer->append(bytes.data(), bytes.size()));
  // Destroying an unfinished writer must return; a hang here would fail the test by timing out.
  writer.reset();  // ends without waiting for the file (a call that failed meanwhile)
}

}  // namespace
}  // namespace ov
