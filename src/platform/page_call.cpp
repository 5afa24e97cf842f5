#include "platform/page_call.h"

#include "platform/posix/sealed_memfd.h"

namespace ov {

RawBody::RawBody(Bytes bytes) {
  auto held = std::make_shared<const Bytes>(std::move(bytes));
  data_ = held->data();
  size_ = held->size();
  owner_ = std::move(held);
}

Result<Bytes> reply_bytes(const Reply& reply) {
  if (reply.kind != Reply::Kind::File) return reply.bytes;
  if (!reply.file || !*reply.file) return fail("reading: no file");
  return read_to_end(reply.file->get());
}

}  // namespace ov
