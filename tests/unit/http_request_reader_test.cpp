// The request reader on its own: raw bytes in, what becomes of the header and the body out.
// The HTTP server reads each header with it and refuses a header of too many fields or of
// doubtful framing before anything of the body is read.
#include "platform/http_request_reader.h"

#include <gtest/gtest.h>

#include <boost/beast/http/error.hpp>
#include <limits>
#include <string>

namespace ov {
namespace {

namespace bhttp = boost::beast::http;

// 1024 bytes: the body limit applied after the header is read, so the chunk size 401 hex (1025) is
// just over it.
constexpr std::size_t kBodyLimit = 1024;
// The field limit passed to the reader; a header of exactly this many fields is read.
constexpr std::size_t kFields = 10;

// Everything one read() call learned: whether the header finished, the header checks, the body
// outcome, and the request.
struct Read {
  bool header_read = false;
  bool too_many_fields = false;
  // The status the reader would refuse the framing with, such as 400, or nullopt.
  std::optional<unsigned> framing_refusal;
  std::optional<std::uint64_t> content_length;
  // Once the body was read as far as it goes.
  bool done = false;
  boost::beast::error_code body_error;
  bool has_trailer = false;
  HttpRequest request;
};

// Reads the header as the server does (no body limit yet), then the body with the limit.
Read read(const std::string& bytes) {
  Read result;
  RequestReader reader(kFields);
  reader.header_limit(8192);
  reader.body_limit(std::numeric_limits<std::uint64_t>::max());
  reader.eager(false);
  boost::asio::const_buffer input(bytes.data(), bytes.size());
  boost::beast::error_code ec;
  // Feeds the remaining input until the header is complete or put reports an error, such as too
  // many fields.
  while (!reader.is_header_done()) {
    const std::size_t used = reader.put(input, ec);
    input += used;
    if (ec) break;
  }
  result.too_many_fields = reader.too_many_fields();
  // Without a full header, only too_many_fields is meaningful, and header_read stays false.
  if (!reader.is_header_done()) return result;
  result.header_read = true;
  result.framing_refusal = reader.framing_refusal();
  // Taken before the body limit is set, so a declared length over the limit is still reported.
  if (auto length = reader.content_length()) result.content_length = *length;
  reader.body_limit(kBodyLimit);
  reader.eager(true);
  while (!reader.is_done()) {
    const std::size_t used = reader.put(input, ec);
    input += used;
    // The second condition stops the loop when the input is used up without the body being done,
    // as with a body that is cut off.
    if (ec || (used == 0 && input.size() == 0)) break;
  }
  result.done = reader.is_done();
  result.body_error = ec;
  result.has_trailer = reader.has_trailer();
  result.request = reader.request();
  return result;
}

// Builds a request line and count fields named a0, a1, … with value "b". with_fields(10) gives
// exactly the limit.
std::string with_fields(int count) {
  std::string text = "POST /x HTTP/1.1\r\n";
  for (int i = 0; i < count; ++i) text += "a" + std::to_string(i) + ":b\r\n";
  return text + "\r\n";
}

TEST(RequestReader, KeepsTheFieldsAsSentUpToTheLimit) {
  Read exactly = read(with_fields(kFields));
  ASSERT_TRUE(exactly.header_read);
  EXPECT_FALSE(exactly.too_many_fields);
  ASSERT_EQ(exactly.request.headers.size(), kFields);
  EXPECT_EQ(exactly.request.headers.front(), (Header{"a0", "b"}));
  EXPECT_EQ(exactly.request.method, "POST");
  EXPECT_EQ(exactly.request.target, "/x");

  Read past = read(with_fields(kFields + 1));
  EXPECT_FALSE(past.header_read);
  EXPECT_TRUE(past.too_many_fields);
  // Thousands of fields stop at the first one past the limit.
  Read flood = read(with_fields(5000));
  EXPECT_TRUE(flood.too_many_fields);
}

// Duplicate Host or Authorization is refused whatever the case of the names. Transfer-Encoding is
// accepted only as chunked, ignoring case and blanks. A length over the body limit alone is no
// framing refusal, as the server judges it separately.
TEST(RequestReader, FramingRows) {
  struct Case {
    std::string what;
    std::string fields;
    std::optional<unsigned> refusal;
  } cases[] = {
      {"one Host", "Host: a\r\n", std::nullopt},
      {"two Hosts", "Host: a\r\nHost: a\r\n", 400},
      {"one Authorization", "Host: a\r\nAuthorization: Bearer t\r\n", std::nullopt},
      {"two Authorizations", "Host: a\r\nAuthorization: Bearer t\r\nAuthorization: Bearer u\r\n",
       400},
      {"two Authorizations in other cases", "Host: a\r\nauthorization: x\r\nAUTHORIZATION: x\r\n",
       400},
      {"chunked", "Host: a\r\nTransfer-Encoding: chunked\r\n", std::nullopt},
      {"chunked with blanks", "Host: a\r\nTransfer-Encoding:  Chunked \r\n", std::nullopt},
      {"gzip", "Host: a\r\nTransfer-Encoding: gzip\r\n", 400},
      {"gzip with a length over the limit",
       "Host: a\r\nTransfer-Encoding: gzip\r\nContent-Length: 5000000\r\n", 400},
      {"two Hosts with a length over the limit",
       "Host: a\r\nHost: b\r\nContent-Length: 5000000\r\n", 400},
      {"a length over the limit alone", "Host: a\r\nContent-Length: 5000000\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read result = read("POST /x HTTP/1.1\r\n" + c.fields + "\r\n");
    ASSERT_TRUE(result.header_read);
    EXPECT_EQ(result.framing_refusal, c.refusal);
  }
  // The declared length is there for the size check, whatever the limit.
  EXPECT_EQ(read("POST /x HTTP/1.1\r\nContent-Length: 5000000\r\n\r\n").content_length, 5000000u);
}

// The reader refuses trailer fields with bad_field but keeps the body read before them. A bad or
// oversized chunk size fails before any data, and 401 hex = 1025 exceeds the 1024 limit.
TEST(RequestReader, ChunkedBodies) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string what;
    std::string chunks;
    bool done;
    bool trailer;
    boost::beast::error_code error;
    std::string body;
  } cases[] = {
      {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", true, false, {}, "abcde"},
      {"a trailer field", "3\r\nabc\r\n0\r\nX-After: 1\r\n\r\n", false, true,
       bhttp::error::bad_field, "abc"},
      {"a trailer Host", "3\r\nabc\r\n0\r\nHost: b\r\n\r\n", false, true, bhttp::error::bad_field,
       "abc"},
      {"a chunk size that is no number", "zz\r\nabc\r\n0\r\n\r\n", false, false,
       bhttp::error::bad_chunk, ""},
      {"a chunk size past 64 bits", "1ffffffffffffffff\r\nabc\r\n0\r\n\r\n", false, false,
       bhttp::error::bad_chunk, ""},
      {"a chunk over the limit", "401\r\n", false, false, bhttp::error::body_limit, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Read result = read(head + c.chunks);
    ASSERT_TRUE(result.header_read);
    EXPECT_EQ(result.done, c.done);
    EXPECT_EQ(result.has_trailer, c.trailer);
    EXPECT_EQ(result.body_error, c.error);
    EXPECT_EQ(result.request.body, c.body);
    // No trailer ever reaches the fields.
    EXPECT_EQ(result.request.headers.size(), 2u);
  }
}

TEST(RequestReader, ABodyOfADeclaredLength) {
  // With eager on, the five declared bytes are read in the same pass and the body is complete.
  Read result = read("POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(result.done);
  EXPECT_EQ(result.request.body, "hello");
}

}  // namespace
}  // namespace ov
