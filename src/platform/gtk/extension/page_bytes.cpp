#include "platform/gtk/extension/page_bytes.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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

// A large read is shared among a few threads, each making present and filling whole pages of
// its own: the first touch of fresh memory costs more than the copy, and both go faster side
// by side.
constexpr std::size_t kMostReaders = 4;
constexpr std::size_t kLeastPerReader = std::size_t{8} << 20;

std::size_t reader_count(std::size_t size) {
  std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::max<std::size_t>(1, std::min({kMostReaders, cores, size / kLeastPerReader}));
}

// Fills `size` bytes at `memory` with those of `fd` from its start.
Status fill_from(int fd, std::uint8_t* memory, std::size_t size) {
  const std::size_t readers = reader_count(size);
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t step = (size / readers + page - 1) / page * page;
  std::vector<Status> done(readers, ok_status());
  auto fill_part = [&](std::size_t part) {
    const std::size_t at = part * step;
    if (at >= size) return;
    const std::size_t count = std::min(step, size - at);
    make_present(memory + at, count);
    done[part] = read_exactly(fd, memory + at, count, at);
  };
  std::vector<std::thread> threads;
  for (std::size_t part = 1; part < readers; ++part) {
    try {
      threads.emplace_back(fill_part, part);
    } catch (const std::system_error&) {
      fill_part(part);  // no thread to be had: this one reads that part too
    }
  }
  fill_part(0);
  for (std::thread& thread : threads) thread.join();
  for (const Status& part : done) {
    if (!part) return part;
  }
  return ok_status();
}

gboolean let_go(gpointer lender) {
  g_object_unref(lender);
  return G_SOURCE_REMOVE;
}

// Called by the engine when the page's buffer lets go of the memory it borrowed, on whatever
// thread that happens (a worker the page moved the buffer to): the array that owns the memory is
// let go on the main thread, later, where the engine may be called.
void return_lent_memory(gpointer lender) { g_idle_add(let_go, lender); }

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
  Status read = fill_from(fd, memory, length);
  if (!read) {
    g_object_unref(*lender);
    return fail("the answer's bytes could not be read (" + read.error() + ")");
  }
  // The page's buffer over the lender's memory: a buffer of the page's own, which no C API call
  // has touched; the lender lives, unreachable, until the engine lets go of the memory.
  JSCValue* buffer =
      jsc_value_new_array_buffer(context, memory, length, return_lent_memory, *lender);
  if (!buffer) {
    g_object_unref(*lender);
    jsc_context_clear_exception(context);
    return fail("the page has no room for " + std::to_string(size) + " bytes");
  }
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
