#include "account/cloud.h"

#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "account/account.h"
#include "account/commands.h"
#include "account/site_client.h"
#include "account/token_store.h"
#include "platform/posix/sealed_writer.h"
#include "platform/posix/staged_writer.h"
#include "platform/text.h"

namespace ov {
namespace {

// Answers are held whole; anything longer fails.
constexpr std::uint64_t kCloudAnswerLimit = 200ull * 1024 * 1024;

constexpr std::array<std::string_view, 4> kRevocationCodes{"account_inactive", "token_revoked",
                                                           "token_expired", "invalid_token"};

// The first header of that name (any case).
std::optional<std::string_view> request_header(const PageCall& call, std::string_view name) {
  for (const auto& [key, value] : call.headers) {
    if (equals_ignoring_ascii_case(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::optional<std::string> usable_request_header(const PageCall& call, std::string_view name) {
  auto value = request_header(call, name);
  if (!value || !is_usable_header_value(*value)) return std::nullopt;
  return std::string(*value);
}

bool contains_ignoring_ascii_case(std::string_view text, std::string_view piece) {
  if (piece.size() > text.size()) return false;
  for (std::size_t i = 0; i + piece.size() <= text.size(); ++i) {
    if (equals_ignoring_ascii_case(text.substr(i, piece.size()), piece)) return true;
  }
  return false;
}

bool is_visible_ascii(std::string_view text) {
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7E) return false;
  }
  return true;
}

std::string upper_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return text;
}

std::optional<std::string> json_error_code(std::span<const std::uint8_t> body) {
  std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto json = parse_json_strict(text);
  if (!json) return std::nullopt;
  return json_text_member(*json, "code");
}

bool is_revocation(std::span<const std::uint8_t> body) {
  auto code = json_error_code(body);
  if (!code) return false;
  for (std::string_view revoking : kRevocationCodes) {
    if (*code == revoking) return true;
  }
  return false;
}

// The frame of the answer: its head (status and header block) kept here once the answer's head
// is known, and the body written into the memory file that carries it to the page as it
// arrives, by a thread of the writer's own (staged_writer.h), so the download's thread goes on
// reading the answer meanwhile; the body is never held whole in this process. The head travels
// apart, so the page gets the body as a buffer of its own.
class FrameWriter final : public http::BodySink {
 public:
  Status begin(const http::ResponseHead& head, std::optional<std::uint64_t>) override {
    auto made = SealedMemfdWriter::create();
    if (!made) return fail(made.error());
    const std::string block = cloud_header_block(head);
    head_.assign(6 + block.size(), 0);
    fill_frame_head(head_, head.status, block);
    writing_.emplace(std::move(*made));
    return ok_status();
  }
  Status write(const std::uint8_t* data, std::size_t size) override {
    return writing_->append(data, size);
  }

  bool began() const { return writing_.has_value(); }
  // Waits until every byte of the body is in the memory file.
  Status finish() {
    auto written = writing_->finish();
    if (!written) return fail(written.error());
    written_.emplace(std::move(*written));
    return ok_status();
  }
  // After finish():
  std::uint64_t body_size() const { return written_->size(); }
  Result<Bytes> body() const { return written_->read_from(0); }
  Result<Reply> reply() {
    auto sealed = written_->seal();
    if (!sealed) return fail(sealed.error());
    return Reply::framed_file(std::move(head_), std::move(*sealed));
  }

 private:
  std::optional<StagedMemfdWriter> writing_;
  std::optional<SealedMemfdWriter> written_;
  Bytes head_;
};

// A revocation ends the sign-in whose token the call used, and only that one: when a sign-out
// or a newer sign-in has replaced the token meanwhile, there is nothing left to end. A sign-in
// under way keeps its `waiting` status; its poll reports how it ends.
void end_revoked_sign_in(App& app, Account& account, const std::string& used_token) {
  std::lock_guard lock(account.token_mutex);
  if (read_stored_token(account) != used_token) return;
  // Only a token that is gone ends the sign-in: one the store keeps would sign this computer
  // in again at the next start, so the status goes on saying so, and the next answer that
  // revokes it tries again.
  if (!forget_stored_token(account)) return;
  AccountStatus status = signed_out_status(
      "revoked", "This computer was signed out on " + account.host() +
                     ". Sign in again to use your cloud drawings; nothing on this computer was "
                     "lost.");
  (void)publish_account_status_if(app, account, std::move(status),
                                  [](const AccountStatus& now) { return now.state != "waiting"; });
}

}  // namespace

bool is_usable_header_value(std::string_view value) {
  for (char c : value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

bool is_allowed_cloud_path(std::string_view path) {
  if (path.empty()) return false;
  const bool listed =
      path.starts_with("/api/v1/sync/") || path == "/api/v1/me" || path.starts_with("/api/v1/me?");
  if (!listed) return false;
  for (std::string_view refused : {"..", "#", "\\"}) {
    if (path.find(refused) != std::string_view::npos) return false;
  }
  for (std::string_view encoded : {"%2e", "%2f", "%5c"}) {
    if (contains_ignoring_ascii_case(path, encoded)) return false;
  }
  return is_visible_ascii(path);
}

std::string cloud_header_block(const http::ResponseHead& head) {
  nlohmann::json block = nlohmann::json::object();
  for (const char* name : {"content-type", "x-orvane-version", "x-orvane-sha256", "retry-after"}) {
    auto value = head.header(name);
    if (value && is_usable_header_value(*value)) block[name] = std::string(*value);
  }
  // std::map keys: written in ascending byte order.
  return block.dump();
}

void fill_frame_head(Bytes& frame, int status, std::string_view header_block) {
  const auto code = static_cast<std::uint16_t>(status);
  const auto n = static_cast<std::uint32_t>(header_block.size());
  frame[0] = static_cast<std::uint8_t>(code >> 8);
  frame[1] = static_cast<std::uint8_t>(code);
  frame[2] = static_cast<std::uint8_t>(n >> 24);
  frame[3] = static_cast<std::uint8_t>(n >> 16);
  frame[4] = static_cast<std::uint8_t>(n >> 8);
  frame[5] = static_cast<std::uint8_t>(n);
  std::copy(header_block.begin(), header_block.end(), frame.begin() + 6);
}

CommandResult cmd_ov_cloud_request(CommandCall& call) {
  App& app = call.app();
  const PageCall& raw = call.raw();
  Account& account = call.state<Account>("acct");
  if (!account.enabled) return fail("off: this build has no sign-in");

  std::string method = upper_ascii(usable_request_header(raw, "x-ov-method").value_or("GET"));
  auto path = usable_request_header(raw, "x-ov-path");
  if (!path) return fail("missing path");
  if (!is_allowed_cloud_path(*path)) return fail("not_allowed: only the sync API");

  auto token = read_stored_token(account);
  if (!token) return fail("signed_out: sign in to " + account.host() + " first");

  http::Request request;
  request.url = account.site + *path;
  request.headers = {{"Authorization", bearer_header_value(*token)}};
  request.body_limit = kCloudAnswerLimit;
  auto client = account.http_agent();

  std::string json_body;
  if (method == "POST") {
    request.method = "POST";
    if (raw.has_raw_payload()) {
      // The call's body where it was received; the call outlives the request.
      const RawBody& body = std::get<RawBody>(raw.payload);
      request.body = std::span<const std::uint8_t>(body.data(), body.size());
    } else if (const auto& value = std::get<JsonValue>(raw.payload); !value.is_null()) {
      try {
        json_body = value.to_json().dump();
      } catch (const nlohmann::json::exception&) {
        json_body.clear();
      }
      request.body =
          std::span(reinterpret_cast<const std::uint8_t*>(json_body.data()), json_body.size());
    }
    request.headers.emplace_back(
        "Content-Type",
        usable_request_header(raw, "x-ov-content-type").value_or("application/octet-stream"));
  } else if (method == "GET") {
    request.method = "GET";
  } else {
    return fail("only GET and POST");
  }

  FrameWriter frame;
  request.body_sink = &frame;
  auto answer = client->send(request);
  if (!answer) return fail("network: " + answer.error());
  if (answer->body_error) return fail("network: " + *answer->body_error);
  if (!frame.began()) return fail("network: the answer's body could not be kept");
  if (Status kept = frame.finish(); !kept) return fail("network: " + kept.error());

  // The code is read like every JSON answer of the website, within its limit: a longer body is
  // not read back out of the memory file, and has no code.
  if (answer->status() == 401 && frame.body_size() <= kJsonAnswerLimit) {
    auto body = frame.body();
    if (!body) return fail("network: " + body.error());
    if (is_revocation(*body)) end_revoked_sign_in(app, account, *token);
  }
  auto reply = frame.reply();
  if (!reply) return fail("network: " + reply.error());
  return std::move(*reply);
}

}  // namespace ov
