#include "platform/gtk/extension/page_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/posix/sealed_memfd.h"

namespace ov::gui {
namespace {

// Takes the engine's pending exception, if any, as the reason of a failure.
std::optional<std::string> take_exception(JSCContext* context) {
  JSCException* exception = jsc_context_get_exception(context);
  if (!exception) return std::nullopt;
  const char* message = jsc_exception_get_message(exception);
  std::string text = message ? message : "an exception";
  jsc_context_clear_exception(context);
  return text;
}

// A new Uint8Array of `size` bytes and where its memory lies. Made by the engine itself, not
// through the page's Uint8Array, which a page can replace. Asking for its memory pins it: it is
// never handed to the page.
Result<JSCValue*> engine_array(JSCContext* context, std::size_t size, std::uint8_t*& memory) {
  JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, size);
  memory =
      array ? static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(array, nullptr)) : nullptr;
  if (!array || !memory) {
    if (array) g_object_unref(array);
    jsc_context_clear_exception(context);
    return fail("the page has no room for " + std::to_string(size) + " bytes");
  }
  return array;
}

// The pages of fresh memory made present at once, before the read fills them: the kernel then
// need not stop the read at every page. Only speed depends on it.
void make_present(std::uint8_t* memory, std::size_t size) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(memory);
  const std::uintptr_t first = (at + page - 1) / page * page;
  const std::uintptr_t end = (at + size) / page * page;
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_WRITE);
}

// Large work on fresh memory is shared among a few threads, each on whole pages of its own: the
// first touch of memory (making its pages, or finding a file's pages for it) costs more than
// the copy, and goes faster side by side.
constexpr std::size_t kMostReaders = 4;
constexpr std::size_t kLeastPerReader = std::size_t{8} << 20;

std::size_t reader_count(std::size_t size) {
  std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({kMostReaders, cores, size / kLeastPerReader}));
}

// Runs `work(at, count)` over the `size` bytes from 0, in parts of whole pages side by side;
// the first failure of a part.
template <class Work>
Status in_parts(std::size_t size, const Work& work) {
  const std::size_t parts = reader_count(size);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t step = (size / parts + page - 1) / page * page;
  std::vector<Status> done(parts, ok_status());
  auto do_part = [&](std::size_t part) {
    const std::size_t at = part * step;
    if (at < size) done[part] = work(at, std::min(step, size - at));
  };
  std::vector<std::thread> threads;
  for (std::size_t part = 1; part < parts; ++part) {
    try {
      threads.emplace_back(do_part, part);
    } catch (const std::system_error&) {
      do_part(part);  // no thread to be had: this one does that part too
    }
  }
  do_part(0);
  for (std::thread& thread : threads) thread.join();
  for (const Status& part : done) {
    if (!part) return part;
  }
  return ok_status();
}

// Fills `size` bytes at `memory` with those of `fd` from its start.
Status fill_from(int fd, std::uint8_t* memory, std::size_t size) {
  return in_parts(size, [&](std::size_t at, std::size_t count) {
    make_present(memory + at, count);
    return read_exactly(fd, memory + at, count, at);
  });
}

// Large answers are mapped rather than read: the page's buffer then reads the memory file's own
// pages, and a page it writes to becomes a copy of its own. Below this size a read costs less
// than a mapping and its undoing, and no buffer takes an area of the process's map.
constexpr std::size_t kLeastToMap = std::size_t{1} << 20;

// The flags of the engine's own memory for buffers, which a mapping replaces for a while: kept
// out of core dumps, its room not reserved up front.
constexpr int kEngineMemoryFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE;

// How many bytes from `memory` on are now a private mapping of the sealed memory file `fd`,
// whole pages from its start: none when the memory does not begin on a page (the file's pages
// could not line up with it), when it is small, or when the mapping failed (the memory is then
// as it was). The mapping lies where the engine's memory lay, inside the region the engine keeps
// for buffers, so the engine takes it as its own. The file is sealed: it can neither change nor
// shrink under the mapping.
std::size_t map_whole_pages(int fd, std::uint8_t* memory, std::size_t size) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  if (size < kLeastToMap || reinterpret_cast<std::uintptr_t>(memory) % page != 0) return 0;
  const std::size_t whole = size / page * page;
  void* at = ::mmap(memory, whole, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_FIXED, fd, 0);
  if (at == MAP_FAILED) return 0;
  ::madvise(memory, whole, MADV_DONTDUMP);
  // The file's pages made present at once, as a read would have left them: the page's first
  // pass over its bytes then takes no faults. Only speed depends on it.
  (void)in_parts(whole, [&](std::size_t at, std::size_t count) {
    ::madvise(memory + at, count, MADV_POPULATE_READ);
    return ok_status();
  });
  return whole;
}

// Puts fresh memory of the engine's kind back where a mapping lay, as the engine left it: the
// engine may take it for a new buffer, and must find its own zeroed memory there, not the file's
// bytes. False when the kernel refused.
bool unmap_pages(std::uint8_t* memory, std::size_t mapped) {
  void* at = ::mmap(memory, mapped, PROT_READ | PROT_WRITE, kEngineMemoryFlags, -1, 0);
  if (at == MAP_FAILED) return false;
  ::madvise(memory, mapped, MADV_DONTDUMP);
  return true;
}

