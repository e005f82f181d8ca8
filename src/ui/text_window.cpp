/*
 * Completes a caller's window with a Close button and a layout, then blocks until the user closes
 * it.
 */
#include "ui/text_window.h"

#include "jobs/base/translation.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace cantora::ui {

void exec_text_window(QDialog& window, QWidget* text, int width, int height)
{
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &window);
    buttons->button(QDialogButtonBox::Close)->setText(jobs::Text::tr("Close"));
    // Close has the reject role, so the button ends the window the same way as Escape.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(text);
    layout->addWidget(buttons);
    window.resize(width, height);
    window.exec();
}

}  // namespace cantora::ui
