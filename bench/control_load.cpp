// Load for the control server benchmark: `clients` keep-alive connections each send POSTs one
// after the other and time every round trip. Bounded by the request count and by a deadline.
//   control_load <port> <token> <clients> <requests per client>
// Prints {"clients":..,"requests":..,"seconds":..,"rps":..,"median_ms":..,"p99_ms":..,"errors":..}
#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: control_load <port> <token> <clients> <requests>\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::stoi(argv[1]));
  const std::string token = argv[2];
  const int clients = std::stoi(argv[3]);
  const int requests = std::stoi(argv[4]);
  // The two-minute deadline bounds the whole run: a client stops sending once it passes, so the
  // printed request count can be below clients × requests.
  const auto deadline = Clock::now() + std::chrono::minutes(2);

  std::mutex mutex;
  std::vector<double> latencies;
  std::atomic<int> errors{0};
  auto began = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    // Each thread has its own io_context, socket and buffer; only `latencies`, `errors` and the
    // mutex guarding `latencies` are shared.
    threads.emplace_back([&, c] {
      std::vector<double> mine;
      try {
        net::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
        beast::flat_buffer buffer;
        for (int i = 0; i < requests && Clock::now() < deadline; ++i) {
          // Client 2's request 5 gets id 2000005; ids stay distinct across clients while requests
          // per client stay below 1000000, so the reply's echoed id proves it answers this
          // request.
          const int id = c * 1000000 + i;
          bhttp::request<bhttp::string_body> request(bhttp::verb::post, "/control", 11);
          request.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
          request.set(bhttp::field::authorization, "Bearer " + token);
          request.set(bhttp::field::content_type, "application/json");
          request.set("X-Orvane-Session", "bench" + std::to_string(c));
          request.body() = R"({"jsonrpc":"2.0","method":"ping","id":)" + std::to_string(id) + "}";
          request.prepare_payload();
          auto start = Clock::now();
          bhttp::write(socket, request);
          bhttp::response<bhttp::string_body> response;
          // The same buffer serves every read on the keep-alive connection, since it may hold
          // bytes read past one response.
          bhttp::read(socket, buffer, response);
          mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          // A wrong status or a missing echoed id counts as an error, but its round trip is
          // already timed and stays in the figures.
          if (response.result_int() != 200 ||
              response.body().find("\"id\":" + std::to_string(id)) == std::string::npos) {
            ++errors;
          }
        }
      } catch (const std::exception& e) {
        // A throw (refused connection, closed stream) counts one error and ends that client; the
        // timings it gathered are still merged below.
        ++errors;
      }
      // Each thread merges its timings once, under the mutex, at its end.
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& thread : threads) thread.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::sort(latencies.begin(), latencies.end());
  // at(q) takes index floor(q·n), clamped to n−1: with 200 timings the median is index 100 and p99
  // is index 198; no timings give 0.
  auto at = [&](double q) {
    if (latencies.empty()) return 0.0;
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(q * latencies.size()))];
  };
  // rps divides completed round trips by the whole run's wall time, connecting and thread start
  // included.
  std::printf(
      "{\"clients\":%d,\"requests\":%zu,\"seconds\":%.3f,\"rps\":%.1f,\"median_ms\":%.3f,"
      "\"p99_ms\":%.3f,\"errors\":%d}\n",
      clients, latencies.size(), seconds, latencies.size() / seconds, at(0.5), at(0.99),
      errors.load());
  return errors.load() ? 1 : 0;
}
