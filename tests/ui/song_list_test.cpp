// The list of a whole library: songs read off the window's thread and shown
// row by row in the order given, folders, several rows deleted at once, a
// song never listed twice, the choices kept between runs, the report.
#include "ui/cantora_app.h"
#include "ui/cantora_dlg.h"

#include "dialog_rows.h"
#include "modal_answer.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "ui_songs.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QSettings>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>

namespace cantora::ui {
namespace {

using test::ModalAnswer;
using test::TempDir;

constexpr int kReadTimeoutMs = 300000;

std::string fake_engine() { return CANTORA_BINARY_DIR "/cantora-fake-engine"; }

class SongListTest : public ::testing::Test {
protected:
    // One song at a time unless a test chooses more.
    void open(std::string engine_program = {}) { dialog = test::open_window(dir, std::move(engine_program)); }

    // One small song; the others are hard links to it, songs of their own.
    QStringList linked_songs(const std::string& folder, int count)
    {
        std::filesystem::create_directories(dir.file(folder));
        const std::string first = dir.file(folder + "/0001.mpg");
        EXPECT_TRUE(test::write_song(test::ktv_song(0.4), first));
        QStringList paths{QString::fromStdString(first)};
        for (int i = 2; i <= count; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "/%04d.mpg", i);
            std::filesystem::create_hard_link(first, dir.file(folder + name));
            paths << QString::fromStdString(dir.file(folder + name));
        }
        return paths;
    }

    ::testing::AssertionResult wait_for_reading() { return test::wait_for_reading(*dialog, kReadTimeoutMs); }
    QString cell(int row, int column) const { return test::cell(*dialog, row, column); }

    QStringList song_column() const
    {
        QStringList names;
        for (int row = 0; row < dialog->task_list_view()->rowCount(); ++row)
            names << cell(row, 4);
        return names;
    }

    TempDir dir;
    std::unique_ptr<CCantoraDlg> dialog;
};

// 2000 songs named on the command line: the window goes on answering while
// they are read, each arrives as one inserted row, never a rebuilt table,
// and they end in the order given with names of their own.
TEST_F(SongListTest, ALibraryOnTheCommandLineArrivesRowByRowInItsOrder)
{
    constexpr int kSongs = 2000;
    const QStringList songs = linked_songs("library", kSongs);
    open();
    QTableWidget* list = dialog->task_list_view();
    int inserted_at_once = 0;
    int rebuilt = 0;
    QObject watcher;  // ends the connections with the test's locals
    QObject::connect(list->model(), &QAbstractItemModel::rowsInserted, &watcher,
                     [&](const QModelIndex&, int first, int last) { inserted_at_once = std::max(inserted_at_once, last - first + 1); });
    QObject::connect(list->model(), &QAbstractItemModel::rowsRemoved, &watcher, [&] { ++rebuilt; });
    QObject::connect(list->model(), &QAbstractItemModel::modelReset, &watcher, [&] { ++rebuilt; });
    std::set<int> counts_seen;
    QStringList lines_seen;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &watcher, [&] {
        counts_seen.insert(list->rowCount());
        if (dialog->reading_line()->isVisible())
            lines_seen << dialog->reading_line()->text();
    });
    watch.start(5);

    const CommandLine line = read_command_line(QStringList{"--"} + songs, QString::fromStdString(dir.file("")));
    ASSERT_EQ(line.files.size(), kSongs);
    dialog->add_user_paths(line.files);
    EXPECT_LT(list->rowCount(), kSongs) << "adding returns before the songs are read";
    ASSERT_TRUE(wait_for_reading());
    watch.stop();

    ASSERT_EQ(list->rowCount(), kSongs);
    EXPECT_EQ(inserted_at_once, 1);
    EXPECT_EQ(rebuilt, 0);
    EXPECT_GE(counts_seen.size(), 5u) << "rows arrive while the window runs its events";
    // First the folders are searched (none here), then the songs counted.
    const QRegularExpression counting(QStringLiteral("^正在读取 (\\d+) / 2000 首…$"));
    EXPECT_TRUE(std::any_of(lines_seen.cbegin(), lines_seen.cend(), [&](const QString& text) {
        const QRegularExpressionMatch match = counting.match(text);
        return match.hasMatch() && match.captured(1).toInt() > 0 && match.captured(1).toInt() < kSongs;
    })) << lines_seen.join(u'\n').toStdString();
    EXPECT_FALSE(dialog->reading_line()->isVisible());

