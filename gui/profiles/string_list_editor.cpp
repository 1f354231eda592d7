/*
 * Builds the list blocks of the profile form and keeps their rows in step with a shared vector of
 * strings. A block builder makes the list box and a StringListEditor through build_list, then adds
 * buttons that open a chooser or an input window. Each of those dialogs ends in add_and_show,
 * which changes the vector, rebuilds the rows from it and may turn on the hook's switch. A remove
 * button changes the same vector and rebuilds too. Buttons and open dialogs hold the editor
 * strongly, while rows, idle callbacks and the map handler hold it weakly.
 */
#include "gui/profiles/string_list_editor.hpp"

#include <adwaita.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/base/text.hpp"
#include "glib/glib_ptr.hpp"
#include "glib/main_context.hpp"
#include "glib/signal.hpp"
#include "gui/compat/adw12.hpp"
#include "gui/desktop/icons.hpp"
#include "gui/widgets/label_row.hpp"
#include "gui/widgets/util.hpp"
#include "i18n/i18n.hpp"

namespace corvanta::profiles::string_list_editor {

using i18n::tr_fmt;
using icons::Icon;

namespace {

// The texts of one input window (exclude pattern, command before or after the backup).
struct PromptTexts {
    std::string window_title;
    int width;
    int height;
    std::string entry_title;
    std::string hint;
};

// Switches the hook on: `enabled_row` is a switch row (its activatable widget is the switch) or
// the switch itself.
void switch_on(GtkWidget* enabled_row) {
    // Null is the normal case for folders and exclude patterns, which have no switch.
    if (enabled_row == nullptr) return;
    GtkWidget* target = enabled_row;
    if (ADW_IS_ACTION_ROW(enabled_row)) target = adw_action_row_get_activatable_widget(ADW_ACTION_ROW(enabled_row));
    if (target != nullptr && GTK_IS_SWITCH(target)) gtk_switch_set_active(GTK_SWITCH(target), TRUE);
}

// Adds the text and, when it was added, rebuilds the list and switches the hook on.
void add_and_show(const EditorPtr& editor, std::string_view text, GtkWidget* enabled_row) {
    // A rejected text ends here, so an empty or repeated entry neither redraws the rows nor turns
    // on a hook the user had switched off.
    if (!editor->add_unique(text)) return;
    editor->rebuild();
    switch_on(enabled_row);
}

// The chooser's local path as text (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

// Builds the input window and returns at once; `on_add` is moved into the Add button's handler and
// runs later, when the user confirms. `texts` is needed only during this call, because the
// handlers capture widgets and not the texts. Cancel destroys the window without calling `on_add`.
void prompt_entry(GtkWindow* parent, const PromptTexts& texts, std::function<void(std::string_view)> on_add) {
    GtkWidget* window = compat::dialog_window_new(parent, texts.window_title, texts.width, texts.height);

    GtkWidget* header = adw_header_bar_new();
    GtkWidget* cancel = gtk_button_new_with_label(tr_fmt("Cancel").c_str());
    GtkWidget* add = gtk_button_new_with_label(tr_fmt("Add").c_str());
    gtk_widget_add_css_class(add, "suggested-action");
    adw_header_bar_pack_start(ADW_HEADER_BAR(header), cancel);
    adw_header_bar_pack_end(ADW_HEADER_BAR(header), add);

    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_margin_start(content, 12);
    gtk_widget_set_margin_end(content, 12);
    gtk_widget_set_margin_top(content, 12);
    gtk_widget_set_margin_bottom(content, 12);
    GtkWidget* hint = gtk_label_new(texts.hint.c_str());
    gtk_label_set_xalign(GTK_LABEL(hint), 0.0f);
    gtk_label_set_wrap(GTK_LABEL(hint), TRUE);
    gtk_widget_set_margin_start(hint, 12);
    gtk_widget_set_margin_end(hint, 12);
    gtk_widget_add_css_class(hint, "dim-label");
    GtkWidget* entry = compat::entry_row_new();
    compat::disable_row_markup(entry);
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(entry), texts.entry_title.c_str());
    util::set_accessible_label(entry, texts.entry_title);
    gtk_box_append(GTK_BOX(content), hint);
    gtk_box_append(GTK_BOX(content), entry);

    adw_window_set_content(ADW_WINDOW(window), compat::toolbar_view_new(header, content));

