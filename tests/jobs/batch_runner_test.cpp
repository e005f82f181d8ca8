// The batch runner with a stand-in engine: the order of the tasks, the two
// percents, Pause and Stop through the control block, and what a failed run
// leaves in its task.
#include "jobs/batch/batch_runner.h"
#include "jobs/songs/engine_log_capture.h"
#include "sample_media.h"
#include "support/files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace cantora::jobs {
namespace {

using namespace std::chrono_literals;

// Calls go straight through: the test thread only waits while the batch runs.
class RecordingView final : public BatchView {
public:
    void call_on_owner_thread(const std::function<void()>& fn) override
    {
        std::lock_guard lock(calls_);
        fn();
    }
    void set_buttons(const ButtonStates& buttons) override { button_history.push_back(buttons); }
    void refresh_task_list() override { ++refreshes; }
    void set_progress(int current, int overall) override { progress.emplace_back(current, overall); }
    void task_started(std::size_t position, const ConversionTask&) override
    {
        started.push_back(position);
        if (on_task_started)
            on_task_started(position);
    }
    void task_finished(std::size_t, const ConversionTask&, const TaskOutcome&) override
    {
        overall_after_task.push_back(progress.back().second);
        finished_tasks.fetch_add(1);
    }
    void batch_finished() override
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        finished_signal_.notify_all();
    }

    void wait(BatchRunner& runner)
    {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(finished_signal_.wait_for(lock, 20s, [this] { return finished_; })) << "the batch never ended";
        finished_ = false;
        lock.unlock();
        runner.join_finished_worker();
    }

    std::vector<ButtonStates> button_history;
    int refreshes = 0;
    std::vector<std::pair<int, int>> progress;
    std::vector<std::size_t> started;
    std::vector<int> overall_after_task;
    std::atomic<int> finished_tasks{0};
    // Runs on the worker's thread as a task begins.
    std::function<void(std::size_t)> on_task_started;

private:
    std::mutex calls_;
    std::mutex mutex_;
    std::condition_variable finished_signal_;
    bool finished_ = false;
};

class SilentUser final : public UserInteraction {
public:
    std::optional<QStringList> choose_files(const FileDialogRequest&) override { return std::nullopt; }
    void show_message(const QString& text) override { messages << text; }
    bool ask_ok_cancel(const QString& text, MessageIcon) override
    {
        questions << text;
        return agree;
    }
    QStringList messages;
    QStringList questions;
    bool agree = true;
};

// The stand-in engine (tests/fake_engine): each run does what the script
// beside its input says, and notes its start and events in a record file
// read back here.
class FakeEngine {
public:
    explicit FakeEngine(const test::TempDir& folder) : record_(folder.file("engine-record.txt"))
    {
        ::setenv("CANTORA_FAKE_ENGINE_RECORD", record_.c_str(), 1);
    }
    ~FakeEngine() { ::unsetenv("CANTORA_FAKE_ENGINE_RECORD"); }

    static std::string program() { return CANTORA_BINARY_DIR "/cantora-fake-engine"; }

    // The engine status for runs of this input (0: it ends well).
    void fail(const std::string& input, int status)
    {
        script(input, status ? "fail " + std::to_string(-status) : std::string());
    }
    // Runs of this input wait for Stop; an empty input: none.
    void hold(const std::string& input)
    {
        if (!held_.empty())
            script(held_, {});
        held_ = input;
        if (!input.empty())
            script(input, "hold");
    }
    void script(const std::string& input, const std::string& words)
    {
        std::filesystem::create_directories(std::filesystem::path(input).parent_path());
        test::write_file(input + ".script", words);
    }

