#include "platform/posix/socket_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ov {
namespace {

// The kernel answers a question of one socket while it is being sent; the wait is only for a
// kernel that does not.
constexpr int kAnswerWaitMs = 100;

struct Endpoint {
  std::uint16_t port = 0;         // network order
  std::uint32_t address[4] = {};  // network order; an IPv4 address in the first word
};

std::optional<Endpoint> endpoint_of(const sockaddr_storage& address, int family) {
  if (address.ss_family != family) return std::nullopt;
  Endpoint endpoint;
  if (family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(address);
    endpoint.port = in.sin_port;
    std::memcpy(endpoint.address, &in.sin_addr, sizeof in.sin_addr);
  } else {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(address);
    endpoint.port = in6.sin6_port;
    std::memcpy(endpoint.address, &in6.sin6_addr, sizeof in6.sin6_addr);
  }
  return endpoint;
}

bool same_socket(const inet_diag_sockid& found, const inet_diag_sockid& asked, int family) {
  const std::size_t words = family == AF_INET ? 1 : 4;
  return found.idiag_sport == asked.idiag_sport && found.idiag_dport == asked.idiag_dport &&
         std::memcmp(found.idiag_src, asked.idiag_src, words * 4) == 0 &&
         std::memcmp(found.idiag_dst, asked.idiag_dst, words * 4) == 0;
}

}  // namespace

std::optional<SocketOwners> SocketOwners::open() {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  return SocketOwners(UniqueFd(fd));
}

std::optional<uid_t> SocketOwners::peer_owner(int connected_fd) {
  sockaddr_storage local{};
  sockaddr_storage remote{};
  socklen_t local_length = sizeof local;
  socklen_t remote_length = sizeof remote;
  if (::getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
      ::getpeername(connected_fd, reinterpret_cast<sockaddr*>(&remote), &remote_length) != 0) {
    return std::nullopt;
  }
  // The peer's own end is our remote one.
  return owner_of(remote, local);
}

std::optional<uid_t> SocketOwners::owner_of(const sockaddr_storage& local,
                                            const sockaddr_storage& remote) {
  const int family = local.ss_family;
  if (family != AF_INET && family != AF_INET6) return std::nullopt;
  const auto own_end = endpoint_of(local, family);
  const auto other_end = endpoint_of(remote, family);
  if (!own_end || !other_end) return std::nullopt;

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } question{};
  question.header.nlmsg_len = sizeof question;
  question.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // Without NLM_F_DUMP: the one socket of the 4-tuple, found by the kernel's own lookup.
  question.header.nlmsg_flags = NLM_F_REQUEST;
  question.header.nlmsg_seq = ++sequence_;
  question.request.sdiag_family = static_cast<std::uint8_t>(family);
  question.request.sdiag_protocol = IPPROTO_TCP;
  question.request.idiag_states = ~0u;
  question.request.id.idiag_sport = own_end->port;
  question.request.id.idiag_dport = other_end->port;
  std::memcpy(question.request.id.idiag_src, own_end->address, sizeof own_end->address);
  std::memcpy(question.request.id.idiag_dst, other_end->address, sizeof other_end->address);
  question.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  question.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t sent;
  do {
    sent = ::sendto(netlink_.get(), &question, sizeof question, 0,
                    reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
  } while (sent < 0 && errno == EINTR);
  if (sent != static_cast<ssize_t>(sizeof question)) return std::nullopt;

  alignas(nlmsghdr) char answer[8192];
  // Answers to earlier questions that came too late are passed over by their number.
  for (int reads = 0; reads < 8; ++reads) {
    ssize_t n = ::recv(netlink_.get(), answer, sizeof answer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd ready{netlink_.get(), POLLIN, 0};
      if (::poll(&ready, 1, kAnswerWaitMs) <= 0) return std::nullopt;
      n = ::recv(netlink_.get(), answer, sizeof answer, MSG_DONTWAIT);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int left = static_cast<int>(n);
    for (auto* message = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != question.header.nlmsg_seq) continue;
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error: none
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (found->idiag_family != family || !same_socket(found->id, question.request.id, family)) {
        return std::nullopt;
      }
      // A socket no process holds any more (closed, waiting out its time) has no owner; the
      // kernel names root for it.
      if (found->idiag_inode == 0) return std::nullopt;
      return static_cast<uid_t>(found->idiag_uid);
    }
  }
  return std::nullopt;
}

}  // namespace ov
