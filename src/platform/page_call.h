// One page-to-shell command call as the window shell delivers it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json_value.h"
#include "platform/posix/unique_fd.h"
#include "platform/result.h"
#include "platform/window.h"

namespace ov {

using Bytes = std::vector<std::uint8_t>;
using Header = std::pair<std::string, std::string>;

// The raw bytes a page sent with a call: held in memory, or where the window shell received
// them (a read-only mapping of a sealed memory file, which nothing can change or shorten while
// the body lives). Copies share the bytes.
class RawBody {
 public:
  RawBody() = default;
  RawBody(Bytes bytes);  // NOLINT: bytes in memory are a body as they are
  // Bytes held by `owner`, which keeps them alive and unchanged as long as any copy lives; when
  // `file` is a descriptor, the owner keeps that file open too, and its content from its start
  // is exactly these bytes.
  RawBody(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size,
          int file = -1)
      : owner_(std::move(owner)), data_(data), size_(size), file_(file) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::uint8_t* begin() const { return data_; }
  const std::uint8_t* end() const { return data_ + size_; }
  Bytes to_bytes() const { return Bytes(begin(), end()); }
  // The file whose content the bytes are, for a copy by the kernel that never reads them into
  // memory here; -1 for bytes held in memory. Open as long as the body lives.
  int file() const { return file_; }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  int file_ = -1;
};

// A command's answer: JSON text (already serialised, so each command keeps its own key order)
// or raw bytes, held in memory or read from an open file.
struct Reply {
  enum class Kind { Json, Bytes, File };
  Kind kind = Kind::Json;
  std::string json = "null";
  Bytes bytes;
  // Kind::File: an open regular file whose content, from its start to its end, is the answer.
  // The window shell moves it to the page from the file itself, without a copy in memory.
  std::shared_ptr<const UniqueFd> file;
  // Raw bytes only: the head of a framed answer, which comes before `bytes` or the file's
  // content. It reaches the page apart from the rest, so the rest is a buffer of its own there
  // (a cloud answer's body). Empty for an answer that is not framed.
  Bytes head;

  static Reply null() { return Reply{}; }
  static Reply json_text(std::string text) {
    return Reply{Kind::Json, std::move(text), {}, nullptr, {}};
  }
  static Reply raw(Bytes data) { return Reply{Kind::Bytes, {}, std::move(data), nullptr, {}}; }
  static Reply file_content(UniqueFd fd) {
    return Reply{Kind::File, {}, {}, std::make_shared<const UniqueFd>(std::move(fd)), {}};
  }
  // A framed answer: `head`, then the content of the open regular file `rest`.
  static Reply framed_file(Bytes head, UniqueFd rest) {
    Reply reply = file_content(std::move(rest));
    reply.head = std::move(head);
    return reply;
  }
};

// The whole of a Bytes or File answer, its head first, read into memory.
Result<Bytes> reply_bytes(const Reply& reply);
// The bytes of a Bytes or File answer after its head, read into memory.
Result<Bytes> reply_rest_bytes(const Reply& reply);

// Answers one call, from any thread. Only the first answer counts.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Reply reply) = 0;
  virtual void reject(std::string error_text) = 0;
};

struct PageCall {
  std::string name;
  std::variant<JsonValue, RawBody> payload;
  std::vector<Header> headers;
  WindowPtr window;
  std::shared_ptr<Responder> responder;

  bool has_raw_payload() const { return payload.index() == 1; }
};

}  // namespace ov