    // Waits until the record holds this line.
    bool wait_for(const std::string& line) const
    {
        for (int i = 0; i < 2000; ++i) {
            for (const std::string& recorded : lines())
                if (recorded == line)
                    return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    bool wait_until_holding() const { return wait_for("holding " + held_); }

    std::vector<std::string> inputs() const
    {
        std::vector<std::string> started;
        for (const std::string& line : lines())
            if (line.starts_with("start "))
                started.push_back(line.substr(6));
        return started;
    }
    std::vector<std::string> lines() const
    {
        std::vector<std::string> result;
        std::istringstream text(test::read_file(record_));
        for (std::string line; std::getline(text, line);)
            result.push_back(line);
        return result;
    }

private:
    std::string record_;
    std::string held_;
};

class BatchRunnerTest : public ::testing::Test {
protected:
    // Tasks named song0.mpg, song1.mpg, … with the given statuses.
    void make_tasks(const std::vector<TaskStatus>& statuses)
    {
        for (std::size_t i = 0; i < statuses.size(); ++i) {
            ConversionTask task;
            task.file_name = QStringLiteral("song%1.mpg").arg(i);
            task.path = QString::fromStdString(folder.file("in/")) + task.file_name;
            task.aspect_label = QStringLiteral("16:9");
            task.status = statuses[i];
            task.video_stream_count = 1;
            task.audio_stream_count = 2;
            task.video_stream_index = 1;
            tasks.push_back(task);
        }
    }
    std::string input(int i) const { return folder.file("in/") + "song" + std::to_string(i) + ".mpg"; }

    BatchRunner::StartResult start()
    {
        QString path = QString::fromStdString(folder.file("out"));
        return runner.start(ConversionSettings{}, path, user);
    }

    std::vector<TaskStatus> statuses() const
    {
        std::vector<TaskStatus> result;
        for (const ConversionTask& task : tasks)
            result.push_back(task.status);
        return result;
    }

    test::TempDir folder;
    platform::ConversionControl control;
    TaskList tasks;
    RecordingView view;
    SilentUser user;
    FakeEngine engine{folder};
    BatchRunner runner{tasks, view, control, FakeEngine::program()};
};

TEST_F(BatchRunnerTest, BatchBarAdvancesByTheIncrementAndEndsAtTheLastPosition)
{
    using S = TaskStatus;
    struct Case {
        std::vector<TaskStatus> before;
        std::vector<int> overall_after_each_task;
        int overall_at_end;
    };
    const Case cases[] = {
        {{S::Preparing, S::Preparing, S::Preparing}, {33, 66, 100}, 100},
        // A Done task at the last position is skipped: the sum of the increments.
        {{S::Preparing, S::Preparing, S::Preparing, S::Done}, {33, 66, 99}, 99},
        {{S::Done, S::Done}, {}, 0},
        {{S::Done, S::Preparing, S::Done, S::Preparing}, {50, 100}, 100},
        // A task that failed before is converted again.
        {{S::Failed, S::Done, S::Preparing}, {50, 100}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.overall_after_each_task));
        tasks.clear();
        view.overall_after_task.clear();
        view.progress.clear();
        make_tasks(c.before);
        ASSERT_EQ(start(), BatchRunner::StartResult::Started);
        view.wait(runner);
        EXPECT_EQ(view.overall_after_task, c.overall_after_each_task);
        EXPECT_EQ(runner.overall_percent(), c.overall_at_end);
        EXPECT_EQ(runner.task_arguments().size(), tasks.size()) << "Done tasks keep their argument list";
        for (const ConversionTask& task : tasks)
            EXPECT_EQ(task.status, TaskStatus::Done);
        EXPECT_EQ(runner.panel_state(), ControlPanelState::Idle);
        EXPECT_EQ(view.button_history.back(), (ButtonStates{true, false, false, true}));
    }
}

TEST_F(BatchRunnerTest, FailedRunBecomesFailedWithReasonAndLogAndIsRetriedNextTime)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
    engine.fail(input(1), -2);
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    view.wait(runner);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Failed, TaskStatus::Done}));
    EXPECT_EQ(task_status_text(tasks[1].status), QStringLiteral("Failed"));
    EXPECT_TRUE(tasks[1].failure_reason.contains(QStringLiteral("engine status -2"))) << tasks[1].failure_reason.toStdString();
    EXPECT_TRUE(tasks[1].failure_reason.contains(QStringLiteral("went wrong")));
    EXPECT_TRUE(tasks[1].engine_log.contains(QString::fromStdString("Input #0 from '" + input(1) + "'")));
    EXPECT_TRUE(tasks[0].failure_reason.isEmpty());
    EXPECT_EQ(runner.overall_percent(), 100) << "a failed task still moves the batch on";

    // The next Start converts the failed task only.
    engine.fail(input(1), 0);
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    view.wait(runner);
    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Done, TaskStatus::Done}));
    EXPECT_TRUE(tasks[1].failure_reason.isEmpty());
    const std::vector<std::string> expected{input(0), input(1), input(2), input(1)};
    EXPECT_EQ(engine.inputs(), expected);
}

TEST_F(BatchRunnerTest, StopFinishesTheRunningSongAndLeavesTheRestForTheNextStart)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
    engine.hold(input(1));
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    ASSERT_TRUE(engine.wait_until_holding());

    EXPECT_TRUE(runner.batch_active());
    EXPECT_EQ(start(), BatchRunner::StartResult::Busy) << "only one engine run at a time";
    runner.stop();
    // Stopping: nothing can be started or removed until the worker has ended.
    EXPECT_EQ(view.button_history.back(), (ButtonStates{false, false, false, false}));
    view.wait(runner);

    // The song the Stop cut short is not counted as converted.
    EXPECT_EQ(statuses(),
              (std::vector{TaskStatus::Done, TaskStatus::CutShort, TaskStatus::Preparing, TaskStatus::Preparing}));
    EXPECT_EQ(task_status_text(tasks[1].status), QStringLiteral("Cut short"));
    EXPECT_TRUE(tasks[1].failure_reason.startsWith(QStringLiteral("stopped after ")))
        << tasks[1].failure_reason.toStdString();
    EXPECT_EQ(runner.last_batch_summary().converted, 1);
    EXPECT_EQ(runner.last_batch_summary().cut_short, 1);
    EXPECT_EQ(runner.overall_percent(), 25) << "only the converted song moved the batch on";
    EXPECT_EQ(view.button_history.back(), (ButtonStates{true, false, false, true}));

    // The next Start converts it again, with the two that were left.
    view.overall_after_task.clear();
    engine.hold({});
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    EXPECT_EQ(control.run_state.load(), platform::RunState::Running) << "Start undoes the Stop";
    view.wait(runner);
    EXPECT_EQ(view.overall_after_task, (std::vector{33, 66, 100}));
    EXPECT_EQ(engine.inputs().size(), 5u);
    EXPECT_EQ(statuses(), std::vector<TaskStatus>(4, TaskStatus::Done));
    EXPECT_EQ(runner.last_batch_summary().converted, 3);
}

