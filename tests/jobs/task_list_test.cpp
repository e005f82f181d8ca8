/*
 * Tests the task list's operations: showing, deleting, clearing and adding tasks, telling whether
 * two paths mean one song, and choosing output names. The list functions get a FakeView and a
 * FakeUser, which record what they are told and give back answers set beforehand. Most checks
 * therefore compare the tasks themselves, the rows the view holds and the questions the user was
 * asked. Adding is also run on real files written to a temporary folder, since acceptance depends
 * on what a file contains.
 */
#include "jobs/tasks/task_list.h"

#include "sample_media.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace cantora::jobs {
namespace {

using test::TempDir;

// Keeps the rows as text, so a test can compare exactly what would be displayed. It starts with no
// rows: any that appear were put there by the function under test or by the test itself.
class FakeView final : public TaskListView {
public:
    void clear_rows() override { rows.clear(); }
    void append_row(const QStringList& columns) override { rows.push_back(columns); }
    int first_selected_row() const override { return selected; }
    // Falls back to the base class when several is empty, so tests that set only selected also
    // exercise the interface's own way of answering.
    std::vector<int> selected_rows() const override
    {
        return several.empty() ? TaskListView::selected_rows() : several;
    }
    void invalidate() override { ++invalidations; }

    std::vector<QStringList> rows;
    // -1 stands for no selection; other values count rows from 0.
    int selected = -1;
    std::vector<int> several;  // when not empty, the selection instead of selected
    int invalidations = 0;
};

// Answers at once from its fields and records each call, so a test can check both what was asked
// and that nothing was asked.
class FakeUser final : public UserInteraction {
public:
    std::optional<QStringList> choose_files(const FileDialogRequest& request) override
    {
        requests.push_back(request);
        return chosen;
    }
    void show_message(const QString& text) override { shown.push_back(text); }
    bool ask_ok_cancel(const QString& text, MessageIcon icon) override
    {
        asked.emplace_back(text, icon);
        return answer_ok;
    }

