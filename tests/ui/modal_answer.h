// Answers the next modal window the code under test opens: a short timer
// looks for QApplication::activeModalWidget(), records what it shows and
// presses a button (or closes it), so a test can drive code that asks the
// user.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>

namespace cantora::test {

struct ModalSeen {
    bool seen = false;
    QString object_name;
    QString title;
    QString text;
    Qt::TextFormat text_format = Qt::AutoText;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QStringList button_texts;  // as the box shows them, in its order, without '&'
};

class ModalAnswer : public QObject {
public:
    // button: the message box button to press; for other dialogs, inspect
    // is called and the dialog is rejected.
    explicit ModalAnswer(QMessageBox::StandardButton button = QMessageBox::Ok,
                         std::function<void(QDialog*)> inspect = {})
        : button_(button), inspect_(std::move(inspect))
    {
        timer_.setInterval(10);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
        timer_.start();
    }

    const ModalSeen& seen() const { return seen_; }

private:
    void poll()
    {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (!dialog || !dialog->isVisible())
            return;
        timer_.stop();
        seen_.seen = true;
        seen_.object_name = dialog->objectName();
        seen_.title = dialog->windowTitle();
        if (auto* box = qobject_cast<QMessageBox*>(dialog)) {
            seen_.text = box->text();
            seen_.text_format = box->textFormat();
            seen_.icon = box->icon();
            seen_.buttons = box->standardButtons();
            for (const QAbstractButton* shown : box->buttons())
                seen_.button_texts << shown->text().remove(u'&');
            if (QAbstractButton* button = box->button(button_)) {
                button->click();
                return;
            }
        }
        if (inspect_)
            inspect_(dialog);
        dialog->reject();
    }

    QMessageBox::StandardButton button_;
    std::function<void(QDialog*)> inspect_;
    QTimer timer_;
    ModalSeen seen_;
};

}  // namespace cantora::test
