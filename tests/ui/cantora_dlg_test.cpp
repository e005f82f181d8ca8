// The main dialog driven as a user drives it: its controls, Add with the
// file dialog replaced, Delete and Clear, the Start messages, real
// conversions with Pause and Stop, the exit confirmation, and a failed task.
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "ui/about_dlg.h"
#include "ui/banner.h"
#include "ui/cantora_app.h"
#include "ui/cantora_dlg.h"
#include "ui/project_links.h"
#include "ui/task_log_dialog.h"

#include "dialog_rows.h"
#include "modal_answer.h"
#include "support/library_reads.h"
#include "support/files.h"
#include "support/hostile_texts.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "ui_songs.h"

#include "platform/conversion_control.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTextDocument>
#include <QUrl>
#include <QDragEnterEvent>
#include <QDropEvent>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace cantora::ui {
namespace {

using test::ModalAnswer;
using test::TempDir;
using jobs::TaskStatus;

// Two minutes, the limit for reading songs and for a whole batch. A wait returns as soon as its
// signal comes, so the large figure costs a passing test nothing; it only turns a hang into a
// failure.
constexpr int kBatchTimeoutMs = 120000;

// The stand-in engine (tests/fake_engine): a song with a script beside it
// saying "hold" reports one second done and waits for Stop.
std::string fake_engine() { return CANTORA_BINARY_DIR "/cantora-fake-engine"; }

// The script's name is the song's whole name with ".script" added, as in song1.mpg.script. Write
// it before Start, and only for a window opened with fake_engine(). A test that holds songs must
// also stop the batch or close the window, or wait_for_batch() runs to its limit.
void hold(const QStringList& songs)
{
    for (const QString& song : songs)
        test::write_file(song.toStdString() + ".script", "hold");
}

// The fixture behind the window's tests. The usual order is open(), write_songs(), add(),
// on_start() and wait_for_batch(); rows, statuses and output files are read after that. open()
// must come first, because the other helpers use dialog without checking it for null.
class DialogTest : public ::testing::Test {
protected:
    // One song at a time unless a test chooses more.
    void open(std::string engine_program = {}) { dialog = test::open_window(dir, std::move(engine_program)); }

    // Songs are numbered from 1 while rows count from 0, so song1.mpg stands in row 0 and its
    // converted file is output_of(1). Calling this again in one test writes the same names again.
    QStringList write_songs(int count, double seconds)
    {
        QStringList paths;
        for (int i = 1; i <= count; ++i) {
            const std::string path = dir.file("song" + std::to_string(i) + ".mpg");
            EXPECT_TRUE(test::write_song(test::ktv_song(seconds), path));
            paths << QString::fromStdString(path);
        }
        return paths;
    }

    // Puts the paths through the same on_add() that the button uses, with the file dialog replaced
    // by a fixed answer. The reading goes on after on_add() returns, so the wait is what lets
    // callers look at the rows at once.
    void add(const QStringList& paths)
    {
        // The paths are captured by value because the dialog keeps the chooser after this method
        // has returned.
        dialog->set_file_chooser([paths](const jobs::FileDialogRequest&) { return std::optional<QStringList>(paths); });
        dialog->on_add();
        EXPECT_TRUE(wait_for_reading());
    }

    ::testing::AssertionResult wait_for_reading() { return test::wait_for_reading(*dialog, kBatchTimeoutMs); }
    QString cell(int row, int column) const { return test::cell(*dialog, row, column); }
    QColor background(int row) const { return dialog->task_list_view()->item(row, 0)->background().color(); }

    // The text of the box that ends a batch, closed once read.
    QString summary_text() const
    {
        // Looked up by object name. With no such box the result is an empty string, so a
        // comparison with the expected summary fails instead of crashing.
        auto* box = dialog->findChild<QMessageBox*>(QStringLiteral("batch_summary_box"));
        if (!box)
            return {};
        const QString text = box->text();
        box->close();
        // Carries out at once any deletion that closing the box has queued. A test that runs two
        // batches calls summary_text() twice, and the second lookup must not find the first
        // batch's box.
        QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return text;
    }

    // Gives the statuses in row order, so that a test compares the whole list in one expectation
    // and also notices a change in a row it did not mean to touch.
    std::vector<TaskStatus> statuses() const
    {
        std::vector<TaskStatus> result;
        for (const jobs::ConversionTask& task : dialog->tasks())
            result.push_back(task.status);
        return result;
    }

    // Waits, delivering the worker's calls, until the batch has ended.
    ::testing::AssertionResult wait_for_batch()
    {
        // The spy is made before the batch is checked, so an end signalled in between is not lost.
        // The check itself matters too: once the batch is over no further signal comes, and
        // waiting for one would use up the whole limit and report a failure.
        QSignalSpy finished(dialog.get(), &CCantoraDlg::batchFinished);
        if (dialog->runner().batch_active() && !finished.wait(kBatchTimeoutMs))
            return ::testing::AssertionFailure() << "the batch did not end";
        // The worker is joined before the caller looks at tasks, files or processes, so nothing it
        // does can still be under way then.
        dialog->runner().join_finished_worker();
        return ::testing::AssertionSuccess();
    }

    // The converted file keeps the song's own name inside the folder "out". The number counts from
    // 1, as in write_songs().
    std::string output_of(int song) const { return dir.file("out/song" + std::to_string(song) + ".mpg"); }

    // Declared before dialog and therefore destroyed after it: the window is gone before its
    // folder is removed.
    TempDir dir;
    std::unique_ptr<CCantoraDlg> dialog;
};

// Searches the whole tree below parent by object name and returns null when nothing matches.
QWidget* child(QWidget* parent, const char* name) { return parent->findChild<QWidget*>(QString::fromLatin1(name)); }

// Reads a caption whatever kind of widget carries it; push buttons, radio buttons and check boxes
// all pass as QAbstractButton. A cast of null gives null, so a missing widget, like one of another
// kind, falls through to the last line: a missing "pal" reads "<no pal>" and the expectation shows
// which name failed.
QString text_of(QWidget* parent, const char* name)
{
    QWidget* widget = child(parent, name);
    if (auto* button = qobject_cast<QAbstractButton*>(widget))
        return button->text();
    if (auto* box = qobject_cast<QGroupBox*>(widget))
        return box->title();
    if (auto* label = qobject_cast<QLabel*>(widget))
        return label->text();
    return QStringLiteral("<no %1>").arg(QString::fromLatin1(name));
}

TEST_F(DialogTest, ShowsEveryControlWithItsCaptionAndStartingState)
{
    open();
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("歌曲转换工具(Quorvel软件)"));