// The engine's memory a page's buffer borrows: the array that owns it, and how much of it, from
// its start, is a mapping of the memory file.
struct Loan {
  JSCValue* lender;
  std::uint8_t* memory;
  std::size_t mapped;
};

gboolean let_go(gpointer lender) {
  g_object_unref(lender);
  return G_SOURCE_REMOVE;
}

// Called by the engine when the page's buffer lets go of the memory it borrowed, on whatever
// thread that happens (a worker the page moved the buffer to). The mapping goes at once (nothing
// reaches that memory any more); the array that owns the memory is let go on the main thread,
// later, where the engine may be called. Memory whose mapping could not be undone is never given
// back to the engine: its array is kept, unreachable, for the life of the process.
void return_lent_memory(gpointer data) {
  std::unique_ptr<Loan> loan(static_cast<Loan*>(data));
  if (loan->mapped > 0 && !unmap_pages(loan->memory, loan->mapped)) return;
  g_idle_add(let_go, loan->lender);
}

}  // namespace

Result<JSCValue*> page_buffer_from_memfd(JSCContext* context, int fd, std::uint64_t size) {
  if (size > std::numeric_limits<std::size_t>::max()) {
    return fail("the page has no room for " + std::to_string(size) + " bytes");
  }
  const auto length = static_cast<std::size_t>(size);
  if (length == 0) {
    // No memory to read into: the engine's own empty buffer, never pinned.
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 0);
    if (!array) return fail("the page has no room for 0 bytes");
    JSCValue* buffer = jsc_value_typed_array_get_buffer(array);
    g_object_unref(array);
    return buffer;
  }
  std::uint8_t* memory = nullptr;
  auto lender = engine_array(context, length, memory);
  if (!lender) return lender;
  auto loan = std::make_unique<Loan>(Loan{*lender, memory, map_whole_pages(fd, memory, length)});
  // What the mapping left over (the end of the last page), or everything when nothing is mapped.
  Status read = loan->mapped > 0
                    ? read_exactly(fd, memory + loan->mapped, length - loan->mapped, loan->mapped)
                    : fill_from(fd, memory, length);
  if (!read) {
    return_lent_memory(loan.release());
    return fail("the answer's bytes could not be read (" + read.error() + ")");
  }
  // The page's buffer over the lender's memory: a buffer of the page's own, which no C API call
  // has touched; the lender lives, unreachable, until the engine lets go of the memory.
  JSCValue* buffer =
      jsc_value_new_array_buffer(context, memory, length, return_lent_memory, loan.get());
  if (!buffer) {
    return_lent_memory(loan.release());
    jsc_context_clear_exception(context);
    return fail("the page has no room for " + std::to_string(size) + " bytes");
  }
  loan.release();  // the engine's now: it calls return_lent_memory when it lets go
  return buffer;
}

Result<JSCValue*> script_bytes(JSCContext* context, const std::uint8_t* data, std::size_t size) {
  std::uint8_t* memory = nullptr;
  if (size == 0) {
    JSCValue* array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, 0);
    if (!array) return fail("the page has no room for 0 bytes");
    return array;
  }
  auto array = engine_array(context, size, memory);
  if (!array) return array;
  std::copy(data, data + size, memory);
  return array;
}

Result<UniqueFd> memfd_from_reader(JSCValue* read, std::uint64_t size) {
  if (!jsc_value_is_function(read)) return fail("no reader of the bytes");
  JSCContext* context = jsc_value_get_context(read);
  auto fd = new_sealable_memfd();
  if (!fd) return fd;
  // Sized first, so the kernel need not grow the file write by write.
  if (size > 0 && ::ftruncate(fd->get(), static_cast<off_t>(size)) != 0) {
    return fail("sizing: " + std::string(std::strerror(errno)));
  }
  std::uint64_t done = 0;
  while (done < size) {
    JSCValue* part =
        jsc_value_function_call(read, G_TYPE_DOUBLE, static_cast<double>(done), G_TYPE_NONE);
    if (auto thrown = take_exception(context)) {
      if (part) g_object_unref(part);
      return fail("reading the bytes: " + *thrown);
    }
    const bool bytes = part && jsc_value_is_typed_array(part) &&
                       jsc_value_typed_array_get_type(part) == JSC_TYPED_ARRAY_UINT8;
    const gsize count = bytes ? jsc_value_typed_array_get_size(part) : 0;
    if (count == 0 || count > size - done) {
      if (part) g_object_unref(part);
      return fail("the bytes did not come as announced");
    }
    // The staging buffer's memory, not the page's: pinning it takes nothing from the page.
    const auto* data =
        static_cast<const std::uint8_t*>(jsc_value_typed_array_get_data(part, nullptr));
    Status written = data ? write_exactly(fd->get(), data, count, done)
                          : Status(fail("the bytes did not come as announced"));
    g_object_unref(part);
    if (!written) return fail(written.error());
    done += count;
  }
  return seal_memfd(std::move(*fd));
}

}  // namespace ov::gui
