/*
 * Helpers that sign test payloads with the minisign command-line tool through the shell.
 * MinisignKeys::shared creates, once per process, a temporary folder with two unencrypted key
 * pairs named "a" and "b", and removes that folder at exit. public_key returns a key file's
 * contents in base64, and sign writes the content to a payload file in that folder, runs minisign
 * on it and returns the signature file's text. Because every signature uses the same payload and
 * signature file names, signing is serialised by one mutex.
 */
#include "minisign_tool.h"

#include <sodium.h>
#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "fake/fake_app.h"

namespace ov::testing {
namespace {

// Wraps the text in single quotes and writes each single quote as '\'', so it's becomes 'it'\''s'
// and the shell passes the text through unchanged.
std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void run(const std::string& command) {
  // timeout 30 keeps a hung tool from stalling the tests; output is discarded, and any nonzero
  // status, including a timeout, throws with the command.
  if (std::system(("timeout 30 " + command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

// Guards the shared payload and signature files so concurrent sign calls cannot overwrite each
// other's input or output.
std::mutex sign_mutex;

}  // namespace

std::string base64(std::string_view bytes) {
  // The encoded length includes a terminating NUL: for 3 bytes it is 5, four characters and the
  // NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

MinisignKeys& MinisignKeys::shared() {
  // Allocated once and never freed, so the atexit handler can still reach it at exit.
  static MinisignKeys* keys = new MinisignKeys();
  return *keys;
}

MinisignKeys::MinisignKeys() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ov-minisign-XXXXXX").string();
  // mkdtemp replaces the X's in place and creates the folder with a unique name, so the final name
  // is read back from pattern.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  for (const char* key : {"a", "b"}) {
    const std::string base = (dir_ / key).string();
    // -W makes a key pair without a password, so signing later needs no input.
    run("minisign -G -W -p " + shell_quoted(base + ".pub") + " -s " + shell_quoted(base + ".key"));
  }
  // Registered after both keys exist, and removes the whole folder with any errors ignored.
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(shared().dir_, ignored);
  });
}

std::string MinisignKeys::public_key(std::string_view key) const {
  // The base64 covers the entire .pub file exactly as read.
  return base64(read_text(dir_ / (std::string(key) + ".pub")));
}

std::string MinisignKeys::sign(std::string_view key, std::string_view content,
                               std::string_view trusted_comment, bool legacy) const {
  std::lock_guard lock(sign_mutex);
  const auto file = dir_ / "payload";
  write_text(file, content);
  // Removing any earlier signature means the file read back can only come from this call.
  std::filesystem::remove(dir_ / "payload.minisig");
  // -l asks minisign for the legacy signature form; the trusted comment is quoted so spaces and
  // quotes reach minisign intact.
  run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " +
      shell_quoted((dir_ / key).string() + ".key") + " -m " + shell_quoted(file.string()) + " -t " +
      shell_quoted(trusted_comment));
  return read_text(dir_ / "payload.minisig");
}

}  // namespace ov::testing
