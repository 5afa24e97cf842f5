// Which user owns the other end of a TCP connection on this machine, learnt from the kernel's
// socket diagnostics (a NETLINK_SOCK_DIAG socket, asked for the one socket of a 4-tuple).
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <optional>

#include "platform/posix/unique_fd.h"

namespace ov {

class SocketOwners {
 public:
  // Nothing when the kernel offers no socket diagnostics.
  static std::optional<SocketOwners> open();

  // The uid of the socket at the other end of `connected_fd`, a TCP socket over IPv4 or IPv6.
  // Nothing when the kernel names no live socket there: the peer is on another machine, has
  // closed its socket already (an orphaned or timed-wait socket has no owner), or the question
  // failed.
  std::optional<uid_t> peer_owner(int connected_fd);

  // The uid of the TCP socket whose own end is `local` and whose other end is `remote`; for a
  // listener, `remote` is the zero address of its family. Nothing as above.
  std::optional<uid_t> owner_of(const sockaddr_storage& local, const sockaddr_storage& remote);

 private:
  explicit SocketOwners(UniqueFd netlink) : netlink_(std::move(netlink)) {}
  UniqueFd netlink_;
  unsigned sequence_ = 0;
};

}  // namespace ov