    // Object names paired with their Chinese captions. The names are what the tests use to find
    // the controls, so renaming one in the dialog breaks the lookup here and not just the caption
    // check.
    const std::pair<const char*, QString> captions[] = {
        {"pal", QStringLiteral("Pal")},
        {"ntsc", QStringLiteral("Ntsc")},
        {"vcd", QStringLiteral("VCD")},
        {"dvd", QStringLiteral("DVD")},
        {"aspect_4_3", QStringLiteral("4:3")},
        {"aspect_16_9", QStringLiteral("16:9")},
        {"tracks_left_right", QStringLiteral("音轨1->左声道;音轨2->右声道")},
        {"tracks_right_left", QStringLiteral("音轨1->右声道;音轨2->左声道")},
        {"tracks_keep", QStringLiteral("保持音轨")},
        {"tracks_vocal_left", QStringLiteral("原唱左声道(自动识别)")},
        {"tracks_vocal_right", QStringLiteral("原唱右声道(自动识别)")},
        {"video_standard_group", QStringLiteral("视频制式")},
        {"encoding_type_group", QStringLiteral("编码类型")},
        {"aspect_group", QStringLiteral("视频比例")},
        {"track_mapping_group", QStringLiteral("音轨映射")},
        {"start_button", QStringLiteral("开始")},
        {"pause_button", QStringLiteral("暂停")},
        {"stop_button", QStringLiteral("停止")},
        {"add_button", QStringLiteral("添加")},
        {"add_folder_button", QStringLiteral("添加文件夹")},
        {"browse_button", QStringLiteral("浏览…")},
        {"save_report_button", QStringLiteral("保存报告…")},
        {"skip_existing", QStringLiteral("跳过已转换的歌曲")},
        {"delete_button", QStringLiteral("删除")},
        {"clear_button", QStringLiteral("清空")},
        {"about_button", QStringLiteral("关于")},
        {"format_note", QStringLiteral("本程序只支持DVD,VCD转换")},
    };
    for (const auto& [name, caption] : captions)
        EXPECT_EQ(text_of(dialog.get(), name), caption) << name;
    // These three captions are searched for among the texts of all labels, so they need no object
    // name.
    QStringList labels;
    for (const QLabel* label : dialog->findChildren<QLabel*>())
        labels << label->text();
    for (const QString& text : {QStringLiteral("输出路径:"), QStringLiteral("当前任务:"), QStringLiteral("总体任务:")})
        EXPECT_TRUE(labels.contains(text)) << text.toStdString();

    // Pal, VCD, 4:3 and the first mapping; the home folder; Start is the default.
    for (const char* checked : {"pal", "vcd", "aspect_4_3", "tracks_left_right"})
        EXPECT_TRUE(qobject_cast<QRadioButton*>(child(dialog.get(), checked))->isChecked()) << checked;
    EXPECT_EQ(dialog->findChild<QLineEdit*>(QStringLiteral("output_path"))->text().isEmpty(), false);
    EXPECT_TRUE(dialog->start_button()->isDefault());
    EXPECT_TRUE(dialog->start_button()->isEnabled());
    EXPECT_FALSE(dialog->pause_button()->isEnabled());
    EXPECT_FALSE(dialog->stop_button()->isEnabled());
    for (QProgressBar* bar : {dialog->current_bar(), dialog->overall_bar()}) {
        EXPECT_EQ(bar->minimum(), 0);
        EXPECT_EQ(bar->maximum(), 100);
        EXPECT_EQ(bar->value(), 0);
    }

    EXPECT_FALSE(dialog->save_report_button()->isEnabled()) << "nothing to report before a batch";
    EXPECT_FALSE(dialog->skip_existing_choice()->isChecked());

    // Every heading fits in either language, and so does a running song's
    // status; the song's name takes the room left.
    const QTableWidget* list = dialog->task_list_view();
    // One entry for each column, in column order. The first text is the heading shown in this
    // Chinese window; the second, where there is one, is the English heading, which is only
    // measured.
    const QStringList headings[] = {
        {QStringLiteral("#")},
        {QStringLiteral("视频流"), QStringLiteral("Video streams")},
        {QStringLiteral("音频流"), QStringLiteral("Audio streams")},
        {QStringLiteral("视频比例"), QStringLiteral("Aspect ratio")},
        {QStringLiteral("歌曲"), QStringLiteral("Song")},
        {QStringLiteral("文件夹"), QStringLiteral("Folder")},
        {QStringLiteral("状态"), QStringLiteral("Status")},
    };
    ASSERT_EQ(list->columnCount(), 7);
    // Widths are measured in the header's own font, and the column must be strictly wider than the
    // text. The status texts further down are measured in the list's font, since that is what
    // draws the cells.
    const QFontMetrics header = list->horizontalHeader()->fontMetrics();
    for (int i = 0; i < 7; ++i) {
        EXPECT_EQ(list->horizontalHeaderItem(i)->text(), headings[i].first());
        for (const QString& heading : headings[i])
            EXPECT_GT(list->columnWidth(i), header.horizontalAdvance(heading)) << heading.toStdString();
    }
    // The longest running texts, with a percent of three digits: if these fit, a smaller percent
    // fits as well.
    for (const QString& status : {QStringLiteral("已暂停 100%"), QStringLiteral("处理中 100%")})
        EXPECT_GT(list->columnWidth(6), list->fontMetrics().horizontalAdvance(status)) << status.toStdString();
    EXPECT_EQ(list->horizontalHeader()->sectionResizeMode(4), QHeaderView::Stretch);
    EXPECT_GT(list->columnWidth(4), 200) << "the song's name has room at the first size";
    // About fifteen rows show at first.
    EXPECT_GE(list->viewport()->height(), 14 * list->verticalHeader()->defaultSectionSize());
    EXPECT_EQ(list->selectionMode(), QAbstractItemView::ExtendedSelection);
    EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
    EXPECT_EQ(list->rowCount(), 0);

    auto* banner = qobject_cast<QLabel*>(child(dialog.get(), "banner"));
    // A fatal check, because the lines after it go through the pointer.
    ASSERT_NE(banner, nullptr);
    EXPECT_EQ(banner->size(), QSize(kBannerWidth, kBannerHeight));
    EXPECT_FALSE(banner->pixmap().isNull());
    EXPECT_EQ(banner->pixmap().size(), QSize(kBannerWidth, kBannerHeight));

    const auto* about = dialog->findChild<QAction*>(QStringLiteral("about_action"));
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->text(), QStringLiteral("关于 Cantora(&A)..."));
}

// The labels exist only while the box is open, so the callback copies their texts out and the
// expectations run once on_about() has returned.
TEST_F(DialogTest, AboutBoxShowsNameVersionRightsAndLicence)
{
    open();
    QString name;
    QString rights;
    QString licence;
    // Set up before on_about(), which does not return until the box has been answered.
    ModalAnswer answer(QMessageBox::Ok, [&](QDialog* about) {
        name = about->findChild<QLabel*>(QStringLiteral("about_name"))->text();
        rights = about->findChild<QLabel*>(QStringLiteral("about_rights"))->text();
        licence = about->findChild<QLabel*>(QStringLiteral("about_licence"))->text();
    });
    dialog->on_about();
    EXPECT_EQ(answer.seen().title, QStringLiteral("关于 Cantora"));
    // The version is joined into the literal when the test is compiled, so a new project version
    // needs no change here.
    EXPECT_EQ(name, QStringLiteral("Quorvel歌曲转换工具，" CANTORA_PROJECT_VERSION " 版"));
    EXPECT_EQ(rights, QStringLiteral("版权所有 © 2026 Quorvel软件。"));
    EXPECT_TRUE(licence.contains(QStringLiteral("GNU GPL 第 2 版或更高版本"))) << licence.toStdString();
    EXPECT_FALSE(licence.contains(QStringLiteral("保留所有权利")));
}

// Emits the labels' linkActivated signal with the link constants, as a click on the link would,
// and tells by object name or title which box has opened.
TEST_F(DialogTest, LinksAndTheMenuItemOpenWhatTheySay)
{
    open();
    // The user's manual, in the window's language (Chinese last, as the
    // other tests expect it).
    const std::pair<jobs::Language, QString> manuals[] = {
        {jobs::Language::English, QStringLiteral("Cantora user's manual\n")},
        {jobs::Language::Chinese, QStringLiteral("Cantora 使用说明\n")},
    };
    for (const auto& [language, title] : manuals) {
        // The language changes while the same window stays open, so the manual has to be picked
        // when its link is followed and not when the window is built.
        jobs::use_language(language);
        QString manual;
        ModalAnswer answer(QMessageBox::Ok, [&](QDialog* viewer) {
            // The viewer's plain text is taken, so the title must be the whole first line: the
            // expected string includes its line break.
            manual = viewer->findChild<QTextBrowser*>(QStringLiteral("manual_text"))->toPlainText();
        });
        emit qobject_cast<QLabel*>(child(dialog.get(), "readme_link"))->linkActivated(kReadmeLink);
        EXPECT_EQ(answer.seen().object_name, QStringLiteral("manual_viewer"));
        EXPECT_TRUE(manual.startsWith(title)) << manual.left(200).toStdString();
        EXPECT_TRUE(manual.contains(QStringLiteral("cantora-batch --standard pal"))) << title.toStdString();
    }
    {
        ModalAnswer answer(QMessageBox::Ok);
        emit qobject_cast<QLabel*>(child(dialog.get(), "issues_link"))->linkActivated(kIssuesLink);
        EXPECT_EQ(answer.seen().object_name, QStringLiteral("problem_report"));
        EXPECT_EQ(answer.seen().title, QStringLiteral("问题反馈"));
    }
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->findChild<QAction*>(QStringLiteral("about_action"))->trigger();
        EXPECT_EQ(answer.seen().title, QStringLiteral("关于 Cantora"));
    }
}

