/*
 * Exercises the update settings from rule to command. passes_feed_rule decides whether an endpoint
 * and key count as a feed, and parse_prefs reads the saved automatic-update choice. load_updates
 * merges the shell config with data/updates.json into an Updates state. The ov_updates_status and
 * ov_updates_set_auto commands are dispatched through a fake app. The status JSON reports auto as
 * true only when a feed is available; a readable saved choice overrides the config's own auto
 * flag, and an unreadable one is ignored.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "fake/dispatch.h"
#include "fake/fake_app.h"
#include "updates/settings.h"

namespace ov::updates {
namespace {

using ov::testing::FakeApp;
using ov::testing::read_text;
using ov::testing::RecordingResponder;
using ov::testing::TempDir;
using ov::testing::write_text;

TEST(UpdateSettings, FeedRuleNeedsHttpsAndAKey) {
  struct Case {
    const char* endpoint;
    const char* pubkey;
    bool feed;
  } cases[] = {
      {"https://updates.example.com/{{target}}", "RWQ", true},
      {"https://", "k", true},  // an address that is no URL fails later, at check time
      {"https://x", "  \t key \n", true},
      {"HTTPS://updates.example.com", "k", false},
      {"http://updates.example.com", "k", false},
      {" https://updates.example.com", "k", false},
      {"https:/", "k", false},
      {"", "k", false},
      {"https://updates.example.com", "", false},
      {"https://updates.example.com", " \t\r\n", false},
      {"https://updates.example.com", "\u00a0\u2003\u3000\u2028", false},  // Unicode spaces
      {"https://updates.example.com", "\u200b", true},  // zero width space is no white space
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passes_feed_rule(UpdateConfig{c.endpoint, c.pubkey, false}), c.feed)
        << c.endpoint << " / " << c.pubkey;
  }
}

// Two forms count as a choice: an object whose single "auto" key holds a boolean, or an array
// holding exactly one boolean. Other keys in the object are ignored, even when they repeat, and
// white space around the document is allowed. Everything else gives no choice. That includes a
// repeated "auto", a string or number value, a bare boolean, a byte order mark, trailing text and
// truncated input.
TEST(UpdateSettings, ReadsTheSavedChoiceInItsTwoForms) {
  struct Case {
    const char* text;
    std::optional<bool> choice;
  } cases[] = {
      {R"({"auto":true})", true},
      {R"({"auto":false,"other":[1,{"x":2}]})", false},
      {R"( {"other":1,"other":2,"auto":true} )", true},
      {"[false]", false},
      {"\t\r\n[true]\n", true},
      {R"({"auto":null})", std::nullopt},
      {R"({"Auto":true})", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"auto":true,"auto":true})", std::nullopt},
      {R"({"auto":"true"})", std::nullopt},
      {R"({"auto":1})", std::nullopt},
      {"[]", std::nullopt},
      {"[null]", std::nullopt},
      {"[true,false]", std::nullopt},
      {"true", std::nullopt},
      {"", std::nullopt},
      {"\xEF\xBB\xBF{\"auto\":true}", std::nullopt},
      {R"({"auto":true} x)", std::nullopt},
      {R"({"auto":true)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_prefs(c.text), c.choice) << c.text;
}

// load writes updates.json only when text is given, then builds the state from the shell config
// with dir/data as the data folder.
class UpdateState : public ::testing::Test {
 protected:
  std::shared_ptr<Updates> load(const char* shell_json, const char* updates_json = nullptr) {
    if (updates_json) write_text(dir / "data/updates.json", updates_json);
    return load_updates(parse_shell_config(shell_json), dir / "data");
  }
  TempDir dir;
};

// available needs a shell "updates" entry that passes the feed rule, in object form or in array
// form [endpoint, key, auto]. A string entry, or an object with a null auto, yields the defaults.
// auto is the saved choice when the file parses, otherwise the config flag. So feed_auto with "[]"
// or a duplicate key stays true, and feed_manual with "[true]" turns true.
TEST_F(UpdateState, StatusFollowsTheFeedAndTheSavedChoice) {
  const char* feed_auto =
      R"({"updates":{"endpoint":"https://u.example","pubkey":"k","auto":true}})";
  const char* feed_manual = R"({"updates":["https://u.example","k"]})";
  struct Case {
    const char* shell_json;
    const char* updates_json;  // nullptr: no file
    const char* status;
  } cases[] = {
      {"{}", nullptr, R"({"available":false,"auto":false})"},
      {R"({"updates":null})", nullptr, R"({"available":false,"auto":false})"},
      {R"({"updates":{}})", nullptr, R"({"available":false,"auto":false})"},
      {R"({"updates":{"endpoint":"http://u.example","pubkey":"k","auto":true}})", nullptr,
       R"({"available":false,"auto":false})"},
      {R"({"updates":{"endpoint":"https://u.example","pubkey":"k","auto":null}})", nullptr,
       R"({"available":false,"auto":false})"},  // shell.json falls back to its defaults
      {R"({"updates":"https://u.example"})", nullptr, R"({"available":false,"auto":false})"},
      {feed_auto, nullptr, R"({"available":true,"auto":true})"},
      {feed_manual, nullptr, R"({"available":true,"auto":false})"},
      {feed_manual, "[true]", R"({"available":true,"auto":true})"},
      {feed_auto, R"({"auto":false,"x":1})", R"({"available":true,"auto":false})"},
      {feed_auto, "[false]", R"({"available":true,"auto":false})"},
      {feed_auto, R"({"auto":null})", R"({"available":true,"auto":true})"},
      {feed_auto, "[]", R"({"available":true,"auto":true})"},
      {feed_auto, "[false,false]", R"({"available":true,"auto":true})"},
      {feed_auto, R"({"auto":false,"auto":false})", R"({"available":true,"auto":true})"},
      {feed_auto, "false", R"({"available":true,"auto":true})"},
      {feed_auto, "", R"({"available":true,"auto":true})"},
      {"{}", "[true]", R"({"available":false,"auto":false})"},  // no feed: never automatic
  };
  for (const auto& c : cases) {
    // Clearing the folder keeps the previous case's updates.json from leaking into this one.
    std::filesystem::remove_all(dir / "data");
    auto updates = load(c.shell_json, c.updates_json);
    EXPECT_EQ(updates_status_json(*updates), c.status)
        << c.shell_json << " / " << (c.updates_json ? c.updates_json : "(no file)");
    // Loading alone never leaves the state marked busy, whatever the inputs.
    EXPECT_FALSE(updates->busy);
  }
}

// The key keeps its surrounding white space, and the endpoint keeps its "{{arch}}" placeholder
// unexpanded. The saved choice is read even with no feed, so "[false]" still gives saved_auto
// false. Without a data folder there is no prefs_path at all.
TEST_F(UpdateState, KeepsTheKeyAsGivenAndReadsTheChoiceWithoutAFeed) {
  auto updates = load(R"({"updates":["https://u.example/{{arch}}"," key\n",true]})");
  ASSERT_TRUE(updates->config);
  EXPECT_EQ(updates->config->pubkey, " key\n");
  EXPECT_EQ(updates->config->endpoint, "https://u.example/{{arch}}");
  EXPECT_EQ(updates->prefs_path, dir / "data/updates.json");

  auto without_feed = load("{}", "[false]");
  EXPECT_EQ(without_feed->saved_auto, false);
  EXPECT_FALSE(load_updates(parse_shell_config("{}"), std::nullopt)->prefs_path);
}

// The first document nests a million brackets and must come back as no choice, so the status falls
// back to the config's true. The second check shows that 100 levels inside an ignored key still
// parse, giving false.
TEST_F(UpdateState, ADeeplyNestedPreferenceFileIsNoChoice) {
  // A broken or hostile updates.json must never stop the start.
  const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
  auto updates = load(R"({"updates":["https://u.example","k",true]})", deep.c_str());
  EXPECT_EQ(updates->saved_auto, std::nullopt);
  EXPECT_EQ(updates_status_json(*updates), R"({"available":true,"auto":true})");
  EXPECT_EQ(
      parse_prefs(R"({"auto":false,"x":)" + std::string(100, '[') + std::string(100, ']') + "}"),
      false);
}

// SetUp builds the "main" window that every call is sent from. use manages a fresh Updates state,
// and call dispatches a JSON command and waits for its single answer.
class UpdateCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    WindowSpec window_spec;
    window_spec.label = "main";
    main = *app.build_window(window_spec);
  }
  void use(const char* shell_json, std::optional<std::filesystem::path> data) {
    app.state().manage(load_updates(parse_shell_config(shell_json), data));
  }
  testing::CallAnswer call(const std::string& name, const std::string& args) {
    return testing::dispatch_and_wait(
        app, testing::json_call(name, args, main, std::make_shared<RecordingResponder>()));
  }

  TempDir dir;
  FakeApp app;
  WindowPtr main;
};

// Without a feed the answer still says auto false. Even so, the choice is stored in memory and
// written as {"auto":true}, creating the missing "deeper" folder on the way.
TEST_F(UpdateCommands, SetAutoStoresAndWritesTheChoiceEvenWithoutAFeed) {
  use("{}", dir / "data/deeper");
  EXPECT_EQ(call("ov_updates_status", "{}").json, R"({"available":false,"auto":false})");
  EXPECT_EQ(call("ov_updates_set_auto", R"({"on":true})").json,
            R"({"available":false,"auto":false})");
  EXPECT_EQ(read_text(dir / "data/deeper/updates.json"), R"({"auto":true})");
  EXPECT_EQ(app.state().get<Updates>().saved_auto, true);
}

// Unknown argument keys are ignored. Each change rewrites the whole file in object form, and the
// status afterwards reports the last choice.
TEST_F(UpdateCommands, SetAutoAnswersWithTheNewChoice) {
  use(R"({"updates":{"endpoint":"https://u.example","pubkey":"k","auto":true}})", dir / "data");
  EXPECT_EQ(call("ov_updates_set_auto", R"({"on":false,"extra":1})").json,
            R"({"available":true,"auto":false})");
  EXPECT_EQ(read_text(dir / "data/updates.json"), R"({"auto":false})");
  EXPECT_EQ(call("ov_updates_set_auto", R"({"on":true})").json,
            R"({"available":true,"auto":true})");
  EXPECT_EQ(read_text(dir / "data/updates.json"), R"({"auto":true})");
  EXPECT_EQ(call("ov_updates_status", "{}").json, R"({"available":true,"auto":true})");
}

// The file's [true] overrides the config's false. Each refused argument set yields an error naming
// the command and leaves the file, saved_auto and the status untouched.
TEST_F(UpdateCommands, SetAutoRefusesAnythingButABoolean) {
  write_text(dir / "data/updates.json", "[true]");
  use(R"({"updates":{"endpoint":"https://u.example","pubkey":"k","auto":false}})", dir / "data");
  const char* refused[] = {R"({})", R"({"on":null})", R"({"on":"false"})", R"({"on":0})"};
  for (const char* args : refused) {
    auto answer = call("ov_updates_set_auto", args);
    ASSERT_TRUE(answer.error) << args;
    EXPECT_NE(answer.error->find("ov_updates_set_auto"), std::string::npos) << *answer.error;
  }
  EXPECT_EQ(*call("ov_updates_set_auto", "{}").error,
            "command ov_updates_set_auto missing required key on");
  EXPECT_EQ(read_text(dir / "data/updates.json"), "[true]");
  EXPECT_EQ(app.state().get<Updates>().saved_auto, true);
  EXPECT_EQ(call("ov_updates_status", "{}").json, R"({"available":true,"auto":true})");
}

// A regular file stands where the data folder's parent should be, so writing fails and nothing is
// created. The answer still reports the new choice, and the same happens when there is no data
// folder at all.
TEST_F(UpdateCommands, AChoiceThatCannotBeWrittenStillHoldsForThisRun) {
  write_text(dir / "blocker", "a file where the data folder should be");
  use(R"({"updates":["https://u.example","k",true]})", dir / "blocker/data");
  EXPECT_EQ(call("ov_updates_set_auto", R"({"on":false})").json,
            R"({"available":true,"auto":false})");
  EXPECT_FALSE(std::filesystem::exists(dir / "blocker/data"));

  use(R"({"updates":["https://u.example","k",true]})", std::nullopt);
  EXPECT_EQ(call("ov_updates_set_auto", R"({"on":false})").json,
            R"({"available":true,"auto":false})");
}

}  // namespace
}  // namespace ov::updates