    glib::connect(cancel, "clicked", [window](GtkButton*) { gtk_window_destroy(GTK_WINDOW(window)); });
    glib::connect(add, "clicked", [window, entry, on_add = std::move(on_add)](GtkButton*) {
        // A copy, since the returned text belongs to the entry, which goes away with the window.
        const std::string text = gtk_editable_get_text(GTK_EDITABLE(entry));
        // The window closes in every case: an empty or repeated input is dropped silently.
        on_add(text);
        gtk_window_destroy(GTK_WINDOW(window));
    });
    // Enter in the entry adds, as the button does.
    glib::connect(entry, "entry-activated", [add](AdwEntryRow*) { gtk_widget_activate(add); });
    gtk_window_present(GTK_WINDOW(window));
    // The user can type at once, without first moving the focus from the header buttons.
    gtk_widget_grab_focus(entry);
}

// The narrowest an entry's title gets before the row stops shrinking (it wraps at any width above).
constexpr int kTitleMinChars = 20;

// The editor copies `placeholder` but keeps `icon_name` as a bare pointer and reads it for each
// row it builds, so that string must outlive the editor.
struct BlockTexts {
    std::string placeholder;
    const char* icon_name;
};

// The list box and its editor, filled once so stored entries show at once (or once it is shown).
std::pair<GtkWidget*, EditorPtr> build_list(SharedList items, const BlockTexts& texts, bool rows_when_shown = false) {
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_set_margin_start(list, 12);
    gtk_widget_set_margin_end(list, 12);
    // Must be made as a shared pointer before the first fill: rebuild and rebuild_when_shown hand
    // out weak_from_this(), which would still be empty inside the constructor. That is why the
    // constructor does not fill the list itself.
    auto editor =
        std::make_shared<StringListEditor>(texts.placeholder, std::move(items), GTK_LIST_BOX(list), texts.icon_name);
    if (rows_when_shown) {
        editor->rebuild_when_shown();
    } else {
        editor->rebuild();
    }
    // The caller has to keep the editor in some handler. The rows hold it only weakly, so if the
    // returned pointer were dropped, their remove buttons would do nothing.
    return {list, editor};
}

// Appends below whatever the box already holds, so the order of calls is the order on screen.
// `on_click` lives in the button's handler, and what it captures, such as the editor, stays alive
// with it.
GtkWidget* add_action_row(GtkWidget* box, const std::string& title, const std::string& subtitle,
                          const std::string& button_label, std::function<void()> on_click) {
    auto [row, button] = util::preferences_action_row_with_button(title, subtitle, button_label);
    glib::connect(button, "clicked", [on_click = std::move(on_click)](GtkButton*) { on_click(); });
    gtk_box_append(GTK_BOX(box), row);
    return button;
}

// The list goes in first, so the action rows added afterwards stand under the entries.
GtkWidget* block_box(GtkWidget* list) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(box), list);
    return box;
}

}  // namespace

// A null `items` is replaced by a new empty list, so `items_` can be dereferenced everywhere
// without a check; entries added then reach only this editor's own list.
StringListEditor::StringListEditor(std::string placeholder, SharedList items, GtkListBox* list_box,
                                   const char* icon_name)
    : placeholder_(std::move(placeholder)),
      items_(items ? std::move(items) : std::make_shared<std::vector<std::string>>()),
      icon_name_(icon_name) {
    // GObject remembers the address of this weak reference, so the editor must not be copied or
    // moved in memory.
    g_weak_ref_init(&list_box_, list_box);
}

// Takes the weak reference's address back from the list box, which could otherwise write into
// freed memory when it is disposed later.
StringListEditor::~StringListEditor() { g_weak_ref_clear(&list_box_); }

// Returns a borrowed pointer: g_weak_ref_get hands out a strong reference, which is released again
// before returning. Use the result at once and ask again in a later callback, as append_rows does
// for each chunk.
GtkListBox* StringListEditor::list_box() const {
    gpointer object = g_weak_ref_get(&list_box_);
    if (object == nullptr) return nullptr;
    // The list's parent keeps it alive while the editor's handlers run on the GTK thread.
    g_object_unref(object);
    return GTK_LIST_BOX(object);
}

// Changes only the vector; the rows stay as they were until rebuild runs.
bool StringListEditor::add_unique(std::string_view text) { return add_unique_to(*items_, text); }

void StringListEditor::rebuild_when_shown() {
    GtkListBox* list = list_box();
    if (list == nullptr) return;
    // A list already on screen may not be mapped again soon, so waiting for the signal could leave
    // it blank.
    if (gtk_widget_get_mapped(GTK_WIDGET(list))) {
        rebuild();
        return;
    }
    // The handler goes with the list box; a rebuild before then (an entry added) leaves it nothing to do.
    glib::connect(list, "map", [weak = weak_from_this()](GtkWidget*) {
        auto self = weak.lock();
        // "map" comes each time the list is shown again; `filled_` limits this handler to the
        // first fill.
        if (self && !self->filled_) self->rebuild();
    });
}

