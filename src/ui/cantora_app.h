// The desktop program's start-up: the Qt application, then the main dialog
// run modally; the program ends when the dialog closes. Files named on the
// command line (a file manager's "Open with" passes them so) are added to
// the task list once the dialog shows.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QApplication;

namespace cantora::ui {

// What the command line asks, read from the arguments Qt leaves once it has
// taken its own (-platform, -style, ...): the files to add, made absolute,
// or an error for an option the program does not know. "--" ends the
// options, so a file may begin with a dash.
struct CommandLine {
    QStringList files;
    QString error;  // set when the command line cannot be followed
};
CommandLine read_command_line(const QStringList& arguments, const QString& folder);

// --help and --version, answered on standard output before any window or
// display is needed; the exit status when one of them was asked.
std::optional<int> answer_information_request(int argc, char** argv);

// Who the window is to the desktop. Under X11 Qt makes the window's class
// (WM_CLASS) from the application name, and under Wayland its app id from
// the desktop file name: packaging/com.quorvel.Cantora.desktop names both
// (StartupWMClass), so a dock ties the window to its menu entry.
inline const QString kApplicationName = QStringLiteral("Cantora");
inline const QString kDesktopFileName = QStringLiteral("com.quorvel.Cantora");

// Without a display to open the window on (no DISPLAY, no WAYLAND_DISPLAY,
// no QT_QPA_PLATFORM and no -platform option), says so on standard error in
// the window's language and gives the exit status, where Qt would abort.
std::optional<int> refuse_without_display(int argc, char** argv);

// Chinese, unless the locale's language of messages is English (see
// jobs/base/translation.h); needs the application object.
void use_window_language();

class CCantoraApp {
public:
    CCantoraApp(int& argc, char** argv);
    ~CCantoraApp();
    CCantoraApp(const CCantoraApp&) = delete;
    CCantoraApp& operator=(const CCantoraApp&) = delete;

    // Why the command line cannot be followed; empty when it can.
    const QString& command_line_error() const { return command_line_.error; }

    // Runs the main dialog until the user confirms Exit. Returns false, as
    // there is nothing to run after the dialog.
    bool InitInstance();

private:
    std::unique_ptr<QApplication> application_;
    CommandLine command_line_;
};

}  // namespace cantora::ui