    // Left unset, it acts as a cancelled file dialog.
    std::optional<QStringList> chosen;
    bool answer_ok = true;
    std::vector<FileDialogRequest> requests;
    std::vector<QString> shown;
    std::vector<std::pair<QString, MessageIcon>> asked;
};

// Fills in the values the list shows, so each row made from it reads "1", "2", "4:3" between its
// number and its path. No such file needs to exist.
ConversionTask task_named(const QString& name, TaskStatus status = TaskStatus::Preparing)
{
    ConversionTask task;
    task.path = "/ktv/" + name;
    task.file_name = name;
    task.aspect_label = "4:3";
    task.status = status;
    task.video_stream_count = 1;
    task.audio_stream_count = 2;
    task.video_stream_index = 0;
    return task;
}

// Column 4 holds the path; at() makes a row with too few columns fail instead of reading past its
// end.
std::vector<std::string> paths_shown(const FakeView& view)
{
    std::vector<std::string> paths;
    for (const QStringList& row : view.rows)
        paths.push_back(row.at(4).toStdString());
    return paths;
}

TEST(RefreshTaskList, ShowsEveryTaskNumberedFromZero)
{
    // The last status is a number cast to the enum, and its row must show an empty status text
    // rather than a wrong one.
    const TaskList tasks{task_named("a.mpg"), task_named("b.mpg", TaskStatus::Processing),
                         task_named("c.mpg", TaskStatus::Done), task_named("d.mpg", static_cast<TaskStatus>(7))};
    FakeView view;
    // A row from before, which must be gone after the refresh.
    view.rows.push_back({"stale"});
    refresh_task_list(tasks, view);

    const std::vector<QStringList> expected{
        {"0", "1", "2", "4:3", "/ktv/a.mpg", "Waiting"},
        {"1", "1", "2", "4:3", "/ktv/b.mpg", "Converting"},
        {"2", "1", "2", "4:3", "/ktv/c.mpg", "Done"},
        {"3", "1", "2", "4:3", "/ktv/d.mpg", ""},
    };
    EXPECT_EQ(view.rows, expected);
    // One redraw for the whole refresh, not one for each row.
    EXPECT_EQ(view.invalidations, 1);
}

// A running row says what its song is going through: the analysis before
// the conversion has no percent, so it shows none rather than a "0%" that
// stands still.
TEST(TaskRowStatus, SaysWhatTheRunningSongIsGoingThrough)
{
    // A percent of -1 means none is known. While analysing, even 0 is not shown, also when paused;
    // in a conversion 37 stays visible behind "Paused".
    const struct {
        TaskStatus status;
        bool analysing;
        int percent;
        bool paused;
        const char* shown;
    } cases[] = {
        {TaskStatus::Processing, false, -1, false, "Converting"},
        {TaskStatus::Processing, false, 37, false, "Converting 37%"},
        {TaskStatus::Processing, true, -1, false, "Analysing"},
        {TaskStatus::Processing, true, 0, false, "Analysing"},
        {TaskStatus::Processing, true, 0, true, "Paused"},
        {TaskStatus::Processing, false, 37, true, "Paused 37%"},
        {TaskStatus::Skipped, false, -1, false, "Skipped"},
        // A flag left over from a run never colours a finished row.
        {TaskStatus::Done, true, 100, false, "Done"},
    };
    for (const auto& c : cases) {
        ConversionTask task = task_named("a.mpg", c.status);
        task.analysing = c.analysing;
        task.percent = c.percent;
        EXPECT_EQ(task_row_status(task, c.paused).toStdString(), c.shown) << c.shown;
    }
}

TEST(FileNameOf, IsWhatFollowsTheLastSlash)
{
    // The name is the whole text when there is no slash, and empty when the slash comes last. The
    // path with Chinese characters is read as UTF-8.
    const std::pair<const char*, const char*> cases[] = {
        {"/ktv/song01.mpg", "song01.mpg"},
        {"song01.mpg", "song01.mpg"},
        {"/ktv/歌曲 (1).mpg", "歌曲 (1).mpg"},
        {"/ktv/", ""},
    };
    for (const auto& [path, name] : cases)
        EXPECT_EQ(file_name_of(QString::fromUtf8(path)).toStdString(), name) << path;
}

// Every test starts with its own three tasks and an empty view; nothing is shown until a function
// refreshes it.
struct ListFixture : testing::Test {
    TaskList tasks{task_named("a.mpg"), task_named("b.mpg"), task_named("c.mpg")};
    FakeView view;
    FakeUser user;
};

TEST_F(ListFixture, DeleteWithoutSelectionOnlySaysSo)
{
    delete_task(tasks, view, user);
    ASSERT_EQ(user.shown.size(), 1u);
    EXPECT_EQ(user.shown[0].toStdString(), "No task is selected!");
    EXPECT_TRUE(user.asked.empty());
    EXPECT_EQ(tasks.size(), 3u);
    // The view began empty, so these rows show that the list is refreshed even when nothing is
    // deleted.
    EXPECT_EQ(paths_shown(view), (std::vector<std::string>{"/ktv/a.mpg", "/ktv/b.mpg", "/ktv/c.mpg"}));
}

TEST_F(ListFixture, DeleteRemovesTheSelectedTaskOnlyWhenConfirmed)
{
    // Row 1 is b.mpg. The refusal comes first, so the same selection can then be confirmed.
    view.selected = 1;
    user.answer_ok = false;
    delete_task(tasks, view, user);
    ASSERT_EQ(user.asked.size(), 1u);
    EXPECT_EQ(user.asked[0].first.toStdString(), "Delete the task?");
    EXPECT_EQ(user.asked[0].second, MessageIcon::Warning);
    EXPECT_EQ(tasks.size(), 3u);

    user.answer_ok = true;
    delete_task(tasks, view, user);
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(paths_shown(view), (std::vector<std::string>{"/ktv/a.mpg", "/ktv/c.mpg"}));
    // c.mpg was row 2 and has moved up: numbers follow the position in the list.
    EXPECT_EQ(view.rows[1].at(0).toStdString(), "1");
}

// Several rows, given in any order, go after one question; a row below the
// list is no row.
TEST_F(ListFixture, DeleteRemovesEverySelectedTaskAfterOneQuestion)
{
    tasks.push_back(task_named("d.mpg"));
    // Rows 3 and 0 are d.mpg and a.mpg; 9 is neither removed nor counted, so the question speaks
    // of 2. Removing row 0 first would shift d.mpg to row 2, so the order of removal matters.
    view.several = {3, 0, 9};
    delete_task(tasks, view, user);
    ASSERT_EQ(user.asked.size(), 1u);
    EXPECT_EQ(user.asked[0].first.toStdString(), "Delete the 2 selected tasks?");
    EXPECT_EQ(paths_shown(view), (std::vector<std::string>{"/ktv/b.mpg", "/ktv/c.mpg"}));
    EXPECT_EQ(view.rows[0].at(0).toStdString(), "0");
}

TEST_F(ListFixture, ClearEmptiesTheListOnlyWhenConfirmed)
{
    user.answer_ok = false;
    clear_tasks(tasks, view, user);
    EXPECT_EQ(tasks.size(), 3u);

    user.answer_ok = true;
    clear_tasks(tasks, view, user);
    // The fake keeps the refused question too, so the confirmed one is asked[1].
    ASSERT_EQ(user.asked.size(), 2u);
    EXPECT_EQ(user.asked[1].first.toStdString(), "Clear the list?");
    EXPECT_EQ(user.asked[1].second, MessageIcon::Warning);
    EXPECT_TRUE(tasks.empty());
    EXPECT_TRUE(view.rows.empty());
}

TEST_F(ListFixture, AddCancelledChangesNothing)
{
    // Fills the view first, so that three rows at the end mean it was left as it was.
    refresh_task_list(tasks, view);
    add_files(tasks, view, user);
    ASSERT_EQ(user.requests.size(), 1u);
    EXPECT_EQ(user.requests[0].filter_description.toStdString(), "Media files");
    EXPECT_EQ(user.requests[0].filter_pattern.toStdString(), "*.mpeg;*.mpg;*.vob;*.dat");
    EXPECT_TRUE(user.requests[0].multiple_selection);
    EXPECT_EQ(tasks.size(), 3u);
    EXPECT_EQ(view.rows.size(), 3u);
}

TEST_F(ListFixture, AddOfOnlyRejectedFilesStillShowsTheEarlierTasks)
{
    TempDir dir;
    test::write_file(dir.file("notes.mpg"), "not a song");
    // One path that does not exist and one file that is no media despite its name. Both get the
    // same message, each ending its own line.
    user.chosen = QStringList{QString::fromStdString(dir.file("missing.mpg")), QString::fromStdString(dir.file("notes.mpg"))};
    std::string messages;
    add_files(tasks, view, user, [&](std::string_view line) { messages += line; });
    EXPECT_EQ(tasks.size(), 3u);
    // Nothing was shown before the call, so add_files must refresh the view even when it accepts
    // no file.
    EXPECT_EQ(paths_shown(view), (std::vector<std::string>{"/ktv/a.mpg", "/ktv/b.mpg", "/ktv/c.mpg"}));
    EXPECT_EQ(messages, "Couldn't open input stream.\nCouldn't open input stream.\n");
}

// Three files for an empty list, the second with a video codec that is not
// MPEG: the first and third are added as rows 0 and 1; the same file twice
// gives two rows.
TEST(AddFiles, AddsTheAcceptedFilesInOrder)
{
    TempDir dir;
    ASSERT_TRUE(test::write_song(test::pal_dvd_song(), dir.file("first.mpg")));
    // Starts from the accepted song and changes the codec within an MPEG container, so the file
    // can be opened but its video is refused.
    mksample::SampleSpec other = test::pal_dvd_song();
    other.format = "mpeg";
    other.videos[0].codec = "mpeg4";
    ASSERT_TRUE(test::write_song(other, dir.file("second.mpg")));
    ASSERT_TRUE(test::write_song(test::ntsc_4x3_song(), dir.file("third.mpg")));

    TaskList tasks;
    FakeView view;
    FakeUser user;
    user.chosen = QStringList{QString::fromStdString(dir.file("first.mpg")),
                              QString::fromStdString(dir.file("second.mpg")),
                              QString::fromStdString(dir.file("third.mpg"))};
    // The null callback is part of the test: a file is refused here with nobody to tell.
    add_files(tasks, view, user, nullptr);

    const std::vector<QStringList> expected{
        {"0", "1", "2", "16:9", QString::fromStdString(dir.file("first.mpg")), "Waiting"},
        {"1", "1", "1", "4:3", QString::fromStdString(dir.file("third.mpg")), "Waiting"},
    };
    EXPECT_EQ(view.rows, expected);
    ASSERT_EQ(tasks.size(), 2u);

    // probe_input returns 0 when it adds the file and -1 when it refuses it. Only the first call
    // adds a task, taking the list from two to three, and its row must appear as well.
    EXPECT_EQ(probe_input(dir.file("first.mpg"), tasks, view, nullptr), 0);
    EXPECT_EQ(probe_input(dir.file("second.mpg"), tasks, view, nullptr), -1);
    EXPECT_EQ(tasks.size(), 3u);
    EXPECT_EQ(view.rows.size(), 3u);
    EXPECT_EQ(view.rows[2].at(4), view.rows[0].at(4));
}

// The same song however it is reached; a hard link or a copy is another.
TEST(SongIdentity, ResolvesEveryLinkButNoHardLinkOrCopy)
{
    TempDir dir;
    // Same bytes in both files, so an identity built from content would wrongly match them.
    test::write_file(dir.file("song.mpg"), "a song");
    test::write_file(dir.file("copy.mpg"), "a song");
    std::filesystem::create_directories(dir.file("singer"));
    std::filesystem::create_hard_link(dir.file("song.mpg"), dir.file("singer/hard.mpg"));
    std::filesystem::create_symlink(dir.file("song.mpg"), dir.file("singer/soft.mpg"));
    std::filesystem::create_directory_symlink(dir.file("singer"), dir.file("alias"));
    const std::string song = song_identity(dir.file("song.mpg"));
    // The flag says whether the path must have the same identity as song.mpg.
    const std::pair<std::string, bool> cases[] = {
        {dir.file("singer/soft.mpg"), true},
        {dir.file("singer/../song.mpg"), true},
        {dir.file("./song.mpg"), true},
        {dir.file("singer/hard.mpg"), false},
        {dir.file("copy.mpg"), false},
        {dir.file("alias/hard.mpg"), false},
    };
    for (const auto& [path, same] : cases)
        EXPECT_EQ(song_identity(path) == song, same) << path;
    // The folder's link is resolved although the hard link inside it stays a song of its own.
    EXPECT_EQ(song_identity(dir.file("alias/hard.mpg")), song_identity(dir.file("singer/hard.mpg")));
    // A missing file still has one, its absolute path; no path has none.
    EXPECT_EQ(song_identity(dir.file("gone/../missing.mpg")), dir.file("missing.mpg"));
    EXPECT_EQ(song_identity(""), "");
}

// Songs of the same name from different folders each get an output of
// their own; names that differ only in case would meet on a FAT disk.
TEST(UniqueOutputName, NumbersLaterSongsOfTheSameName)
{
    // Each pair is the name added and the output name expected, in list order. Names meet
    // regardless of case, but the new song keeps its own spelling. The number goes before the last
    // dot, or at the end if there is no extension; the leading dot of ".hidden" does not begin
    // one.
    const std::pair<QString, QString> added[] = {
        {"AVSEQ01.DAT", "AVSEQ01.DAT"}, {"avseq01.dat", "avseq01 (2).dat"}, {"AVSEQ01.DAT", "AVSEQ01 (3).DAT"},
        {".hidden", ".hidden"},         {".hidden", ".hidden (2)"},         {"01", "01"},
        {"01", "01 (2)"},               {"a.b.mpg", "a.b.mpg"},             {"a.b.mpg", "a.b (2).mpg"},
    };
    TaskList tasks;
    for (const auto& [file_name, expected] : added) {
        ConversionTask task;
        task.file_name = file_name;
        // Asked before the task joins the list, otherwise the song would collide with itself. The
        // name is stored so that later songs see it.
        task.output_name = unique_output_name(tasks, file_name);
        EXPECT_EQ(task.output_name, expected) << file_name.toStdString();
        tasks.push_back(task);
    }
    // The dot belongs to the folder, so the suffix goes at the very end.
    EXPECT_EQ(name_with_suffix("/out.d/song", " (cut short)"), "/out.d/song (cut short)");

    // Names are remembered between calls; a list that changed other than at
    // its end, or another list, must not answer from what was remembered.
    tasks.erase(tasks.begin() + 1);
    // Brings the list back to nine tasks, so comparing its length alone would not reveal the
    // change. The copy gets a name of its own below, and the erased "avseq01 (2).dat" is free
    // again.
    tasks.push_back(tasks.back());
    tasks.back().output_name = "other.mpg";
    EXPECT_EQ(unique_output_name(tasks, "avseq01.dat"), "avseq01 (2).dat");
    // Changed in place, with the length untouched: the plain name is now free.
    tasks[0].output_name = "first.dat";
    EXPECT_EQ(unique_output_name(tasks, "AVSEQ01.DAT"), "AVSEQ01.DAT");
    TaskList other(2);
    // Both names are taken, in another case, so the answer must be number 3.
    other[0].output_name = "AVSEQ01.DAT";
    other[1].output_name = "AVSEQ01 (2).DAT";
    EXPECT_EQ(unique_output_name(other, "avseq01.dat"), "avseq01 (3).dat");
}

}  // namespace
}  // namespace cantora::jobs
