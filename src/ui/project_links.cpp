/*
 * Opens the manual for its own link and returns false for any other, which leaves that link to the
 * caller. The manual is Markdown read from the program's resources and shown in a modal text
 * window.
 */
#include "ui/project_links.h"

#include "jobs/base/translation.h"
#include "ui/banner.h"
#include "ui/text_window.h"

#include <QDialog>
#include <QFile>
#include <QTextBrowser>

namespace cantora::ui {

bool open_project_link(const QString& link, QWidget* parent)
{
    if (link == kReadmeLink) {
        show_manual(parent);
        return true;
    }
    return false;
}

void show_manual(QWidget* parent)
{
    QDialog viewer(parent);
    viewer.setObjectName(QStringLiteral("manual_viewer"));
    viewer.setWindowTitle(jobs::Text::tr("Cantora manual"));
    auto* text = new QTextBrowser(&viewer);
    text->setObjectName(QStringLiteral("manual_text"));
    // Web links open in the desktop's browser instead of replacing the manual.
    text->setOpenExternalLinks(true);
    // Has to come before the open below, which reads from a ":/" resource path.
    ensure_resources();
    // Any language but Chinese gets the English manual.
    QFile manual(jobs::current_language() == jobs::Language::Chinese ? QStringLiteral(":/cantora/manual.zh_CN.md")
                                                                       : QStringLiteral(":/cantora/manual.en.md"));
    if (manual.open(QIODevice::ReadOnly))
        text->setMarkdown(QString::fromUtf8(manual.readAll()));
    else
        text->setPlainText(jobs::Text::tr("This program carries no manual."));
    exec_text_window(viewer, text, 760, 600);
}

}  // namespace cantora::ui
