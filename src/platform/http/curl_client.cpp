// The HTTP client on libcurl. curl's own reading of proxy variables and its built-in CA bundle
// are switched off: the proxy comes from our fixed variable order, and trust is loaded the way
// OpenSSL programs find it (SSL_CERT_FILE / SSL_CERT_DIR, else OpenSSL's default file and
// folder).
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <mutex>

#include "platform/http/http.h"
#include "platform/http/proxy_env.h"

namespace ov::http {
namespace {

constexpr long kMaxRedirects = 10;
// How much of an answer's body curl hands over at once when it goes on to a sink: large
// pieces, so a large body costs few writes.
constexpr long kSinkPiece = 512 * 1024;
// Growth step of a body of unknown length.
constexpr std::size_t kFirstChunk = 64 * 1024;

std::once_flag g_curl_init;

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

// No control character but TAB may travel in a header value: CR or LF would end the header.
bool is_header_value(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

std::string_view trim_ows(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

struct TrustPaths {
  std::string file;
  std::string dir;
};

TrustPaths trust_paths(const Environment& environment) {
  TrustPaths paths;
  paths.file = environment(X509_get_default_cert_file_env()).value_or(X509_get_default_cert_file());
  paths.dir = environment(X509_get_default_cert_dir_env()).value_or(X509_get_default_cert_dir());
  return paths;
}

// Called by curl for every new TLS context, before the handshake.
CURLcode load_trust(CURL*, void* ssl_ctx, void* user) {
  const auto* paths = static_cast<const TrustPaths*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file())) {
    X509_LOOKUP_load_file(file, paths->file.c_str(), X509_FILETYPE_PEM);
  }
  if (X509_LOOKUP* dir = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir())) {
    X509_LOOKUP_add_dir(dir, paths->dir.c_str(), X509_FILETYPE_PEM);
  }
  // A missing file or folder only means fewer trusted roots; leave no error behind for curl.
  ERR_clear_error();
  return CURLE_OK;
}

// One request's answer as curl hands it over.
struct Transfer {
  const Request* request = nullptr;
  std::uint64_t limit = 0;
  Response response;
  bool head_complete = false;
  bool interim = false;
  std::optional<std::uint64_t> content_length;
  bool body_begun = false;
  std::uint64_t received = 0;
  std::optional<std::string> abort_reason;

  void start_answer() {
    response = Response();
    head_complete = false;
    content_length.reset();
    body_begun = false;
    received = 0;
  }

  std::string too_long() const {
    return "the answer's body is longer than " + std::to_string(limit) + " bytes";
  }

  // Allocates the body buffer once the head is known. `with_bytes` is false for an answer
  // that ended without body bytes (HEAD, 204, 304), whose declared length is no promise.
  bool begin_body(bool with_bytes) {
    body_begun = true;
    if (!with_bytes) content_length.reset();
    if (content_length && *content_length > limit) {
      abort_reason = too_long();
      return false;
    }
    if (request->body_sink) {
      auto begun = request->body_sink->begin(response.head, content_length);
      if (!begun) abort_reason = begun.error();
      return begun.ok();
    }
    std::size_t room = request->body_room ? request->body_room(response.head) : 0;
    std::size_t expected =
        content_length ? static_cast<std::size_t>(*content_length) : (with_bytes ? kFirstChunk : 0);
    response.body.reserve(room + expected);
    response.body.resize(room);
    response.body_offset = room;
    return true;
  }
};

void parse_status_line(std::string_view line, Transfer& t) {
  t.start_answer();
  // "HTTP/1.1 200 OK" or "HTTP/2 200"
  auto space = line.find(' ');
  std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
  auto code_end = rest.find(' ');
  std::string_view code = rest.substr(0, code_end);
  int status = 0;
  std::from_chars(code.data(), code.data() + code.size(), status);
  t.response.head.status = status;
  t.response.head.reason =
      std::string(code_end == std::string_view::npos ? "" : trim_ows(rest.substr(code_end + 1)));
  t.interim = status >= 100 && status < 200;
}

constexpr const char* kNoMemory = "the answer does not fit in memory";

size_t take_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  const size_t taken = line.size();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  auto& headers = t.response.head.headers;
  if (line.starts_with("HTTP/")) {
    parse_status_line(line, t);
  } else if (line.empty()) {
    if (!t.interim) t.head_complete = true;
  } else if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    headers.back().second += ' ';
    headers.back().second += trim_ows(line);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim_ows(line.substr(colon + 1));
    headers.emplace_back(std::string(name), std::string(value));
    if (equals_ascii_nocase(name, "content-length") && !t.content_length) {
      std::uint64_t length = 0;
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (error == std::errc() && end == value.data() + value.size()) t.content_length = length;
    }
  }
  return taken;
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (!t.body_begun && !t.begin_body(true)) return CURL_WRITEFUNC_ERROR;
  if (n > t.limit - t.received) {
    t.abort_reason = t.too_long();
    return CURL_WRITEFUNC_ERROR;
  }
  t.received += n;
  if (t.request->body_sink) {
    auto written = t.request->body_sink->write(reinterpret_cast<std::uint8_t*>(data), n);
    if (!written) {
      t.abort_reason = written.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  auto& body = t.response.body;
  if (body.capacity() - body.size() < n) {
    body.reserve(std::max(body.size() + n, body.capacity() * 2));
  }
  body.insert(body.end(), reinterpret_cast<std::uint8_t*>(data),
              reinterpret_cast<std::uint8_t*>(data) + n);
  return n;
}

// No exception may pass through curl: an answer larger than memory allows ends the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  try {
    return take_header(data, size, count, user);
  } catch (const std::exception&) {
    static_cast<Transfer*>(user)->abort_reason = kNoMemory;
    return 0;
  }
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  try {
    return take_body(data, size, count, user);
  } catch (const std::exception&) {
    static_cast<Transfer*>(user)->abort_reason = kNoMemory;
    return CURL_WRITEFUNC_ERROR;
  }
}

