/*
 * Native file and message dialogs over GTK. make_dialog builds each file dialog from a Kind and a
 * DialogRequest. run then either runs the dialog in a nested loop when the caller is already on
 * the main thread, or posts it to the main thread and blocks on a future until the response
 * handler fulfils its promise. The public methods cut the chosen path list down to what each of
 * them returns. show_message returns at once and keeps the caller's callback on the heap until the
 * response arrives.
 */
#include "platform/gtk/dialogs.h"

#include <gtk/gtk.h>

#include <cctype>
#include <future>
#include <memory>

#include "platform/gtk/main_thread.h"
#include "platform/gtk/shell_window.h"

namespace ov::gui {
namespace {

// Chooses the chooser action, the default title and whether more than one entry may be selected.
enum class Kind { OpenOne, OpenMany, Save, Folder };

using Paths = std::optional<std::vector<std::string>>;

// "*.png" that also matches "*.PNG"; glob specials in an extension match themselves.
std::string extension_pattern(const std::string& extension) {
  // Each letter becomes a two-case bracket and each glob special a one-character bracket: "jpg"
  // gives "*.[jJ][pP][gG]" and "a*b" gives "*.[aA][*][bB]".
  std::string pattern = "*.";
  for (char c : extension) {
    unsigned char u = static_cast<unsigned char>(c);
    // The unsigned char cast keeps negative char values away from isalpha, where they would be
    // undefined.
    if (std::isalpha(u)) {
      pattern += '[';
      pattern += static_cast<char>(std::tolower(u));
      pattern += static_cast<char>(std::toupper(u));
      pattern += ']';
    } else if (c == '*' || c == '?' || c == '[' || c == ']') {
      pattern += '[';
      pattern += c;
      pattern += ']';
    } else {
      pattern += c;
    }
  }
  return pattern;
}

const char* default_title(Kind kind) {
  switch (kind) {
    case Kind::OpenOne:
      return "Open File";
    case Kind::OpenMany:
      return "Open Files";
    case Kind::Save:
      return "Save File";
    case Kind::Folder:
      return "Select Folder";
  }
  // Reached only for a value outside the four kinds.
  return "";
}

GtkFileChooserNative* make_dialog(Kind kind, const DialogRequest& request) {
  GtkWindow* parent = nullptr;
  // A null parent, or one that is not a ShellWindow, leaves the dialog without a transient parent.
  if (auto* window = dynamic_cast<ShellWindow*>(request.parent.get())) {
    parent = window->gtk_window();
  }
  GtkFileChooserAction action = kind == Kind::Save     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : kind == Kind::Folder ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                       : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.title ? request.title->c_str() : default_title(kind);
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  // Only local files may be chosen, which matches chosen_paths taking local paths only.
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_select_multiple(chooser, kind == Kind::OpenMany);
  if (kind == Kind::Save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (kind != Kind::Folder) {
    for (const DialogFilter& filter : request.filters) {
      // A filter with no extensions is skipped whole, so its name never shows.
      if (filter.extensions.empty()) continue;
      GtkFileFilter* file_filter = gtk_file_filter_new();
      gtk_file_filter_set_name(file_filter, filter.name.c_str());
      for (const std::string& extension : filter.extensions) {
        gtk_file_filter_add_pattern(file_filter, extension_pattern(extension).c_str());
      }
      gtk_file_chooser_add_filter(chooser, file_filter);  // takes the floating reference
    }
  }
  // An empty start folder counts the same as none.
  if (request.start_folder && !request.start_folder->empty()) {
    gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
  }
  // The suggested name is applied only to save dialogs.
  if (kind == Kind::Save && request.suggested_name && !request.suggested_name->empty()) {
    gtk_file_chooser_set_current_name(chooser, request.suggested_name->c_str());
  }
  return dialog;
}

// Local paths of the chosen entries; entries without one are left out.
std::vector<std::string> chosen_paths(GtkFileChooserNative* dialog) {
  std::vector<std::string> paths;
  GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
  for (GSList* item = files; item; item = item->next) {
    // g_file_get_path gives null for an entry with no local path, and such entries are skipped.
    if (char* path = g_file_get_path(G_FILE(item->data))) {
      paths.emplace_back(path);
      g_free(path);
    }
  }
  // Frees the list and drops the reference held on each GFile.
  g_slist_free_full(files, g_object_unref);
  return paths;
}

Paths answer_of(GtkFileChooserNative* dialog, int response) {
  // Cancel, close and any other response give nothing. An accepted answer with no local paths
  // gives an empty list, which first turns into nothing.
  if (response != GTK_RESPONSE_ACCEPT) return std::nullopt;
  return chosen_paths(dialog);
}

// Shows the dialog and waits in a nested loop (main thread).
Paths run_here(Kind kind, const DialogRequest& request) {
  GtkFileChooserNative* dialog = make_dialog(kind, request);
  // Blocks in a nested main loop until the person answers.
  int response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
  Paths paths = answer_of(dialog, response);
  g_object_unref(dialog);
  return paths;
}

// Heap-held so it can outlive run_from_worker's frame. Ownership passes to the posted lambda and
// then to on_response, which deletes it.
struct Waiting {
  std::promise<Paths> answer;
};

void on_response(GtkNativeDialog* dialog, int response, gpointer data) {
  auto* waiting = static_cast<Waiting*>(data);
  waiting->answer.set_value(answer_of(GTK_FILE_CHOOSER_NATIVE(dialog), response));
  // Disconnected before delete, so no later signal reaches the freed Waiting.
  g_signal_handlers_disconnect_by_data(dialog, data);
  delete waiting;
  // Drops the reference that make_dialog's gtk_file_chooser_native_new created.
  g_object_unref(dialog);
}

// Shows the dialog on the main thread and waits on the calling thread.
Paths run_from_worker(Kind kind, const DialogRequest& request) {
  auto waiting = std::make_unique<Waiting>();
  std::future<Paths> future = waiting->answer.get_future();
  // The request is captured by copy for the main thread to build from. The released pointer is
  // owned from here by the dialog's response handler.
  post_to_main([kind, request, waiting = waiting.release()] {
    GtkFileChooserNative* dialog = make_dialog(kind, request);
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), waiting);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  // The worker blocks here until on_response sets the value on the main thread.
  return future.get();
}

Paths run(Kind kind, const DialogRequest& request) {
  // Waiting for the main thread on the main thread would never end.
  return on_main_thread() ? run_here(kind, request) : run_from_worker(kind, request);
}

void on_message_response(GtkDialog* dialog, int response, gpointer data) {
  auto* answered = static_cast<std::function<void(bool)>*>(data);
  g_signal_handlers_disconnect_by_data(dialog, data);
  // The dialog is destroyed before the callback runs, so the callback never sees it open.
  gtk_widget_destroy(GTK_WIDGET(dialog));
  // Closing the window or pressing Escape is no consent.
  (*answered)(response == GTK_RESPONSE_ACCEPT);
  delete answered;
}

std::optional<std::string> first(Paths paths) {
  // Nothing both when the dialog was cancelled and when it was accepted with no usable path.
  if (!paths || paths->empty()) return std::nullopt;
  return std::move(paths->front());
}

}  // namespace

std::optional<std::vector<std::string>> NativeDialogs::pick_files(const DialogRequest& request,
                                                                  bool multiple) {
  Paths paths = run(multiple ? Kind::OpenMany : Kind::OpenOne, request);
  // Keeps at most one path when the caller asked for a single file.
  if (paths && !multiple && paths->size() > 1) paths->resize(1);
  return paths;
}

std::optional<std::string> NativeDialogs::save_file(const DialogRequest& request) {
  return first(run(Kind::Save, request));
}

std::optional<std::string> NativeDialogs::pick_folder(const DialogRequest& request) {
  return first(run(Kind::Folder, request));
}

std::optional<std::string> NativeDialogs::save_file_now(const DialogRequest& request) {
  return first(on_main_thread() ? run_here(Kind::Save, request)
                                : run_from_worker(Kind::Save, request));
}

void NativeDialogs::show_message(const MessageRequest& request,
                                 std::function<void(bool accepted)> answered) {
  // With a choice the stock buttons are left out and the two are added below; otherwise the dialog
  // gets a single OK. The "%s" format keeps any % in the text literal.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO,
                                             request.choice ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK,
                                             "%s", request.text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  if (request.choice) {
    // The safe answer is the default, so a stray Enter never accepts.
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.choice->cancel.c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(dialog), request.choice->accept.c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  }
  // This heap copy of the callback is freed by on_message_response after it runs once.
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response),
                   new std::function<void(bool)>(std::move(answered)));
  // Shows the dialog without blocking; the answer arrives later through the response signal.
  gtk_widget_show(dialog);
}

}  // namespace ov::gui