// Discards all rows and makes new ones, rather than patching single rows, because each remove
// button carries the index its entry had when the row was built.
void StringListEditor::rebuild() {
    GtkListBox* list = list_box();
    if (list == nullptr) return;
    // Set before the empty check below, so showing the placeholder counts as filled too.
    filled_ = true;
    // A rebuild ends the chunks of the one before: only the newest fill adds rows.
    const std::uint64_t generation = ++generation_;
    compat::list_box_remove_all(list);
    if (items_->empty()) {
        gtk_list_box_append(
            list, util::label_row(placeholder_, nullptr, 10, {.css_class = "dim-label", .selectable = false}));
        return;
    }
    // With 100 entries this call adds rows 0 to 11, the first idle callback 12 to 59 and the
    // second 60 to 99.
    append_rows(list, 0, kFirstRows, generation);
}

// Adds the entries from `from` up to `from + count`, then schedules itself for the rest. The list
// may have shrunk between two chunks: with `from` 12 and 5 entries left, `end` is 5, the loop adds
// nothing and the chain stops.
void StringListEditor::append_rows(GtkListBox* list, std::size_t from, std::size_t count, std::uint64_t generation) {
    const std::size_t end = std::min(items_->size(), from + count);
    for (std::size_t i = from; i < end; ++i) gtk_list_box_append(list, entry_row(i));
    if (end >= items_->size()) return;
    // The rest a chunk per idle callback, so a long list does not hold up the window's first frame.
    glib::idle_once(G_PRIORITY_DEFAULT_IDLE, [weak = weak_from_this(), end, generation] {
        auto self = weak.lock();
        // A rebuild since this chunk was scheduled has emptied the list box and started its own
        // chain; going on would show entries twice.
        if (!self || self->generation_ != generation) return;
        if (GtkListBox* still = self->list_box()) self->append_rows(still, end, kRowsPerChunk, generation);
    });
}

// Builds the row for entry `i`. The reference to the entry is used only while building; the click
// handler captures the index instead, since a reference into the vector would not survive an
// insertion or removal.
GtkWidget* StringListEditor::entry_row(std::size_t i) {
    const std::string& entry = (*items_)[i];
    GtkWidget* action_row = compat::plain_action_row(shown_title(entry));
    compat::set_title_min_chars(action_row, kTitleMinChars);
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(action_row), FALSE);
    util::set_tooltip_of_new_widget(action_row, entry);
    GtkWidget* icon = compat::image_from_icon_name(icon_name_);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 18);
    util::set_decorative(icon);
    adw_action_row_add_prefix(ADW_ACTION_ROW(action_row), icon);
    GtkWidget* remove = gtk_button_new_from_icon_name(icons::shown_name(Icon::Remove));
    util::set_tooltip_of_new_widget(remove, tr_fmt("Remove"));
    // Names the entry as well, so that a screen reader can tell the remove buttons of different
    // rows apart.
    util::set_accessible_label(remove, tr_fmt("Remove {item}", {{"item", entry}}));
    gtk_widget_add_css_class(remove, "flat");
    gtk_widget_set_valign(remove, GTK_ALIGN_CENTER);
    adw_action_row_add_suffix(ADW_ACTION_ROW(action_row), remove);
    glib::connect(remove, "clicked", [weak = weak_from_this(), i](GtkButton*) {
        // The local strong pointer keeps the editor alive through the rebuild, which removes the
        // very row whose button is being clicked.
        auto self = weak.lock();
        if (!self) return;
        // The bounds check covers a shared list that was shortened elsewhere. Removing index 1 of
        // three entries moves the last one from 2 to 1, so the rebuild that follows is needed to
        // give its row the right index.
        if (i < self->items_->size()) self->items_->erase(self->items_->begin() + static_cast<std::ptrdiff_t>(i));
        self->rebuild();
    });
    // An action row is itself a list box row, so it sits as a child inside this outer one, and
    // activation is turned off on both.
    GtkWidget* row = gtk_list_box_row_new();
    gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
    gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), action_row);
    // The whole entry, also when its title is cut short.
    util::name_wrapping_row(row, entry);
    return row;
}

// `parent` is captured as a bare pointer, so the window must live as long as the button can be
// clicked. The captured copy of `editor` is what keeps the editor alive after this function
// returns.
GtkWidget* build_backup_paths_block(GtkWindow* parent, SharedList paths) {
    auto [list, editor] = build_list(std::move(paths), {tr_fmt("No folders selected yet."), icons::name(Icon::Folder)});
    util::set_accessible_label(list, tr_fmt("Folders to back up"));
    GtkWidget* box = block_box(list);
    add_action_row(box, tr_fmt("Add folder"), tr_fmt("Choose a directory on this computer."), tr_fmt("Browse…"),
                   [parent, editor = editor] { pick_folder(parent, editor); });
    return box;
}

