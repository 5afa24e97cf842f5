// Another local process without the token, as tests play it: it keeps a number of connections
// to a server open, idle or half-sent, and reopens each one the server closes, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace ov::testing {

class ConnectionFlood {
 public:
  // Every third connection sends nothing, the others `prefix` or its first half. Stops by
  // itself after `limit`.
  ConnectionFlood(std::uint16_t port, int connections, std::string prefix,
                  std::chrono::seconds limit = std::chrono::seconds(180));
  ~ConnectionFlood();
  ConnectionFlood(const ConnectionFlood&) = delete;
  ConnectionFlood& operator=(const ConnectionFlood&) = delete;

  // Waits until every connection was opened once and as many were reopened again.
  bool wait_until_reopening(std::chrono::milliseconds timeout);
  // Closes everything; returns how many connections were reopened.
  long stop();

 private:
  void run();

  const std::uint16_t port_;
  const int count_;
  const std::string prefix_;
  const std::chrono::seconds limit_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> opened_{0};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

}  // namespace ov::testing
