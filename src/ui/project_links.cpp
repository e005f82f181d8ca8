#include "ui/project_links.h"

#include "jobs/base/translation.h"
#include "ui/banner.h"
#include "ui/text_window.h"

#include <QDesktopServices>
#include <QDialog>
#include <QFile>
#include <QMessageBox>
#include <QTextBrowser>
#include <QUrl>

namespace cantora::ui {

bool open_project_link(const QString& link, QWidget* parent)
{
    if (link == kReadmeLink) {
        show_manual(parent);
        return true;
    }
    if (link == kIssuesLink) {
        open_issue_page(parent);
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
    text->setOpenExternalLinks(true);
    ensure_resources();
    QFile manual(jobs::current_language() == jobs::Language::Chinese ? QStringLiteral(":/cantora/manual.zh_CN.md")
                                                                       : QStringLiteral(":/cantora/manual.en.md"));
    if (manual.open(QIODevice::ReadOnly))
        text->setMarkdown(QString::fromUtf8(manual.readAll()));
    else
        text->setPlainText(jobs::Text::tr("This program carries no manual."));
    exec_text_window(viewer, text, 760, 600);
}

void open_issue_page(QWidget* parent)
{
    if (!kIssuePageUrl.isEmpty() && QDesktopServices::openUrl(QUrl(kIssuePageUrl)))
        return;
    QMessageBox box(
        QMessageBox::Information, jobs::Text::tr("Reporting a problem"),
        jobs::Text::tr("For a problem or a suggestion, write to Cantora's maintainers and add:\n\n"
                       "• the failed task's log: double-click a row whose status is \"Failed\" to see and copy it;\n"
                       "• the video standard, encoding type, aspect ratio and track mapping you chose;\n"
                       "• where the song file comes from (a short piece of it helps even more)."),
        QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("issues_box"));
    box.exec();
}

}  // namespace cantora::ui