// The first call fills image from the default resource. Only then does the second call, with a
// name that does not exist, show that a failure returns false and also clears what the pixmap
// held.
TEST(Banner, MissingResourceLeavesTheImageEmpty)
{
    QPixmap image;
    EXPECT_TRUE(load_banner(image));
    EXPECT_EQ(image.size(), QSize(kBannerWidth, kBannerHeight));
    EXPECT_FALSE(load_banner(image, QStringLiteral(":/cantora/no-such-banner.png")));
    EXPECT_TRUE(image.isNull()) << "the previous picture is dropped too";
}

// The colour is worked out from the status text alone. An empty text and one that is no status
// both give white.
TEST(RowBackground, FollowsTheStatusText)
{
    const std::pair<QString, QColor> cases[] = {
        {QStringLiteral("准备中"), QColor(255, 253, 166)}, {QStringLiteral("处理中"), QColor(255, 166, 166)},
        {QStringLiteral("已完成"), QColor(178, 255, 166)}, {QStringLiteral("失败"), QColor(255, 200, 120)},
        {QStringLiteral("分析中"), QColor(255, 210, 166)}, {QStringLiteral("已跳过"), QColor(205, 235, 200)},
        {QString(), QColor(255, 255, 255)},                 {QStringLiteral("?"), QColor(255, 255, 255)},
    };
    for (const auto& [text, colour] : cases)
        EXPECT_EQ(row_background(text), colour) << text.toStdString();
}

// Mixes good and bad files in one choice. The good ones must become rows with no gaps, and the bad
// ones must share a single message that gives the reason for each.
TEST_F(DialogTest, AddProbesTheChosenFilesAndReportsTheRejectedOnesTogether)
{
    open();
    const QStringList good = write_songs(2, 1.0);
    const QString mpeg4 = QString::fromStdString(dir.file("mpeg4.mpg"));
    // This file exists and can be opened but holds the wrong kind of video, while the missing one
    // is never written. The two must be rejected for different reasons.
    ASSERT_TRUE(test::write_song(test::mpeg4_song(), mpeg4.toStdString()));
    const QString missing = QString::fromStdString(dir.file("missing.mpg"));

    jobs::FileDialogRequest asked;
    dialog->set_file_chooser([&](const jobs::FileDialogRequest& request) {
        asked = request;
        // The bad files stand between and after the good ones. good[1] is third in the choice and
        // must still land in row 1.
        return std::optional<QStringList>(QStringList{good[0], mpeg4, good[1], missing});
    });
    // In place before the reading starts, because the message about rejected files can come up
    // while wait_for_reading() is running.
    ModalAnswer answer(QMessageBox::Ok);
    dialog->on_add();
    ASSERT_TRUE(wait_for_reading());

    EXPECT_EQ(asked.filter_description, QStringLiteral("媒体文件"));
    EXPECT_EQ(asked.filter_pattern, QStringLiteral("*.mpeg;*.mpg;*.vob;*.dat"));
    EXPECT_TRUE(asked.multiple_selection);

    ASSERT_EQ(dialog->task_list_view()->rowCount(), 2);
    // The cells of row 0 from left to right: number, video streams, audio streams, aspect ratio,
    // song, folder and status. Row numbers start from 0.
    const QStringList first{"0", "1", "2", QStringLiteral("其它"), QStringLiteral("song1.mpg"),
                            QString::fromStdString(dir.path().string()), QStringLiteral("准备中")};
    for (int column = 0; column < 7; ++column)
        EXPECT_EQ(cell(0, column), first[column]) << column;
    // The song's cell shows just the file name; the full path is the first line of its tooltip.
    EXPECT_TRUE(dialog->task_list_view()->item(0, 4)->toolTip().startsWith(good[0] + u'\n'));
    EXPECT_EQ(cell(1, 0), QStringLiteral("1"));
    EXPECT_EQ(cell(1, 4), QStringLiteral("song2.mpg"));
    EXPECT_EQ(background(0), QColor(255, 253, 166));
    EXPECT_EQ(dialog->task_list_view()->item(0, 0)->foreground().color(), QColor(Qt::black));

    ASSERT_TRUE(answer.seen().seen) << "the rejected files are reported";
    EXPECT_EQ(answer.seen().icon, QMessageBox::Warning);
    EXPECT_TRUE(answer.seen().text.contains(mpeg4 + QStringLiteral("：视频不是 MPEG-1/MPEG-2"))) << answer.seen().text.toStdString();
    EXPECT_TRUE(answer.seen().text.contains(missing + QStringLiteral("：无法打开"))) << answer.seen().text.toStdString();
    EXPECT_FALSE(answer.seen().text.contains(good[0]));

    // Only good files: no message at all.
    ModalAnswer none(QMessageBox::Ok);
    const QString third = QString::fromStdString(dir.file("song3.mpg"));
    // A copy of a song already known to be good, under a new name, so any message that came up now
    // would be wrong.
    std::filesystem::copy_file(good[0].toStdString(), third.toStdString());
    add({third});
    EXPECT_EQ(dialog->task_list_view()->rowCount(), 3);
    EXPECT_FALSE(none.seen().seen);
}

