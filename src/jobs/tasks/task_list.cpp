/*
 * Keeps the TaskList and the rows of its view in step while songs are added, deleted or cleared.
 * Both add_paths overloads and probe_input go through probe_and_append, which probes a file and
 * hands an accepted task to append_task for one new row. Deleting and clearing change the list
 * first and then rebuild the rows from it with refresh_task_list. A row's index in the view is its
 * task's index in the list, and delete_task depends on that.
 */
#include "jobs/tasks/task_list.h"

#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace cantora::jobs {

QString task_row_status(const ConversionTask& task, bool paused)
{
    if (task.status != TaskStatus::Processing)
        return task_status_text(task.status);
    // Paused wins over analysing. A percent below 0 means there is none to show, and a paused task
    // keeps its percent unless it is being analysed.
    const QString status = paused           ? paused_status_text()
                           : task.analysing ? analysing_status_text()
                                            : task_status_text(task.status);
    // The analysis has no percent of its own: a "0%" would stand still through it.
    return task.percent >= 0 && !task.analysing ? QStringLiteral("%1 %2%").arg(status).arg(task.percent) : status;
}

QStringList task_row(int row_number, const ConversionTask& task, bool paused)
{
    return {
        QString::number(row_number),
        QString::number(task.video_stream_count),
        QString::number(task.audio_stream_count),
        task.aspect_label,
        task.path,
        task_row_status(task, paused),
    };
}

void refresh_task_list(const TaskList& tasks, TaskListView& view, bool paused)
{
    view.clear_rows();
    int rows = 0;
    // Numbers start at 0 and equal the task's index; append_task uses the same numbering, so
    // appended and rebuilt rows agree.
    for (const ConversionTask& task : tasks)
        view.append_row(task_row(rows++, task, paused));
    view.invalidate();
}

void append_task(ConversionTask task, TaskList& tasks, TaskListView& view)
{
    // Chosen before the task joins the list, so that its name is compared with the other tasks
    // only.
    task.output_name = unique_output_name(tasks, task.file_name);
    tasks.push_back(std::move(task));
    view.append_row(task_row(static_cast<int>(tasks.size()) - 1, tasks.back()));
}

std::string song_identity(const std::string& narrow_path)
{
    if (narrow_path.empty())
        return {};
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(narrow_path, error);
    if (error)
        return narrow_path;
    // canonical needs the file to exist. When it fails, the absolute path is tidied as text alone,
    // so "/a/../b.mpg" becomes "/b.mpg" with no link followed.
    const std::filesystem::path resolved = std::filesystem::canonical(absolute, error);
    return error ? absolute.lexically_normal().string() : resolved.string();
}

namespace {
ProbeResult probe_and_append(const std::string& narrow_path, TaskList& tasks, TaskListView& view,
                             const ProbeMessageSink& messages)
{
    ProbeResult result = probe_file(narrow_path, messages);
    // The list receives a copy, so the output name given there does not appear in the task of the
    // returned result.
    if (result.task)
        append_task(*result.task, tasks, view);
    return result;
}
}  // namespace

int probe_input(const std::string& narrow_path, TaskList& tasks, TaskListView& view,
                const ProbeMessageSink& messages)
{
    return probe_and_append(narrow_path, tasks, view, messages).accepted() ? 0 : -1;
}

std::vector<ProbeResult> add_paths(const std::vector<std::string>& narrow_paths, TaskList& tasks,
                                   TaskListView& view, const ProbeMessageSink& messages)
{
    std::vector<ProbeResult> results;
    results.reserve(narrow_paths.size());
    bool any_accepted = false;
    for (const std::string& path : narrow_paths) {
        results.push_back(probe_and_append(path, tasks, view, messages));
        any_accepted = any_accepted || results.back().accepted();
    }
    // Accepted songs have already added their rows, so only a call that accepted nothing, an empty
    // one included, rebuilds the view.
    if (!any_accepted)
        refresh_task_list(tasks, view);
    return results;
}

std::vector<ProbeResult> add_paths(const QStringList& paths, TaskList& tasks, TaskListView& view,
                                   const ProbeMessageSink& messages)
{
    std::vector<std::string> narrow_paths;
    narrow_paths.reserve(static_cast<std::size_t>(paths.size()));
    for (const QString& path : paths) {
        // No UTF-8 form: an empty path, which cannot be opened, keeps the order and the message.
        narrow_paths.push_back(narrow_or_empty(path));
    }
    return add_paths(narrow_paths, tasks, view, messages);
}

void add_files(TaskList& tasks, TaskListView& view, UserInteraction& user, const ProbeMessageSink& messages)
{
    // A dialog that is not confirmed leaves both list and view untouched.
    if (const std::optional<QStringList> chosen = user.choose_files(FileDialogRequest{}))
        add_paths(*chosen, tasks, view, messages);
}

void delete_task(TaskList& tasks, TaskListView& view, UserInteraction& user)
{
    std::vector<int> rows = view.selected_rows();
    // Drops rows that match no task, so the erasing below stays within the list; a selection of
    // nothing but such rows counts as none.
    std::erase_if(rows, [&tasks](int row) { return row < 0 || static_cast<std::size_t>(row) >= tasks.size(); });
    if (rows.empty()) {
        user.show_message(Text::tr("No task is selected!"));
        refresh_task_list(tasks, view);
        return;
    }
    const QString question = rows.size() == 1 ? Text::tr("Delete the task?")
                                              : Text::tr("Delete the %1 selected tasks?").arg(rows.size());
    if (!user.ask_ok_cancel(question, MessageIcon::Warning))
        return;
    // Sorted and made unique, then erased from the back: with rows 1 and 3, erasing 3 first leaves
    // 1 pointing at the same task. A row left in twice would take a neighbouring task with it.
    std::sort(rows.begin(), rows.end());
    rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
    for (auto row = rows.rbegin(); row != rows.rend(); ++row)
        tasks.erase(tasks.begin() + *row);
    refresh_task_list(tasks, view);
}

void clear_tasks(TaskList& tasks, TaskListView& view, UserInteraction& user)
{
    if (!user.ask_ok_cancel(Text::tr("Clear the list?"), MessageIcon::Warning))
        return;
    tasks.clear();
    refresh_task_list(tasks, view);
}

}  // namespace cantora::jobs