// Every run writes a temporary file of its own; only a whole, checked file
// takes the output's name, so no outcome costs the operator a file an
// earlier batch made, and no shorter file passes for a song.
TEST_F(BatchRunnerTest, OnlyAWholeFileReplacesAnEarlierOutput)
{
    const struct {
        const char* name;
        int status;        // the engine's
        bool read_error;   // the engine ended well, but a read failed part-way
        bool stop;         // a Stop cuts the run short
        bool earlier;      // a file of the output's name is there already
        const char* kept;  // what the output's name holds afterwards ("" : nothing)
        const char* beside;  // what "song0 (cut short).mpg" holds ("" : nothing)
    } cases[] = {
        {"a whole file replaces the earlier one", 0, false, false, true, "written by", ""},
        {"a failed run leaves the earlier one", -2, false, false, true, "yesterday", ""},
        {"a failed run leaves no file", -2, false, false, false, "", ""},
        {"a run whose input failed part-way leaves the earlier one", 0, true, false, true, "yesterday", ""},
        {"a cut-short file goes beside the earlier one", 0, false, true, true, "yesterday", "shorter"},
        {"a cut-short file never takes the song's free name", 0, false, true, false, "", "shorter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir out;
        tasks.clear();
        make_tasks({TaskStatus::Preparing});
        const std::string output = out.file("song0.mpg");
        const std::string beside = out.file("song0 (cut short).mpg");
        if (c.earlier)
            test::write_file(output, "yesterday");
        engine.hold(c.stop ? input(0) : std::string());
        if (c.read_error)
            engine.script(input(0), "short");
        else if (!c.stop)
            engine.fail(input(0), c.status);
        QString folder_text = QString::fromStdString(out.path().string());
        ASSERT_EQ(runner.start(ConversionSettings{}, folder_text, user), BatchRunner::StartResult::Started);
        if (c.stop) {
            ASSERT_TRUE(engine.wait_until_holding());
            runner.stop();
        }
        view.wait(runner);
        // The stand-in's words follow the song it writes.
        EXPECT_NE(test::read_file(output).find(c.kept), std::string::npos);
        EXPECT_EQ(std::filesystem::exists(output), *c.kept != '\0');
        EXPECT_TRUE(test::read_file(beside).ends_with(c.beside));
        EXPECT_EQ(std::filesystem::exists(beside), *c.beside != '\0');
        EXPECT_EQ(test::temporary_outputs(out.path().string()), std::vector<std::string>{})
            << "no temporary file is left";
        if (c.read_error) {
            EXPECT_TRUE(tasks[0].failure_reason.startsWith(QStringLiteral("the song could be read only to 1.0 s")))
                << tasks[0].failure_reason.toStdString();
        }
    }
}

TEST_F(BatchRunnerTest, PauseTogglesTheRunStateOnlyWhileABatchRuns)
{
    runner.pause();
    EXPECT_EQ(runner.panel_state(), ControlPanelState::Idle);
    EXPECT_EQ(control.run_state.load(), platform::RunState::Running);

    make_tasks({TaskStatus::Preparing});
    engine.hold(input(0));
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    ASSERT_TRUE(engine.wait_until_holding());
    runner.pause();
    EXPECT_EQ(runner.panel_state(), ControlPanelState::Paused);
    EXPECT_EQ(control.run_state.load(), platform::RunState::Paused);
    runner.pause();
    EXPECT_EQ(runner.panel_state(), ControlPanelState::Running);
    EXPECT_EQ(control.run_state.load(), platform::RunState::Running);
    runner.pause();
    runner.stop();  // Stop while paused
    EXPECT_EQ(control.run_state.load(), platform::RunState::Stopped);
    view.wait(runner);
    EXPECT_EQ(tasks[0].status, TaskStatus::CutShort);
}

TEST_F(BatchRunnerTest, EngineProgressMovesTheCurrentBarAndKeepsTheBatchBar)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
    tasks[1].duration_seconds = 4.5;  // the held run reports 1 s done: 1 × 100 ÷ 4
    engine.hold(input(1));
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    ASSERT_TRUE(engine.wait_until_holding());
    for (int i = 0; i < 500 && runner.current_percent() != 25; ++i)
        std::this_thread::sleep_for(10ms);
    view.call_on_owner_thread([&] {
        EXPECT_EQ(runner.current_percent(), 25);
        EXPECT_EQ(view.progress.back(), std::make_pair(25, 50));
    });
    runner.stop();
    view.wait(runner);
    // The song bar goes back to 0 after each task; the batch bar does not
    // count the song the Stop cut short.
    EXPECT_EQ(view.progress.back(), std::make_pair(0, 50));
}

TEST_F(BatchRunnerTest, StartRefusesAnEmptyListAndAnEmptyPath)
{
    QString path = QStringLiteral("  /somewhere/out  ");
    EXPECT_EQ(runner.start(ConversionSettings{}, path, user), BatchRunner::StartResult::NoTasks);
    make_tasks({TaskStatus::Preparing});
    QString blank = QStringLiteral(" \t ");
    EXPECT_EQ(runner.start(ConversionSettings{}, blank, user), BatchRunner::StartResult::NoOutputPath);
    EXPECT_EQ(blank, QString()) << "the trimmed text replaces the field's value";
    EXPECT_EQ(user.messages, (QStringList{QStringLiteral("No tasks"), QStringLiteral("Please enter the output path!")}));
    EXPECT_TRUE(engine.inputs().empty());

    // A missing folder is made only when the user agrees.
    const QString missing = QString::fromStdString(folder.file("new/out"));
    QString field = missing;
    user.agree = false;
    EXPECT_EQ(runner.start(ConversionSettings{}, field, user), BatchRunner::StartResult::NoOutputPath);
    EXPECT_FALSE(std::filesystem::exists(folder.file("new")));
    user.agree = true;
    ASSERT_EQ(runner.start(ConversionSettings{}, field, user), BatchRunner::StartResult::Started);
    view.wait(runner);
    EXPECT_TRUE(std::filesystem::is_directory(folder.file("new/out")));
    EXPECT_EQ(user.questions.size(), 2);
    tasks[0].status = TaskStatus::Preparing;

    for (const QString& text : {QStringLiteral("  /tmp/out "), QStringLiteral("/tmp/out/")}) {
        QString field = text;
        ASSERT_EQ(runner.start(ConversionSettings{}, field, user), BatchRunner::StartResult::Started);
        view.wait(runner);
        EXPECT_EQ(runner.settings().output_folder, QStringLiteral("/tmp/out/"));
        EXPECT_EQ(field, text.trimmed());
        tasks[0].status = TaskStatus::Preparing;
    }
}

TEST_F(BatchRunnerTest, TaskWhoseOutputIsItsInputFailsWithoutRunningTheEngine)
{
    std::filesystem::create_directories(folder.file("in"));
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
    {
        std::FILE* file = std::fopen(input(0).c_str(), "wb");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    QString same_folder = QString::fromStdString(folder.file("in"));
    ASSERT_EQ(runner.start(ConversionSettings{}, same_folder, user), BatchRunner::StartResult::Started);
    view.wait(runner);
    EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
    EXPECT_TRUE(tasks[0].failure_reason.contains(QStringLiteral("overwrite")));
    EXPECT_EQ(tasks[1].status, TaskStatus::Done);
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{input(1)});
}

