/*
 * Opens a fixed set of nonblocking loopback connections on a background thread and keeps them
 * alive against a server: each connection the server drops is reopened in the same slot and
 * counted. The constructor starts run at once. run opens every slot, then polls all sockets in
 * rounds of up to 50 ms, reading and dropping answers, writing pending bytes and closing a slot on
 * error, hangup or (when holding) any answer. The atomic counters and the stop flag are the only
 * state shared with the test thread, which reads them through wait_until_reopening, received and
 * stop.
 */
#include "fake/connection_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace ov::testing {
namespace {

// One connection slot. fd is -1 while the slot is closed. to_send holds the bytes still to write,
// trimmed from the front as send accepts them.
struct Held {
  int fd = -1;
  bool connecting = false;
  std::string to_send;
};

}  // namespace

// A pipelining connection writes this many requests at a time; the socket takes what it can.
constexpr int kRequestsPerRound = 8;

ConnectionFlood::ConnectionFlood(std::uint16_t port, int connections, std::string bytes,
                                 FloodStyle style, std::chrono::seconds limit)
    : port_(port), count_(connections), bytes_(std::move(bytes)), style_(style), limit_(limit) {
  // Started in the body, after every member is initialised, because run reads them all at once.
  thread_ = std::thread([this] { run(); });
}

ConnectionFlood::~ConnectionFlood() { stop(); }

bool ConnectionFlood::wait_until_reopening(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // The reopen count is cumulative, not per slot: with 3 connections the check passes after 3
    // reopens in any mix, for example one slot reopened three times.
    if (opened_.load() >= count_ && reopened_.load() >= count_ &&
        (style_ != FloodStyle::Pipelining || received_.load() > 0)) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Also runs from the destructor; a second call finds the thread no longer joinable and just
// returns the count.
long ConnectionFlood::stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return reopened_.load();
}

void ConnectionFlood::run() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port_);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<Held> held(static_cast<std::size_t>(count_));
  auto open = [&](std::size_t i) {
    Held& h = held[i];
    h.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (h.fd < 0) return;
    const int r = ::connect(h.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    // A nonblocking connect normally returns EINPROGRESS and completes later, when poll reports
    // POLLOUT. Any other failure leaves the slot at -1, so the next round opens it again.
    h.connecting = r != 0 && errno == EINPROGRESS;
    if (r != 0 && !h.connecting) {
      ::close(h.fd);
      h.fd = -1;
      return;
    }
    if (style_ == FloodStyle::Pipelining) {
      h.to_send.clear();
      return;
    }
    // Holding slots are split by index. With bytes "ABCD", slots 0 and 3 send nothing, 1 and 4
    // send "ABCD", and 2 and 5 send "AB".
    switch (i % 3) {
      case 0:
        h.to_send.clear();
        break;
      case 1:
        h.to_send = bytes_;
        break;
      default:
        h.to_send = bytes_.substr(0, bytes_.size() / 2);
    }
  };
  const bool pipelining = style_ == FloodStyle::Pipelining;
  for (std::size_t i = 0; i < held.size(); ++i) {
    open(i);
    ++opened_;
  }
  const auto end = std::chrono::steady_clock::now() + limit_;
  std::vector<pollfd> polled(held.size());
  char scratch[4096];
  // Each round first reopens closed slots, so a slot whose open failed is tried again every round,
  // and each try counts as a reopen.
  while (!stopping_ && std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (held[i].fd < 0) {
        open(i);
        ++reopened_;
      }
      short events = POLLIN | POLLRDHUP;
      // Pipelining slots always ask for POLLOUT, so a new batch is queued as soon as the socket
      // can take more.
      if (held[i].connecting || pipelining || !held[i].to_send.empty()) events |= POLLOUT;
      polled[i] = pollfd{held[i].fd, events, 0};
    }
    // A poll error or timeout just starts the next round, which also checks the stop flag and the
    // time limit again.
    if (::poll(polled.data(), polled.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < held.size(); ++i) {
      Held& h = held[i];
      const short got = polled[i].revents;
      // A slot whose open failed still has fd -1; poll ignores negative descriptors and reports no
      // events for them.
      if (h.fd < 0 || got == 0) continue;
      bool closed = (got & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
      if (!closed && (got & POLLIN)) {
        const ssize_t n = ::recv(h.fd, scratch, sizeof scratch, 0);
        if (n > 0) received_ += n;
        if (pipelining) {
          // Answers are read and dropped; only the server's close ends the connection.
          closed = n == 0 || (n < 0 && errno != EAGAIN);
        } else {
          // The server closed it, or answered something: either way it goes.
          closed = n >= 0 || errno != EAGAIN;
        }
      }
      if (!closed && (got & POLLOUT)) {
        h.connecting = false;
        if (pipelining && h.to_send.empty()) {
          // A batch is kRequestsPerRound copies of the bytes. It is rebuilt only after the
          // previous batch has been sent in full.
          for (int r = 0; r < kRequestsPerRound; ++r) h.to_send += bytes_;
        }
        if (!h.to_send.empty()) {
          ssize_t n = ::send(h.fd, h.to_send.data(), h.to_send.size(), MSG_NOSIGNAL);
          // After a partial send, the unsent rest stays at the front of to_send for the next
          // POLLOUT.
          if (n > 0) h.to_send.erase(0, static_cast<std::size_t>(n));
          if (n < 0 && errno != EAGAIN) closed = true;
        }
      }
      if (closed) {
        ::close(h.fd);
        h.fd = -1;
      }
    }
  }
  // Closes the slots still open when stop or the time limit ended the loop.
  for (auto& h : held) {
    if (h.fd >= 0) ::close(h.fd);
  }
}

}  // namespace ov::testing
