/*
 * Runs a modal toolkit file chooser for an open panel and turns the choice into file URLs. A
 * pending scripted answer, taken before the dialog opens, closes the dialog from a timer with its
 * own paths or with a cancel, so the panel can run without a person. Both chosen and scripted
 * paths pass the same filter of files, directories, alias resolution and single or multiple
 * selection, and each run is recorded with its options and outcome.
 */
#include "platform/OpenPanel.h"

#include <glib/gstdio.h>

#include <climits>
#include <cstdlib>

#include "platform/RunLoop.h"
#include "platform/Window.h"
#include "platform/ui/Toolkit.h"

namespace ns {

Ref<OpenPanel> OpenPanel::Create() {
    return MakeRef<OpenPanel>();
}

const objc::Class& OpenPanel::GetClass() const {
    static const objc::Class& cls = objc::ClassBuilder("NSOpenPanel", &Object::StaticClass()).Register();
    return cls;
}

namespace {

// The dialog holds an accepting answer back until a file is selected in it; the
// scripted answer brings its own files and closes it with a response of its own.
constexpr gint kScriptedResponse = 1077;

// What the timer needs to answer the dialog; owned by the timer source and freed by its destroy
// notifier.
struct Reply {
    GtkDialog* dialog;
    bool ok;
};

// What the options let a person choose from the given paths.
std::vector<std::string> Choosable(const std::vector<std::string>& paths, bool files, bool directories, bool resolve,
                                   bool multiple) {
    std::vector<std::string> chosen;
    for (std::string path : paths) {
        // When realpath fails the path is kept as given.
        if (resolve) {
            char resolved[PATH_MAX];
            if (realpath(path.c_str(), resolved) != nullptr) path = resolved;
        }
        const bool isDirectory = g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
        // Paths of a kind the options exclude are dropped; a path that does not exist counts as a
        // file.
        if (isDirectory ? !directories : !files) continue;
        chosen.push_back(path);
        // Single selection keeps the first acceptable path: with files only, [dir, a, b] gives
        // [a].
        if (!multiple) break;
    }
    return chosen;
}

}  // namespace

ModalResponse OpenPanel::RunModal() {
    ui::internal::RequireToolkit();
    // Cleared first so a cancelled run leaves no URLs from an earlier run.
    urls.clear();
    const ui::internal::PanelAnswer answer = ui::internal::TakePanelAnswer();
    // Folder mode only when directories alone may be chosen; otherwise open mode is used and
    // directories are filtered afterwards.
    const GtkFileChooserAction action = canChooseDirectories && !canChooseFiles ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                                                   : GTK_FILE_CHOOSER_ACTION_OPEN;
    // The key window, if any, becomes the dialog's parent.
    Window* owner = Application::Shared()->KeyWindow();
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        "Open", owner ? GTK_WINDOW(owner->ToolkitWindow()) : nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, "_Open",
        GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), allowsMultipleSelection);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    GSource* scripted = nullptr;
    if (answer.pending) {
        // Once the dialog is up; an idle source could starve behind the toolkit's own work.
        scripted = g_timeout_source_new(50);
        g_source_set_callback(
            scripted,
            [](gpointer data) -> gboolean {
                auto* r = static_cast<Reply*>(data);
                gtk_dialog_response(r->dialog, r->ok ? kScriptedResponse : GTK_RESPONSE_CANCEL);
                return G_SOURCE_REMOVE;
            },
            new Reply{GTK_DIALOG(dialog), answer.ok}, [](gpointer data) { delete static_cast<Reply*>(data); });
        g_source_attach(scripted, g_main_context_default());
    }
    ui::internal::PushRunLoopMode(kModalPanelRunLoopMode);
    // Blocks in a nested loop, in the modal panel run loop mode, until a response arrives.
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    ui::internal::PopRunLoopMode();
    // Destroying the source stops a timer that has not fired when the dialog ended first; the
    // destroy notifier frees the Reply either way.
    if (scripted != nullptr) {
        g_source_destroy(scripted);
        g_source_unref(scripted);
    }

    std::vector<std::string> candidates;
    if (response == kScriptedResponse) {
        candidates = answer.paths;
    } else if (response == GTK_RESPONSE_ACCEPT) {
        {
            // Each name is copied and then freed with g_free, and the list itself with
            // g_slist_free.
            GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
            for (GSList* item = names; item != nullptr; item = item->next) {
                candidates.emplace_back(static_cast<char*>(item->data));
                g_free(item->data);
            }
            g_slist_free(names);
        }
    }
    gtk_widget_destroy(dialog);
    const std::vector<std::string> chosen =
        Choosable(candidates, canChooseFiles, canChooseDirectories, resolvesAliases, allowsMultipleSelection);
    for (const std::string& path : chosen) urls.push_back(URL::FileURLWithPath(path));
    // An accepted dialog with nothing that passes the filter still returns Cancel.
    const bool ok = !chosen.empty();
    ui::internal::RecordPanel(canChooseFiles, canChooseDirectories, resolvesAliases, allowsMultipleSelection, ok,
                              chosen);
    return ok ? kModalResponseOK : kModalResponseCancel;
}

}  // namespace ns