// Two songs at once: Pause holds both and Resume lets both go on, Stop cuts
// both short and leaves the rest; the rows carry their percents meanwhile.
TEST_F(BatchRunnerTest, PauseAndStopReachEverySongConvertingAtOnce)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
    for (int i : {0, 1}) {
        engine.script(input(i), "hold");
        tasks[static_cast<std::size_t>(i)].duration_seconds = 4;
    }
    runner.set_song_slots(2);
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    for (int i : {0, 1})
        ASSERT_TRUE(engine.wait_for("holding " + input(i)));

    runner.pause();
    for (int i : {0, 1})
        EXPECT_TRUE(engine.wait_for("paused " + input(i)));
    runner.pause();
    for (int i : {0, 1})
        EXPECT_TRUE(engine.wait_for("resumed " + input(i)));
    view.call_on_owner_thread([&] {
        for (int i : {0, 1})
            EXPECT_EQ(task_row_status(tasks[static_cast<std::size_t>(i)], false), QStringLiteral("Converting 25%"));
        EXPECT_EQ(task_row_status(tasks[0], true), QStringLiteral("Paused 25%"));
        EXPECT_EQ(task_row_status(tasks[2], false), QStringLiteral("Waiting"));
    });
    runner.stop();
    view.wait(runner);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::CutShort, TaskStatus::CutShort, TaskStatus::Preparing}));
    EXPECT_EQ(runner.last_batch_summary().cut_short, 2);
    EXPECT_EQ(engine.inputs().size(), 2u) << "nothing starts after a Stop";
    for (const ConversionTask& task : tasks)
        EXPECT_EQ(task_row_status(task, false), task_status_text(task.status)) << "no percent once a song ends";
}

// Nothing is waited for for ever: a song process that falls silent is ended
// and its song fails; a termination request ends every running song at once
// and its song waits for the next Start. Either way its file goes at once.
TEST_F(BatchRunnerTest, ASilentSongIsEndedAndItsFileRemoved)
{
    const struct {
        const char* name;
        bool terminate;
        TaskStatus status;
        const char* reason;
    } cases[] = {
        {"silent for the stall timeout", false, TaskStatus::Failed,
         "no progress for 1 s (the input stopped delivering data?)"},
        {"a termination request", true, TaskStatus::Preparing, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tasks.clear();
        make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
        engine.script(input(0), "silent");
        runner.set_stall_timeout(c.terminate ? kDefaultStallTimeout : std::chrono::seconds(1));
        ASSERT_EQ(start(), BatchRunner::StartResult::Started);
        ASSERT_TRUE(engine.wait_for("silent " + input(0)));
        if (c.terminate)
            runner.request_termination();
        view.wait(runner);

        EXPECT_EQ(tasks[0].status, c.status);
        EXPECT_EQ(tasks[0].failure_reason.toStdString(), c.reason);
        // A stall fails the one song; the batch goes on. A termination ends it.
        EXPECT_EQ(tasks[1].status, c.terminate ? TaskStatus::Preparing : TaskStatus::Done);
        EXPECT_EQ(test::temporary_outputs(folder.file("out")), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(folder.file("out/song0.mpg")));
        EXPECT_FALSE(std::filesystem::exists(folder.file("out/song0 (cut short).mpg")));
        engine.script(input(0), {});
    }
}

// "alive" keeps a song going only while it has progress to show: a song
// that shows none for three stall timeouts, or runs past three times its
// length and the margin, is ended in words and its file removed; the batch
// goes on.
TEST_F(BatchRunnerTest, ASongThatOnlyPretendsToWorkIsEndedAndItsFileRemoved)
{
    const struct {
        const char* script;
        double duration_seconds;
        const char* reason;
    } cases[] = {
        {"alive", 0, "no progress for 3 s, though its process still answered: ended"},
        {"alive", 1000, "no progress for 3 s, though its process still answered: ended"},
        {"crawl", 1, "still converting after 4 s, three times the song's length and 1 s more: ended"},
    };
    runner.set_stall_timeout(1s);
    runner.set_ceiling_margin(1s);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.script) + " " + std::to_string(c.duration_seconds));
        tasks.clear();
        make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
        tasks[0].duration_seconds = c.duration_seconds;
        engine.script(input(0), c.script);
        ASSERT_EQ(start(), BatchRunner::StartResult::Started);
        view.wait(runner);

        EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
        EXPECT_EQ(tasks[0].failure_reason.toStdString(), c.reason);
        EXPECT_EQ(tasks[1].status, TaskStatus::Done);
        EXPECT_EQ(test::temporary_outputs(folder.file("out")), std::vector<std::string>{});
        EXPECT_FALSE(std::filesystem::exists(folder.file("out/song0.mpg")));
        engine.script(input(0), {});
    }
}

// The clocks stand still while the batch is paused: a pause longer than
// three stall timeouts ends nothing.
TEST_F(BatchRunnerTest, APauseIsNoLackOfProgress)
{
    make_tasks({TaskStatus::Preparing});
    engine.script(input(0), "alive");
    runner.set_stall_timeout(1s);
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    runner.pause();
    ASSERT_TRUE(engine.wait_for("alive " + input(0)));
    std::this_thread::sleep_for(4500ms);
    EXPECT_EQ(view.finished_tasks.load(), 0) << "ended while paused";
    runner.pause();
    view.wait(runner);
    EXPECT_EQ(tasks[0].failure_reason.toStdString(), "no progress for 3 s, though its process still answered: ended");
}

// The engine names its output by the descriptor it writes through; the
// operator reads the song's file.
TEST_F(BatchRunnerTest, AnErrorNamesTheSongsFileNotItsDescriptor)
{
    make_tasks({TaskStatus::Preparing});
    engine.script(input(0), "nospace");
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    view.wait(runner);
    const std::string reason = tasks[0].failure_reason.toStdString();
    const std::string log = tasks[0].engine_log.toStdString();
    EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
    for (const std::string& text : {reason, log}) {
        EXPECT_EQ(text.find("/proc/self/fd/"), std::string::npos) << text;
        EXPECT_NE(text.find(folder.file("out/song0.mpg") + ": No space left on device"), std::string::npos) << text;
    }
}

