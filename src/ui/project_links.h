// The links of the main dialog: the user's manual in the window's language,
// which travels inside the program so that it opens on a machine without a
// network, and the problem report, which the dialog itself assembles from
// its songs and choices (CCantoraDlg::show_problem_report): no address to
// send it to is built in.
#pragma once

#include <QString>

class QWidget;

namespace cantora::ui {

inline const QString kReadmeLink = QStringLiteral("cantora:readme");
inline const QString kIssuesLink = QStringLiteral("cantora:issues");

// Acts on the manual's link; false for any other link.
bool open_project_link(const QString& link, QWidget* parent);

void show_manual(QWidget* parent);

}  // namespace cantora::ui
