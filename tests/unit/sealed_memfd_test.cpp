/*
 * Tests turning bytes or an open file into a memory file sealed against any change, the checks a
 * receiver runs on such a descriptor, mapping one into a RawBody, and reading Reply answers back
 * as bytes. sealed_memfd_from_bytes and sealed_memfd_from_file make the descriptor, and
 * sealed_memfd_fault names what is wrong with a received one by seals, size and kind.
 * map_sealed_memfd makes a body from it, and reply_bytes and reply_rest_bytes read a file-backed
 * answer from its start. memfd_with builds descriptors with chosen seals so every fault can be
 * produced.
 */
#include "platform/posix/sealed_memfd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_app.h"
#include "platform/page_call.h"
#include "platform/posix/sealed_body.h"

namespace ov {
namespace {

using testing::TempDir;
using testing::write_text;

Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  // The expression parses as (i*131) ^ (i>>11), keeping the low byte: i=2 gives 262, then 6. The
  // i*131 part repeats every 256 bytes, and the i>>11 part changes it every 2 KiB, so a block
  // copied to the wrong offset usually shows up as a mismatch.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 ^ i >> 11);
  return bytes;
}

// A failed read is recorded as a test failure and returned as no bytes, so the comparison that
// follows fails as well.
Bytes content(int fd) {
  auto bytes = read_to_end(fd);
  EXPECT_TRUE(bytes) << bytes.error();
  return bytes ? *bytes : Bytes{};
}

UniqueFd memfd_with(const Bytes& bytes, int seals) {
  // MFD_ALLOW_SEALING is needed for F_ADD_SEALS to succeed. Seals of 0 leave the file writable and
  // resizable, which the fault tests rely on.
  UniqueFd fd(::memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals) {
    EXPECT_EQ(::fcntl(fd.get(), F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(SealedMemfd, HoldsTheBytesAndRefusesEveryChange) {
  // Sizes of zero, one byte and 3 MiB cover the empty file and a file of many pages.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{3 << 20}}) {
    Bytes bytes = pattern(size);
    auto fd = sealed_memfd_from_bytes(bytes.data(), bytes.size());
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(sealed_memfd_fault(fd->get(), size), std::nullopt) << size;
    EXPECT_EQ(content(fd->get()), bytes) << size;

    std::uint8_t byte = 7;
    // F_SEAL_WRITE makes the write fail with EPERM, and the grow and shrink seals refuse ftruncate
    // either way. Shrinking is only tried when size > 0, since truncating an empty file to 0
    // shrinks nothing.
    EXPECT_EQ(::pwrite(fd->get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(fd->get(), static_cast<off_t>(size + 1)), 0);
    if (size > 0) {
      EXPECT_NE(::ftruncate(fd->get(), 0), 0);
    }
    // A shared writable mapping is refused on a write-sealed file.
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd->get(), 0), MAP_FAILED);
    EXPECT_NE(::fcntl(fd->get(), F_ADD_SEALS, F_SEAL_FUTURE_WRITE), 0);  // sealed for good
  }
}

TEST(SealedMemfd, TakesAFileFromItsStartWhereverItsOffsetIs) {
  TempDir dir;
  Bytes bytes = pattern(5 << 20);
  write_text(dir / "drawing.bin", std::string(bytes.begin(), bytes.end()));
  write_text(dir / "empty.bin", "");
  for (const char* name : {"drawing.bin", "empty.bin"}) {
    UniqueFd file(::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(file);
    ::lseek(file.get(), 100, SEEK_SET);
    // The 99 is a placeholder that must be overwritten with the real size. The offset moved to 100
    // above must not matter, because the copy always starts at byte 0.
    std::uint64_t size = 99;
    auto fd = sealed_memfd_from_file(file.get(), size);
    ASSERT_TRUE(fd) << fd.error();
    Bytes expected = std::string(name) == "empty.bin" ? Bytes{} : bytes;
    EXPECT_EQ(size, expected.size()) << name;
    EXPECT_EQ(sealed_memfd_fault(fd->get(), size), std::nullopt) << name;
    EXPECT_EQ(content(fd->get()), expected) << name;
  }
}

// What a plain program reads of a file: read(2) until it ends.
Bytes read_plainly(const char* path) {
  // read_plainly stops at end of file or on the first error, whichever comes first.
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  EXPECT_TRUE(file) << path;
  Bytes out;
  std::uint8_t chunk[4096];
  for (ssize_t n; file && (n = ::read(file.get(), chunk, sizeof chunk)) > 0;) {
    out.insert(out.end(), chunk, chunk + n);
  }
  return out;
}

// Files the kernel makes as they are read state a size of 0 or of a page whatever they hold,
// and the kernel's own copy between files refuses many of them (the /proc/self ones).
TEST(SealedMemfd, TakesKernelMadeFilesWholeAsTheFileReaderDoes) {
  // Such files state a size of 0 or of one page, so their real length comes only from reading
  // them. At least five of the six must open, since some may be absent or closed to this process.
  const char* paths[] = {"/proc/self/cmdline", "/proc/self/auxv",
                         "/proc/self/limits",  "/proc/version",
                         "/proc/kallsyms",     "/sys/devices/system/cpu/possible"};
  int tested = 0;
  for (const char* path : paths) {
    UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) continue;
    ++tested;
    Bytes expected = read_plainly(path);
    EXPECT_FALSE(expected.empty()) << path;
    std::uint64_t size = 0;
    auto fd = sealed_memfd_from_file(file.get(), size);
    ASSERT_TRUE(fd) << path << ": " << fd.error();
    EXPECT_EQ(size, expected.size()) << path;
    EXPECT_EQ(sealed_memfd_fault(fd->get(), size), std::nullopt) << path;
    EXPECT_EQ(content(fd->get()), expected) << path;
    // read_to_end on the same descriptor must also give the whole content, matching both the plain
    // read and the sealed copy.
    auto read = read_to_end(file.get());
    ASSERT_TRUE(read) << path << ": " << read.error();
    EXPECT_EQ(*read, expected) << path;
  }
  EXPECT_GE(tested, 5);
}

// A process's page map states 0 and reads on for hundreds of GiB: refused, not read whole.
TEST(SealedMemfd, RefusesAFileThatGoesOnFarPastItsStatedSize) {
  UniqueFd file(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  ASSERT_TRUE(file);
  // Reading stops 64 MiB past the stated size. The same error text is expected from both readers.
  const std::string past = "reading: the file goes on more than 64 MiB past its stated size";
  std::uint64_t size = 7;
  auto fd = sealed_memfd_from_file(file.get(), size);
  ASSERT_FALSE(fd);
  // Stops here otherwise: a reader without the limit would go on until memory runs out.
  ASSERT_EQ(fd.error(), past);
  // On failure the size argument is left as it was.
  EXPECT_EQ(size, 7u);
  auto read = read_to_end(file.get());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), past);
}

TEST(SealedMemfd, RefusesWhatIsNoRegularFile) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd reader(pipe_ends[0]), writer(pipe_ends[1]);
  std::uint64_t size = 0;
  // A pipe is refused as a file that is not regular, before any reading starts.
  auto fd = sealed_memfd_from_file(reader.get(), size);
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error(), "reading: not a regular file");
}

