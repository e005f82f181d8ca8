#include "ui/cantora_app.h"

#include "jobs/base/translation.h"
#include "platform/version.h"
#include "ui/banner.h"
#include "ui/cantora_dlg.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTimer>
#include <QTranslator>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cantora::ui {

namespace {

constexpr const char* kUsage =
    "Usage: cantora [OPTION]... [FILE]...\n"
    "Opens the Cantora window, which converts karaoke songs into VCD or DVD\n"
    "program streams; the FILEs are added to its song list.\n"
    "\n"
    "  --help      show this help\n"
    "  --version   show the version\n"
    "\n"
    "Qt's own options (-platform, -style, ...) are taken as well.\n";

}  // namespace

CommandLine read_command_line(const QStringList& arguments, const QString& folder)
{
    CommandLine line;
    const QDir base(folder);
    bool only_files = false;
    for (const QString& argument : arguments) {
        if (!only_files && argument == QStringLiteral("--")) {
            only_files = true;
            continue;
        }
        if (!only_files && argument.startsWith(u'-') && argument != QStringLiteral("-")) {
            line.error = QStringLiteral("unknown option %1").arg(argument);
            line.files.clear();
            return line;
        }
        line.files << QFileInfo(base, argument).absoluteFilePath();
    }
    return line;
}

std::optional<int> answer_information_request(int argc, char** argv)
{
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (!std::strcmp(argv[i], "--"))
            break;
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (!std::strcmp(argv[i], "--version")) {
            std::printf("cantora (Cantora) %s\n%s\n", platform::program_version(), platform::program_licence());
            return 0;
        }
    }
    return std::nullopt;
}

std::optional<int> refuse_without_display(int argc, char** argv)
{
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        if (const char* value = std::getenv(variable); value && *value)
            return std::nullopt;
    for (int i = 1; i < argc && argv[i]; ++i) {
        if (!std::strcmp(argv[i], "--"))
            break;
        if (!std::strcmp(argv[i], "-platform") || !std::strcmp(argv[i], "--platform"))
            return std::nullopt;
    }
    static const char* const kNoDisplay = QT_TRANSLATE_NOOP(
        "cantora::jobs::Text", "cantora needs a graphical display; on a terminal use cantora-batch");
    // There is no application object yet to install the catalogue in.
    QString text = QString::fromUtf8(kNoDisplay);
    QTranslator chinese;
    if (jobs::window_language(jobs::message_locale()) == jobs::Language::Chinese
        && chinese.load(QStringLiteral(":/i18n/cantora_zh_CN.qm"))) {
        const QString translated = chinese.translate("cantora::jobs::Text", kNoDisplay);
        if (!translated.isEmpty())
            text = translated;
    }
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    return 1;
}

void use_window_language() { jobs::use_language(jobs::window_language(jobs::message_locale())); }

CCantoraApp::CCantoraApp(int& argc, char** argv) : application_(std::make_unique<QApplication>(argc, argv))
{
    // Qt takes the user's locale for everything; numbers the C library
    // writes or reads (filter arguments, probe figures) stay in C's form.
    std::setlocale(LC_NUMERIC, "C");
    use_window_language();
    QApplication::setOrganizationName(QStringLiteral("Cantora"));
    QApplication::setApplicationName(kApplicationName);
    QApplication::setApplicationDisplayName(QStringLiteral("Cantora"));
    QApplication::setApplicationVersion(QString::fromLatin1(platform::program_version()));
    QApplication::setWindowIcon(program_icon());
    QGuiApplication::setDesktopFileName(kDesktopFileName);
    command_line_ = read_command_line(QApplication::arguments().mid(1), QDir::currentPath());
}

CCantoraApp::~CCantoraApp() = default;

bool CCantoraApp::InitInstance()
{
    CCantoraDlg dialog;
    if (!command_line_.files.isEmpty()) {
        const QStringList files = command_line_.files;
        QTimer::singleShot(0, &dialog, [&dialog, files] { dialog.add_user_paths(files); });
    }
    dialog.exec();
    return false;
}

}  // namespace cantora::ui