// A folder swapped under the batch (renamed, or a disk pulled out and its
// empty mount point left) receives no song: the song running keeps to the
// folder the batch opened, those not yet started fail in words.
TEST_F(BatchRunnerTest, AnOutputFolderSwappedUnderTheBatchReceivesNoSong)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
    const std::string out = folder.file("out");
    const std::string away = folder.file("away");
    view.on_task_started = [&](std::size_t position) {
        if (position != 0)
            return;
        std::filesystem::rename(out, away);
        std::filesystem::create_directory(out);
    };
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    view.wait(runner);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Failed, TaskStatus::Failed}));
    EXPECT_TRUE(test::read_file(away + "/song0.mpg").ends_with("written by " + input(0)));
    for (const std::size_t j : {1u, 2u})
        EXPECT_EQ(tasks[j].failure_reason.toStdString(),
                  "the output folder " + out
                      + "/ is no longer the folder the batch started with (removed, renamed or unmounted?)");
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "nothing went to what now has the folder's path";
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{input(0)});
    EXPECT_EQ(runner.last_batch_summary().failed, 2);
}

int rename_refusing_fat_names(int dir, const char* from, const char* to, unsigned int flags)
{
    if (std::strpbrk(to, "?:*\"<>|\\")) {
        errno = EINVAL;
        return -1;
    }
    return ::renameat2(dir, from, dir, to, flags);
}

int link_refusing_fat_names(int dir, const char* from, const char* to)
{
    if (std::strpbrk(to, "?:*\"<>|\\")) {
        errno = EPERM;
        return -1;
    }
    return ::linkat(dir, from, dir, to, 0);
}

// A folder that refuses a song's name (a FAT disk through FUSE) gets its
// look-alike, which the task then shows as its output's name; a cut-short
// file takes its name from it.
TEST_F(BatchRunnerTest, ANameTheFolderRefusesIsGivenItsLookAlike)
{
    const NamingCalls previous = replace_naming_calls({rename_refusing_fat_names, link_refusing_fat_names});
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
    for (const std::size_t j : {0u, 1u}) {
        tasks[j].file_name = QStringLiteral("Who? %1.mpg").arg(j);
        tasks[j].output_name = tasks[j].file_name;
        tasks[j].path = QString::fromStdString(folder.file("in/")) + tasks[j].file_name;
    }
    const std::string held = folder.file("in/Who? 1.mpg");
    engine.hold(held);
    ASSERT_EQ(start(), BatchRunner::StartResult::Started);
    ASSERT_TRUE(engine.wait_until_holding());
    runner.stop();
    view.wait(runner);
    replace_naming_calls(previous);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::CutShort}));
    EXPECT_EQ(tasks[0].output_name.toStdString(), "Who？ 0.mpg");
    EXPECT_TRUE(test::read_file(folder.file("out/Who？ 0.mpg")).ends_with("written by " + folder.file("in/Who? 0.mpg")));
    EXPECT_EQ(tasks[1].cut_short_output.toStdString(), folder.file("out/Who？ 1 (cut short).mpg"));
    EXPECT_TRUE(test::read_file(folder.file("out/Who？ 1 (cut short).mpg")).ends_with("shorter"));
    EXPECT_EQ(test::temporary_outputs(folder.file("out")), std::vector<std::string>{});
}

// A song whose process dies fails alone: its partial file goes, its log
// stays, the other songs convert.
TEST_F(BatchRunnerTest, ASongWhoseProcessDiesFailsAlone)
{
    for (const int song_slots : {1, 2}) {
        SCOPED_TRACE(song_slots);
        const test::TempDir out;
        tasks.clear();
        make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
        engine.script(input(1), "crash");
        runner.set_song_slots(song_slots);
        QString folder_text = QString::fromStdString(out.path().string());
        ASSERT_EQ(runner.start(ConversionSettings{}, folder_text, user), BatchRunner::StartResult::Started);
        view.wait(runner);

        EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Failed, TaskStatus::Done}));
        EXPECT_TRUE(tasks[1].failure_reason.contains(QStringLiteral("ended unexpectedly (signal 6")))
            << tasks[1].failure_reason.toStdString();
        EXPECT_TRUE(tasks[1].engine_log.contains(QStringLiteral("Input #0 from")));
        EXPECT_FALSE(std::filesystem::exists(out.file("song1.mpg")));
        EXPECT_EQ(test::temporary_outputs(out.path().string()), std::vector<std::string>{});
        EXPECT_EQ(runner.last_batch_summary().failed, 1);
        EXPECT_EQ(runner.overall_percent(), 100);
    }
}

TEST_F(BatchRunnerTest, AMissingEngineProgramFailsEachSongInWords)
{
    make_tasks({TaskStatus::Preparing});
    BatchRunner lost{tasks, view, control, folder.file("no-such-engine")};
    QString path = QString::fromStdString(folder.file("out"));
    ASSERT_EQ(lost.start(ConversionSettings{}, path, user), BatchRunner::StartResult::Started);
    view.wait(lost);
    EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
    EXPECT_TRUE(tasks[0].failure_reason.startsWith(QStringLiteral("cannot start the conversion program")))
        << tasks[0].failure_reason.toStdString();
}

