// What the window's tests read off its list, shared by their fixtures.
#pragma once

#include "ui/cantora_dlg.h"

#include <QSignalSpy>
#include <QTableWidget>

#include <gtest/gtest.h>

namespace cantora::test {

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
