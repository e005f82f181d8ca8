// The About box: the program icon, its name and version, the copyright, the
// licence in one line and an OK button. Modal; OK and Esc close it.
#pragma once

#include <QDialog>

namespace cantora::ui {

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
};

// Shows the About box modally and discards it.
void show_about_box(QWidget* parent);

}  // namespace cantora::ui