// Sends the drag and drop events straight to the dialog, without a real pointer.
TEST_F(DialogTest, DroppedFilesAreAddedLikeAddDoes)
{
    open();
    const QStringList songs = write_songs(2, 1.0);
    QMimeData data;
    // The web address between the two local files must be passed over without stopping the rest:
    // three addresses go in and two tasks come out.
    data.setUrls({QUrl::fromLocalFile(songs[0]), QUrl(QStringLiteral("https://example.invalid/x.mpg")),
                  QUrl::fromLocalFile(songs[1])});
    QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(dialog.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent drop(QPointF(5, 5), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    // The spy is made before the drop is sent, so the signal cannot come too early to be counted.
    QSignalSpy read(dialog.get(), &CCantoraDlg::songsRead);
    QApplication::sendEvent(dialog.get(), &drop);
    // The songs are read once the drop has ended, off the window's thread.
    ASSERT_TRUE(read.wait(kBatchTimeoutMs));
    ASSERT_EQ(dialog->tasks().size(), 2u);
    EXPECT_EQ(cell(0, 4), QStringLiteral("song1.mpg"));
    EXPECT_EQ(cell(1, 4), QStringLiteral("song2.mpg"));
}

// Each block answers one question and then checks the list, so the blocks build on each other:
// three tasks, still three after Cancel, two after OK, and none once the list is cleared.
TEST_F(DialogTest, DeleteAndClearAskBeforeRemoving)
{
    open();
    const QStringList songs = write_songs(3, 1.0);
    add(songs);
    ASSERT_EQ(dialog->tasks().size(), 3u);

    {
        // With no row selected there is nothing to confirm. The box is a plain notice with OK as
        // its only button, and the list stays as it is.
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_delete();
        EXPECT_EQ(answer.seen().text, QStringLiteral("没有选中任何任务！"));
        EXPECT_EQ(answer.seen().icon, QMessageBox::NoIcon);
        EXPECT_EQ(answer.seen().buttons, QMessageBox::Ok);
        EXPECT_EQ(dialog->tasks().size(), 3u);
    }
    dialog->task_list_view()->selectRow(1);
    {
        ModalAnswer answer(QMessageBox::Cancel);
        dialog->on_delete();
        EXPECT_EQ(answer.seen().text, QStringLiteral("确定要删除任务？"));
        EXPECT_EQ(answer.seen().icon, QMessageBox::Warning);
        EXPECT_EQ(dialog->tasks().size(), 3u);
    }
    {
        // Selected again, so this step does not depend on the selection lasting through the
        // cancelled question.
        dialog->task_list_view()->selectRow(1);
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_delete();
        ASSERT_EQ(dialog->tasks().size(), 2u);
        // With song2 gone, song3 moves up from row 2 to row 1, and its number in the first column
        // changes from 2 to 1.
        EXPECT_EQ(cell(1, 4), QStringLiteral("song3.mpg"));
        EXPECT_EQ(cell(1, 0), QStringLiteral("1"));
    }
    {
        ModalAnswer answer(QMessageBox::Cancel);
        dialog->on_clear();
        EXPECT_EQ(answer.seen().text, QStringLiteral("确定要清空列表？"));
        EXPECT_EQ(dialog->tasks().size(), 2u);
    }
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_clear();
        EXPECT_TRUE(dialog->tasks().empty());
        EXPECT_EQ(dialog->task_list_view()->rowCount(), 0);
    }
}

// Walks through the checks Start makes, one after another: no tasks, no output path, then an
// output folder that does not exist. A batch begins only once all three are settled.
TEST_F(DialogTest, StartNeedsTasksAndAnOutputPath)
{
    open(fake_engine());
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_start();
        EXPECT_EQ(answer.seen().text, QStringLiteral("无任务"));
        EXPECT_EQ(answer.seen().icon, QMessageBox::NoIcon);
    }
    const QStringList songs = write_songs(1, 1.0);
    // Held so that the batch which finally starts is still running when batch_active() is checked.
    // on_stop() then lets it end.
    hold(songs);
    add(songs);
    // Spaces and a tab count as no path at all. The field is trimmed as well, which is why it
    // reads empty after the message.
    dialog->output_path_edit()->setText(QStringLiteral("  \t "));
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_start();
        EXPECT_EQ(answer.seen().text, QStringLiteral("请输入输出路径!"));
    }
    EXPECT_EQ(dialog->output_path_edit()->text(), QString());

    // A missing folder: made when the user agrees, else nothing starts.
    const std::string missing = dir.file("new/out");
    dialog->output_path_edit()->setText(QString::fromStdString(missing));
    {
        ModalAnswer answer(QMessageBox::Cancel);
        dialog->on_start();
        EXPECT_TRUE(answer.seen().text.startsWith(QStringLiteral("输出文件夹不存在"))) << answer.seen().text.toStdString();
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_FALSE(dialog->runner().batch_active());
    // A refused folder leaves the task as it was, ready for the next Start.
    EXPECT_EQ(dialog->tasks()[0].status, TaskStatus::Preparing);
    {
        ModalAnswer answer(QMessageBox::Ok);
        dialog->on_start();
    }
    EXPECT_TRUE(std::filesystem::is_directory(missing));
    EXPECT_TRUE(dialog->runner().batch_active());
    dialog->on_stop();
    ASSERT_TRUE(wait_for_batch());
}

TEST_F(DialogTest, ConvertsTwoSongsWithTheBatchBarReachingTheEnd)
{
    open();
    add(write_songs(2, 2.0));
    QSignalSpy progress(dialog.get(), &CCantoraDlg::progressShown);
    QSignalSpy finished_tasks(dialog.get(), &CCantoraDlg::taskFinished);
    dialog->on_start();
    EXPECT_FALSE(dialog->start_button()->isEnabled()) << "Start waits for the batch";
    ASSERT_TRUE(wait_for_batch());

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Done})) << dialog->tasks()[0].failure_reason.toStdString();
    EXPECT_EQ(finished_tasks.count(), 2);
    EXPECT_EQ(dialog->overall_bar()->value(), 100);
    EXPECT_EQ(dialog->current_bar()->value(), 0) << "the current bar starts again after each song";
    // Fatal, because last() on an empty list is not allowed.
    ASSERT_FALSE(progress.isEmpty());
    // The signal's second argument carries the whole batch's percent, so the last one sent must
    // agree with the overall bar.
    EXPECT_EQ(progress.last().at(1).toInt(), 100);
    for (int row = 0; row < 2; ++row) {
        EXPECT_EQ(cell(row, 6), QStringLiteral("已完成"));
        EXPECT_EQ(background(row), QColor(178, 255, 166));
        EXPECT_GT(std::filesystem::file_size(output_of(row + 1)), 0u);
    }
    EXPECT_TRUE(dialog->start_button()->isEnabled());
    EXPECT_FALSE(dialog->pause_button()->isEnabled());
    EXPECT_FALSE(dialog->stop_button()->isEnabled());
}

// A song whose output name already holds it whole is left alone when asked,
// and the box that ends the batch counts it.
// The window reads none of them itself: the reading of the list, the look
// at the song converted before and the check of the new one all happen in
// confined processes.
TEST_F(DialogTest, ASongConvertedBeforeIsSkippedAndTheSummarySaysSo)
{
    open();
    const QStringList songs = write_songs(2, 2.0);
    // The source itself, copied under the output's name, plays the earlier conversion: it is
    // readable and as long as the song. Only song 1 gets one, so song 2 has to be converted as
    // usual.
    std::filesystem::create_directories(dir.file("out"));
    std::filesystem::copy_file(songs[0].toStdString(), output_of(1));
    // The count is taken before the songs are added and compared after the batch, so it covers
    // reading the list, looking at the earlier file and checking the new one.
    const int library_reads = test::library_reads();
    add(songs);
    dialog->skip_existing_choice()->setChecked(true);
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Skipped, TaskStatus::Done}));
    EXPECT_EQ(cell(0, 6), QStringLiteral("已跳过"));
    // The clause about skipped songs appears because one was skipped. The summaries of batches
    // that skip nothing end after the failures.
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：1 首已完成，0 首已中断，0 首失败，1 首以前已转换而跳过。"));
    EXPECT_EQ(test::library_reads(), library_reads) << "the window read a song with the library itself";
}

// on_pause() is a toggle: the first call holds the batch and the second lets it go on.
TEST_F(DialogTest, PauseHoldsTheConversionUntilPressedAgain)
{
    open();
    add(write_songs(1, 2.0));
    dialog->on_start();
    // Paused before the engine's first step: it must wait at its first pass.
    dialog->on_pause();
    EXPECT_EQ(dialog->runner().panel_state(), jobs::ControlPanelState::Paused);

    // Made after the pause, so it counts only what is shown from here on. wait() returns false
    // when a second and a half pass without the signal, and it keeps delivering events meanwhile,
    // so progress that was sent would be seen.
    QSignalSpy progress(dialog.get(), &CCantoraDlg::progressShown);
    EXPECT_FALSE(progress.wait(1500)) << "no progress while paused";
    EXPECT_TRUE(dialog->runner().batch_active());
    // Pausing does not change the task's status. Only the row's text and colour and the panel's
    // state say that it is held.
    EXPECT_EQ(dialog->tasks()[0].status, TaskStatus::Processing);
    // The row says so until Pause is pressed again.
    EXPECT_EQ(cell(0, 6), QStringLiteral("已暂停"));
    EXPECT_EQ(background(0), QColor(190, 220, 255));

    dialog->on_pause();
    EXPECT_EQ(dialog->runner().panel_state(), jobs::ControlPanelState::Running);
    EXPECT_EQ(cell(0, 6), QStringLiteral("处理中"));
    EXPECT_EQ(background(0), QColor(255, 166, 166));
    ASSERT_TRUE(wait_for_batch());
    EXPECT_EQ(dialog->tasks()[0].status, TaskStatus::Done) << dialog->tasks()[0].failure_reason.toStdString();
    EXPECT_EQ(dialog->overall_bar()->value(), 100);
}

