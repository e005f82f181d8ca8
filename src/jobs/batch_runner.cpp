/*
 * Converts the listed songs one after another on a worker thread while the owner thread keeps the
 * task list and the view. start checks the choices, builds the arguments and launches
 * batch_worker, which takes each task through a synchronous call to the owner thread, runs convert
 * outside it, and reports the outcome through another call. Pause and stop reach the worker
 * through two shared states: run_state, which the engine's side sees, and panel_state_, which ends
 * the loop over the songs. last_call_delivered_ marks the point from which the worker may be
 * joined and a new batch started.
 */
#include "jobs/batch_runner.h"

#include "engine/error_text.h"
#include "engine/transcode/engine_entry.h"
#include "jobs/engine_log_capture.h"
#include "jobs/input_probe.h"
#include "jobs/narrow_text.h"
#include "jobs/output_files.h"
#include "jobs/output_guard.h"

#include <utility>

namespace cantora::jobs {

namespace {

// "stopped after 10.0 of 30.0 s, kept as <path>" ("of ?" when the song's
// length is unknown).
QString cut_short_text(const TaskOutcome& outcome, const ConversionTask& task)
{
    // A length of 0 or less means unknown. All three texts go in with one arg call, so percent
    // signs in the path are not taken for places to fill.
    const QString of = task.duration_seconds > 0 ? QString::number(task.duration_seconds, 'f', 1) : QStringLiteral("?");
    return QStringLiteral("stopped after %1 of %2 s, kept as %3")
        .arg(QString::number(outcome.seconds_written, 'f', 1), of, outcome.output_path);
}

}  // namespace

ButtonStates buttons_for_state(ControlPanelState state, bool worker_active)
{
    if (state != ControlPanelState::Idle)
        return ButtonStates{false, true, true, false};
    // Idle with an active worker is the time between a Stop and the worker's last call: all four
    // flags are off until the batch has really ended.
    if (worker_active)
        return ButtonStates{false, false, false, false};
    return ButtonStates{true, false, false, true};
}

QString describe_engine_failure(int status, const std::string& last_error_line)
{
    QString meaning;
    switch (status) {
    // -1 and -2 are also the library codes EPERM and ENOENT that opening a
    // file can fail with; the log line that follows says which it was.
    case -1:
        meaning = QStringLiteral("the conversion could not be set up");
        break;
    case -2:
        meaning = QStringLiteral("the conversion failed");
        break;
    case -3:
        meaning = QStringLiteral("the input has too many damaged frames");
        break;
    default:
        meaning = QStringLiteral("the engine could not start the conversion: %1")
                      .arg(from_narrow(engine::library_error_text(status)));
        break;
    }
    // Status -3 with the log line "x" gives "the input has too many damaged frames (engine status
    // -3): x".
    QString reason = QStringLiteral("%1 (engine status %2)").arg(meaning).arg(status);
    if (!last_error_line.empty())
        reason += QStringLiteral(": ") + from_narrow(last_error_line);
    return reason;
}

BatchRunner::BatchRunner(TaskList& tasks, BatchView& view, platform::ConversionControl& control,
                         EngineFunction engine)
    : tasks_(tasks), view_(view), control_(control), engine_(std::move(engine))
{
    // An empty function stands for the real engine; convert calls whichever one is held here.
    if (!engine_)
        engine_ = engine::run_engine;
}

BatchRunner::~BatchRunner()
{
    // Destroying a std::thread that is still joinable ends the program, so the worker is asked to
    // stop and waited for. request_stop is used because, unlike stop, it makes no call to the
    // view.
    if (worker_.joinable()) {
        request_stop();
        worker_.join();
    }
}

ButtonStates BatchRunner::buttons() const { return buttons_for_state(panel_state(), batch_active()); }

// A finished thread stays joinable until it is joined, so joinable alone would keep the batch
// active for ever; the flag tells the two apart.
bool BatchRunner::batch_active() const { return worker_.joinable() && !last_call_delivered_.load(); }

void BatchRunner::join_finished_worker()
{
    // start depends on this: assigning a new thread to a worker_ that is still joinable would end
    // the program.
    if (worker_.joinable() && last_call_delivered_.load())
        worker_.join();
}

BatchRunner::StartResult BatchRunner::start(ConversionSettings settings, QString& output_path_text,
                                            UserInteraction& user)
{
    if (batch_active())
        return StartResult::Busy;
    join_finished_worker();

    if (tasks_.empty()) {
        user.show_message(QStringLiteral("无任务"));
        return StartResult::NoTasks;
    }
    // The caller's own text is trimmed too, since it came in by reference.
    output_path_text = output_path_text.trimmed();
    const std::optional<QString> folder = output_folder_from_text(output_path_text);
    if (!folder) {
        user.show_message(QStringLiteral("请输入输出路径!"));
        return StartResult::NoOutputPath;
    }
    if (!is_folder(*folder)) {
        if (!user.ask_ok_cancel(QStringLiteral("输出文件夹不存在：\n%1\n\n要创建它吗？").arg(*folder),
                                MessageIcon::Warning))
            return StartResult::NoOutputPath;
        if (const std::optional<QString> error = create_folder(*folder)) {
            user.show_message(QStringLiteral("无法创建输出文件夹 %1：%2").arg(*folder, *error));
            return StartResult::NoOutputPath;
        }
    }
    settings.output_folder = *folder;
    settings_ = settings;

    // build_all_arguments appends, so what the last batch left must go first, or positions would
    // no longer match the tasks.
    arguments_.clear();
    current_percent_ = 0;
    overall_percent_ = 0;
    // A Stop in the last batch leaves Stopped behind, which would make convert count the first
    // song as cut short.
    control_.run_state.store(platform::RunState::Running);
    build_all_arguments(settings_, tasks_, arguments_);

    // Running is set here rather than by the worker, so that a Stop pressed
    // before the worker's first step is not overwritten by it.
    panel_state_.store(ControlPanelState::Running);
    // Cleared before the thread exists: the worker's last call sets it, and clearing it later
    // could wipe that out and leave the batch active for good.
    last_call_delivered_.store(false);
    worker_ = std::thread(&BatchRunner::batch_worker, this);
    return StartResult::Started;
}

void BatchRunner::pause()
{
    // One button does both: a running batch is paused, a paused one goes on, and an idle panel
    // ignores it.
    switch (panel_state()) {
    case ControlPanelState::Running:
        control_.run_state.store(platform::RunState::Paused);
        panel_state_.store(ControlPanelState::Paused);
        break;
    case ControlPanelState::Paused:
        control_.run_state.store(platform::RunState::Running);
        panel_state_.store(ControlPanelState::Running);
        break;
    case ControlPanelState::Idle:
        return;
    }
    view_.refresh_task_list();
}

void BatchRunner::request_stop()
{
    // Both are needed: Stopped is for the song in hand, Idle keeps batch_worker from taking the
    // next one.
    control_.run_state.store(platform::RunState::Stopped);
    panel_state_.store(ControlPanelState::Idle);
}

void BatchRunner::stop()
{
    request_stop();
    view_.set_buttons(buttons());
}

void BatchRunner::handle_engine_progress()
{
    // Only the song's own share moves here; the overall one steps forward when a song ends.
    current_percent_ = control_.percent.load();
    view_.set_progress(current_percent_, overall_percent_);
}

TaskOutcome BatchRunner::convert(std::size_t position, const QString& output, const std::optional<QString>& conflict)
{
    TaskOutcome outcome;
    // A conflict fails the task before the engine runs, so no file is touched.
    if (conflict) {
        outcome.failure_reason = *conflict;
        return outcome;
    }
    const QString temporary = temporary_output_path(output);
    // The argument vector points into narrow, which must therefore outlive the engine call.
    NarrowArguments narrow = to_narrow_arguments(with_output_path(arguments_[position], temporary));
    std::string last_error;
    {
        // The inner block ends the capture as soon as its texts are read, so what the file checks
        // below may log is not recorded as the engine's.
        EngineLogCapture capture;
        outcome.engine_status = engine_(narrow.argc(), narrow.argv());
        outcome.engine_log = from_narrow(capture.text());
        last_error = capture.telling_error();
    }
    if (outcome.engine_status != 0) {
        outcome.failure_reason = describe_engine_failure(outcome.engine_status, last_error);
        discard_output(temporary);
        return outcome;
    }
    // The loop leaves early, with a valid shorter file, only for a Stop.
    outcome.cut_short = control_.run_state.load() == platform::RunState::Stopped;
    const KeptOutput kept = keep_output(temporary, output, !outcome.cut_short);
    if (!kept.error.isEmpty()) {
        outcome.failure_reason = kept.error;
        // A file that could not be kept is a failure even after a Stop; batch_worker would
        // otherwise count it as cut short.
        outcome.cut_short = false;
        return outcome;
    }
    outcome.output_path = kept.path;
    // The length is measured from the kept file itself; 0 stands for one that cannot be read.
    if (outcome.cut_short)
        outcome.seconds_written = media_duration_seconds(narrow_or_empty(kept.path)).value_or(0);
    return outcome;
}

void BatchRunner::batch_worker()
{
    control_.worker_thread.store(std::this_thread::get_id());
    // The lambdas below capture locals by reference and their results are used straight after,
    // which works only because the call waits until fn has run.
    const auto call = [this](const std::function<void()>& fn) { view_.call_on_owner_thread(fn); };

    call([this] { view_.set_buttons(buttons()); });

    const std::size_t n = arguments_.size();
    int pending = 0;
    call([&] {
        for (std::size_t j = 0; j < n && j < tasks_.size(); ++j)
            if (tasks_[j].status != TaskStatus::Done)
                ++pending;
    });
    // Whole-number division loses the remainder: 7 songs step by 14 and reach 84 after six, so the
    // last position sets 100 outright. The test for 0 avoids a division by zero.
    const int increment = pending ? 100 / pending : 0;

    summary_ = BatchSummary{};
    for (std::size_t j = 0; j < n && panel_state() != ControlPanelState::Idle; ++j) {
        bool taken = false;
        std::optional<QString> conflict;
        QString output;
        call([&] {
            // The list may have changed since the arguments were built, so the position is checked
            // anew. A task skipped here moves no progress.
            if (j >= tasks_.size() || tasks_[j].status == TaskStatus::Done)
                return;
            ConversionTask& task = tasks_[j];
            task.status = TaskStatus::Processing;
            task.failure_reason.clear();
            task.engine_log.clear();
            // Checked on the owner thread because it reads the whole list, not just this task.
            conflict = check_output_is_no_input(tasks_, j, settings_);
            output = output_path(task, settings_);
            taken = true;
            view_.refresh_task_list();
            view_.task_started(j, task);
        });
        if (!taken)
            continue;

        // Runs outside the owner thread and works on copies, so the list may change meanwhile; its
        // size is tested again afterwards.
        const TaskOutcome outcome = convert(j, output, conflict);
        ++(outcome.succeeded() ? summary_.converted : outcome.cut_short ? summary_.cut_short : summary_.failed);

        call([&] {
            if (j < tasks_.size()) {
                ConversionTask& task = tasks_[j];
                task.status = outcome.succeeded() ? TaskStatus::Done
                              : outcome.cut_short  ? TaskStatus::CutShort
                                                   : TaskStatus::Failed;
                task.failure_reason = outcome.cut_short ? cut_short_text(outcome, task) : outcome.failure_reason;
                task.engine_log = outcome.engine_log;
                view_.refresh_task_list();
            }
            overall_percent_ = j == n - 1 ? 100 : overall_percent_ + increment;
            current_percent_ = 0;
            view_.set_progress(current_percent_, overall_percent_);
            if (j < tasks_.size())
                view_.task_finished(j, tasks_[j], outcome);
        });
    }

    // Idle and the flag both come before buttons(), which would otherwise still see an active
    // batch and leave everything off.
    panel_state_.store(ControlPanelState::Idle);
    call([this] {
        last_call_delivered_.store(true);
        view_.set_buttons(buttons());
        view_.batch_finished();
    });
}

}  // namespace cantora::jobs