    QStringList expected;
    std::set<QString> outputs;
    for (const QString& song : songs)
        expected << QFileInfo(song).fileName();
    EXPECT_EQ(song_column(), expected);
    for (const jobs::ConversionTask& task : dialog->tasks())
        outputs.insert(task.output_name.toLower());
    EXPECT_EQ(outputs.size(), static_cast<std::size_t>(kSongs));
}

// A folder stands for the songs under it, sub-folders included, in natural
// order; other files and hidden ones are passed over; a sub-folder that
// cannot be read is named among the refusals.
TEST_F(SongListTest, AddFolderListsTheSongsUnderItInNaturalOrder)
{
    open();
    const QStringList singer = linked_songs("library/singer", 2);
    std::filesystem::rename(singer[1].toStdString(), dir.file("library/singer/10.mpg"));
    std::filesystem::rename(singer[0].toStdString(), dir.file("library/singer/2.mpg"));
    std::filesystem::create_directories(dir.file("library/disc/.hidden"));
    std::filesystem::create_hard_link(dir.file("library/singer/2.mpg"), dir.file("library/disc/AVSEQ01.DAT"));
    std::filesystem::create_hard_link(dir.file("library/singer/2.mpg"), dir.file("library/disc/.hidden/x.mpg"));
    test::write_file(dir.file("library/disc/notes.txt"), "not a song");
    // Root reads every folder: the refusal shows only for another user.
    const bool can_lock = geteuid() != 0;
    const std::string locked = dir.file("library/locked");
    std::filesystem::create_directories(locked);
    std::filesystem::permissions(locked, std::filesystem::perms::none);

    QString asked;
    dialog->set_folder_chooser([&](const QString& title) {
        asked = title;
        return std::optional<QString>(QString::fromStdString(dir.file("library")));
    });
    EXPECT_EQ(dialog->findChild<QPushButton*>(QStringLiteral("add_folder_button"))->text(), QStringLiteral("添加文件夹"));
    ModalAnswer answer(QMessageBox::Ok);
    dialog->on_add_folder();
    ASSERT_TRUE(wait_for_reading());
    std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
    EXPECT_EQ(asked, QStringLiteral("添加文件夹"));
    EXPECT_EQ(song_column(), (QStringList{"AVSEQ01.DAT", "2.mpg", "10.mpg"}));
    EXPECT_EQ(answer.seen().text, can_lock ? QStringLiteral("以下 1 个文件没有添加：\n\n%1：无法读取文件夹")
                                                 .arg(QString::fromStdString(locked))
                                           : QString());
}

// The same file by any way is listed once and said once among the refusals;
// a hard link or a copy is a song of its own.
TEST_F(SongListTest, AFileAlreadyInTheListIsNotAddedAgain)
{
    open();
    const QStringList songs = linked_songs("songs", 2);
    const QString& song = songs[0];
    const QString& hard_link = songs[1];
    const QString copy = QString::fromStdString(dir.file("songs/copy.mpg"));
    std::filesystem::copy_file(song.toStdString(), copy.toStdString());
    const QString symlink = QString::fromStdString(dir.file("link.mpg"));
    std::filesystem::create_symlink(song.toStdString(), symlink.toStdString());
    const QString other_spelling = QString::fromStdString(dir.file("songs/../songs/0001.mpg"));

    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->add_user_paths({song, song, hard_link, copy});
        ASSERT_TRUE(wait_for_reading());
        EXPECT_EQ(answer.seen().text.count(QStringLiteral("已在列表中")), 1) << answer.seen().text.toStdString();
        EXPECT_TRUE(answer.seen().text.contains(song + QStringLiteral("：已在列表中")));
    }
    EXPECT_EQ(song_column(), (QStringList{"0001.mpg", "0002.mpg", "copy.mpg"}));
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->add_user_paths({symlink, other_spelling});
        ASSERT_TRUE(wait_for_reading());
        EXPECT_EQ(answer.seen().text.count(QStringLiteral("已在列表中")), 2) << answer.seen().text.toStdString();
    }
    EXPECT_EQ(dialog->tasks().size(), 3u);

    // Once deleted, it may come back.
    dialog->task_list_view()->selectRow(0);
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_delete();
    }
    dialog->add_user_paths({symlink});
    ASSERT_TRUE(wait_for_reading());
    EXPECT_EQ(song_column(), (QStringList{"0002.mpg", "copy.mpg", "link.mpg"}));
}

