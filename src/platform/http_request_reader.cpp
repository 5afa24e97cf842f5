#include "platform/http_request_reader.h"

#include <algorithm>
#include <boost/beast/http/error.hpp>

namespace ov {

namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

beast::string_view trimmed(beast::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

RequestReader::RequestReader(std::size_t max_fields) : max_fields_(max_fields) {}

void RequestReader::on_request_impl(bhttp::verb method, beast::string_view method_string,
                                    beast::string_view target, int version, beast::error_code&) {
  verb_ = method;
  version_ = static_cast<unsigned>(version);
  request_.method.assign(method_string.data(), method_string.size());
  request_.target.assign(target.data(), target.size());
}

void RequestReader::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = bhttp::error::bad_method;
}

void RequestReader::on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                                  beast::error_code& ec) {
  // RFC 9110 section 6.5.1: a trailer is never merged into the header, and a recipient may not
  // take routing, credentials or framing from one. None is taken here: the body fails to read.
  if (is_header_done()) {
    has_trailer_ = true;
    ec = bhttp::error::bad_field;
    return;
  }
  if (request_.headers.size() >= max_fields_) {
    too_many_fields_ = true;
    ec = bhttp::error::header_limit;
    return;
  }
  request_.headers.emplace_back(std::string(name.data(), name.size()),
                                std::string(value.data(), value.size()));
}

void RequestReader::on_body_init_impl(const boost::optional<std::uint64_t>& content_length,
                                      beast::error_code&) {
  // Only read once the header passed its checks, with a length within the body limit.
  if (content_length) request_.body.reserve(static_cast<std::size_t>(*content_length));
}

std::size_t RequestReader::on_body_impl(beast::string_view body, beast::error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestReader::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                              beast::error_code&) {
  request_.body.append(body.data(), body.size());
  return body.size();
}

// RFC 9112: the only transfer coding of a request body here is "chunked", alone, once, and
// only in HTTP/1.1; a request names one Host and carries one set of credentials.
std::optional<unsigned> RequestReader::framing_refusal() const {
  int codings = 0;
  int hosts = 0;
  int authorizations = 0;
  bool chunked = false;
  for (const auto& [name, value] : request_.headers) {
    if (beast::iequals(name, "transfer-encoding")) {
      ++codings;
      chunked = beast::iequals(trimmed(value), "chunked");
    } else if (beast::iequals(name, "host")) {
      ++hosts;
    } else if (beast::iequals(name, "authorization")) {
      ++authorizations;
    }
  }
  if (hosts > 1 || authorizations > 1) return 400;
  if (codings == 0) return std::nullopt;
  if (codings == 1 && chunked && version_ == 11) return std::nullopt;
  return 400;
}

}  // namespace ov
