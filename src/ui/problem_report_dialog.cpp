/*
 * Puts a finished report in a modal window and lets the user copy it or write it to a file.
 * Neither action closes the window, so both can be repeated. Saving goes in a fixed order: a path
 * is chosen, the check may refuse it, and only then is the file written. A refusal and a failed
 * write end in the same warning box. An empty chooser falls back to the file dialog, and an empty
 * check lets any path through.
 */
#include "ui/problem_report_dialog.h"

#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "jobs/batch/problem_report.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFontDatabase>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace cantora::ui {

namespace {

std::optional<QString> ask_for_text_file(QWidget* parent)
{
    QFileDialog dialog(parent, jobs::Text::tr("Save the problem report"), QString(),
                       jobs::Text::tr("Text files (*.txt)"));
    dialog.setObjectName(QStringLiteral("problem_report_file_dialog"));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    // Added when the name typed has no suffix: "report" comes back as "report.txt".
    dialog.setDefaultSuffix(QStringLiteral("txt"));
    dialog.selectFile(QStringLiteral("cantora-report.txt"));
    // An accepted dialog without a selection counts as a cancel, so constFirst() below always has
    // an element.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return std::nullopt;
    return dialog.selectedFiles().constFirst();
}

// Returns without a message both after a cancel and after a successful save; only an error is
// shown.
void save(const QString& report, QDialog& window, const ReportTextFileChooser& choose_file,
          const ReportPathCheck& check_path)
{
    const std::optional<QString> path = choose_file ? choose_file() : ask_for_text_file(&window);
    if (!path || path->isEmpty())
        return;
    // A reason from the check skips the write below, so the file already at that path stays as it
    // was.
    std::optional<QString> error = check_path ? check_path(*path) : std::nullopt;
    if (!error)
        error = jobs::save_problem_report(*path, report);
    if (!error)
        return;
    // Both values go into one arg() call, which fills the places in a single pass: a path
    // containing "%2" is not taken for the second place.
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Cantora"),
                    jobs::Text::tr("The problem report could not be saved as %1: %2")
                        .arg(jobs::shown_text(*path), jobs::shown_text(*error)),
                    QMessageBox::Ok, &window);
    box.setObjectName(QStringLiteral("problem_report_error_box"));
    // The default guesses the format, and a path or an error that looks like markup would be
    // rendered instead of shown.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

void show_problem_report_dialog(const QString& report, QWidget* parent, const ReportTextFileChooser& choose_file,
                                const ReportPathCheck& check_path)
{
    QDialog window(parent);
    window.setObjectName(QStringLiteral("problem_report"));
    window.setWindowTitle(jobs::Text::tr("Reporting a problem"));
    auto* note = new QLabel(
        jobs::Text::tr("For a problem or a suggestion, copy this report or save it as a file and send it, with a "
                       "few words on what you did and what you expected, to whoever looks after Cantora for you. "
                       "It holds your system, the choices of the batch, and each song that failed or was cut "
                       "short with its reason and its log; a short piece of such a song helps even more."),
        &window);
    note->setWordWrap(true);
    auto* text = new QPlainTextEdit(&window);
    text->setObjectName(QStringLiteral("problem_report_text"));
    text->setReadOnly(true);
    text->setLineWrapMode(QPlainTextEdit::NoWrap);
    text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    text->setPlainText(report);

    auto* buttons = new QDialogButtonBox(&window);
    // A button with ActionRole emits neither accepted nor rejected, which is why the window stays
    // open after it.
    QPushButton* copy = buttons->addButton(jobs::Text::tr("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copy_report_button"));
    QPushButton* save_button = buttons->addButton(jobs::Text::tr("Save..."), QDialogButtonBox::ActionRole);
    save_button->setObjectName(QStringLiteral("save_problem_report_button"));
    QPushButton* close = buttons->addButton(QDialogButtonBox::Close);
    close->setText(jobs::Text::tr("Close"));
    QObject::connect(copy, &QPushButton::clicked, &window, [report] { QApplication::clipboard()->setText(report); });
    // Captured by reference: exec() below returns only after the window closes, so the arguments
    // outlive every click.
    QObject::connect(save_button, &QPushButton::clicked, &window,
                     [&] { save(report, window, choose_file, check_path); });
    QObject::connect(buttons, &QDialogButtonBox::rejected, &window, &QDialog::reject);

    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(note);
    // The stretch gives spare height to the report, not to the note.
    layout->addWidget(text, 1);
    layout->addWidget(buttons);
    window.resize(720, 520);
    window.exec();
}

}  // namespace cantora::ui