// Every descriptor a receiver may be handed, and what it makes of it.
TEST(SealedMemfd, FaultsOfReceivedDescriptors) {
  TempDir dir;
  write_text(dir / "file.bin", "abcd");
  Bytes four = {'a', 'b', 'c', 'd'};
  // required_seals is the full set a receiver demands. The cases below each drop a single bit from
  // it to show that any missing seal is caught.
  const int all = required_seals();
  struct Case {
    const char* what;
    std::function<UniqueFd()> make;
    std::uint64_t announced;
    std::optional<std::string> fault;
  };
  // Any missing seal gives "not sealed", and an announced size off by one either way gives "not of
  // the announced size". Anything that is not a memory file, including an invalid descriptor,
  // gives "not a memory file".
  const std::vector<Case> cases = {
      {"sealed, announced size", [&] { return memfd_with(four, all); }, 4, std::nullopt},
      {"sealed, empty", [&] { return memfd_with({}, all); }, 0, std::nullopt},
      {"sealed, more announced", [&] { return memfd_with(four, all); }, 5,
       "not of the announced size"},
      {"sealed, less announced", [&] { return memfd_with(four, all); }, 3,
       "not of the announced size"},
      {"not sealed", [&] { return memfd_with(four, 0); }, 4, "not sealed"},
      {"writable", [&] { return memfd_with(four, all & ~F_SEAL_WRITE); }, 4, "not sealed"},
      {"may grow", [&] { return memfd_with(four, all & ~F_SEAL_GROW); }, 4, "not sealed"},
      {"may shrink", [&] { return memfd_with(four, all & ~F_SEAL_SHRINK); }, 4, "not sealed"},
      {"seals may change", [&] { return memfd_with(four, all & ~F_SEAL_SEAL); }, 4, "not sealed"},
      {"a regular file", [&] { return UniqueFd(::open((dir / "file.bin").c_str(), O_RDONLY)); }, 4,
       "not a memory file"},
      {"a folder", [&] { return UniqueFd(::open(dir.path().c_str(), O_RDONLY)); }, 0,
       "not a memory file"},
      {"a pipe",
       [&] {
         int ends[2];
         EXPECT_EQ(::pipe(ends), 0);
         ::close(ends[1]);
         return UniqueFd(ends[0]);
       },
       0, "not a memory file"},
      {"closed", [&] { return UniqueFd(); }, 0, "not a memory file"},
  };
  for (const Case& c : cases) {
    UniqueFd fd = c.make();
    EXPECT_EQ(sealed_memfd_fault(fd.get(), c.announced), c.fault) << c.what;
  }
}

