// Keys and signatures made by the real minisign tool, for tests of update verification.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace ov::testing {

std::string base64(std::string_view bytes);

// A folder of minisign key pairs, made on first use and kept for the test program's run.
class MinisignKeys {
 public:
  // The shared instance with the key pairs "a" and "b".
  static MinisignKeys& shared();

  // The base64 encoding of the key's whole public-key file, as shell.json holds it.
  std::string public_key(std::string_view key) const;
  // The signature file's text for `content`, signed prehashed (or plain, `legacy`).
  std::string sign(std::string_view key, std::string_view content, std::string_view trusted_comment,
                   bool legacy = false) const;

 private:
  MinisignKeys();
  std::filesystem::path dir_;
};

}  // namespace ov::testing