// Failures that can cut an answer off after its head: the head still counts as an answer.
bool is_body_failure(CURLcode code) {
  switch (code) {
    case CURLE_WRITE_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return true;
    default:
      return false;
  }
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(ClientSettings settings)
      : settings_(std::move(settings)),
        proxy_(proxy_from_environment(settings_.environment)),
        trust_(trust_paths(settings_.environment)) {
    std::call_once(g_curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }

  ~CurlClient() override {
    if (handle_) curl_easy_cleanup(handle_);
  }

  Result<Response> send(const Request& request) override {
    if (!handle_) return fail("the HTTP client could not be started");
    if (!is_token(request.method)) return fail("invalid request method");
    for (const auto& [name, value] : request.headers) {
      if (!is_token(name)) return fail("invalid request header name");
      if (!is_header_value(value)) return fail("invalid value for the request header " + name);
    }

    curl_easy_reset(handle_);
    char error_text[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.request = &request;
    transfer.limit = request.body_limit.value_or(settings_.body_limit);

    struct HeaderList {
      curl_slist* list = nullptr;
      ~HeaderList() { curl_slist_free_all(list); }
      bool add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (!next) return false;
        list = next;
        return true;
      }
    } headers;
    bool has_content_type = false;
    for (const auto& [name, value] : request.headers) {
      // "Name;" is curl's form for a header with an empty value: "Name:" followed by nothing
      // but blanks would remove the header instead. Blanks around a value are not part of it
      // on the wire, so a value of only blanks is sent as the empty value it stands for.
      if (!headers.add(trim_ows(value).empty() ? name + ";" : name + ": " + value)) {
        return fail("out of memory");
      }
      if (equals_ascii_nocase(name, "content-type")) has_content_type = true;
    }

    CURL* h = handle_;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // The path goes out as given: "." and ".." segments are not resolved away.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings_.user_agent.c_str());
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.time_limit.count()));
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(settings_.expect_continue_wait.count()));
    if (settings_.stall_limit) {
      // Less than one byte a second for that long ends the call.
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(
          h, CURLOPT_LOW_SPEED_TIME,
          static_cast<long>(std::max<long long>(1, settings_.stall_limit->count() / 1000)));
    }
    if (settings_.redirects == Redirects::HttpsOnly) {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
      curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
      curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    } else {
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    }
    // An empty proxy text means direct; an explicit no-proxy list keeps curl off the
    // environment.
    curl_easy_setopt(h, CURLOPT_PROXY, proxy_.proxy ? proxy_.proxy->c_str() : "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, proxy_.no_proxy.c_str());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, load_trust);
    curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &trust_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    if (request.body_sink) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kSinkPiece);

    static const char kEmpty[] = "";
    const char* body_data =
        request.body.empty() ? kEmpty : reinterpret_cast<const char*>(request.body.data());
    const auto body_size = static_cast<curl_off_t>(request.body.size());
    if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      if (request.method != "POST") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      }
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_data);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, body_size);
      // Without a type of the caller's, send none rather than curl's form type.
      if (!has_content_type && !headers.add("Content-Type:")) return fail("out of memory");
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    CURLcode code = curl_easy_perform(h);
    std::string failure = error_text[0] ? std::string(error_text) : curl_easy_strerror(code);
    if (code == CURLE_OK || (transfer.head_complete && is_body_failure(code))) {
      if (!transfer.head_complete) return fail("the answer had no complete head");
      if (!transfer.body_begun) transfer.begin_body(false);
      Response response = std::move(transfer.response);
      if (code != CURLE_OK) {
        response.body_error = transfer.abort_reason ? *transfer.abort_reason : failure;
      } else if (transfer.abort_reason) {
        response.body_error = *transfer.abort_reason;
      }
      return response;
    }
    if (transfer.abort_reason) return fail(*transfer.abort_reason);
    return fail(failure);
  }

 private:
  ClientSettings settings_;
  ProxyChoice proxy_;
  TrustPaths trust_;
  CURL* handle_ = nullptr;
};

}  // namespace

Environment process_environment() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equals_ascii_nocase(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::unique_ptr<Client> make_client(ClientSettings settings) {
  return std::make_unique<CurlClient>(std::move(settings));
}

}  // namespace ov::http
