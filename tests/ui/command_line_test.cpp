// The desktop program's command line, as a file manager's "Open with" or a
// user in a terminal gives it.
#include "ui/cantora_app.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cantora::ui {
namespace {

TEST(CommandLine, FilesBecomeAbsoluteAndUnknownOptionsAreRefused)
{
    struct Case {
        QStringList arguments;
        QStringList files;
        QString error;
    };
    const std::vector<Case> cases{
        {{}, {}, {}},
        {{"a.mpg", "/songs/b c.mpg", "sub/../d.mpg"}, {"/home/k/a.mpg", "/songs/b c.mpg", "/home/k/d.mpg"}, {}},
        {{"--", "-x.mpg", "--"}, {"/home/k/-x.mpg", "/home/k/--"}, {}},
        {{"a.mpg", "--bogus", "b.mpg"}, {}, "unknown option --bogus"},
        {{"-x.mpg"}, {}, "unknown option -x.mpg"},
    };
    for (const Case& c : cases) {
        const CommandLine line = read_command_line(c.arguments, QStringLiteral("/home/k"));
        EXPECT_EQ(line.files, c.files) << c.arguments.join(u' ').toStdString();
        EXPECT_EQ(line.error, c.error) << c.arguments.join(u' ').toStdString();
    }
}

// --help and --version need no display: the program answers them before Qt
// looks for one, so they work over ssh and in a package's checks.
TEST(CommandLine, ProgramAnswersHelpAndVersionWithoutADisplay)
{
    struct Case {
        QStringList arguments;
        bool with_display;
        int status;
        std::string out_begins;
        std::string err_has;
    };
    const std::vector<Case> cases{
        {{"--version"},
         false,
         0,
         "cantora (Cantora) " CANTORA_PROJECT_VERSION
         "\nCantora is free software under the GNU GPL, version 2 or later, with NO WARRANTY.\n",
         ""},
        {{"-platform", "xcb", "--help", "song.mpg"}, false, 0, "Usage: cantora [OPTION]... [FILE]...\n", ""},
        {{"--bogus"}, true, 2, "", "cantora: unknown option --bogus\n"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        if (!c.with_display) {
            environment.remove(QStringLiteral("DISPLAY"));
            environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        }
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(CANTORA_BINARY_DIR "/cantora"), c.arguments);
        ASSERT_TRUE(program.waitForFinished(30000)) << c.arguments.join(u' ').toStdString();
        const std::string out = program.readAllStandardOutput().toStdString();
        const std::string err = program.readAllStandardError().toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(program.exitCode(), c.status) << err;
        EXPECT_TRUE(out.starts_with(c.out_begins)) << out;
        EXPECT_NE(err.find(c.err_has), std::string::npos) << err;
    }
}

// A dock ties a window to its menu entry by the window's class (X11, made
// from the application name) or its app id (Wayland, the desktop file name).
TEST(DesktopEntry, NamesTheClassAndAppIdTheWindowCarries)
{
    const QString path = QStringLiteral(CANTORA_SOURCE_DIR "/packaging/") + kDesktopFileName + QStringLiteral(".desktop");
    ASSERT_TRUE(QFile::exists(path)) << path.toStdString();
    QFile entry(path);
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly | QIODevice::Text));
    const QStringList lines = QString::fromUtf8(entry.readAll()).split(u'\n');
    EXPECT_TRUE(lines.contains(QStringLiteral("StartupWMClass=") + kApplicationName)) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=cantora %F")));
}

// Without a display the program says what to use instead, in the window's
// language, where Qt would abort; a display, a platform chosen by variable
// or by -platform is left to Qt.
TEST(CommandLine, ProgramWithoutADisplaySaysSoInTheWindowsLanguage)
{
    struct Case {
        QString lang;
        bool platform_set;  // QT_QPA_PLATFORM set, but empty
        std::string err;
    };
    const std::vector<Case> cases{
        {QStringLiteral("en_US.UTF-8"), false, "cantora needs a graphical display; on a terminal use cantora-batch\n"},
        {QStringLiteral("zh_CN.UTF-8"), true, "cantora 需要图形显示环境；在终端上请使用 cantora-batch\n"},
        {QStringLiteral("C"), false, "cantora 需要图形显示环境；在终端上请使用 cantora-batch\n"},
    };
    for (const Case& c : cases) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES"})
            environment.remove(QString::fromLatin1(name));
        if (c.platform_set)
            environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QString());
        else
            environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        environment.insert(QStringLiteral("LANG"), c.lang);
        QProcess program;
        program.setProcessEnvironment(environment);
        program.start(QStringLiteral(CANTORA_BINARY_DIR "/cantora"), {QStringLiteral("song.mpg")});
        ASSERT_TRUE(program.waitForFinished(30000)) << c.lang.toStdString();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << c.lang.toStdString();
        EXPECT_EQ(program.exitCode(), 1) << c.lang.toStdString();
        EXPECT_EQ(program.readAllStandardError().toStdString(), c.err) << c.lang.toStdString();
        EXPECT_EQ(program.readAllStandardOutput().toStdString(), "");
    }
}

}  // namespace
}  // namespace cantora::ui
