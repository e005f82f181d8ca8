/*
 * Composes a task's status, failure reason and log as plain text, and shows that text read-only in
 * the shared modal text window.
 */
#include "ui/task_log_dialog.h"

#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "ui/text_window.h"

#include <QDialog>
#include <QFontDatabase>
#include <QPlainTextEdit>

namespace cantora::ui {

QString task_log_text(const jobs::ConversionTask& task)
{
    QString text = jobs::Text::tr("File: %1\nStatus: %2\n")
                       .arg(jobs::shown_text(task.path), jobs::task_status_text(task.status));
    // The reason line is left out when there is none, while an empty log still gets a line saying
    // so.
    if (!task.failure_reason.isEmpty())
        text += jobs::Text::tr("Reason: %1\n").arg(jobs::shown_text(task.failure_reason));
    text += jobs::Text::tr("\nConversion log:\n");
    text += task.engine_log.isEmpty() ? jobs::Text::tr("(no log)\n") : jobs::shown_lines(task.engine_log);
    return text;
}

void show_task_log_dialog(const jobs::ConversionTask& task, QWidget* parent)
{
    QDialog window(parent);
    window.setObjectName(QStringLiteral("task_log"));
    window.setWindowTitle(jobs::Text::tr("Task log - %1").arg(jobs::shown_text(task.file_name)));
    auto* text = new QPlainTextEdit(&window);
    text->setObjectName(QStringLiteral("task_log_text"));
    text->setReadOnly(true);
    // Long log lines stay whole and scroll sideways.
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Composed once, before the window runs: later changes to the task do not appear in it.
    text->setPlainText(task_log_text(task));
    exec_text_window(window, text, 720, 460);
}

}  // namespace cantora::ui