TEST(SealedMemfd, ReadsExactlyOrSaysTheBytesRanShort) {
  Bytes bytes = pattern(10000);
  auto fd = sealed_memfd_from_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(fd);
  Bytes out(bytes.size());
  ASSERT_TRUE(read_exactly(fd->get(), out.data(), out.size()));
  EXPECT_EQ(out, bytes);
  Bytes more(bytes.size() + 1);
  // One byte more than the file holds must fail with a short-read error rather than return a
  // partial buffer.
  Status short_read = read_exactly(fd->get(), more.data(), more.size());
  ASSERT_FALSE(short_read);
  EXPECT_EQ(short_read.error(), "reading: the bytes ended early");
}

TEST(SealedBody, MapsTheBytesWhereTheyLieAndOutlivesTheDescriptor) {
  Bytes bytes = pattern(2 << 20);
  auto fd = sealed_memfd_from_bytes(bytes.data(), bytes.size());
  ASSERT_TRUE(fd);
  auto body = map_sealed_memfd(std::move(*fd), bytes.size());
  ASSERT_TRUE(body) << body.error();
  // RawBody copies share the mapping and the open file, so resetting the original leaves the copy
  // able to read both.
  RawBody copy = *body;
  *body = RawBody();  // the copy keeps the mapping, and the file open
  EXPECT_EQ(copy.to_bytes(), bytes);
  ASSERT_GE(copy.file(), 0);
  EXPECT_EQ(sealed_memfd_fault(copy.file(), bytes.size()), std::nullopt);
  Bytes again(bytes.size());
  ASSERT_TRUE(read_exactly(copy.file(), again.data(), again.size()));
  EXPECT_EQ(again, bytes);
  // A body held as bytes in memory reports -1 as its file.
  EXPECT_EQ(RawBody(Bytes{1, 2}).file(), -1);  // bytes in memory have no file

  // A null pointer with zero length still makes a valid sealed file, and it maps to an empty body.
  auto empty = sealed_memfd_from_bytes(nullptr, 0);
  ASSERT_TRUE(empty);
  auto none = map_sealed_memfd(std::move(*empty), 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(SealedBody, RefusesWhatCouldChangeOrRunShort) {
  Bytes bytes = pattern(4096);
  // Mapping runs the same checks as sealed_memfd_fault and prefixes its messages with "the bytes
  // are".
  auto unsealed = map_sealed_memfd(memfd_with(bytes, 0), bytes.size());
  ASSERT_FALSE(unsealed);
  EXPECT_EQ(unsealed.error(), "the bytes are not sealed");
  auto shorter = map_sealed_memfd(memfd_with(bytes, required_seals()), bytes.size() + 1);
  ASSERT_FALSE(shorter);
  EXPECT_EQ(shorter.error(), "the bytes are not of the announced size");
}

TEST(ReplyBytes, AFileAnswerGivesTheFileFromItsStart) {
  TempDir dir;
  write_text(dir / "plan.txt", "layers and strokes");
  UniqueFd file(::open((dir / "plan.txt").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  ::lseek(file.get(), 7, SEEK_SET);
  // The offset was moved to 7, yet the answer reads from the start, and so does its copy.
  Reply reply = Reply::file_content(std::move(file));
  EXPECT_EQ(reply.kind, Reply::Kind::File);
  Reply copy = reply;  // answers are values: a copy reads the same file
  for (const Reply* r : {&reply, &copy}) {
    auto bytes = reply_bytes(*r);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "layers and strokes");
  }
  // A raw answer gives its bytes unchanged.
  auto raw = reply_bytes(Reply::raw({1, 2, 3}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(*raw, (Bytes{1, 2, 3}));
}

TEST(ReplyBytes, AFramedAnswerIsItsHeadThenTheFile) {
  Bytes rest = pattern(5000);
  auto fd = sealed_memfd_from_bytes(rest.data(), rest.size());
  ASSERT_TRUE(fd);
  Reply reply = Reply::framed_file(Bytes{9, 8, 7}, std::move(*fd));
  EXPECT_EQ(reply.head, (Bytes{9, 8, 7}));
  // reply_rest_bytes gives only the file part, while reply_bytes gives the head followed by the
  // file.
  auto after = reply_rest_bytes(reply);
  ASSERT_TRUE(after) << after.error();
  EXPECT_EQ(*after, rest);
  auto whole = reply_bytes(reply);
  ASSERT_TRUE(whole) << whole.error();
  Bytes expected{9, 8, 7};
  expected.insert(expected.end(), rest.begin(), rest.end());
  EXPECT_EQ(*whole, expected);
  // A plain file answer carries an empty head, even when its descriptor is invalid.
  EXPECT_TRUE(Reply::file_content(UniqueFd()).head.empty());
}

}  // namespace
}  // namespace ov