// With the singer's side chosen, each two-track song is analysed first, and
// its merge follows the verdict: swapped when the singer is on track 2, as it
// comes when unsure; one process analyses and converts the song.
TEST_F(BatchRunnerTest, TheSingersTrackGoesToTheChosenSide)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing, TaskStatus::Preparing});
    for (ConversionTask& task : tasks)
        task.audio_tracks = {AudioTrack{0, 0xC0, 2, 48000, true, false}, AudioTrack{1, 0xC1, 2, 48000, true, false}};
    engine.script(input(0), "vocal second");
    engine.script(input(1), "vocal first");
    // input(2) has no verdict: unknown

    const auto filter_for = [&](TrackMapping mapping, std::size_t position) {
        ConversionSettings settings;
        settings.track_mapping = mapping;
        const EngineArguments arguments = build_engine_arguments(settings, tasks[position]);
        return arguments.value(arguments.indexOf(QStringLiteral("-filter_complex")) + 1).toStdString();
    };
    const std::string straight = filter_for(TrackMapping::Track1LeftTrack2Right, 0);
    const std::string swapped = filter_for(TrackMapping::Track1RightTrack2Left, 0);
    ASSERT_NE(straight, swapped);

    ConversionSettings settings;
    settings.track_mapping = TrackMapping::VocalLeft;
    QString path = QString::fromStdString(folder.file("out"));
    ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
    view.wait(runner);

    EXPECT_EQ(statuses(), std::vector<TaskStatus>(3, TaskStatus::Done));
    const std::vector<std::string> record = engine.lines();
    for (int i = 0; i < 3; ++i) {
        const std::string analysed = "analyse " + input(i);
        const auto at = std::find(record.begin(), record.end(), analysed);
        EXPECT_NE(at, record.end()) << analysed;
        const std::string expected = "filter " + input(i) + " " + (i == 0 ? swapped : straight);
        EXPECT_NE(std::find(at, record.end(), expected), record.end()) << expected << " after the analysis";
        EXPECT_EQ(std::count(record.begin(), record.end(), "process " + input(i)), 1);
    }
    EXPECT_EQ(tasks[0].vocal_verdict, QStringLiteral("second"));
    EXPECT_EQ(tasks[1].vocal_verdict, QStringLiteral("first"));
    EXPECT_EQ(tasks[2].vocal_verdict, QStringLiteral("unknown"));
    EXPECT_EQ(runner.last_batch_summary().undecided, 1);
}

// A Stop during a song's analysis leaves the song for the next Start, as it
// does a song not yet begun: not failed, not counted; with loudness evened,
// the gain found goes into the vector of the songs that were analysed.
TEST_F(BatchRunnerTest, AStopDuringTheAnalysisLeavesTheSong)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
    engine.script(input(1), "hold");
    ConversionSettings settings;
    settings.loudness_target = -16;
    QString path = QString::fromStdString(folder.file("out"));
    ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
    ASSERT_TRUE(engine.wait_for("analysing " + input(1)));
    runner.stop();
    view.wait(runner);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Done, TaskStatus::Preparing}));
    EXPECT_EQ(tasks[1].failure_reason, QString());
    EXPECT_EQ(runner.last_batch_summary().failed, 0);
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{input(0)}) << "no conversion after the Stop";
    ASSERT_TRUE(tasks[0].loudness.has_value());
    EXPECT_EQ(tasks[0].loudness->gain_db, -2.5);
    EXPECT_TRUE(runner.task_arguments()[0].join(u' ').contains(QStringLiteral("c1<c2+c3,volume=-2.50dB[aout]")));
}

// A song whose process crashes while it analyses fails alone, and its
// output is gone; the next song is analysed and converted.
TEST_F(BatchRunnerTest, ACrashDuringTheAnalysisFailsThatSongAlone)
{
    make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
    engine.script(input(0), "crash");
    ConversionSettings settings;
    settings.loudness_target = -16;
    QString path = QString::fromStdString(folder.file("out"));
    ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
    view.wait(runner);

    EXPECT_EQ(statuses(), (std::vector{TaskStatus::Failed, TaskStatus::Done}));
    EXPECT_TRUE(tasks[0].failure_reason.startsWith(QStringLiteral("the conversion program ended unexpectedly")))
        << tasks[0].failure_reason.toStdString();
    EXPECT_EQ(engine.inputs(), std::vector<std::string>{input(1)});
    std::vector<std::string> written;
    for (const auto& entry : std::filesystem::directory_iterator(folder.file("out")))
        written.push_back(entry.path().filename().string());
    EXPECT_EQ(written.size(), 1u) << "only the converted song, no file left by the crash";
}

// A Stop cuts the running songs short; they will be converted again, so the
// batch bar does not count them: a stopped batch never reads full.
TEST_F(BatchRunnerTest, TheBatchBarCountsNoSongCutShort)
{
    for (const int song_slots : {1, 2}) {
        SCOPED_TRACE(song_slots);
        std::filesystem::remove(folder.file("engine-record.txt"));
        tasks.clear();
        make_tasks({TaskStatus::Preparing, TaskStatus::Preparing});
        for (int i : {0, 1}) {
            tasks[static_cast<std::size_t>(i)].duration_seconds = 4;
            engine.script(input(i), song_slots == 2 || i == 1 ? "hold" : "");
        }
        runner.set_song_slots(song_slots);
        ASSERT_EQ(start(), BatchRunner::StartResult::Started);
        ASSERT_TRUE(engine.wait_for("holding " + input(1)));
        runner.stop();
        view.wait(runner);

        EXPECT_EQ(tasks[1].status, TaskStatus::CutShort);
        // One slot: the first song converted, half the batch. Two: both cut
        // short, of which the batch counts nothing.
        EXPECT_EQ(runner.overall_percent(), song_slots == 1 ? 50 : 0);
        EXPECT_EQ(view.progress.back().second, runner.overall_percent());
        engine.script(input(0), {});
        engine.script(input(1), {});
    }
}

