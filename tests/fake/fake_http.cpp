/*
 * An in-memory website for tests. FakeSite keeps answer queues and handler routes for each path,
 * plus a log of every request, and agent() makes FakeClients numbered from 1. Each
 * FakeClient::send logs the request, asks FakeSite::answer for a reply, and then delivers the body
 * either through the request's body sink or into the response buffer, applying the body limit
 * either way. All shared state sits behind one mutex.
 */
#include "fake/fake_http.h"

#include <algorithm>

#include "platform/text.h"

namespace ov::testing {

// Names compare without ASCII case and the first match wins, so a duplicated header yields its
// first value.
std::optional<std::string> FakeRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return std::nullopt;
}

class FakeClient : public http::Client {
 public:
  FakeClient(FakeSite& site, int number) : site_(site), number_(number) {}

  Result<http::Response> send(const http::Request& request) override {
    FakeRequest seen;
    seen.method = request.method;
    seen.url = request.url;
    seen.path = request.url.starts_with(site_.site()) ? request.url.substr(site_.site().size())
                                                      : request.url;
    seen.headers = request.headers;
    seen.body.assign(reinterpret_cast<const char*>(request.body.data()), request.body.size());
    seen.body_limit = request.body_limit;
    seen.client = number_;
    {
      // The request is logged before its answer is made, so a route handler already finds it in
      // requests().
      std::lock_guard lock(site_.mutex_);
      site_.requests_.push_back(seen);
    }
    FakeAnswer answer = site_.answer(seen);
    if (answer.no_answer) return fail(*answer.no_answer);

    http::Response response;
    response.head.status = answer.status;
    response.head.reason = std::string(http::standard_reason_phrase(answer.status));
    response.head.headers = answer.headers;
    std::uint64_t body_limit = request.body_limit.value_or(UINT64_MAX);
    if (request.body_sink) {
      // As the real client does: the declared length first, then the bytes up to the limit.
      if (auto begun = request.body_sink->begin(response.head, answer.body.size()); !begun) {
        // A sink that refuses the head gets no bytes, and the response returns with that refusal
        // as its body error.
        response.body_error = begun.error();
        return response;
      }
      // With a 10-byte body and a limit of 4, kept is 4 and the error names 4 bytes; with no limit
      // the whole body is kept.
      std::size_t kept = std::min<std::uint64_t>(answer.body.size(), body_limit);
      if (kept < answer.body.size()) {
        response.body_error =
            "the answer's body is longer than " + std::to_string(body_limit) + " bytes";
      }
      auto written =
          request.body_sink->write(reinterpret_cast<const std::uint8_t*>(answer.body.data()), kept);
      if (!written) response.body_error = written.error();
      // A cut-off answer's text replaces any earlier body error, after the kept bytes have been
      // written.
      if (answer.cut_off) response.body_error = answer.cut_off;
      return response;
    }
    // Without a sink the body goes behind room bytes that the caller asked for from the head: room
    // 16 and a 5-byte body give a 21-byte buffer with body_offset 16.
    std::size_t room = request.body_room ? request.body_room(response.head) : 0;
    std::uint64_t limit = request.body_limit.value_or(UINT64_MAX);
    std::size_t kept = answer.body.size();
    if (kept > limit) {
      kept = static_cast<std::size_t>(limit);
      response.body_error = "the answer's body is longer than " + std::to_string(limit) + " bytes";
    }
    response.body.reserve(room + kept);
    response.body.resize(room);
    response.body.insert(response.body.end(), answer.body.begin(), answer.body.begin() + kept);
    response.body_offset = room;
    if (answer.cut_off) response.body_error = answer.cut_off;
    return response;
  }

 private:
  FakeSite& site_;
  int number_;
};

void FakeSite::queue(const std::string& path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(mutex_);
  queues_[path] = std::deque<FakeAnswer>(answers.begin(), answers.end());
}

void FakeSite::route(const std::string& path,
                     std::function<FakeAnswer(const FakeRequest&)> handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

FakeAnswer FakeSite::answer(const FakeRequest& request) {
  std::function<FakeAnswer(const FakeRequest&)> handler;
  {
    std::lock_guard lock(mutex_);
    // Lookup tries the full path with its query first, then the path cut at '?', so "/a?x=1" falls
    // back to "/a"; under each key a route beats a queue.
    std::string path = request.path.substr(0, request.path.find('?'));
    for (const std::string& key : {request.path, path}) {
      if (auto it = routes_.find(key); it != routes_.end()) {
        handler = it->second;
        break;
      }
      if (auto it = queues_.find(key); it != queues_.end() && !it->second.empty()) {
        FakeAnswer next = it->second.front();
        // The last answer is never popped, so it repeats for every later request.
        if (it->second.size() > 1) it->second.pop_front();
        return next;
      }
    }
  }
  // The handler runs after the lock is released, so it may call queue, route or requests without
  // deadlocking on the same mutex.
  if (handler) return handler(request);
  return FakeAnswer::json(404, "{\"code\":\"not_found\"}");
}

std::function<std::unique_ptr<http::Client>()> FakeSite::agent() {
  return [this]() -> std::unique_ptr<http::Client> {
    int number;
    {
      std::lock_guard lock(mutex_);
      // Numbers start at 1 and count every client this agent has made.
      number = ++clients_;
    }
    return std::make_unique<FakeClient>(*this, number);
  };
}

std::vector<FakeRequest> FakeSite::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<FakeRequest> FakeSite::requests(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<FakeRequest> out;
  for (const auto& request : requests_) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

int FakeSite::clients_made() const {
  std::lock_guard lock(mutex_);
  return clients_;
}

}  // namespace ov::testing
