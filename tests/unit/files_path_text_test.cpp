/*
 * Tests the text helpers the path code uses: lossy UTF-8 repair and its validity check, full
 * Unicode lower-casing, splitting a path by style into parent, file name and extension, and
 * compact JSON string output with escaping.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "files/path_text.h"

namespace ov {
namespace {

// Each maximal invalid subpart becomes one U+FFFD, so a cut sequence gives one and bytes that
// cannot start a valid sequence give one each. is_valid_utf8 must be true exactly when the lossy
// form is unchanged.
TEST(Utf8, LossyReplacesEachMaximalInvalidPart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},
      {"\xF0\x90\x80z", "\xEF\xBF\xBDz"},                        // cut four-byte sequence: one
      {"\xE0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong start: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // > U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(lossy_utf8(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
  }
}

TEST(LowerFull, FullMappingWithFinalSigma) {
  EXPECT_EQ(lower_full("ΟΔΟΣ ΣΑ"), "οδος σα");
  EXPECT_EQ(lower_full("İx"), "i\xCC\x87x");
  EXPECT_EQ(lower_full("ÄBC"), "äbc");
  EXPECT_EQ(lower_full("\xFF"), "\xEF\xBF\xBD");
}

struct PartsCase {
  const char* path;
  PathStyle style;
  std::optional<std::string> parent;
  std::optional<std::string> name;
  std::optional<std::string> extension;
};

// The parent keeps a root separator ("/", "C:\\", or a UNC share with its trailing `\`), and a
// root or empty path has no parts. Trailing separators and a final "." are ignored, while ".."
// leaves no name. A leading-dot name has no extension, and "a." has an empty one.
TEST(PathParts, ParentNameAndExtension) {
  const auto P = PathStyle::Posix;
  const auto W = PathStyle::Windows;
  const std::vector<PartsCase> cases = {
      {"/data/plan.bin", P, "/data", "plan.bin", "bin"},
      {"/data/sub/", P, "/data", "sub", std::nullopt},
      {"/plan.bin", P, "/", "plan.bin", "bin"},
      {"/", P, std::nullopt, std::nullopt, std::nullopt},
      {"", P, std::nullopt, std::nullopt, std::nullopt},
      {"plan.bin", P, "", "plan.bin", "bin"},
      {"/data/.ovsheets", P, "/data", ".ovsheets", std::nullopt},
      {"/data/a.b.c", P, "/data", "a.b.c", "c"},
      {"/data/a.", P, "/data", "a.", ""},
      {"/data/..", P, "/data", std::nullopt, std::nullopt},
      {"/data/x/.", P, "/data", "x", std::nullopt},
      {"/data\\x.y", P, "/", "data\\x.y", "y"},
      {"C:\\Data\\Set.ovsheets", W, "C:\\Data", "Set.ovsheets", "ovsheets"},
      {"C:\\x", W, "C:\\", "x", std::nullopt},
      {"C:\\", W, std::nullopt, std::nullopt, std::nullopt},
      {"C:/a/b", W, "C:/a", "b", std::nullopt},
      {"\\\\server\\share\\x.txt", W, "\\\\server\\share\\", "x.txt", "txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_parent(c.path, c.style), c.parent) << c.path;
    EXPECT_EQ(path_file_name(c.path, c.style), c.name) << c.path;
    EXPECT_EQ(path_extension(c.path, c.style), c.extension) << c.path;
  }
}

TEST(JsonText, CompactWithReplacement) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01"), R"("a\"b\\c\n\u0001")");
  EXPECT_EQ(json_string("/é\xFF"), "\"/é\xEF\xBF\xBD\"");
  EXPECT_EQ(json_string_array({}), "[]");
  EXPECT_EQ(json_string_array({"/a", "/b c"}), R"(["/a","/b c"])");
}

}  // namespace
}  // namespace ov