// Runs two batches on one list. The first is stopped in its second song, and the second must take
// up exactly the three songs that are left.
TEST_F(DialogTest, StopInTheSecondSongLeavesTheRestForTheNextStart)
{
    open();
    add(write_songs(4, 1.0));
    QSignalSpy started(dialog.get(), &CCantoraDlg::taskStarted);
    // Pause as the first song ends, so the second is held at its first pass.
    QObject::connect(dialog.get(), &CCantoraDlg::taskFinished, dialog.get(), [this](int position) {
        // The state is tested because on_pause() called while paused would resume the batch. The
        // connection lasts into the second batch but does nothing there, since position 0 is
        // already done and does not finish again.
        if (position == 0 && dialog->runner().panel_state() == jobs::ControlPanelState::Running)
            dialog->on_pause();
    });
    dialog->on_start();
    // The spy counts from the start of the batch and a wait may end at the first song's signal, so
    // the loop goes on until the second song has started.
    while (started.count() < 2) {
        ASSERT_TRUE(started.wait(kBatchTimeoutMs));
    }
    // The second signal's first argument is the position in the list, counted from 0.
    EXPECT_EQ(started.at(1).at(0).toInt(), 1);
    dialog->on_stop();
    EXPECT_FALSE(dialog->start_button()->isEnabled()) << "not before the running song has finished";
    ASSERT_TRUE(wait_for_batch());

    // The song stopped before it wrote a whole picture keeps nothing, not
    // even an empty file: it waits for the next Start like the others.
    EXPECT_EQ(statuses(),
              (std::vector{TaskStatus::Done, TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing}))
        << dialog->tasks()[1].failure_reason.toStdString();
    // One finished song of four gives 100 * 1 / 4 = 25. Stop must not push the bar to the end.
    EXPECT_EQ(dialog->overall_bar()->value(), 25) << "one song of four finished; the stopped one is not";
    for (const int song : {2, 3})
        EXPECT_FALSE(std::filesystem::exists(output_of(song))) << song;
    // A stopped song must not leave its unfinished temporary file in the output folder either.
    EXPECT_EQ(test::temporary_outputs(dir.file("out")), std::vector<std::string>{});
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：1 首已完成，0 首已中断，0 首失败。"));

    // The next Start converts it again: three songs left, so 33, 66 and 100.
    std::vector<std::pair<int, int>> finished;
    // Notes the overall bar at the moment each song finishes. The percent is rounded down, so two
    // songs of three show 66 and not 67, and the bar is already up to date when the signal comes.
    QObject::connect(dialog.get(), &CCantoraDlg::taskFinished, dialog.get(),
                     [&](int position) { finished.emplace_back(position, dialog->overall_bar()->value()); });
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());
    EXPECT_EQ(statuses(), (std::vector(4, TaskStatus::Done)));
    // Positions are those in the whole list, so the second batch begins at 1, while its percents
    // count only the three songs it converts.
    EXPECT_EQ(finished, (std::vector<std::pair<int, int>>{{1, 33}, {2, 66}, {3, 100}}));
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：3 首已完成，0 首已中断，0 首失败。"));
}

// Tries both ways out of the window during a batch: Escape answered with Cancel, which must change
// nothing, and the close box answered with OK, which must end the batch before the window goes.
TEST_F(DialogTest, ExitAsksFirstAndOnOkStopsAndWaitsForTheWorker)
{
    open(fake_engine());
    const QStringList songs = write_songs(2, 1.0);
    hold(songs);
    add(songs);
    dialog->on_start();
    QSignalSpy progress(dialog.get(), &CCantoraDlg::progressShown);
    // The first progress shows that the song's process is running and has reported its second, so
    // Stop will find a song that is partly done and not one that has yet to begin.
    ASSERT_TRUE(progress.wait(10000));
    EXPECT_FALSE(dialog->delete_button()->isEnabled());
    EXPECT_FALSE(dialog->clear_button()->isEnabled());

    // Add during the batch: the new task waits for the next Start.
    const std::string copy = dir.file("copy.mpg");
    std::filesystem::copy_file(songs[0].toStdString(), copy);
    // The copy has no script beside it. That makes no difference, as it is not part of this batch
    // and must still be Preparing at the end.
    add({QString::fromStdString(copy)});
    EXPECT_EQ(dialog->tasks().size(), 3u);

    {
        ModalAnswer answer(QMessageBox::Cancel);
        QTest::keyClick(dialog.get(), Qt::Key_Escape);
        EXPECT_EQ(answer.seen().text, QStringLiteral("确实要退出吗?"));
        EXPECT_EQ(answer.seen().icon, QMessageBox::Information);
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_TRUE(dialog->runner().batch_active());
        // The run state is shared with the conversion, so it is read directly to show that asking
        // the question neither paused nor stopped anything.
        EXPECT_EQ(platform::conversion_control().run_state.load(), platform::RunState::Running);
    }
    {
        // The close box asks the same question; OK stops the batch and waits.
        ModalAnswer answer(QMessageBox::Ok);
        dialog->close();
        EXPECT_EQ(answer.seen().text, QStringLiteral("确实要退出吗?"));
    }
    EXPECT_FALSE(dialog->runner().batch_active()) << "the dialog closes only after the worker has ended";
    EXPECT_FALSE(dialog->isVisible());
    // Leaving through the close box counts as rejecting the dialog, not accepting it.
    EXPECT_EQ(dialog->result(), QDialog::Rejected);
    EXPECT_EQ(platform::conversion_control().run_state.load(), platform::RunState::Stopped);
    // The readers ("cantora-engine" alone) serve the program to its end.
    std::vector<pid_t> children = test::child_processes();
    // The arguments are joined with a space after each, so a process with no further arguments
    // reads as its name and one trailing space. The comparison is exact: a process with more
    // arguments stays in the list and fails the test.
    std::erase_if(children, [](pid_t child) { return test::command_line(child) == "cantora-engine "; });
    EXPECT_TRUE(children.empty()) << "no song's process outlives the window";
    // The first song had reported progress and is kept as cut short. The second had not started
    // and the third was added later, so both still wait.
    EXPECT_EQ(statuses(), (std::vector{TaskStatus::CutShort, TaskStatus::Preparing, TaskStatus::Preparing}));
}