// Several rows selected, the Delete key asks once and removes those rows,
// never their files.
TEST_F(SongListTest, DeleteKeyRemovesEverySelectedRowAfterAsking)
{
    open();
    const QStringList songs = linked_songs("songs", 5);
    dialog->add_user_paths(songs);
    ASSERT_TRUE(wait_for_reading());
    QTableWidget* list = dialog->task_list_view();
    for (int row : {1, 3, 4})
        list->selectionModel()->select(list->model()->index(row, 0),
                                       QItemSelectionModel::Select | QItemSelectionModel::Rows);
    list->setFocus();
    {
        ModalAnswer answer(QMessageBox::Cancel);
        QTest::keyClick(list, Qt::Key_Delete);
        EXPECT_EQ(answer.seen().text, QStringLiteral("确定要删除选中的 3 个任务？"));
        EXPECT_EQ(dialog->tasks().size(), 5u);
    }
    {
        ModalAnswer answer(QMessageBox::Ok);
        QTest::keyClick(list, Qt::Key_Delete);
        EXPECT_TRUE(answer.seen().seen);
    }
    EXPECT_EQ(song_column(), (QStringList{"0001.mpg", "0003.mpg"}));
    EXPECT_EQ(cell(1, 0), QStringLiteral("1"));
    for (const QString& song : songs)
        EXPECT_TRUE(std::filesystem::exists(song.toStdString())) << song.toStdString();
}

// The output folder, the four groups, the skip choice and the window's size
// come back in the next window; the stored group ids are checked, so a
// stored id no button has falls back to the first.
TEST_F(SongListTest, ChoicesAreRememberedInTheNextWindow)
{
    open();
    const QString out = QString::fromStdString(dir.file("elsewhere"));
    dialog->set_folder_chooser([&](const QString&) { return std::optional<QString>(out); });
    dialog->findChild<QPushButton*>(QStringLiteral("browse_button"))->click();
    EXPECT_EQ(dialog->output_path_edit()->text(), out);
    const char* chosen[] = {"ntsc", "dvd", "aspect_16_9", "tracks_vocal_right"};
    for (const char* name : chosen)
        dialog->findChild<QRadioButton*>(QString::fromLatin1(name))->setChecked(true);
    dialog->skip_existing_choice()->setChecked(true);
    dialog->resize(dialog->size() + QSize(123, 45));
    const QSize size = dialog->size();
    dialog->hide();

    CCantoraDlg next;
    EXPECT_EQ(next.output_path_edit()->text(), out);
    for (const char* name : chosen)
        EXPECT_TRUE(next.findChild<QRadioButton*>(QString::fromLatin1(name))->isChecked()) << name;
    EXPECT_TRUE(next.skip_existing_choice()->isChecked());
    EXPECT_EQ(next.size(), size);

    QSettings().setValue(QStringLiteral("track_mapping"), 99);
    CCantoraDlg damaged;
    EXPECT_TRUE(damaged.findChild<QRadioButton*>(QStringLiteral("tracks_left_right"))->isChecked());
}

// Start while songs are read waits for the whole list; the skip choice
// reaches the batch's settings; after the batch a report can be asked for,
// and a report that cannot be written says why.
TEST_F(SongListTest, StartWaitsForTheReadingAndTheReportFollowsTheBatch)
{
    open(fake_engine());
    const QStringList songs = linked_songs("songs", 60);
    dialog->skip_existing_choice()->setChecked(true);
    dialog->add_user_paths(songs);
    dialog->on_start();
    if (dialog->reading()) {
        EXPECT_FALSE(dialog->start_button()->isEnabled());
        EXPECT_TRUE(dialog->reading_line()->text().contains(QStringLiteral("读完后开始转换")));
    }
    QSignalSpy finished(dialog.get(), &CCantoraDlg::batchFinished);
    ASSERT_TRUE(finished.wait(kReadTimeoutMs));
    dialog->runner().join_finished_worker();
    EXPECT_EQ(dialog->runner().task_arguments().size(), 60u) << "every song read took part";
    EXPECT_TRUE(dialog->runner().settings().skip_existing);
    EXPECT_TRUE(dialog->save_report_button()->isEnabled());

    const std::string report = dir.file("no such folder/report.csv");
    dialog->set_report_file_chooser([&] { return std::optional<QString>(QString::fromStdString(report)); });
    ModalAnswer answer(QMessageBox::Ok);
    dialog->save_report_button()->click();
    EXPECT_EQ(answer.seen().object_name, QStringLiteral("report_error_box"));
    EXPECT_TRUE(answer.seen().text.startsWith(QStringLiteral("无法写入报告："))) << answer.seen().text.toStdString();
    EXPECT_FALSE(std::filesystem::exists(report));
}

}  // namespace
}  // namespace cantora::ui
