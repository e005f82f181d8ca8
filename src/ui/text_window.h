// The frame of the program's text windows (the manual, a task's log): the
// text above a Close button, shown modally.
#pragma once

class QDialog;
class QWidget;

namespace cantora::ui {

// Lays out text (a child of window) above a "关闭" button that closes the
// window, sizes the window and runs it modally.
void exec_text_window(QDialog& window, QWidget* text, int width, int height);

}  // namespace cantora::ui