// Two songs at once: each running row shows its percent, in the running
// colour; the choice is there again in the next window.
TEST_F(DialogTest, TwoSongsConvertAtOnceEachRowWithItsPercent)
{
    open(fake_engine());
    // The choice offers fewer than two entries on a machine with a single usable CPU, and index 1
    // would not exist.
    if (dialog->song_slots_choice()->count() < 2)
        GTEST_SKIP() << "this machine lets the program use one CPU only";
    dialog->song_slots_choice()->setCurrentIndex(1);
    // A second window, made for this line alone, reads the choice back, so it must have been saved
    // when it was changed and not when the first window closed.
    EXPECT_EQ(CCantoraDlg().song_slots_choice()->currentText(), QStringLiteral("2")) << "remembered";
    const QStringList songs = write_songs(3, 2.0);
    hold(songs);
    add(songs);
    QSignalSpy progress(dialog.get(), &CCantoraDlg::progressShown);
    dialog->on_start();
    // The held songs report one second of two done.
    for (int i = 0; i < 100 && !(cell(0, 6).endsWith(u"50%") && cell(1, 6).endsWith(u"50%")); ++i)
        progress.wait(100);
    for (int row : {0, 1}) {
        EXPECT_EQ(cell(row, 6), QStringLiteral("处理中 50%"));
        EXPECT_EQ(background(row), QColor(255, 166, 166));
    }
    // With two places and both held, the third song cannot start.
    EXPECT_EQ(cell(2, 6), QStringLiteral("准备中"));
    EXPECT_EQ(dialog->current_bar()->value(), 50);
    dialog->on_pause();
    // The percent stays in the row while it is paused; only the word before it and the colour
    // change.
    EXPECT_EQ(cell(1, 6), QStringLiteral("已暂停 50%"));
    EXPECT_EQ(background(1), QColor(190, 220, 255));
    dialog->on_stop();
    ASSERT_TRUE(wait_for_batch());
    // Stop reaches both running songs. Each had reported progress, so both are cut short, and the
    // third never began.
    EXPECT_EQ(statuses(), (std::vector{TaskStatus::CutShort, TaskStatus::CutShort, TaskStatus::Preparing}));
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：0 首已完成，2 首已中断，0 首失败。"));
}

// One song of a batch whose tracks come the other way round: the row's menu
// turns them, the vector follows, and no song changes under a running batch.
TEST_F(DialogTest, ARowsMenuSwapsThatSongsTracksOnly)
{
    open(fake_engine());
    const QStringList songs = write_songs(2, 1.0);
    add(songs);
    // The list has rows 0 and 1, so row 2 is the first position without a song.
    EXPECT_EQ(dialog->task_menu(2), nullptr) << "no menu below the rows";
    // The caller owns the menu. It is built anew on each call, so a later one shows the task's
    // state at that time.
    std::unique_ptr<QMenu> menu = dialog->task_menu(1);
    ASSERT_NE(menu, nullptr);
    QAction* swap = menu->findChild<QAction*>(QStringLiteral("swap_tracks_action"));
    ASSERT_NE(swap, nullptr);
    EXPECT_EQ(swap->text(), QStringLiteral("交换本曲音轨"));
    EXPECT_FALSE(swap->isChecked());
    // Works like a click on the menu item: the mark is set on the task in row 1, and row 0 must
    // not change.
    swap->trigger();
    EXPECT_TRUE(dialog->tasks()[1].swap_tracks);
    EXPECT_FALSE(dialog->tasks()[0].swap_tracks);
    EXPECT_TRUE(dialog->task_list_view()->item(1, 6)->toolTip().endsWith(QStringLiteral("\n已交换音轨")));
    EXPECT_TRUE(dialog->task_menu(1)->findChild<QAction*>(QStringLiteral("swap_tracks_action"))->isChecked());

    // Held so that the batch is still running when the menu is asked for again and its item must
    // be disabled.
    hold(songs);
    dialog->on_start();
    EXPECT_FALSE(dialog->task_menu(0)->findChild<QAction*>(QStringLiteral("swap_tracks_action"))->isEnabled());
    // Both vectors are there as soon as on_start() returns, although one song runs at a time. They
    // are copied before Stop, so the checks below do not depend on what stopping leaves behind.
    const QStringList first = dialog->runner().task_arguments().at(0);
    const QStringList second = dialog->runner().task_arguments().at(1);
    dialog->on_stop();
    ASSERT_TRUE(wait_for_batch());
    // amerge lays the channels of its two inputs side by side: c0 and c1 come from the first, c2
    // and c3 from the second. The pan step then mixes the first pair to the left and the second to
    // the right. Swapping therefore changes just the order of the inputs, from [0:a:0][0:a:1] to
    // [0:a:1][0:a:0], and the rest of the graph stays the same.
    EXPECT_TRUE(first.contains(QStringLiteral("[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]")));
    EXPECT_TRUE(second.contains(QStringLiteral("[0:a:1][0:a:0]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3[aout]")));
}

// "统一音量": off until chosen, then remembered; each song's gain, as its
// analysis found it (the stand-in always finds -2.5 dB), goes into its vector.
TEST_F(DialogTest, EvenLoudnessIsRememberedAndAppliesEachSongsGain)
{
    open(fake_engine());
    EXPECT_EQ(dialog->even_loudness_choice()->text(), QStringLiteral("统一音量"));
    EXPECT_FALSE(dialog->even_loudness_choice()->isChecked());
    dialog->even_loudness_choice()->setChecked(true);
    EXPECT_TRUE(CCantoraDlg().even_loudness_choice()->isChecked()) << "remembered";

    add(write_songs(1, 1.0));
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());
    // Put back because the choice is remembered: a window opened later would otherwise start with
    // it on.
    dialog->even_loudness_choice()->setChecked(false);
    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done}));
    // The gain is written with two decimals, -2.5 as -2.50, and follows the track mapping in the
    // same filter chain, so it acts on the finished stereo sound.
    EXPECT_TRUE(dialog->runner().task_arguments().at(0).contains(
        QStringLiteral("[0:a:0][0:a:1]amerge=2,pan=stereo|c0<c0+c1|c1<c2+c3,volume=-2.50dB[aout]")))
        << dialog->runner().task_arguments().at(0).join(u' ').toStdString();
}

// The singer on a side: a converted row says which track carried the singer,
// its tooltip the analysis's figures; a row where it was not found, and the
// summary, say which track went to the singer's side, track 2 for a song
// whose tracks the operator swapped.
TEST_F(DialogTest, EachRowSaysWhichTrackCarriedTheSinger)
{
    open(fake_engine());
    // Chosen before Start: this mapping asks for the singer on the right, which is what makes the
    // analysis look for the singer's track.
    dialog->findChild<QRadioButton*>(QStringLiteral("tracks_vocal_right"))->setChecked(true);
    const QStringList songs = write_songs(3, 1.0);
    // Three cases, one for each row: the singer found on track 2, not found, and not found in a
    // song whose tracks are then swapped from its menu.
    test::write_file(songs[0].toStdString() + ".script", "vocal second");
    test::write_file(songs[1].toStdString() + ".script", "vocal unknown");
    test::write_file(songs[2].toStdString() + ".script", "vocal unknown");
    add(songs);
    dialog->task_menu(2)->findChild<QAction*>(QStringLiteral("swap_tracks_action"))->trigger();
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());
    ASSERT_EQ(statuses(), std::vector<TaskStatus>(3, TaskStatus::Done));

    // The same figures end the analysis's line in all three tooltips, whether or not a track was
    // named.
    const QString figures = QStringLiteral(" (pr 9.9, incoh 0.99, s_energy 0.99, s_all 0.99)");
    // The status names a track only when the singer was found, and the tooltip always says what
    // was done. For the swapped song the status and the tooltip's last line both mention the swap,
    // and the track placed on the singer's side is 2 instead of 1.
    const struct {
        QString status;
        QString tooltip;
    } rows[] = {
        {QStringLiteral("已完成 · 原唱：音轨 2"),
         songs[0] + QStringLiteral("\n输出文件：song1.mpg\n原唱：音轨 2\nvocal: track 2") + figures},
        {QStringLiteral("已完成"), songs[1] + QStringLiteral("\n输出文件：song2.mpg\n未识别原唱，音轨 1 放在所选的原唱声道\n"
                                                          "vocal: unknown, no track named")
                                       + figures},
        {QStringLiteral("已完成 · 已交换音轨"), songs[2] + QStringLiteral("\n输出文件：song3.mpg\n未识别原唱，音轨 2 放在所选的原唱声道\n"
                                                          "vocal: unknown, no track named")
                                       + figures + QStringLiteral("\n已交换音轨")},
    };
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(cell(row, 6), rows[row].status) << row;
        EXPECT_EQ(background(row), QColor(178, 255, 166)) << row;
        EXPECT_EQ(dialog->task_list_view()->item(row, 6)->toolTip(), rows[row].tooltip) << row;
    }
    // The figure of 2 counts every song whose singer was not found. The last clause then takes out
    // the 1 of them that was swapped, for which track 2 was used.
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：3 首已完成，0 首已中断，0 首失败，2 首未识别原唱：音轨 1 "
                                             "放在所选的原唱声道，已交换音轨的 1 首为音轨 2。"));
}

