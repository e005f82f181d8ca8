// The window that shows why a task failed: its status, the reason in words
// and the engine's log of its last run, as selectable text.
#pragma once

#include "jobs/tasks/conversion_task.h"

class QWidget;

namespace cantora::ui {

// The text the window shows for the task.
QString task_log_text(const jobs::ConversionTask& task);

// Shows the window modally.
void show_task_log_dialog(const jobs::ConversionTask& task, QWidget* parent);

}  // namespace cantora::ui
