// An in-memory website for unit tests of the account logic: answers by method and path, and a
// record of every request (the real client is tested against real servers elsewhere).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/http.h"

namespace ov::testing {

struct FakeRequest {
  std::string method;
  std::string url;
  std::string path;  // the URL's path and query, after the site address
  std::vector<http::Header> headers;
  std::string body;
  std::optional<std::uint64_t> body_limit;
  int client = 0;  // which client sent it (1 for the first made)

  std::optional<std::string> header(std::string_view name) const;
};

struct FakeAnswer {
  int status = 200;
  std::string body;
  std::vector<http::Header> headers;
  // A call that got no answer at all, with this text.
  std::optional<std::string> no_answer;
  // The head came but the body was cut off, with this text.
  std::optional<std::string> cut_off;

  static FakeAnswer of(int status, std::string body, std::vector<http::Header> headers = {}) {
    return FakeAnswer{status, std::move(body), std::move(headers), {}, {}};
  }
  static FakeAnswer json(int status, std::string body) {
    return FakeAnswer{status, std::move(body), {{"Content-Type", "application/json"}}, {}, {}};
  }
  static FakeAnswer unreachable(std::string text = "Could not connect to the website") {
    FakeAnswer answer;
    answer.no_answer = std::move(text);
    return answer;
  }
};

class FakeSite {
 public:
  explicit FakeSite(std::string site = "https://site.test") : site_(std::move(site)) {}

  // Answers for a path ("/api/v1/me"), in turn; the last one repeats.
  void queue(const std::string& path, std::vector<FakeAnswer> answers);
  // An answer made for each request; it may act while the request is "in flight".
  void route(const std::string& path, std::function<FakeAnswer(const FakeRequest&)> handler);

  // The maker of clients for `Account::http_agent`.
  std::function<std::unique_ptr<http::Client>()> agent();

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests(const std::string& path) const;
  int clients_made() const;

  FakeAnswer answer(const FakeRequest& request);
  const std::string& site() const { return site_; }

 private:
  mutable std::mutex mutex_;
  std::string site_;
  std::map<std::string, std::deque<FakeAnswer>> queues_;
  std::map<std::string, std::function<FakeAnswer(const FakeRequest&)>> routes_;
  std::vector<FakeRequest> requests_;
  int clients_ = 0;
  friend class FakeClient;
};

}  // namespace ov::testing