// While a song's analysis runs, its row reads "Analysing", with no percent
// even where songs convert side by side; once it converts, "Converting".
TEST_F(BatchRunnerTest, ARowReadsAnalysingWhileItsSongIsAnalysed)
{
    for (const int song_slots : {1, 2}) {
        SCOPED_TRACE(song_slots);
        tasks.clear();
        make_tasks({TaskStatus::Preparing});
        engine.script(input(0), "hold");
        runner.set_song_slots(song_slots);
        ConversionSettings settings;
        settings.loudness_target = -16;
        QString path = QString::fromStdString(folder.file("out"));
        ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
        ASSERT_TRUE(engine.wait_for("analysing " + input(0)));
        view.call_on_owner_thread([&] {
            EXPECT_TRUE(tasks[0].analysing);
            EXPECT_EQ(task_row_status(tasks[0], false), QStringLiteral("Analysing"));
        });
        runner.stop();
        view.wait(runner);
        EXPECT_FALSE(tasks[0].analysing);
        EXPECT_EQ(task_row_status(tasks[0], false), QStringLiteral("Waiting"));
        EXPECT_FALSE(tasks[0].seconds_taken.has_value()) << "a song the Stop left took no turn";
        std::filesystem::remove(folder.file("engine-record.txt"));
    }
    // Once the analysis has ended the song is no longer analysing.
    tasks.clear();
    make_tasks({TaskStatus::Preparing});
    runner.set_song_slots(1);
    ConversionSettings settings;
    settings.track_mapping = TrackMapping::VocalLeft;
    tasks[0].audio_tracks = {AudioTrack{0, 0xC0, 2, 48000, true, false}, AudioTrack{1, 0xC1, 2, 48000, true, false}};
    engine.script(input(0), "vocal first");
    QString path = QString::fromStdString(folder.file("out"));
    ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
    view.wait(runner);
    EXPECT_EQ(tasks[0].status, TaskStatus::Done);
    EXPECT_FALSE(tasks[0].analysing);
    ASSERT_TRUE(tasks[0].seconds_taken.has_value());
    EXPECT_GE(*tasks[0].seconds_taken, 0.0);
}

// Asked to skip songs converted before, the runner leaves a song alone only
// when its output name holds a whole song: MPEG video and audio, at least
// the song's length less 2 %. Anything else there is converted over; an
// output that is an input is still refused.
TEST_F(BatchRunnerTest, OnlyAWholeSongUnderItsNameIsSkipped)
{
    mksample::SampleSpec whole = test::small_two_track_song(2.0);
    mksample::SampleSpec shorter = test::small_two_track_song(1.0);
    mksample::SampleSpec silent = test::small_two_track_song(2.0);
    silent.audio.clear();
    const struct {
        const char* name;
        double song_seconds;
        const mksample::SampleSpec* existing;  // the file under the name; none: text
        const char* text;                      // when existing is none; nullptr: no file at all
        TaskStatus status;
    } cases[] = {
        {"a whole song", 2.0, &whole, nullptr, TaskStatus::Skipped},
        {"within 2 % of the song", 2.03, &whole, nullptr, TaskStatus::Skipped},
        {"half the song", 2.0, &shorter, nullptr, TaskStatus::Done},
        {"a song of unknown length", 0.0, &whole, nullptr, TaskStatus::Done},
        {"no sound", 2.0, &silent, nullptr, TaskStatus::Done},
        {"not a song", 2.0, nullptr, "written by an old version", TaskStatus::Done},
        {"an empty file", 2.0, nullptr, "", TaskStatus::Done},
        {"no file", 2.0, nullptr, nullptr, TaskStatus::Done},
    };
    std::filesystem::create_directories(folder.file("out"));
    // Side by side the batch bar weighs songs by length: a skipped one still fills its share.
    runner.set_song_slots(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tasks.clear();
        make_tasks({TaskStatus::Preparing});
        tasks[0].duration_seconds = c.song_seconds;
        const std::string output = folder.file("out/song0.mpg");
        std::filesystem::remove(output);
        if (c.existing)
            ASSERT_TRUE(test::write_song(*c.existing, output));
        else if (c.text)
            test::write_file(output, c.text);
        const std::string before = test::read_file(output);
        std::filesystem::remove(folder.file("engine-record.txt"));

        ConversionSettings settings;
        settings.skip_existing = true;
        QString path = QString::fromStdString(folder.file("out"));
        ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
        view.wait(runner);

        EXPECT_EQ(tasks[0].status, c.status);
        const bool skipped = c.status == TaskStatus::Skipped;
        EXPECT_EQ(engine.inputs(), skipped ? std::vector<std::string>{} : std::vector<std::string>{input(0)});
        EXPECT_EQ(test::read_file(output) == before, skipped) << "a skipped song's file stays as it was";
        EXPECT_EQ(runner.last_batch_summary().skipped, skipped ? 1 : 0);
        EXPECT_EQ(runner.last_batch_summary().converted, skipped ? 0 : 1);
        EXPECT_EQ(runner.overall_percent(), 100) << "a skipped song is finished";
        EXPECT_TRUE(tasks[0].failure_reason.isEmpty());
        EXPECT_TRUE(tasks[0].seconds_taken.has_value());
    }

    // The output folder is the songs' own: the song under the name is the
    // input itself, refused, not skipped.
    tasks.clear();
    make_tasks({TaskStatus::Preparing});
    tasks[0].duration_seconds = 2.0;
    std::filesystem::create_directories(folder.file("in"));
    ASSERT_TRUE(test::write_song(whole, input(0)));
    ConversionSettings settings;
    settings.skip_existing = true;
    QString path = QString::fromStdString(folder.file("in"));
    ASSERT_EQ(runner.start(settings, path, user), BatchRunner::StartResult::Started);
    view.wait(runner);
    EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
    EXPECT_TRUE(tasks[0].failure_reason.contains(QStringLiteral("overwrite"))) << tasks[0].failure_reason.toStdString();
}

