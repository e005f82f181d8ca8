// The two links of the main dialog: the user's manual in the window's
// language, which travels inside the program so that it opens on a machine
// without a network, and the way to report a problem.
#pragma once

#include <QString>

class QWidget;

namespace cantora::ui {

inline const QString kReadmeLink = QStringLiteral("cantora:readme");
inline const QString kIssuesLink = QStringLiteral("cantora:issues");

// Where problems are reported. Empty while the project has no public issue
// tracker; the link then explains what to send to the maintainers.
inline const QString kIssuePageUrl = QString();

// Acts on one of the two links; false for any other link.
bool open_project_link(const QString& link, QWidget* parent);

void show_manual(QWidget* parent);
void open_issue_page(QWidget* parent);

}  // namespace cantora::ui
