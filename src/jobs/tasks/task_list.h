// The operations behind Add, Delete and Clear, and the rebuild of the list
// view from the TaskList.
//
// They know the screen only through two small interfaces: TaskListView (the
// rows of the list) and UserInteraction (the file and folder dialogs and
// message boxes), so the dialog, cantora-batch and tests drive the same code.
// Everything here runs on the thread that owns the TaskList (the UI thread);
// an accepted song adds one row to the view, never a rebuild of the rows.
#pragma once

#include "jobs/base/translation.h"
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/input_probe.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

// Column contents: "#", video streams, audio streams, aspect, path, status.
inline constexpr int TASK_LIST_COLUMN_COUNT = 6;

class TaskListView {
public:
    virtual ~TaskListView() = default;
    virtual void clear_rows() = 0;
    virtual void append_row(const QStringList& columns) = 0;
    virtual int first_selected_row() const = 0;  // -1 when no row is selected
    // Every selected row, ascending; the first selected one unless the view
    // can select several.
    virtual std::vector<int> selected_rows() const
    {
        const int row = first_selected_row();
        return row < 0 ? std::vector<int>{} : std::vector<int>{row};
    }
    // Repaint every row, so row colours follow the status texts again.
    virtual void invalidate() = 0;
};

enum class MessageIcon { None, Warning, Information };

struct FileDialogRequest {
    QString filter_description = Text::tr("Media files");
    // VCD rips (.DAT) and DVD titles (.VOB) are program streams too.
    QString filter_pattern = QStringLiteral("*.mpeg;*.mpg;*.vob;*.dat");
    bool multiple_selection = true;
};

class UserInteraction {
public:
    virtual ~UserInteraction() = default;
    // The chosen full paths in the dialog's order; nullopt when not confirmed.
    virtual std::optional<QStringList> choose_files(const FileDialogRequest& request) = 0;
    // A folder the user picked (title: what for); nullopt when not confirmed.
    virtual std::optional<QString> choose_folder(const QString& /*title*/) { return std::nullopt; }
    // An OK box without icon.
    virtual void show_message(const QString& text) = 0;
    // An OK/Cancel box; true when OK was pressed.
    virtual bool ask_ok_cancel(const QString& text, MessageIcon icon) = 0;
};

// The six column texts of the row numbered row_number; a Processing task
// shows paused_status_text() while the batch is paused.
QStringList task_row(int row_number, const ConversionTask& task, bool paused = false);
// The row's status column: the status text, "已暂停" for a running task while
// the batch is paused, "分析中" while its song is being analysed, and the
// task's percent after it while songs convert side by side ("处理中 37%").
QString task_row_status(const ConversionTask& task, bool paused);

void refresh_task_list(const TaskList& tasks, TaskListView& view, bool paused = false);

// Appends an accepted task with an output name no task of the list has
// (unique_output_name), and its row to the view.
void append_task(ConversionTask task, TaskList& tasks, TaskListView& view);

// What makes two paths the same song: the absolute path with every link
// resolved; the path made absolute when it cannot be resolved. A hard link
// or a copy is another song.
std::string song_identity(const std::string& narrow_path);

// Probes one narrow path; an accepted file is appended to the list and its
// row to the view. Returns 0 when a task was appended, -1 otherwise.
int probe_input(const std::string& narrow_path, TaskList& tasks, TaskListView& view,
                const ProbeMessageSink& messages = write_to_standard_output);

// The body of Add once the paths are known: probes every path in order,
// appending a row per accepted one, and shows the list again when nothing was
// accepted. Returns
// every probe's result in the order of the paths. Each accepted task gets an
// output name no task of the list has (unique_output_name).
std::vector<ProbeResult> add_paths(const std::vector<std::string>& narrow_paths, TaskList& tasks,
                                   TaskListView& view,
                                   const ProbeMessageSink& messages = write_to_standard_output);

// The same for paths the user chose (the dialog, a drop, the command line):
// a path with no UTF-8 form is handled like a file that cannot be opened.
std::vector<ProbeResult> add_paths(const QStringList& paths, TaskList& tasks, TaskListView& view,
                                   const ProbeMessageSink& messages = write_to_standard_output);

// Add: asks for files, then add_paths.
void add_files(TaskList& tasks, TaskListView& view, UserInteraction& user,
               const ProbeMessageSink& messages = write_to_standard_output);

// Delete: removes the selected tasks after the user confirms; only rows,
// never a file.
void delete_task(TaskList& tasks, TaskListView& view, UserInteraction& user);

// Clear: removes every task after the user confirms.
void clear_tasks(TaskList& tasks, TaskListView& view, UserInteraction& user);

}  // namespace cantora::jobs
