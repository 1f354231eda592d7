// The editor of one list of texts (folders, exclude patterns, hook commands) in the profile
// editor: a list box with a row and a remove button per entry, an empty-state line, and action
// rows that add entries through a folder chooser, a file chooser or a small input window.
// GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "gui/profiles/string_list_model.hpp"

namespace corvanta::profiles::string_list_editor {

// Held by shared pointer (make_editor) so the rows' and dialogs' handlers reach it after the
// block was built. The list box is held weakly: a chooser that answers after the window closed
// changes the list and shows nothing.
class StringListEditor : public std::enable_shared_from_this<StringListEditor> {
public:
    StringListEditor(std::string placeholder, SharedList items, GtkListBox* list_box, const char* icon_name);
    ~StringListEditor();
    StringListEditor(const StringListEditor&) = delete;
    StringListEditor& operator=(const StringListEditor&) = delete;

    // Appends the trimmed text when it is not empty and not yet in the list; true when added.
    // The caller rebuilds when true.
    bool add_unique(std::string_view text);
    // Empties the list box and fills it again from the list (or the empty-state line): the first
    // kFirstRows rows at once, the rest in chunks when the main loop is idle.
    void rebuild();
    // Fills the list box the first time it is shown (at once when it is shown already), for a
    // list that may stay hidden. The list itself is there all along: it is what is saved.
    void rebuild_when_shown();

    [[nodiscard]] const std::string& placeholder() const { return placeholder_; }
    [[nodiscard]] const SharedList& items() const { return items_; }
    // The list box, or null once it is gone.
    [[nodiscard]] GtkListBox* list_box() const;
    [[nodiscard]] const char* icon_name() const { return icon_name_; }

    // A window's worth of rows is built at once, the rest kRowsPerChunk per idle callback.
    static constexpr std::size_t kFirstRows = 12;
    static constexpr std::size_t kRowsPerChunk = 48;

private:
    void append_rows(GtkListBox* list, std::size_t from, std::size_t count, std::uint64_t generation);
    [[nodiscard]] GtkWidget* entry_row(std::size_t index);

    std::string placeholder_;
    SharedList items_;
    mutable GWeakRef list_box_;
    const char* icon_name_;
    std::uint64_t generation_ = 0;
    bool filled_ = false;
};

using EditorPtr = std::shared_ptr<StringListEditor>;

// The blocks the editor form places: a vertical box of the list and its action rows. `parent` is
// the editor window every dialog is modal to. `enabled_row` is the hook's switch row (the row of
// compat::switch_row_new, or its GtkSwitch), switched on when a command is added; may be null.
[[nodiscard]] GtkWidget* build_backup_paths_block(GtkWindow* parent, SharedList paths);
[[nodiscard]] GtkWidget* build_excludes_block(GtkWindow* parent, SharedList patterns);
// `rows_when_shown`: the rows are made when the list is first shown (a list in a hidden group).
[[nodiscard]] GtkWidget* build_backup_commands_block(GtkWindow* parent, SharedList commands, GtkWidget* enabled_row,
                                                     bool post, bool rows_when_shown = false);

// The dialogs the blocks' buttons open.
void pick_folder(GtkWindow* parent, const EditorPtr& editor);
void prompt_exclude_pattern(GtkWindow* parent, const EditorPtr& editor);
void prompt_backup_command(GtkWindow* parent, const EditorPtr& editor, GtkWidget* enabled_row, bool post);
void pick_backup_script(GtkWindow* parent, const EditorPtr& editor, GtkWidget* enabled_row, bool post);

}  // namespace corvanta::profiles::string_list_editor
