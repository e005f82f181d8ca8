// The desktop program's start-up: the Qt application, then the main dialog
// run modally; the program ends when the dialog closes. Files named on the
// command line are added to the task list once the dialog shows.
#pragma once

#include <QStringList>

#include <memory>

class QApplication;

namespace cantora::ui {

class CCantoraApp {
public:
    CCantoraApp(int& argc, char** argv);
    ~CCantoraApp();
    CCantoraApp(const CCantoraApp&) = delete;
    CCantoraApp& operator=(const CCantoraApp&) = delete;

    // Runs the main dialog until the user confirms Exit. Returns false, as
    // there is nothing to run after the dialog.
    bool InitInstance();

private:
    std::unique_ptr<QApplication> application_;
    QStringList files_;  // the song files named on the command line
};

}  // namespace cantora::ui
