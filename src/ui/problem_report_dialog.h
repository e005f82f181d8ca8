// The box behind 问题反馈与建议: the problem report (jobs/batch/problem_report.h)
// as selectable text, with 复制 to put it on the clipboard and 保存… to write
// it to a .txt file the user chooses.
#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWidget;

namespace cantora::ui {

// Asks where to save the report; nullopt when the user cancels.
using ReportTextFileChooser = std::function<std::optional<QString>()>;
// Why the report may not go to path (it would replace a song, say); nullopt when it may.
using ReportPathCheck = std::function<std::optional<QString>(const QString& path)>;

// Shows the report modally. choose_file: a file dialog unless a test gives one.
void show_problem_report_dialog(const QString& report, QWidget* parent, const ReportTextFileChooser& choose_file,
                                const ReportPathCheck& check_path);

}  // namespace cantora::ui
