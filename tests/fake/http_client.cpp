/*
 * A blocking HTTP/1.1 client for tests of loopback servers, built on Boost.Beast. Each
 * TestConnection owns one io_context and one TCP stream. Every call arms the stream's deadline,
 * starts one asynchronous operation whose handler stores its error code in a local, and runs the
 * context until that operation completes. The read buffer lives across calls, so bytes past one
 * reply stay there for the next read_reply.
 */
#include "fake/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <stdexcept>

#include "platform/text.h"

namespace ov::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_names() const {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.first);
  return names;
}

nlohmann::json HttpReply::json() const { return nlohmann::json::parse(body, nullptr, false); }

struct TestConnection::Impl {
  net::io_context io;
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  std::chrono::milliseconds timeout;
  bool connected = false;

  void run() {
    // The context stops once it runs out of work, so it must be restarted before each later run.
    io.restart();
    io.run();
  }
};

TestConnection::TestConnection(std::uint16_t port, std::chrono::milliseconds timeout,
                               const std::string& source)
    : impl_(std::make_unique<Impl>()) {
  impl_->timeout = timeout;
  impl_->stream.expires_after(timeout);
  error_code result;
  // With a source address, the socket is bound to it on port 0 before connecting, so the system
  // picks the port; a failed open or bind leaves the connection unconnected.
  if (!source.empty()) {
    auto& socket = impl_->stream.socket();
    socket.open(tcp::v4(), result);
    if (!result) socket.bind(tcp::endpoint(net::ip::make_address(source), 0), result);
    if (result) return;
  }
  impl_->stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                              [&result](error_code ec) { result = ec; });
  impl_->run();
  impl_->connected = !result;
}

TestConnection::~TestConnection() = default;

bool TestConnection::connected() const { return impl_->connected; }

bool TestConnection::send(std::string_view bytes) {
  if (!impl_->connected) return false;
  impl_->stream.expires_after(impl_->timeout);
  error_code result;
  net::async_write(impl_->stream, net::buffer(bytes.data(), bytes.size()),
                   [&result](error_code ec, std::size_t) { result = ec; });
  impl_->run();
  return !result;
}

HttpReply TestConnection::read_reply(bool head) {
  HttpReply reply;
  if (!impl_->connected) return reply;
  bhttp::response_parser<bhttp::string_body> parser;
  // Bodies up to 64 MiB are accepted; a larger one fails the read and gives a reply that was not
  // received.
  parser.body_limit(std::uint64_t{64} << 20);
  // For a HEAD reply the parser expects no body, even when Content-Length is present.
  parser.skip(head);
  impl_->stream.expires_after(impl_->timeout);
  error_code result;
  bhttp::async_read(impl_->stream, impl_->buffer, parser,
                    [&result](error_code ec, std::size_t) { result = ec; });
  impl_->run();
  if (result) return reply;
  auto& message = parser.get();
  reply.received = true;
  reply.status = message.result_int();
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  return reply;
}

HttpReply TestConnection::exchange(std::string_view raw, bool head) {
  if (!send(raw)) return HttpReply{};
  return read_reply(head);
}

bool TestConnection::closed_by_server() {
  if (!impl_->connected) return true;
  impl_->stream.expires_after(impl_->timeout);
  bool closed = false;
  std::array<char, 4096> scratch;
  std::function<void(error_code, std::size_t)> on_read = [&](error_code ec, std::size_t) {
    if (ec) {
      // Each successful read starts another, until one fails. End of stream or any other error
      // counts as closed, while the deadline passing means the server kept the connection open.
      closed = ec != beast::error::timeout;
      return;
    }
    impl_->stream.async_read_some(net::buffer(scratch), on_read);
  };
  impl_->buffer.consume(impl_->buffer.size());
  impl_->stream.async_read_some(net::buffer(scratch), on_read);
  impl_->run();
  return closed;
}

std::string raw_request(std::string_view method, std::string_view target,
                        const std::vector<Header>& headers, std::optional<std::string_view> body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  // raw_request("POST", "/x", {{"A", "b"}}, "hi") gives "POST /x HTTP/1.1\r\nA:
  // b\r\nContent-Length: 2\r\n\r\nhi"; with no body, no Content-Length is added.
  if (body) text += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  text += "\r\n";
  if (body) text += *body;
  return text;
}

}  // namespace ov::testing
