/*
 * Tests how a URL path maps to a file under the app folder, and the helpers this relies on:
 * percent decoding, UTF-8 validation, content-type lookup by extension, and reading a regular file
 * whole. The fixture builds an app folder in which every name a refused path would reach really
 * exists, so each refusal comes from a rule and not from a missing file. It also holds a file
 * outside the folder, an empty folder, a folder named index.html, a symlink leading out, and a
 * FIFO. Each test is a table pairing an input with its one expected result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake/fake_app.h"
#include "platform/text.h"
#include "protocol/app_path.h"

namespace ov {
namespace {

using protocol::read_regular_file;
using testing::TempDir;
using testing::write_text;

class ResolveAppPath : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every refused path below names something that exists, so only the rules refuse it.
    for (const char* name : {"index.html", "docs/index.html", "a b.html", "a+b.html", "x", "y",
                             "x\xC3\xA9.png", "x\xC3.png", "C:/x", "a\\b", "%zz", "%", "%4", "%+5x",
                             "%-5x", "docs/page.html", ".shell/account.html"}) {
      // Each file's content is its own name, which keeps the files' contents distinct from one
      // another.
      write_text(root() / name, name);
    }
    write_text(dir_ / "secret.txt", "outside");
    std::filesystem::create_directories(root() / "empty");
    // This is a folder named index.html, so "/nested/" finds a folder where the index file would
    // be and must be refused.
    std::filesystem::create_directories(root() / "nested/index.html");
    // The link leads to secret.txt outside the app folder. The table still expects "/link.txt" to
    // resolve, to root/link.txt rather than to the target's path.
    std::filesystem::create_symlink(dir_ / "secret.txt", root() / "link.txt");
    // A FIFO exists but is not a regular file, and opening one for reading without O_NONBLOCK
    // blocks until a writer appears. The table expects it to be refused.
    ASSERT_EQ(mkfifo((root() / "pipe").c_str(), 0600), 0);
  }

  std::filesystem::path root() const { return dir_ / "app"; }

  TempDir dir_;
};

// An empty path and "/" both give index.html, and a folder path gets its index.html. Repeated or
// percent-encoded slashes collapse. Any "." or ".." segment is refused, even percent-encoded and
// even when it stays inside: "/x/../y" names an existing y and is still refused. Drive letters,
// backslashes raw or encoded, NUL, malformed escapes, and bytes that decode to invalid UTF-8 are
// refused too.
TEST_F(ResolveAppPath, FollowsTheRulesInOrder) {
  struct Case {
    const char* url_path;
    const char* file;  // relative to the app folder; null when refused
  } cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/docs/", "docs/index.html"},
      {"/docs", "docs/index.html"},
      {"//index.html", "index.html"},
      {"/%2Findex.html", "index.html"},
      {"/%2f%2Findex.html", "index.html"},
      {"/docs//page.html", "docs/page.html"},
      {"/docs/./page.html", "docs/page.html"},
      {"/docs%2Fpage.html", "docs/page.html"},
      {"/a%20b.html", "a b.html"},
      {"/a+b.html", "a+b.html"},
      {"/x%C3%A9.png", "x\xC3\xA9.png"},
      {"/.shell/account.html", ".shell/account.html"},
      {"/link.txt", "link.txt"},  // links are followed, not made canonical
      {"/%2e%2e/secret.txt", nullptr},
      {"/%2E%2E/secret.txt", nullptr},
      {"/../secret.txt", nullptr},
      {"/../x", nullptr},
      {"/x/../y", nullptr},
      {"/docs/..", nullptr},
      {"/./x", nullptr},
      {"/%2e/x", nullptr},
      {"/.", nullptr},
      {"/C:/x", nullptr},
      {"/C%3A/x", nullptr},
      {"/a%5Cb", nullptr},
      {"/a\\b", nullptr},
      {"/a%00b", nullptr},
      {"/%zz", nullptr},
      {"/%", nullptr},
      {"/%4", nullptr},
      {"/x%", nullptr},
      {"/%+5x", nullptr},
      {"/%-5x", nullptr},
      {"/x%C3.png", nullptr},
      {"/x%C0%AF", nullptr},  // overlong "/"
      {"/missing.html", nullptr},
      {"/empty/", nullptr},
      {"/empty", nullptr},
      {"/nested/", nullptr},  // index.html there is a folder
      {"/index.html/", nullptr},
      {"/pipe", nullptr},
  };
  for (const auto& c : cases) {
    auto resolved = resolve_app_path(root(), c.url_path);
    if (c.file) {
      ASSERT_TRUE(resolved) << c.url_path;
      EXPECT_EQ(*resolved, root() / c.file) << c.url_path;
    } else {
      // value_or("") puts a wrongly resolved path into the failure message.
      EXPECT_FALSE(resolved) << c.url_path << " -> " << resolved.value_or("");
    }
  }
}

// Without the app folder, even "/" resolves to nothing.
TEST_F(ResolveAppPath, MissingRootServesNothing) {
  EXPECT_FALSE(resolve_app_path(dir_ / "nowhere", "/"));
  EXPECT_FALSE(resolve_app_path(dir_ / "nowhere", "/index.html"));
}

// Every % must be followed by two hex digits, or the whole text is refused. "%+5" and "% 5" show
// the two characters are checked as hex digits themselves. "+" stays "+" rather than becoming a
// space. "%00" and "%ff" decode to raw bytes without any UTF-8 check.
TEST(PercentDecode, DecodesOnlyWholeEscapes) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  } cases[] = {
      {"", ""},
      {"a+b", "a+b"},
      {"%41%62%2f", "Ab/"},
      {"%00", std::string(1, '\0')},
      {"%ff", "\xFF"},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"a%4g", std::nullopt},
      {"%+5", std::nullopt},
      {"% 5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

// The refused cases cover a truncated sequence, a lone continuation byte, overlong two- and
// three-byte forms, a surrogate, a code point above U+10FFFF, and a five-byte lead.
TEST(IsValidUtf8, RefusesMalformedSequences) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x8E\xA8", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC3", false},
      {"\xA9", false},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", false},
      {"\xE2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

// Only the last extension counts, compared without regard to case: "archive.tar.gz" has no entry
// for "gz" and falls to octet-stream, while "a.js.map" uses "map". ".css" on its own counts as no
// extension, but ".hidden.css" does have one. A dot in a folder name ("dir.js/file") is ignored,
// and non-ASCII extensions match nothing.
TEST(ContentTypeFor, UsesTheExtensionTable) {
  struct Case {
    const char* file;
    const char* type;
  } cases[] = {
      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"},
      {"c.cjs", "text/javascript; charset=utf-8"},
      {"README.md", "text/plain; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"/root/docs/index.html", "text/html; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.js.map", "application/json; charset=utf-8"},
      {"a.xml", "application/xml"},
      {"a.xsd", "application/xml"},
      {"a.svg", "image/svg+xml"},
      {"pic.PNG", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.JpEg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"favicon.ico", "image/x-icon"},
      {"f.ttf", "font/ttf"},
      {"f.otf", "font/otf"},
      {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"d.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      {"c.bcmap", "application/octet-stream"},
      {"f.pfb", "application/octet-stream"},
      {"p.icc", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"a.", "application/octet-stream"},
      {".css", "application/octet-stream"},
      {".hidden.css", "text/css; charset=utf-8"},
      {"dir.js/file", "application/octet-stream"},
      {"a.\xC3\x89", "application/octet-stream"},
      {"a.\xFF", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.file), c.type) << c.file;
}

TEST(ReadRegularFile, ReadsFilesAndRefusesTheRest) {
  TempDir dir;
  // The NUL at 12345 would cut short any read that stopped at a zero byte, and the 300 KiB size
  // makes the file larger than a small read buffer.
  std::string big(300 * 1024, 'x');
  big[12345] = '\0';
  write_text(dir / "big.bin", big);
  write_text(dir / "empty.txt", "");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto data = read_regular_file(dir / "big.bin");
  ASSERT_TRUE(data);
  EXPECT_EQ(std::string(data->begin(), data->end()), big);
  // An empty file gives an empty vector, not nothing. A missing path, a folder and a FIFO give
  // nothing.
  EXPECT_EQ(read_regular_file(dir / "empty.txt"), std::vector<std::uint8_t>{});
  EXPECT_FALSE(read_regular_file(dir / "missing"));
  EXPECT_FALSE(read_regular_file(dir.path()));
  EXPECT_FALSE(read_regular_file(dir / "pipe"));
}

}  // namespace
}  // namespace ov