// Same build as the folder block, but entries are typed and not chosen from disk.
GtkWidget* build_excludes_block(GtkWindow* parent, SharedList patterns) {
    auto [list, editor] = build_list(
        std::move(patterns), {tr_fmt("No exclude patterns yet — backups include all files under the selected folders."),
                              icons::name(Icon::Pattern)});
    util::set_accessible_label(list, tr_fmt("Exclude patterns"));
    GtkWidget* box = block_box(list);
    add_action_row(box, tr_fmt("Add exclude pattern"), tr_fmt("For example *.tmp or node_modules"), tr_fmt("Add…"),
                   [parent, editor = editor] { prompt_exclude_pattern(parent, editor); });
    return box;
}

// `post` selects only the wording; adding works the same for both hooks. Both buttons share one
// editor and one reference to the switch row, so a typed command and a chosen script land in the
// same list.
GtkWidget* build_backup_commands_block(GtkWindow* parent, SharedList commands, GtkWidget* enabled_row, bool post,
                                       bool rows_when_shown) {
    auto [list, editor] =
        build_list(std::move(commands),
                   {post ? tr_fmt("No post-backup commands configured yet.") : tr_fmt("No commands configured yet."),
                    icons::name(Icon::Command)},
                   rows_when_shown);
    util::set_accessible_label(list, post ? tr_fmt("Commands after backup") : tr_fmt("Commands before backup"));
    GtkWidget* box = block_box(list);
    auto row_ref = glib::share(enabled_row);
    add_action_row(box, post ? tr_fmt("Add post-backup command") : tr_fmt("Add command"),
                   post ? tr_fmt("Absolute path to a script, or a shell one-liner (e.g. cleanup or notify).")
                        : tr_fmt("Absolute path to a script, or a shell one-liner (e.g. pg_dump …)."),
                   tr_fmt("Add…"), [parent, editor = editor, row_ref, post] {
                       prompt_backup_command(parent, editor, row_ref.get(), post);
                   });
    add_action_row(
        box, tr_fmt("Choose script file"), tr_fmt("Select an executable script on this computer."), tr_fmt("Browse…"),
        [parent, editor = editor, row_ref, post] { pick_backup_script(parent, editor, row_ref.get(), post); });
    return box;
}

void pick_folder(GtkWindow* parent, const EditorPtr& editor) {
    compat::choose_folder(parent, tr_fmt("Select folder to back up"),
                          [editor](std::optional<std::filesystem::path> chosen) {
                              // A cancelled chooser gives an empty optional and changes nothing.
                              if (chosen) add_and_show(editor, path_text(*chosen), nullptr);
                          });
}

// Holds its own references to the editor and the switch row, because the answer arrives after this
// function has returned. Quoting happens before add_unique trims and compares, so blanks at the
// ends of a quoted path survive, and duplicates are found by the quoted text.
void pick_backup_script(GtkWindow* parent, const EditorPtr& editor, GtkWidget* enabled_row, bool post) {
    auto row_ref = glib::share(enabled_row);
    compat::choose_file(parent, post ? tr_fmt("Select script after backup") : tr_fmt("Select script before backup"),
                        [editor, row_ref](std::optional<std::filesystem::path> chosen) {
                            // The shell runs the command: a path with blanks or quotes is quoted.
                            if (chosen) add_and_show(editor, script_command(path_text(*chosen)), row_ref.get());
                        });
}

void prompt_exclude_pattern(GtkWindow* parent, const EditorPtr& editor) {
    PromptTexts texts{tr_fmt("Exclude pattern"), 440, 200, tr_fmt("Pattern"),
                      tr_fmt("One pattern per entry. * matches part of a name (e.g. *.tmp). Use **/ only if a folder "
                             "should be skipped in all subfolders — e.g. **/node_modules.")};
    // The typed pattern is stored as text, trimmed by add_unique; its syntax is not checked here.
    prompt_entry(parent, texts, [editor](std::string_view text) { add_and_show(editor, text, nullptr); });
}

void prompt_backup_command(GtkWindow* parent, const EditorPtr& editor, GtkWidget* enabled_row, bool post) {
    PromptTexts texts{post ? tr_fmt("Command after backup") : tr_fmt("Command before backup"), 520, 220,
                      tr_fmt("Command"),
                      post ? tr_fmt("Scripts receive CORVANTA_RUN_STATUS, CORVANTA_SNAPSHOT_ID, and other variables "
                                    "after the backup.")
                           : tr_fmt("Scripts receive CORVANTA_STAGING_DIR and other variables. Write dumps into the "
                                    "staging folder so they are included in the file backup.")};
    // The input window outlasts this call, so its handler needs a reference of its own to the
    // switch row.
    auto row_ref = glib::share(enabled_row);
    prompt_entry(parent, texts,
                 [editor, row_ref](std::string_view text) { add_and_show(editor, text, row_ref.get()); });
}

}  // namespace corvanta::profiles::string_list_editor
