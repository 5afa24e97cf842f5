/*
 * Wraps in-memory bytes as a shared body and reads a Reply's bytes into memory, with a framed
 * answer's head prepended.
 */
#include "platform/page_call.h"

#include "platform/posix/sealed_memfd.h"

namespace ov {

RawBody::RawBody(Bytes bytes) {
  // data_ and size_ come from the shared copy, whose buffer stays in place when the pointer moves
  // into owner_.
  auto held = std::make_shared<const Bytes>(std::move(bytes));
  data_ = held->data();
  size_ = held->size();
  owner_ = std::move(held);
}

Result<Bytes> reply_rest_bytes(const Reply& reply) {
  if (reply.kind != Reply::Kind::File) return reply.bytes;
  if (!reply.file || !*reply.file) return fail("reading: no file");
  return read_to_end(reply.file->get());
}

Result<Bytes> reply_bytes(const Reply& reply) {
  auto rest = reply_rest_bytes(reply);
  if (!rest || reply.head.empty()) return rest;
  Bytes whole = reply.head;
  whole.insert(whole.end(), rest->begin(), rest->end());
  return whole;
}

}  // namespace ov
