#include "jobs/tasks/conversion_task.h"

#include "jobs/base/translation.h"

#include <QHash>
#include <QSet>

#include <algorithm>
#include <mutex>

namespace cantora::jobs {

QString task_status_text(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Preparing: return Text::tr("Waiting");
    case TaskStatus::Processing: return Text::tr("Converting");
    case TaskStatus::Done: return Text::tr("Done");
    case TaskStatus::Failed: return Text::tr("Failed");
    case TaskStatus::CutShort: return Text::tr("Cut short");
    case TaskStatus::Skipped: return Text::tr("Skipped");
    }
    return {};
}

QString paused_status_text() { return Text::tr("Paused"); }

QString analysing_status_text() { return Text::tr("Analysing"); }

QString name_with_suffix(const QString& file_name, const QString& suffix)
{
    // Only a dot within the last name counts, and a leading one starts a
    // hidden name, not an extension.
    const qsizetype name_start = file_name.lastIndexOf(u'/') + 1;
    const qsizetype dot = file_name.lastIndexOf(u'.');
    const qsizetype stem = dot > name_start ? dot : file_name.size();
    return file_name.left(stem) + suffix + file_name.mid(stem);
}

namespace {

// The output names of the list unique_output_name last saw, case-folded.
// Adding a library calls it once per song on a list that only grows, so the
// names are kept between calls; copies of them share the tasks' own text
// until a task's name changes or the task goes, so comparing where the text
// lies tells a changed list without reading it.
struct TakenNames {
    const TaskList* list = nullptr;
    std::vector<QString> names;
    QSet<QString> folded;
    // Per file name, the first number not tried yet: the ones below it are
    // taken, and stay so while the list only grows.
    QHash<QString, int> next_number;

    bool describes(const TaskList& tasks) const
    {
        if (list != &tasks || tasks.size() < names.size())
            return false;
        for (std::size_t i = 0; i < names.size(); ++i)
            if (tasks[i].output_name.constData() != names[i].constData()
                || tasks[i].output_name.size() != names[i].size())
                return false;
        return true;
    }
};

}  // namespace

QString unique_output_name(const TaskList& tasks, const QString& file_name)
{
    static std::mutex mutex;
    static TakenNames taken;
    std::lock_guard lock(mutex);
    if (!taken.describes(tasks)) {
        taken = TakenNames{};
        taken.list = &tasks;
    }
    for (std::size_t i = taken.names.size(); i < tasks.size(); ++i) {
        taken.names.push_back(tasks[i].output_name);
        taken.folded.insert(tasks[i].output_name.toCaseFolded());
    }
    if (!taken.folded.contains(file_name.toCaseFolded()))
        return file_name;
    int& number = taken.next_number[file_name.toCaseFolded()];
    number = std::max(number, 2);
    QString name = name_with_suffix(file_name, QStringLiteral(" (%1)").arg(number));
    while (taken.folded.contains(name.toCaseFolded()))
        name = name_with_suffix(file_name, QStringLiteral(" (%1)").arg(++number));
    return name;
}

QString file_name_of(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

}  // namespace cantora::jobs
