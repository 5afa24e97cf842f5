// Reads one HTTP/1.1 request with Beast's parser straight into an HttpRequest: the header
// fields go to the request's own list (no second copy, and no more than a set number of them),
// and the body is only kept once the caller has chosen to read it. The fields of a chunked
// body's trailer section are never taken: a body that has any fails to read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/http_server.h"

namespace ov {

class RequestReader : public boost::beast::http::basic_parser<true> {
 public:
  // More than `max_fields` header fields stop the reading with an error, at the first one past.
  explicit RequestReader(std::size_t max_fields);

  HttpRequest& request() { return request_; }
  const HttpRequest& request() const { return request_; }
  unsigned version() const { return version_; }
  boost::beast::http::verb verb() const { return verb_; }

  // Why the reading stopped, besides Beast's own errors.
  bool too_many_fields() const { return too_many_fields_; }
  bool has_trailer() const { return has_trailer_; }

  // Once the header is read whole: the status of an empty refusal when its framing could be
  // read in two ways by another reader of the same bytes (a Transfer-Encoding other than one
  // "chunked" in HTTP/1.1, a second Host or Authorization field), else nothing.
  std::optional<unsigned> framing_refusal() const;

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view method_string,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code& ec) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                         boost::beast::error_code& ec) override;
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  const std::size_t max_fields_;
  HttpRequest request_;
  unsigned version_ = 11;
  boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
  bool too_many_fields_ = false;
  bool has_trailer_ = false;
};

}  // namespace ov
