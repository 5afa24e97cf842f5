/*
 * Tests how the shell's settings are read: parse_shell_config on text, load_shell_config on the
 * file beside an app folder, and make_shell_flags on the script it builds from the result. Text
 * comes either as an object with seven known keys or as an array whose positions stand for the
 * same fields. Any fault in the text yields the whole default record, not a partly filled one.
 * Records are compared through describe, which puts every field into one string, so any field that
 * differs shows in the failure message.
 */
#include "protocol/shell_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "fake/fake_app.h"

namespace ov {
namespace {

using testing::TempDir;
using testing::write_text;

// Unset account and absent updates print as "-", which keeps them apart from false and from empty
// updates. Headers print in the container's iteration order, so expected lists are written sorted
// by name.
std::string describe(const ShellConfig& c) {
  std::ostringstream out;
  out << "app=" << c.app << " name=" << c.name << " version=" << c.version << " headers={";
  for (const auto& [k, v] : c.headers) out << k << ":" << v << ";";
  out << "} suite=" << c.suite
      << " account=" << (c.account ? (*c.account ? "true" : "false") : "-");
  if (c.updates) {
    out << " updates={" << c.updates->endpoint << "," << c.updates->pubkey << ","
        << c.updates->automatic << "}";
  } else {
    out << " updates=-";
  }
  return out.str();
}

// The baseline that every rejected or unreadable input must equal exactly.
std::string describe_default() { return describe(ShellConfig{}); }

// Starts from a default record and applies the edit, so each expected case names only the fields
// that differ.
ShellConfig with(std::function<void(ShellConfig&)> edit) {
  ShellConfig c;
  edit(c);
  return c;
}

TEST(ParseShellConfig, ReadsTheAcceptedForms) {
  struct Case {
    const char* text;
    ShellConfig expected;
  };
  // An object around 100 nested arrays, 101 levels deep, is accepted. The 201 levels of too_deep
  // below are refused, so the nesting limit lies between those counts.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string deep_unknown = R"({"x":)" + deep + R"(,"suite":true})";
  Case cases[] = {
      {"{}", {}},
      {"[]", {}},
      {" \t\r\n{} \n", {}},
      {R"({"app":"draw","name":"Draw","version":"1.2.0","headers":{"X-A":"1"},"suite":true,)"
       R"("account":false,"updates":{"endpoint":"https://u/{{target}}","pubkey":"K","auto":true}})",
       with([](ShellConfig& c) {
         c.app = "draw", c.name = "Draw", c.version = "1.2.0", c.headers = {{"X-A", "1"}};
         c.suite = true, c.account = false,
         c.updates = UpdateConfig{"https://u/{{target}}", "K", true};
       })},
      {R"({"account":null})", {}},
      {R"({"account":true})", with([](ShellConfig& c) { c.account = true; })},
      {R"({"updates":null})", {}},
      {R"({"updates":{}})", with([](ShellConfig& c) { c.updates = UpdateConfig{}; })},
      {R"({"updates":[]})", with([](ShellConfig& c) { c.updates = UpdateConfig{}; })},
      {R"({"updates":["e"]})", with([](ShellConfig& c) {
         // Array-form updates are positional: endpoint, pubkey, auto. Trailing elements that are
         // missing take the defaults "", "" and false.
         c.updates = UpdateConfig{"e", "", false};
       })},
      {R"({"updates":["e","k",true]})", with([](ShellConfig& c) {
         c.updates = UpdateConfig{"e", "k", true};
       })},
      {R"({"updates":{"pubkey":"k","Auto":1,"extra":[{"a":1,"a":2}]}})", with([](ShellConfig& c) {
         // Keys inside updates are case-sensitive, so "Auto" is an unknown key and is skipped.
         // Skipping also passes over duplicate keys nested in its value, whereas a repeated known
         // key such as endpoint is refused.
         c.updates = UpdateConfig{"", "k", false};
       })},
      // Not one of the seven keys: skipped with its value, duplicates in it included.
      {R"({"App":5,"other":[{"a":1},{"a":1,"a":2}],"suite":true})",
       with([](ShellConfig& c) { c.suite = true; })},
      {deep_unknown.c_str(), with([](ShellConfig& c) { c.suite = true; })},
      {R"(["a","b","c"])",
       with([](ShellConfig& c) { c.app = "a", c.name = "b", c.version = "c"; })},
      {R"(["a","b","c",{"H":"v"},true,null,["e","k"]])", with([](ShellConfig& c) {
         // The array form's positions are app, name, version, headers, suite, account and updates,
         // and a null account leaves account unset. Eight elements, a non-string app or a null
         // suite make the text invalid.
         c.app = "a", c.name = "b", c.version = "c", c.headers = {{"H", "v"}}, c.suite = true;
         c.updates = UpdateConfig{"e", "k", false};
       })},
      {R"(["","","",{},false,false])", with([](ShellConfig& c) { c.account = false; })},
      // A repeated header name keeps its last value; names are case-sensitive keys.
      {R"({"headers":{"X-B":"1","X-A":"2","X-B":"3"}})", with([](ShellConfig& c) {
         // The result keeps X-B's last value, 3, and sorts X-A first.
         c.headers = {{"X-A", "2"}, {"X-B", "3"}};
       })},
      {R"({"headers":{"x-a":"1","X-A":"2"}})", with([](ShellConfig& c) {
         // "X-A" sorts before "x-a" because upper-case letters come first in byte order.
         c.headers = {{"X-A", "2"}, {"x-a", "1"}};
       })},
      // Texts stay exactly as written, unusable header texts included.
      {R"({"name":" Draw ","headers":{"Bad Name":"a\nb"}})", with([](ShellConfig& c) {
         c.name = " Draw ", c.headers = {{"Bad Name", "a\nb"}};
       })},
      {R"({"name":"Zeichn\u00e9"})", with([](ShellConfig& c) { c.name = "Zeichn\xC3\xA9"; })},
  };
  // The input text is printed with any failure so the failing case is named.
  for (const auto& c : cases) {
    EXPECT_EQ(describe(parse_shell_config(c.text)), describe(c.expected)) << c.text;
  }
}

TEST(ParseShellConfig, AnyFaultGivesTheWholeDefaultRecord) {
  // A top-level object around 200 nested arrays, 201 levels in all, passes the limit, so even a
  // valid suite before it is lost.
  const std::string too_deep =
      R"({"suite":true,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
  const char* cases[] = {
      // Bad values beside a valid `suite`, which must not survive.
      R"({"suite":true,"name":null})",
      R"({"suite":true,"app":5})",
      R"({"suite":true,"version":false})",
      R"({"suite":null})",
      R"({"suite":"true"})",
      R"({"suite":1})",
      R"({"suite":true,"headers":null})",
      R"({"suite":true,"headers":[]})",
      R"({"suite":true,"headers":{"X-A":1}})",
      R"({"suite":true,"headers":{"X-A":null}})",
      R"({"suite":true,"account":"false"})",
      R"({"suite":true,"account":0})",
      R"({"suite":true,"updates":"https://u"})",
      R"({"suite":true,"updates":1})",
      R"({"suite":true,"updates":true})",
      R"({"suite":true,"updates":{"endpoint":null}})",
      R"({"suite":true,"updates":{"pubkey":7}})",
      R"({"suite":true,"updates":{"auto":null}})",
      R"({"suite":true,"updates":{"auto":"true"}})",
      R"({"suite":true,"updates":{"endpoint":"a","endpoint":"b"}})",
      R"({"suite":true,"updates":["e","k",true,1]})",
      R"({"suite":true,"updates":[null]})",
      // Duplicate keys at the top level.
      R"({"suite":true,"suite":true})",
      R"({"suite":true,"other":1,"other":2})",
      // Array form.
      R"(["a","b","c",{},true,null,null,"x"])",
      R"([true])",
      R"(["a","b","c",{},null])",
      // Not one strict JSON object or array.
      "",
      "   ",
      "null",
      "true",
      "42",
      R"("text")",
      "\xEF\xBB\xBF{\"suite\":true}",
      R"({"suite":true} x)",
      R"({"suite":true}{})",
      R"({"suite":true}])",
      R"({"suite":true,})",
      "/* c */{\"suite\":true}",
      "\f{\"suite\":true}",
      "{\"suite\":true,\"name\":\"\xC3\"}",
      R"({"suite":true,"name":"\ud800"})",
      R"({"suite":true,"x":1e400})",
      too_deep.c_str(),
  };
  // Each case must equal the default record in every field, suite included.
  for (const char* text : cases) {
    EXPECT_EQ(describe(parse_shell_config(text)), describe_default()) << text;
  }
}

class LoadShellConfig : public ::testing::Test {
 protected:
  // The working folder is saved and restored because one test changes it, and later tests in the
  // same process would otherwise resolve relative paths from there.
  void SetUp() override { saved_ = std::filesystem::current_path(); }
  void TearDown() override { std::filesystem::current_path(saved_); }

