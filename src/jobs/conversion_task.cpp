/*
 * Gives the words shown for a task's status and cuts the file name from a path.
 */
#include "jobs/conversion_task.h"

namespace cantora::jobs {

QString task_status_text(TaskStatus status)
{
    switch (status) {
    case TaskStatus::Preparing: return QStringLiteral("准备中");
    case TaskStatus::Processing: return QStringLiteral("处理中");
    case TaskStatus::Done: return QStringLiteral("已完成");
    case TaskStatus::Failed: return QStringLiteral("失败");
    }
    return {};
}

QString file_name_of(const QString& path)
{
    // Without a slash lastIndexOf gives -1, so mid(0) returns everything.
    return path.mid(path.lastIndexOf(u'/') + 1);
}

}  // namespace cantora::jobs
