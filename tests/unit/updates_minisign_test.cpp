// Signatures made by the real minisign tool, checked by the shell.
#include <gtest/gtest.h>

#include "minisign_tool.h"
#include "updates/minisign.h"

namespace ov::updates {
namespace {

using ov::testing::base64;
using ov::testing::MinisignKeys;

class Minisign : public ::testing::Test {
 protected:
  // Keys are named by labels such as a and b, all served by MinisignKeys::shared().
  static std::string public_key(const char* key) { return MinisignKeys::shared().public_key(key); }
  static std::string sign(const char* key, const std::string& content,
                          const std::string& trusted_comment, bool legacy = false) {
    return MinisignKeys::shared().sign(key, content, trusted_comment, legacy);
  }

  static std::string replace_line(std::string text, std::size_t index, const std::string& line) {
    std::size_t start = 0;
    for (std::size_t i = 0; i < index; ++i) start = text.find('\n', start) + 1;
    std::size_t end = text.find('\n', start);
    return text.replace(start, end - start, line);
  }

  // The whole signature file is base64-encoded before verifying. The expected version is 0.5.0
  // unless a case passes another.
  static Status verify(const std::string& content, const std::string& key,
                       const std::string& signature_file, const char* version = "0.5.0") {
    return verify_minisign(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), key,
        base64(signature_file), version);
  }
};

const std::string kInstaller = "#!/bin/sh\necho installing\n";

TEST_F(Minisign, AcceptsPlainAndPrehashedSignaturesOfTheConfiguredKey) {
  struct Case {
    bool legacy;
    const char* comment;
  } cases[] = {
      {false, "timestamp:1700000000\tfile:payload\tversion:0.5.0"},
      {true, "timestamp:1700000000\tfile:payload\tversion:0.5.0"},
      {false, "version:v0.5.0"},
      {false, "timestamp:1700000000\tfile:payload"},  // no version field: nothing to compare
      {true, ""},
  };
  // Every row must verify, including both forms chosen by the legacy flag, a version with a
  // leading v, a comment without a version and an empty comment.
  for (const auto& c : cases) {
    auto signature = sign("a", kInstaller, c.comment, c.legacy);
    auto checked = verify(kInstaller, public_key("a"), signature);
    EXPECT_TRUE(checked) << c.comment << (c.legacy ? " (legacy)" : "") << ": " << checked.error();
  }
  // The key as a person pastes it into shell.json, with a line break after it.
  EXPECT_TRUE(verify(kInstaller, public_key("a") + "\n", sign("a", kInstaller, "x")));
  // Empty content signs and verifies as well.
  EXPECT_TRUE(verify("", public_key("a"), sign("a", "", "version:0.5.0")));
}

TEST_F(Minisign, RefusesEverythingElse) {
  const std::string good = sign("a", kInstaller, "timestamp:1\tversion:0.5.0");
  const std::string legacy = sign("a", kInstaller, "timestamp:1\tversion:0.5.0", true);
  std::string changed = kInstaller;
  // Flips the low bit of byte 12, the h in echo, so exactly one byte differs.
  changed[12] ^= 1;
  struct Case {
    const char* what;
    std::string content, key, signature, expected_error;
  } cases[] = {
      {"another key", kInstaller, public_key("b"), good, "the update was signed with the key "},
      {"a changed byte", changed, public_key("a"), good,
       "the update's signature does not match its content"},
      {"a changed byte (legacy)", changed, public_key("a"), legacy,
       "the update's signature does not match its content"},
      {"a longer file", kInstaller + "\n", public_key("a"), good,
       "the update's signature does not match its content"},
      {"a changed trusted comment", kInstaller, public_key("a"),
       replace_line(good, 2, "trusted comment: timestamp:1\tversion:0.5.1"),
       "the signature's trusted comment does not match its signature"},
      {"another version", kInstaller, public_key("a"),
       sign("a", kInstaller, "timestamp:1\tversion:0.6.0"),
       "the signature is for version 0.6.0, not for version 0.5.0"},
      {"a truncated signature", kInstaller, public_key("a"), good.substr(0, good.size() / 2),
       "the update signature is not a minisign signature"},
      {"a signature line cut short", kInstaller, public_key("a"), replace_line(good, 1, "RUQ="),
       "the update signature is not a minisign signature"},
      {"no signature", kInstaller, public_key("a"), "",
       "the update signature is not a minisign signature"},
      {"a key that is no minisign key", kInstaller, base64("untrusted comment: x\nAAAA\n"), good,
       "the update public key is not a minisign public key"},
      {"a key that is no base64", kInstaller, "not base64!", good,
       "the update public key is not a minisign public key"},
  };
  for (const auto& c : cases) {
    auto checked = verify(c.content, c.key, c.signature);
    ASSERT_FALSE(checked) << c.what;
    // Errors are compared by prefix, so the row for another key checks only the leading words of
    // its message.
    EXPECT_EQ(checked.error().substr(0, c.expected_error.size()), c.expected_error)
        << c.what << ": " << checked.error();
  }
}

TEST_F(Minisign, ReadsTheVersionFieldOfTrustedComments) {
  // Fields are split on tabs and matched by whole name, and a leading v or vv is dropped. A space
  // separator or a longer name such as xversion yields nothing.
  EXPECT_EQ(trusted_comment_version("timestamp:1\tversion:1.2.3\tfile:x"), "1.2.3");
  EXPECT_EQ(trusted_comment_version("version:vv2.0.0"), "2.0.0");
  EXPECT_EQ(trusted_comment_version("timestamp:1 version:1.2.3"), std::nullopt);
  EXPECT_EQ(trusted_comment_version("xversion:1.2.3"), std::nullopt);
  EXPECT_EQ(trusted_comment_version(""), std::nullopt);
}

}  // namespace
}  // namespace ov::updates