  TempDir dir_;
  std::filesystem::path saved_;
};

// The file is read from the folder above the app folder, never from inside it. A trailing slash or
// "/." means the same folder, and an app folder that does not exist still gets its parent's file.
TEST_F(LoadShellConfig, ReadsShellJsonBesideTheAppFolder) {
  write_text(dir_ / "shell.json", R"({"name":"Beside"})");
  write_text(dir_ / "app/shell.json", R"({"name":"Inside"})");
  const auto app = dir_.path() / "app";
  for (const std::filesystem::path& folder :
       {app, std::filesystem::path(app.string() + "/"), app / ".", dir_.path() / "missing"}) {
    EXPECT_EQ(load_shell_config(folder).name, "Beside") << folder;
  }
}

TEST_F(LoadShellConfig, RelativeAppFoldersUseTheWorkingFolder) {
  write_text(dir_ / "shell.json", R"({"name":"Working"})");
  write_text(dir_ / "app/shell.json", R"({"name":"Inside"})");
  std::filesystem::current_path(dir_.path());
  EXPECT_EQ(load_shell_config("app").name, "Working");
  EXPECT_EQ(load_shell_config("app/").name, "Working");
  EXPECT_EQ(load_shell_config(".").name, "Working");
  // One level deeper, so the file read is the one inside app. "." resolves to the same file as
  // "app".
  EXPECT_EQ(load_shell_config("app/sub").name, "Inside");
  EXPECT_EQ(load_shell_config("./app").name, "Working");
  // A folder with nothing above it has no shell.json, even with one in the working folder.
  EXPECT_EQ(load_shell_config("").name, "");
  EXPECT_EQ(load_shell_config("/").name, "");
  EXPECT_EQ(load_shell_config("//").name, "");
}

// A missing file, a folder named shell.json, a FIFO with no writer and a file that fails parsing
// each give the default record.
TEST_F(LoadShellConfig, UnreadableFilesGiveDefaults) {
  const auto app = dir_.path() / "app";
  EXPECT_EQ(describe(load_shell_config(app)), describe_default());  // missing

  std::filesystem::create_directories(dir_ / "shell.json");
  EXPECT_EQ(describe(load_shell_config(app)), describe_default());  // a folder
  std::filesystem::remove(dir_ / "shell.json");

  // A pipe with no writer must not hold start-up.
  ASSERT_EQ(mkfifo((dir_ / "shell.json").c_str(), 0600), 0);
  EXPECT_EQ(describe(load_shell_config(app)), describe_default());
  std::filesystem::remove(dir_ / "shell.json");

  // A readable file goes through the same strict parse, so a repeated key discards the whole file.
  write_text(dir_ / "shell.json", R"({"suite":true,"suite":false})");
  EXPECT_EQ(describe(load_shell_config(app)), describe_default());
}

// An unset account is written as true, and the keys always appear as account then suite.
TEST(MakeShellFlags, WritesTheExactScript) {
  struct Case {
    std::optional<bool> account;
    bool suite;
    const char* script;
  } cases[] = {
      {std::nullopt, false, "window.__ovShellFlags=Object.freeze({account:true,suite:false});"},
      {true, false, "window.__ovShellFlags=Object.freeze({account:true,suite:false});"},
      {false, true, "window.__ovShellFlags=Object.freeze({account:false,suite:true});"},
      {std::nullopt, true, "window.__ovShellFlags=Object.freeze({account:true,suite:true});"},
      {false, false, "window.__ovShellFlags=Object.freeze({account:false,suite:false});"},
  };
  for (const auto& c : cases) {
    ShellConfig config;
    config.account = c.account;
    config.suite = c.suite;
    EXPECT_EQ(make_shell_flags(config).script, c.script);
  }
  // Through the parser, {"account":null} leaves account unset, which gives the same script as an
  // absent key.
  EXPECT_EQ(make_shell_flags(parse_shell_config(R"({"suite":true,"account":false})")).script,
            "window.__ovShellFlags=Object.freeze({account:false,suite:true});");
  EXPECT_EQ(make_shell_flags(parse_shell_config(R"({"account":null})")).script,
            "window.__ovShellFlags=Object.freeze({account:true,suite:false});");
}

}  // namespace
}  // namespace ov