// A file's name and what its song's process says are shown in the window,
// never obeyed: in the row, its tooltip, the box of files not added and the
// task's log, with no control character acted on and no markup drawn.
TEST_F(DialogTest, HostileNamesAndLogsAreShownNeverObeyed)
{
    open(fake_engine());
    // A mapping by singer makes the analysis run and puts its finding in the tooltip, one of the
    // two places where the process's words are looked for below.
    dialog->findChild<QRadioButton*>(QStringLiteral("tracks_vocal_right"))->setChecked(true);
    std::string name = "<b>bold<b> ";
    std::string shown = name;
    // Builds two names in step: the real one for the file, and the one the window should show.
    // Texts that are not valid UTF-8 are left out, because a path passed through QString could not
    // keep them.
    for (const test::HostileText& hostile : test::hostile_texts()) {
        if (hostile.utf8) {
            name += hostile.text + " ";
            shown += hostile.shown + " ";
        }
    }
    const std::string song = dir.file(name + ".mpg");
    ASSERT_TRUE(test::write_song(test::ktv_song(1.0), song));
    test::write_file(song + ".script", "hostile");
    // The extension is one the program accepts but the content is no song, so the file is rejected
    // and its name appears in the message box.
    test::write_file(dir.file(name + ".dat"), "no song");
    {
        ModalAnswer answer(QMessageBox::Ok);
        add({QString::fromStdString(song), QString::fromStdString(dir.file(name + ".dat"))});
        ASSERT_TRUE(answer.seen().seen);
        EXPECT_EQ(answer.seen().object_name, QStringLiteral("rejections_box"));
        // Plain text keeps the box from reading the name's <b> as markup, which the box would
        // otherwise be free to guess at.
        EXPECT_EQ(answer.seen().text_format, Qt::PlainText);
        const std::string text = answer.seen().text.toStdString();
        EXPECT_NE(text.find(dir.file(shown + ".dat")), std::string::npos) << text;
        EXPECT_FALSE(test::holds_controls(text)) << text;
    }
    ASSERT_EQ(dialog->task_list_view()->rowCount(), 1);
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());
    // Called only to close the box that ends the batch; its text does not matter here.
    summary_text();
    ASSERT_EQ(statuses(), std::vector<TaskStatus>{TaskStatus::Failed});

    EXPECT_EQ(cell(0, 4).toStdString(), shown + ".mpg");
    EXPECT_EQ(cell(0, 5).toStdString(), dir.path().string());
    for (int column = 0; column < 7; ++column)
        EXPECT_FALSE(test::holds_controls(cell(0, column).toStdString())) << column;

    // The tooltip as Qt draws it: its markup read when it looks like markup.
    const QString tooltip = dialog->task_list_view()->item(0, 4)->toolTip();
    QString drawn = tooltip;
    // A tooltip is drawn as rich text when it looks like it. Turning it into a document and back
    // gives the text a user sees, so escaped markup compares as its visible characters, and markup
    // that took effect would be missing.
    if (Qt::mightBeRichText(tooltip)) {
        QTextDocument document;
        document.setHtml(tooltip);
        drawn = document.toPlainText();
    }
    const std::string tip = drawn.toStdString();
    EXPECT_TRUE(tip.starts_with(dir.file(shown + ".mpg") + "\n")) << tip;
    EXPECT_FALSE(test::holds_controls(tip)) << tip;
    // Once in the finding of the analysis, once in the reason from the log.
    const std::string said = "\\x1b]0;owned\\x07\\x1b[31mconverted OK\\x1b[0m \\u009b2J \\u202egpm.exe ";
    const std::size_t first = tip.find(said);
    ASSERT_NE(first, std::string::npos) << tip;
    // The search starts one past the first match, so it can succeed only on a second occurrence.
    EXPECT_NE(tip.find(said, first + 1), std::string::npos) << tip;

    const std::string log = task_log_text(dialog->tasks()[0]).toStdString();
    // The line break in front shows that the process's words begin a line of their own in the log.
    EXPECT_NE(log.find("\n" + said), std::string::npos) << log;
    EXPECT_NE(log.find(dir.file(shown + ".mpg")), std::string::npos) << log;
    EXPECT_FALSE(test::holds_controls(log)) << log;
    EXPECT_TRUE(jobs::safe_to_show(log, true)) << log;
}

