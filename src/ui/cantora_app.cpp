#include "ui/cantora_app.h"

#include "ui/banner.h"
#include "ui/cantora_dlg.h"

#include <QApplication>
#include <QFileInfo>
#include <QTimer>

namespace cantora::ui {

CCantoraApp::CCantoraApp(int& argc, char** argv) : application_(std::make_unique<QApplication>(argc, argv))
{
    QApplication::setOrganizationName(QStringLiteral("Cantora"));
    QApplication::setApplicationName(QStringLiteral("Cantora"));
    QApplication::setApplicationDisplayName(QStringLiteral("Cantora"));
    QApplication::setApplicationVersion(QStringLiteral("1.0"));
    QApplication::setWindowIcon(program_icon());
    const QStringList arguments = QApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i)
        files_ << QFileInfo(arguments[i]).absoluteFilePath();
}

CCantoraApp::~CCantoraApp() = default;

bool CCantoraApp::InitInstance()
{
    CCantoraDlg dialog;
    if (!files_.isEmpty()) {
        const QStringList files = files_;
        QTimer::singleShot(0, &dialog, [&dialog, files] { dialog.add_user_paths(files); });
    }
    dialog.exec();
    return false;
}

}  // namespace cantora::ui
