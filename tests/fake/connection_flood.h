// Another local process without the token, as tests play it: it keeps a number of connections
// to a server open, idle, half-sent or pipelining requests, and reopens each one the server
// closes, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace ov::testing {

// What the connections of a flood do with the bytes they are given.
enum class FloodStyle {
  // Every third connection sends nothing, the others the bytes or their first half, and each
  // goes when the server answers or closes it.
  Holding,
  // Every connection writes the bytes, a whole request, again and again without waiting for
  // the answers, which it reads and drops; it goes only when the server closes it.
  Pipelining,
};

class ConnectionFlood {
 public:
  // Stops by itself after `limit`.
  ConnectionFlood(std::uint16_t port, int connections, std::string bytes,
                  FloodStyle style = FloodStyle::Holding,
                  std::chrono::seconds limit = std::chrono::seconds(180));
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits until every connection was opened once and as many were reopened again (and, when
  // pipelining, answers came back).
  bool wait_until_reopening(std::chrono::milliseconds timeout);
  // Closes everything; returns how many connections were reopened.
  long stop();
  // How many bytes of answers the connections read.
  long long received() const { return received_.load(); }

 private:
  void run();

  const std::uint16_t port_;
  const int count_;
  const std::string bytes_;
  const FloodStyle style_;
  const std::chrono::seconds limit_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> reopened_{0};
  std::atomic<long long> received_{0};
  std::thread thread_;
};

}  // namespace ov::testing