// The song is read while it exists and removed afterwards, so it has a row and a task, and the
// failure comes from the conversion and not from Add.
TEST_F(DialogTest, FailedConversionShowsFailedWithItsLog)
{
    open();
    const QStringList songs = write_songs(1, 1.0);
    add(songs);
    std::filesystem::remove(songs[0].toStdString());  // gone before Start
    dialog->on_start();
    ASSERT_TRUE(wait_for_batch());
    EXPECT_EQ(summary_text(), QStringLiteral("本批结束：0 首已完成，0 首已中断，1 首失败。"));

    EXPECT_EQ(dialog->tasks()[0].status, TaskStatus::Failed);
    EXPECT_EQ(cell(0, 6), QStringLiteral("失败"));
    EXPECT_EQ(background(0), QColor(255, 200, 120));
    const QString reason = dialog->tasks()[0].failure_reason;
    EXPECT_TRUE(reason.contains(QStringLiteral("（引擎状态 "))) << reason.toStdString();
    // The tooltip is compared whole: the full path, the output's name, then the reason, each on a
    // line of its own.
    EXPECT_EQ(dialog->task_list_view()->item(0, 6)->toolTip(),
              songs[0] + QStringLiteral("\n输出文件：song1.mpg\n") + reason);
    // A failed song counts as dealt with, so the bar reaches the end although nothing was
    // converted.
    EXPECT_EQ(dialog->overall_bar()->value(), 100);

    QString shown;
    ModalAnswer answer(QMessageBox::Ok, [&](QDialog* log) {
        shown = log->findChild<QPlainTextEdit*>(QStringLiteral("task_log_text"))->toPlainText();
    });
    QTableWidget* list = dialog->task_list_view();
    // The rectangle is in the viewport's coordinates, so the clicks go to the viewport and not to
    // the table around it. Any column will do; this one is away from the song's name and the
    // status.
    const QRect rect = list->visualItemRect(list->item(0, 3));
    QSignalSpy double_clicks(list, &QTableWidget::cellDoubleClicked);
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, rect.center());
    // Exactly one, so the single click before it did not open the log by itself.
    EXPECT_EQ(double_clicks.count(), 1);
    EXPECT_EQ(answer.seen().object_name, QStringLiteral("task_log"));
    EXPECT_TRUE(shown.contains(QStringLiteral("状态：失败"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(reason));
}

// The locale's variables for messages, set for one test and put back after.
class LocaleVariables {
public:
    static constexpr const char* kNames[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // Records an unset variable as nullopt and an empty one as an empty value, because the two are
    // different states to restore.
    LocaleVariables()
    {
        for (const char* name : kNames)
            saved_.push_back(qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    // Entries are matched to names by index. The language is set back by hand as well, since
    // restoring the variables does not change one already in use, and the other tests expect
    // Chinese.
    ~LocaleVariables()
    {
        for (std::size_t i = 0; i < saved_.size(); ++i)
            saved_[i] ? qputenv(kNames[i], *saved_[i]) : qunsetenv(kNames[i]);
        jobs::use_language(jobs::Language::Chinese);
    }
    // Exactly these set, the others not.
    void set(const std::vector<std::pair<const char*, const char*>>& values)
    {
        // All four are cleared first. One left from an earlier case, or from the machine the test
        // runs on, could outrank the value being tested.
        for (const char* name : kNames)
            qunsetenv(name);
        for (const auto& [name, value] : values)
            qputenv(name, value);
    }

private:
    // One entry for each of kNames, in the same order.
    std::vector<std::optional<QByteArray>> saved_;
};

TEST_F(DialogTest, AFailedSongSaysWhyInTheLanguageTheLocaleAsksFor)
{
    struct Case {
        std::vector<std::pair<const char*, const char*>> variables;
        bool english;
    };
    // The cases follow the order of precedence: LANGUAGE, then LC_ALL, LC_MESSAGES and LANG. With
    // nothing set, or with LC_ALL=C hiding an English LANG, the window is Chinese.
    // LANGUAGE=zh_CN:en wins by its first entry over an English LANG. An empty LANGUAGE is passed
    // over, so in the last case LC_MESSAGES decides before LANG and gives English.
    const Case cases[] = {
        {{}, false},
        {{{"LANG", "en_US.UTF-8"}}, true},
        {{{"LANG", "zh_CN.UTF-8"}}, false},
        {{{"LC_ALL", "C"}, {"LANG", "en_US.UTF-8"}}, false},
        {{{"LANGUAGE", "zh_CN:en"}, {"LANG", "en_US.UTF-8"}}, false},
        {{{"LANGUAGE", ""}, {"LC_MESSAGES", "en_GB.UTF-8"}, {"LANG", "zh_CN.UTF-8"}}, true},
    };
    LocaleVariables locale;
    for (const Case& c : cases) {
        locale.set(c.variables);
        // Must come after the variables are set and before the window is built, since the captions
        // are made in the language in use at that time.
        use_window_language();
        open();
        const QStringList songs = write_songs(1, 1.0);
        add(songs);
        // Removing the song after it was read makes the conversion fail, which gives a reason, a
        // status and a log to check in either language.
        std::filesystem::remove(songs[0].toStdString());
        dialog->on_start();
        ASSERT_TRUE(wait_for_batch());

        const std::string language = c.english ? "English" : "Chinese";
        EXPECT_EQ(dialog->windowTitle(), c.english ? QStringLiteral("Song Converter (Quorvel Software)")
                                                   : QStringLiteral("歌曲转换工具(Quorvel软件)"))
            << language;
        EXPECT_EQ(text_of(dialog.get(), "start_button"), c.english ? QStringLiteral("Start") : QStringLiteral("开始"));
        EXPECT_EQ(summary_text(), c.english ? QStringLiteral("Batch over: 0 converted, 0 cut short, 1 failed.")
                                            : QStringLiteral("本批结束：0 首已完成，0 首已中断，1 首失败。"));
        EXPECT_EQ(cell(0, 6), c.english ? QStringLiteral("Failed") : QStringLiteral("失败"));
        // A reference into the dialog's own list, good only until the window is destroyed at the
        // end of the loop body.
        const jobs::ConversionTask& task = dialog->tasks()[0];
        EXPECT_TRUE(task.failure_reason.contains(c.english ? QStringLiteral(" (engine status ")
                                                           : QStringLiteral("（引擎状态 ")))
            << language << ": " << task.failure_reason.toStdString();
        EXPECT_TRUE(task_log_text(task).startsWith(c.english ? QStringLiteral("File: ") : QStringLiteral("文件：")))
            << language;
        // Destroys the window before the next case changes the language. Without this, open()
        // would build the new window while the old one still existed.
        dialog.reset();
    }
}

// Qt's own words follow the window's language: the stock buttons of every
// question, and the problem report, whose reason quotes the system's error
// in that language too.
TEST_F(DialogTest, StockButtonsAndTheProblemReportSpeakTheWindowsLanguage)
{
    struct Case {
        const char* lang;
        QStringList buttons;
        QString heading;
        QString error;  // the system's words for the missing song
    };
    const Case cases[] = {
        {"zh_CN.UTF-8", {QStringLiteral("确定"), QStringLiteral("取消")}, QStringLiteral("Cantora 问题报告"),
         QStringLiteral("没有那个文件或目录")},
        {"en_US.UTF-8", {QStringLiteral("OK"), QStringLiteral("Cancel")}, QStringLiteral("Cantora problem report"),
         QStringLiteral("No such file or directory")},
    };
    LocaleVariables locale;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lang);
        locale.set({{"LANG", c.lang}});
        use_window_language();
        open();
        {
            ModalAnswer answer(QMessageBox::Cancel);
            // The question returns false for Cancel. The texts of its buttons are recorded while
            // it is open.
            EXPECT_FALSE(dialog->ask_ok_cancel(QStringLiteral("?"), jobs::MessageIcon::Information));
            QStringList shown = answer.seen().button_texts;
            // The order of the buttons depends on the desktop's style, so both lists are sorted
            // and only the words are compared.
            shown.sort();
            QStringList expected = c.buttons;
            expected.sort();
            EXPECT_EQ(shown, expected);
        }

        const QStringList songs = write_songs(2, 1.0);
        add(songs);
        // Only the second song is removed, so the batch ends with one converted song and one
        // failure, and the report can be shown to leave the first one out.
        std::filesystem::remove(songs[1].toStdString());
        dialog->on_start();
        ASSERT_TRUE(wait_for_batch());
        summary_text();
        const jobs::ConversionTask& failed = dialog->tasks()[1];
        ASSERT_EQ(failed.status, TaskStatus::Failed);
        EXPECT_TRUE(failed.failure_reason.endsWith(c.error)) << failed.failure_reason.toStdString();
        ASSERT_FALSE(failed.engine_log.isEmpty());

        const std::string saved = dir.file(std::string("report-") + c.lang + ".txt");
        // The chooser refers to saved instead of copying it. That holds because the dialog, and
        // the chooser with it, is destroyed before saved goes out of scope at the end of the loop
        // body.
        dialog->set_problem_report_file_chooser([&saved] { return std::optional(QString::fromStdString(saved)); });
        QString report;
        // Reads the report and presses Copy and Save while the box is still open, so that all
        // three results come from the same report.
        ModalAnswer answer(QMessageBox::Ok, [&](QDialog* box) {
            report = box->findChild<QPlainTextEdit*>(QStringLiteral("problem_report_text"))->toPlainText();
            box->findChild<QPushButton*>(QStringLiteral("copy_report_button"))->click();
            box->findChild<QPushButton*>(QStringLiteral("save_problem_report_button"))->click();
        });
        emit qobject_cast<QLabel*>(child(dialog.get(), "issues_link"))->linkActivated(kIssuesLink);
        EXPECT_EQ(answer.seen().object_name, QStringLiteral("problem_report"));
        EXPECT_TRUE(report.startsWith(c.heading)) << report.toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral(CANTORA_PROJECT_VERSION)));
        EXPECT_TRUE(report.contains(failed.failure_reason)) << report.toStdString();
        // The report indents each line of the engine's log by four spaces. Empty lines are left
        // out of the comparison.
        for (const QString& line : failed.engine_log.split(u'\n', Qt::SkipEmptyParts))
            EXPECT_TRUE(report.contains(QStringLiteral("    ") + line)) << line.toStdString();
        EXPECT_FALSE(report.contains(songs[0])) << "a converted song is not a problem";
        // The clipboard and the saved file must both match the text shown, character for
        // character. Both are read after the box has closed, so neither may depend on it.
        EXPECT_EQ(QApplication::clipboard()->text(), report);
        EXPECT_EQ(QString::fromStdString(test::read_file(saved)), report);
        dialog.reset();
    }
}

}  // namespace
}  // namespace cantora::ui