// A song's process taken over by its song can say anything about its file:
// the batch has the file read back by its own reader, so bytes that are no
// song never take the song's name, and the file that name held stays.
TEST_F(BatchRunnerTest, TheFileIsCheckedNotTheProcesssWord)
{
    const struct {
        const char* name;
        const char* script;
        double song_seconds;
        const char* reason;
    } cases[] = {
        {"bytes that are no song", "forge", 10.0, "cannot be read back"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir out;
        tasks.clear();
        make_tasks({TaskStatus::Preparing});
        tasks[0].duration_seconds = c.song_seconds;
        const std::string output = out.file("song0.mpg");
        test::write_file(output, "yesterday");
        engine.script(input(0), c.script);
        QString folder_text = QString::fromStdString(out.path().string());
        ASSERT_EQ(runner.start(ConversionSettings{}, folder_text, user), BatchRunner::StartResult::Started);
        view.wait(runner);
        EXPECT_EQ(tasks[0].status, TaskStatus::Failed);
        EXPECT_TRUE(tasks[0].failure_reason.contains(QString::fromUtf8(c.reason)))
            << tasks[0].failure_reason.toStdString();
        EXPECT_EQ(test::read_file(output), "yesterday");
        EXPECT_TRUE(test::temporary_outputs(out.path().string()).empty()) << "no file left behind";
    }
}

TEST(ButtonsForState, FollowTheBatch)
{
    EXPECT_EQ(buttons_for_state(ControlPanelState::Idle, false), (ButtonStates{true, false, false, true}));
    EXPECT_EQ(buttons_for_state(ControlPanelState::Running, true), (ButtonStates{false, true, true, false}));
    EXPECT_EQ(buttons_for_state(ControlPanelState::Paused, true), (ButtonStates{false, true, true, false}));
    EXPECT_EQ(buttons_for_state(ControlPanelState::Idle, true), (ButtonStates{false, false, false, false}));
}

TEST(DescribeEngineFailure, SaysWhatTheStatusMeans)
{
    struct Case {
        int status;
        std::string last_error;
        QString expected;
    };
    const Case cases[] = {
        {-2, "Error while opening encoder", QStringLiteral("the conversion failed (engine status -2): Error while opening encoder")},
        {-3, "", QStringLiteral("the input has too many damaged frames (engine status -3)")},
        {-1, "Error opening output files: Operation not permitted",
         QStringLiteral("the conversion could not be set up (engine status -1): Error opening output files: Operation not permitted")},
        // -2 is also ENOENT; the run's own status meaning wins, the log line tells the rest.
        {AVERROR(EACCES), "",
         QStringLiteral("the engine could not start the conversion: Permission denied (engine status -13)")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(describe_engine_failure(c.status, c.last_error), c.expected) << c.status;
}

TEST(EngineLogCapture, KeepsInfoAndMoreSevereLinesWholeWithoutTheStatusLine)
{
    const int saved_level = av_log_get_level();
    av_log_set_level(AV_LOG_QUIET);  // the capture does not depend on the level
    std::string text;
    std::string last_error;
    {
        EngineLog log;
        EngineLogCapture capture([&](int level, const std::string& line) { log.record(level, line); });
        av_log(nullptr, AV_LOG_INFO, "Stream mapping:\n");
        av_log(nullptr, AV_LOG_INFO, "  Stream #0:1 -> #0:0 ");
        av_log(nullptr, AV_LOG_INFO, "(mpeg2video -> mpeg2video)\n");
        av_log(nullptr, AV_LOG_DEBUG, "a debug line\n");
        av_log(nullptr, AV_LOG_INFO, "frame=   10 fps=0.0    \r");
        av_log(nullptr, AV_LOG_ERROR, "Could not write header\n");
        av_log(nullptr, AV_LOG_WARNING, "a warning\n");
        text = log.text();
        last_error = log.telling_error();
    }
    std::string wrapped_up;
    {
        EngineLog log;
        EngineLogCapture capture([&](int level, const std::string& line) { log.record(level, line); });
        av_log(nullptr, AV_LOG_ERROR, "Stream map '0:a' matches no streams.\n");
        av_log(nullptr, AV_LOG_ERROR, "Error opening output files: Operation not permitted\n");
        wrapped_up = log.telling_error();
    }
    av_log_set_level(saved_level);
    EXPECT_EQ(text, "Stream mapping:\n  Stream #0:1 -> #0:0 (mpeg2video -> mpeg2video)\nCould not write header\na warning\n");
    EXPECT_EQ(last_error, "Could not write header");
    EXPECT_EQ(wrapped_up, "Stream map '0:a' matches no streams.") << "the engine's own -1 says nothing by its text";
}

TEST(EngineLogCapture, LongLogKeepsItsBeginningAndEnd)
{
    std::string text;
    {
        EngineLog log;
        const int total = static_cast<int>(EngineLog::kHeadLines + EngineLog::kTailLines) + 50;
        for (int i = 0; i < total; ++i)
            log.record(AV_LOG_INFO, "line " + std::to_string(i) + "\n");
        text = log.text();
    }
    EXPECT_EQ(text.rfind("line 0\n", 0), 0u);
    EXPECT_NE(text.find("[… 50 lines left out …]\nline 250\n"), std::string::npos);
    EXPECT_NE(text.find("line 1049\n"), std::string::npos);
    EXPECT_EQ(text.find("line 249\n"), std::string::npos);
}

// A song's process sends its log framed; the batch reads it back whatever
// pieces the pipe cuts it into.
TEST(EngineLogCapture, FramedLinesComeBackWithTheirLevels)
{
    const std::string stream = framed_log_line(AV_LOG_INFO, "Input #0, mpeg, from 'a.mpg':\n")
                               + framed_log_line(AV_LOG_ERROR, "Error while decoding stream #0:1\n")
                               + "frame=   10 fps=0.0\r"  // a status line written past the log
                               + "==12==ERROR: AddressSanitizer: SEGV on unknown address\n"
                               + framed_log_line(AV_LOG_DEBUG, "a debug line\n")
                               + framed_log_line(AV_LOG_FATAL, "Conversion failed!");
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, stream.size()}) {
        SCOPED_TRACE(piece);
        EngineLog log;
        FramedLogReader reader(log);
        for (std::size_t at = 0; at < stream.size(); at += piece)
            reader.feed(std::string_view(stream).substr(at, piece));
        reader.finish();
        EXPECT_EQ(log.text(), "Input #0, mpeg, from 'a.mpg':\nError while decoding stream #0:1\n"
                              "==12==ERROR: AddressSanitizer: SEGV on unknown address\nConversion failed!\n");
        EXPECT_EQ(log.telling_error(), "Conversion failed!");
    }
}

}  // namespace
}  // namespace cantora::jobs
