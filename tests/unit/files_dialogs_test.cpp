/*
 * Tests the open, save and folder dialog commands by dispatching JSON calls to a fake app, which
 * records each dialog request and replies from a queue of prepared answers. The shared Grants
 * object shows what each command granted. Answers must be queued with answer_next before the call
 * that uses them; with nothing queued, the dialog comes back cancelled and the command answers
 * null. The option reader is also tested on its own, as is the prompt that asks where a download
 * should go.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake/dispatch.h"
#include "fake/fake_app.h"
#include "files/dialogs.h"
#include "files/downloads.h"
#include "files/grants.h"
#include "main/command_table.h"

namespace ov {
namespace {

using testing::FakeApp;
using testing::RecordingResponder;

using Paths = std::vector<std::string>;

using Answer = testing::CallAnswer;

class DialogCommands : public ::testing::Test {
 protected:
  // The commands are expected to record into this same Grants object through the app state, so the
  // tests can read grants->lists afterwards.
  void SetUp() override {
    app.state().manage(grants);
    WindowSpec window_spec;
    window_spec.label = "main";
    main = *app.build_window(window_spec);
  }

  // Every call, including those with bad arguments, must be recognised and answered. The tests
  // then check either the json or the error field of the returned answer.
  Answer call(const std::string& name, const std::string& args) {
    Answer answer = testing::dispatch_and_wait(
        app, testing::json_call(name, args, main, std::make_shared<RecordingResponder>()));
    EXPECT_TRUE(answer.recognised);
    EXPECT_TRUE(answer.answered);
    return answer;
  }
  // A nullopt answer stands for a cancelled dialog. Queued answers are consumed by later dialogs,
  // so a test can set up a reply before calling a command.
  void answer_next(std::optional<Paths> paths) { app.dialogs_.answers.push_back(std::move(paths)); }
  const DialogRequest& last_request() { return app.dialogs_.requests.back(); }

  FakeApp app;
  std::shared_ptr<Grants> grants = std::make_shared<Grants>();
  WindowPtr main;
};

// With empty options only the parent window is set, and multiple defaults to false.
TEST_F(DialogCommands, OpenWithoutOptionsPicksOneFile) {
  EXPECT_EQ(call("ov_open_dialog", R"({"opts":{}})").json, "null");  // cancelled
  ASSERT_EQ(app.dialogs_.requests.size(), 1u);
  EXPECT_EQ(app.dialogs_.multiple_flags, std::vector<bool>{false});
  const DialogRequest& request = last_request();
  EXPECT_EQ(request.parent, main);
  EXPECT_FALSE(request.title);
  EXPECT_TRUE(request.filters.empty());
  EXPECT_FALSE(request.start_folder);
  EXPECT_FALSE(request.suggested_name);
}

// ".png" and "..jpg" lose all their leading dots. "", "." and ".." become empty and are dropped,
// and "Nothing" is left with no extensions, so the whole filter goes. The [name, extensions] array
// form is accepted beside the object form.
TEST_F(DialogCommands, FiltersLoseLeadingDotsAndEmptyOnes) {
  call("ov_open_dialog", R"({"opts":{"title":"Pick","filters":[
      {"name":"Images","extensions":[".png","..jpg","."]},
      {"name":"Nothing","extensions":["",".."]},
      ["Sheets",["ovsheets"]]]}})");
  const DialogRequest& request = last_request();
  EXPECT_EQ(request.title, "Pick");
  ASSERT_EQ(request.filters.size(), 2u);
  EXPECT_EQ(request.filters[0].name, "Images");
  EXPECT_EQ(request.filters[0].extensions, (Paths{"png", "jpg"}));
  EXPECT_EQ(request.filters[1].name, "Sheets");
  EXPECT_EQ(request.filters[1].extensions, Paths{"ovsheets"});
}

// A grant puts its path at the front of the list, so the newest picks lead.
TEST_F(DialogCommands, OpenGrantsWhatWasPicked) {
  answer_next(Paths{"/data/one.png"});
  EXPECT_EQ(call("ov_open_dialog", R"({"opts":{"multiple":true}})").json, R"(["/data/one.png"])");
  EXPECT_EQ(app.dialogs_.multiple_flags, std::vector<bool>{true});

  // The URL is not a local path, so it is left out of the reply and not granted.
  answer_next(Paths{"/data/Set.ovsheets", "/x/b.txt", "https://example.com/c"});
  EXPECT_EQ(call("ov_open_dialog", R"({"opts":{"multiple":true}})").json,
            R"(["/data/Set.ovsheets","/x/b.txt"])");
  // Newest first: b.txt is granted after Set.ovsheets in the second call, and both come after the
  // first call's one.png. Opening a .ovsheets file also grants its folder, which gives /data in
  // dirs.
  EXPECT_EQ(grants->lists.files, (Paths{"/x/b.txt", "/data/Set.ovsheets", "/data/one.png"}));
  EXPECT_EQ(grants->lists.dirs, Paths{"/data"});

  // A pick that holds only non-local entries answers null, the same as a cancel.
  answer_next(Paths{"https://example.com/only"});
  EXPECT_EQ(call("ov_open_dialog", R"({"opts":{}})").json, "null");
  // With multiple false, only the first picked path is returned, even when the dialog replies with
  // more.
  answer_next(Paths{"/a.txt", "/b.txt"});
  EXPECT_EQ(call("ov_open_dialog", R"({"opts":{"multiple":false}})").json, R"(["/a.txt"])");
}

// The start folder is offered only when the parent of defaultPath is granted; /data/sub is covered
// by the /data grant. The suggested name is the file name whether or not its folder is granted. A
// path with "..", a bare "/" or an empty string gives no start folder.
TEST_F(DialogCommands, SaveStartsInTheFolderOnlyOfAGrantedPath) {
  grant_folder(*grants, "/data");
  struct Case {
    std::string opts;
    std::optional<std::string> start_folder;
    std::optional<std::string> suggested_name;
  };
  const std::vector<Case> cases = {
      {R"({})", std::nullopt, std::nullopt},
      {R"({"defaultPath":null})", std::nullopt, std::nullopt},
      {R"({"defaultPath":""})", std::nullopt, std::nullopt},
      {R"({"defaultPath":"drawing.ovsheets"})", std::nullopt, "drawing.ovsheets"},
      {R"({"defaultPath":"/data/drawing.ovsheets"})", "/data", "drawing.ovsheets"},
      {R"({"defaultPath":"/data/sub/x.bin"})", "/data/sub", "x.bin"},
      {R"({"defaultPath":"/other/drawing.ovsheets"})", std::nullopt, "drawing.ovsheets"},
      {R"({"defaultPath":"/data/../etc/x"})", std::nullopt, "x"},
      {R"({"defaultPath":"/"})", std::nullopt, std::nullopt},
  };
  // Nothing is queued, so every save call answers null, and the tests look only at the recorded
  // request.
  for (const auto& c : cases) {
    EXPECT_EQ(call("ov_save_dialog", R"({"opts":)" + c.opts + "}").json, "null") << c.opts;
    EXPECT_EQ(last_request().start_folder, c.start_folder) << c.opts;
    EXPECT_EQ(last_request().suggested_name, c.suggested_name) << c.opts;
    EXPECT_EQ(last_request().parent, main);
  }
}

// Save grants only the chosen file, even a .ovsheets one, and never its folder.
TEST_F(DialogCommands, SaveGrantsOnlyTheFile) {
  answer_next(Paths{"/data/Set.ovsheets"});
  EXPECT_EQ(call("ov_save_dialog", R"({"opts":{"title":"Save as"}})").json,
            R"("/data/Set.ovsheets")");
  EXPECT_EQ(last_request().title, "Save as");
  EXPECT_EQ(grants->lists.files, Paths{"/data/Set.ovsheets"});
  EXPECT_TRUE(grants->lists.dirs.empty());
  // A relative answer is refused: the reply is null and the file list keeps its single entry.
  answer_next(Paths{"not/local"});
  EXPECT_EQ(call("ov_save_dialog", R"({"opts":{}})").json, "null");
  EXPECT_EQ(grants->lists.files.size(), 1u);
}

// A folder grant covers every path beneath it, however deep.
TEST_F(DialogCommands, FolderGrantsTheFolder) {
  answer_next(Paths{"/work/Project"});
  EXPECT_EQ(call("ov_open_folder_dialog", R"({"opts":{"title":"Folder"}})").json,
            R"("/work/Project")");
  EXPECT_EQ(last_request().title, "Folder");
  EXPECT_EQ(grants->lists.dirs, Paths{"/work/Project"});
  EXPECT_TRUE(grants->lists.files.empty());
  EXPECT_TRUE(is_granted(*grants, "/work/Project/deep/x.txt"));
  EXPECT_EQ(call("ov_open_folder_dialog", R"({"opts":{}})").json, "null");
}

// Each case fails while the arguments are being read. The empty request list at the end shows that
// no dialog was opened for any of them.
TEST_F(DialogCommands, ArgumentErrors) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;
  };
  const std::string open = "invalid args `opts` for command `ov_open_dialog`: ";
  // The array form of opts is positional and takes at most four elements. A repeated key in the
  // object form is an error, not a case of the last one winning.
  const std::vector<Case> cases = {
      {"ov_open_dialog", "{}", "command ov_open_dialog missing required key opts"},
      {"ov_open_dialog", R"({"opts":null})",
       open + "invalid type: null, expected struct DialogOpts"},
      {"ov_open_dialog", R"({"opts":{"multiple":null}})",
       open + "invalid type: null, expected a boolean"},
      {"ov_open_dialog", R"({"opts":{"filters":{}}})",
       open + "invalid type: an object, expected a sequence"},
      {"ov_open_dialog", R"({"opts":{"filters":[{"extensions":[]}]}})",
       open + "missing field `name`"},
      {"ov_open_dialog", R"({"opts":{"filters":[["a"]]}})",
       open + "invalid length 1, expected struct Filter with 2 elements"},
      {"ov_open_dialog", R"({"opts":[false,[],null,null,null]})",
       open + "invalid length 5, expected struct DialogOpts with at most 4 elements"},
      {"ov_save_dialog", R"({"opts":{"defaultPath":7}})",
       "invalid args `opts` for command `ov_save_dialog`: invalid type: an integer, expected a "
       "string"},
      {"ov_open_folder_dialog", R"({"opts":{"title":"a","title":"b"}})",
       "invalid args `opts` for command `ov_open_folder_dialog`: duplicate field `title`"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.name, c.args).error, c.error) << c.args;
  EXPECT_TRUE(app.dialogs_.requests.empty());
}

// In object form, unknown keys are ignored and a null title counts as absent. In array form the
// order is [multiple, filters, title, defaultPath], and a shorter prefix is allowed.
TEST(DialogOptsReader, ObjectAndArrayForms) {
  struct Case {
    std::string text;
    bool multiple;
    std::size_t filters;
    std::optional<std::string> title;
    std::optional<std::string> default_path;
  };
  const std::vector<Case> cases = {
      {R"({})", false, 0, std::nullopt, std::nullopt},
      {R"({"multiple":true,"other":[1,2],"title":null})", true, 0, std::nullopt, std::nullopt},
      {R"({"filters":[{"name":"a","extensions":["x"]}],"defaultPath":"/p"})", false, 1,
       std::nullopt, "/p"},
      {R"([])", false, 0, std::nullopt, std::nullopt},
      {R"([true])", true, 0, std::nullopt, std::nullopt},
      {R"([false,[["n",["e"]]],"T","/d"])", false, 1, "T", "/d"},
  };
  for (const auto& c : cases) {
    auto value = parse_json_strict(c.text);
    ASSERT_TRUE(value) << c.text;
    DialogOpts opts = read_dialog_opts(*value);
    EXPECT_EQ(opts.multiple, c.multiple) << c.text;
    EXPECT_EQ(opts.filters.size(), c.filters) << c.text;
    EXPECT_EQ(opts.title, c.title) << c.text;
    EXPECT_EQ(opts.default_path, c.default_path) << c.text;
  }
  // Each input here must throw RecordError: null in the multiple position, null or non-object
  // filters, a non-string extension or name, or a bare string in place of opts.
  for (const char* bad : {R"([null])", R"({"filters":null})", R"({"filters":[7]})",
                          R"({"filters":[{"name":"a","extensions":[1]}]})",
                          R"({"filters":[{"name":1,"extensions":[]}]})", R"("x")"}) {
    auto value = parse_json_strict(bad);
    ASSERT_TRUE(value);
    EXPECT_THROW(read_dialog_opts(*value), RecordError) << bad;
  }
}

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    app.state().manage(grants);
    WindowSpec window_spec;
    window_spec.label = "popup-0";
    popup = *app.build_window(window_spec);
  }
  FakeApp app;
  std::shared_ptr<Grants> grants = std::make_shared<Grants>();
  WindowPtr popup;
};

TEST_F(Downloads, FinishedNeedsNothing) {
  // Finished events need no dialog. The call returns true and leaves the destination as it was.
  DownloadEvent event{DownloadEvent::Kind::Finished, "https://x/report.pdf", "/dl/report.pdf"};
  EXPECT_TRUE(ask_download_destination(app, *popup, event));
  EXPECT_TRUE(app.dialogs_.requests.empty());
  EXPECT_EQ(event.destination, "/dl/report.pdf");
}

// Even with no grants, the download dialog starts in the folder of the proposed destination,
// unlike the save command, which needs a granted folder. A cancel returns false, keeps the
// proposed destination and grants nothing.
TEST_F(Downloads, CancelDropsTheDownloadAndGrantsNothing) {
  DownloadEvent event{DownloadEvent::Kind::Requested, "https://x/report.pdf",
                      "/home/me/Downloads/report.pdf"};
  EXPECT_FALSE(ask_download_destination(app, *popup, event));
  ASSERT_EQ(app.dialogs_.requests.size(), 1u);
  const DialogRequest& request = app.dialogs_.requests[0];
  EXPECT_EQ(request.title, "Save");
  EXPECT_EQ(request.parent, popup);
  EXPECT_EQ(request.start_folder, "/home/me/Downloads");
  EXPECT_EQ(request.suggested_name, "report.pdf");
  EXPECT_TRUE(grants->lists.files.empty());
  EXPECT_EQ(event.destination, "/home/me/Downloads/report.pdf");
}

TEST_F(Downloads, ChosenFileIsGrantedAndBecomesTheDestination) {
  app.dialogs_.answers.push_back(Paths{"/data/Report.pdf"});
  // The chosen path replaces the destination and is granted as a file only. A proposal that is
  // only a name gives a suggested name but no start folder.
  DownloadEvent event{DownloadEvent::Kind::Requested, "https://x/r", "report.pdf"};
  EXPECT_TRUE(ask_download_destination(app, *popup, event));
  EXPECT_FALSE(app.dialogs_.requests[0].start_folder);  // no folder in the proposal
  EXPECT_EQ(app.dialogs_.requests[0].suggested_name, "report.pdf");
  EXPECT_EQ(event.destination, "/data/Report.pdf");
  EXPECT_EQ(grants->lists.files, Paths{"/data/Report.pdf"});
  EXPECT_TRUE(grants->lists.dirs.empty());

  // The earlier answer has been used up, so this dialog is cancelled. An empty proposal gives
  // neither a start folder nor a suggested name.
  DownloadEvent empty{DownloadEvent::Kind::Requested, "https://x/r", ""};
  EXPECT_FALSE(ask_download_destination(app, *popup, empty));
  EXPECT_FALSE(app.dialogs_.requests[1].start_folder);
  EXPECT_FALSE(app.dialogs_.requests[1].suggested_name);
}

}  // namespace
}  // namespace ov
