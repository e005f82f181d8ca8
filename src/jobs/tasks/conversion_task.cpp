#include "jobs/tasks/conversion_task.h"

#include "jobs/base/translation.h"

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

QString unique_output_name(const TaskList& tasks, const QString& file_name)
{
    const auto taken = [&tasks](const QString& name) {
        for (const ConversionTask& task : tasks)
            if (task.output_name.compare(name, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    QString name = file_name;
    for (int n = 2; taken(name); ++n)
        name = name_with_suffix(file_name, QStringLiteral(" (%1)").arg(n));
    return name;
}

QString file_name_of(const QString& path)
{
    return path.mid(path.lastIndexOf(u'/') + 1);
}

}  // namespace cantora::jobs
