/*
 * Verifies minisign signatures with libsodium. verify_minisign decodes the base64-wrapped key and
 * signature files, checks that their key ids agree, verifies the Ed25519 signature over the data
 * or, for the prehashed kind, over its 64-byte BLAKE2b hash, then verifies the global signature
 * over the signature bytes plus the trusted comment, and last compares any version the comment
 * names. Each step returns its own error, so the first mismatch is what gets reported.
 */
#include "updates/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <vector>

#include "updates/version.h"

namespace ov::updates {
namespace {

constexpr std::size_t kKeyIdSize = 8;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
  std::array<std::uint8_t, kKeyIdSize> key_id;
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> key;
};

struct Signature {
  // Set from the algorithm bytes: "Ed" signs the data itself, "ED" signs its hash.
  bool prehashed = false;
  std::array<std::uint8_t, kKeyIdSize> key_id;
  std::array<std::uint8_t, crypto_sign_BYTES> signature;
  std::string trusted_comment;
  std::array<std::uint8_t, crypto_sign_BYTES> global_signature;
};

bool sodium_ready() {
  // sodium_init runs once through the static local; a return of 1, meaning already initialised,
  // also counts as ready.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

// Standard base64 with padding; white space around and between the characters is skipped.
std::optional<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // Sized above the longest output this much text can decode to; libsodium reports the real
  // length, and the buffer is shrunk to it.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length,
                        nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

// The file's lines without their line ends (LF or CRLF).
std::vector<std::string_view> lines_of(std::string_view text) {
  // A final line end makes no empty last line: "a\nb\n" gives a and b, while "a\n\nb" keeps the
  // empty middle line.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::string key_id_text(const std::array<std::uint8_t, kKeyIdSize>& id) {
  // minisign shows the id as a little-endian 64-bit number in upper-case hexadecimal.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are written from last to first, so id bytes 01 02 … 08 read "0807060504030201".
  for (std::size_t i = kKeyIdSize; i-- > 0;) {
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0xF];
  }
  return out;
}

Result<PublicKey> read_public_key(std::string_view encoded) {
  const Error bad = fail("the update public key is not a minisign public key");
  auto file = decode_base64(encoded);
  if (!file) return bad;
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  // The decoded file needs an untrusted-comment first line and the key on its second; the key is 2
  // algorithm bytes, 8 id bytes and 32 key bytes, 42 in all, with algorithm "Ed".
  if (lines.size() < 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) return bad;
  auto key = decode_base64(lines[1]);
  if (!key || key->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES) return bad;
  if ((*key)[0] != 'E' || (*key)[1] != 'd') return bad;
  PublicKey out;
  std::copy_n(key->begin() + 2, kKeyIdSize, out.key_id.begin());
  std::copy_n(key->begin() + 2 + kKeyIdSize, out.key.size(), out.key.begin());
  return out;
}

Result<Signature> read_signature(std::string_view encoded) {
  const Error bad = fail("the update signature is not a minisign signature");
  auto file = decode_base64(encoded);
  if (!file) return bad;
  const std::string_view text(reinterpret_cast<const char*>(file->data()), file->size());
  auto lines = lines_of(text);
  // Line two holds 2 + 8 + 64 = 74 bytes, line three the trusted comment and line four the 64-byte
  // global signature; lines after the fourth are ignored.
  if (lines.size() < 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return bad;
  }
  auto signature = decode_base64(lines[1]);
  if (!signature || signature->size() != 2 + kKeyIdSize + crypto_sign_BYTES) return bad;
  Signature out;
  if ((*signature)[0] == 'E' && (*signature)[1] == 'd') {
    out.prehashed = false;
  } else if ((*signature)[0] == 'E' && (*signature)[1] == 'D') {
    out.prehashed = true;
  } else {
    return fail("the update signature uses an algorithm this shell does not know");
  }
  std::copy_n(signature->begin() + 2, kKeyIdSize, out.key_id.begin());
  std::copy_n(signature->begin() + 2 + kKeyIdSize, crypto_sign_BYTES, out.signature.begin());
  // Kept as text because the global signature is checked over these exact bytes.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_base64(lines[3]);
  if (!global || global->size() != crypto_sign_BYTES) return bad;
  std::copy_n(global->begin(), crypto_sign_BYTES, out.global_signature.begin());
  return out;
}

}  // namespace

// Splits on tabs and returns the first field starting with "version:", e.g.
// "timestamp:1\tversion:v2.0.1" gives "2.0.1"; a comment without tabs is checked as one field.
std::optional<std::string> trusted_comment_version(std::string_view comment) {
  constexpr std::string_view kField = "version:";
  while (true) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.substr(0, kField.size()) == kField) {
      return std::string(without_leading_v(field.substr(kField.size())));
    }
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

Status verify_minisign(std::span<const std::uint8_t> data, std::string_view public_key,
                       std::string_view signature_text, std::string_view expected_version) {
  if (!sodium_ready()) return fail("the signature library could not be initialised");
  auto key = read_public_key(public_key);
  if (!key) return Error{key.error()};
  auto signature = read_signature(signature_text);
  if (!signature) return Error{signature.error()};
  // Different key ids fail before any cryptographic check, with both ids shown in hex.
  if (signature->key_id != key->key_id) {
    return fail("the update was signed with the key " + key_id_text(signature->key_id) +
                ", not with the configured key " + key_id_text(key->key_id));
  }

  int checked;
  if (signature->prehashed) {
    // For "ED" the data is hashed with keyless BLAKE2b at its largest output, 64 bytes, and that
    // hash is what the signature must match.
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash;
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    checked = crypto_sign_verify_detached(signature->signature.data(), hash.data(), hash.size(),
                                          key->key.data());
  } else {
    checked = crypto_sign_verify_detached(signature->signature.data(), data.data(), data.size(),
                                          key->key.data());
  }
  if (checked != 0) return fail("the update's signature does not match its content");

  // The trusted comment is signed together with the file's signature.
  std::vector<std::uint8_t> global(signature->signature.begin(), signature->signature.end());
  // The signature bytes followed by the comment bytes, so an edited comment fails here even when
  // the data signature held.
  global.insert(global.end(), signature->trusted_comment.begin(), signature->trusted_comment.end());
  if (crypto_sign_verify_detached(signature->global_signature.data(), global.data(), global.size(),
                                  key->key.data()) != 0) {
    return fail("the signature's trusted comment does not match its signature");
  }

  // A comment without a version field passes; the comparison is exact text, so "1.2.0" and
  // "1.2.0+b1" differ.
  if (auto version = trusted_comment_version(signature->trusted_comment)) {
    if (*version != expected_version) {
      return fail("the signature is for version " + *version + ", not for version " +
                  std::string(expected_version));
    }
  }
  return ok_status();
}

}  // namespace ov::updates
