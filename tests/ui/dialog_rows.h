// How the window's tests open it and read its list, shared by their fixtures.
#pragma once

#include "support/temp_dir.h"
#include "ui/cantora_dlg.h"

#include <QComboBox>
#include <QLineEdit>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

namespace cantora::test {

// A fresh window, one song at a time, writing into dir's "out". What an
// earlier test chose stays behind when tests share a process: cleared.
inline std::unique_ptr<ui::CCantoraDlg> open_window(const TempDir& dir, std::string engine_program)
{
    QSettings().clear();
    auto dialog = std::make_unique<ui::CCantoraDlg>(nullptr, std::move(engine_program));
    dialog->song_slots_choice()->setCurrentIndex(0);
    dialog->show();
    std::filesystem::create_directories(dir.file("out"));
    dialog->output_path_edit()->setText(QString::fromStdString(dir.file("out")));
    return dialog;
}

// Waits, delivering events, until every song given to the window was read.
inline ::testing::AssertionResult wait_for_reading(ui::CCantoraDlg& dialog, int timeout_ms)
{
    QSignalSpy read(&dialog, &ui::CCantoraDlg::songsRead);
    if (dialog.reading() && !read.wait(timeout_ms))
        return ::testing::AssertionFailure() << "the songs were not read";
    return ::testing::AssertionSuccess();
}

inline QString cell(const ui::CCantoraDlg& dialog, int row, int column)
{
    const QTableWidgetItem* item = dialog.task_list_view()->item(row, column);
    return item ? item->text() : QString();
}

}  // namespace cantora::test
