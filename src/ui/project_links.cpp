#include "ui/project_links.h"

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
        show_readme(parent);
        return true;
    }
    if (link == kIssuesLink) {
        open_issue_page(parent);
        return true;
    }
    return false;
}

void show_readme(QWidget* parent)
{
    QDialog viewer(parent);
    viewer.setObjectName(QStringLiteral("readme_viewer"));
    viewer.setWindowTitle(QStringLiteral("Cantora 使用说明"));
    auto* text = new QTextBrowser(&viewer);
    text->setObjectName(QStringLiteral("readme_text"));
    text->setOpenExternalLinks(true);
    ensure_resources();
    QFile readme(QStringLiteral(":/cantora/README.md"));
    if (readme.open(QIODevice::ReadOnly))
        text->setMarkdown(QString::fromUtf8(readme.readAll()));
    else
        text->setPlainText(QStringLiteral("本程序中没有附带使用说明。"));
    exec_text_window(viewer, text, 680, 540);
}

void open_issue_page(QWidget* parent)
{
    if (!kIssuePageUrl.isEmpty() && QDesktopServices::openUrl(QUrl(kIssuePageUrl)))
        return;
    QMessageBox box(QMessageBox::Information, QStringLiteral("问题反馈"),
                    QStringLiteral("遇到问题或有建议，请告诉 Cantora 的维护者，并附上：\n\n"
                                   "• 出错任务的日志：双击状态为“失败”的任务行即可查看和复制；\n"
                                   "• 所选的视频制式、编码类型、视频比例和音轨映射；\n"
                                   "• 歌曲文件从哪里来（能附上一小段更好）。"),
                    QMessageBox::Ok, parent);
    box.setObjectName(QStringLiteral("issues_box"));
    box.exec();
}

}  // namespace cantora::ui
