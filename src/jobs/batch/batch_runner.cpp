#include "jobs/batch/batch_runner.h"

#include "engine/options/logging.h"
#include "jobs/base/error_texts.h"
#include "jobs/base/narrow_text.h"
#include "jobs/base/translation.h"
#include "jobs/batch/converted_before.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/engine_log_capture.h"
#include "jobs/songs/output_check.h"
#include "jobs/songs/output_files.h"
#include "jobs/songs/song_analysis.h"
#include "jobs/songs/song_check.h"
#include "jobs/songs/song_child.h"
#include "jobs/tasks/input_probe.h"
#include "jobs/tasks/output_guard.h"
#include "jobs/tasks/task_list.h"
#include "platform/progress_percent.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace cantora::jobs {

namespace {

// "stopped after 10.0 of 30.0 s, kept as <path>" ("of ?" when the song's
// length is unknown).
QString cut_short_text(const TaskOutcome& outcome, const ConversionTask& task)
{
    const QString of = task.duration_seconds > 0 ? QString::number(task.duration_seconds, 'f', 1) : QStringLiteral("?");
    return Text::tr("stopped after %1 of %2 s, kept as %3")
        .arg(QString::number(outcome.seconds_written, 'f', 1), of, outcome.output_path);
}

}  // namespace

ButtonStates buttons_for_state(ControlPanelState state, bool worker_active)
{
    if (state != ControlPanelState::Idle)
        return ButtonStates{false, true, true, false};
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
        meaning = Text::tr("the conversion could not be set up");
        break;
    case -2:
        meaning = Text::tr("the conversion failed");
        break;
    case -3:
        meaning = Text::tr("the input has too many damaged frames");
        break;
    default:
        meaning = Text::tr("the engine could not start the conversion: %1")
                      .arg(library_error_text(status));
        break;
    }
    const QString reason = Text::tr("%1 (engine status %2)").arg(meaning, QString::number(status));
    if (last_error_line.empty())
        return reason;
    return Text::tr("%1: %2").arg(reason, error_line_text(last_error_line));
}

// Why the runner ended a song's process itself.
enum class Killed { No, Stalled, NoProgress, PastCeiling, AfterStop, Terminated };

// What a song's process shows as progress: its output time, and for an
// analysis its findings and the step to converting. "alive" lines are none.
struct ProgressMark {
    std::int64_t output_time = -1;
    bool analysing = false;
    std::string analysed;

    bool operator==(const ProgressMark&) const = default;
};

// A song being converted, from its start to its end.
struct BatchRunner::Song {
    std::size_t position = 0;
    QString output;
    QString name_asked;  // the task's output name before the folder had its say
    TemporaryOutput temporary;
    int audio_streams = 0;  // the output's, as the vector asks
    std::int32_t duration_seconds = 0;  // as the engine counts it: whole seconds
    std::int64_t duration_us = 0;
    std::optional<QString> refusal;  // the song ends before it starts
    bool skipped = false;            // its output name already holds it
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    std::unique_ptr<SongProcess> process;
    std::optional<AnalysisRequest> analysis;  // while the process analyses; the conversion follows in it
    platform::RunState told = platform::RunState::Running;
    int percent = 0;
    // The watchdog: since when the process has said nothing.
    std::chrono::steady_clock::time_point quiet_since = std::chrono::steady_clock::now();
    std::uint64_t heard = 0;
    // The ceilings: how long it has run and gone without progress, pauses
    // left out.
    std::chrono::steady_clock::time_point last_look = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration ran{};
    std::chrono::steady_clock::duration without_progress{};
    ProgressMark progress_seen;
    std::optional<std::chrono::steady_clock::time_point> stop_sent_at;  // when it was first told to stop
    Killed killed = Killed::No;
};

// The batch bar: increments per song with one slot, the share of the songs'
// duration done with more.
struct BatchRunner::BatchProgress {
    std::size_t count = 0;  // the argument lists the worker started with
    int increment = 0;
    std::int64_t total_us = 0;
    std::int64_t done_us = 0;
};

namespace {

// A song whose duration is unknown weighs as much as one second.
std::int64_t song_weight(std::int64_t duration_us) { return std::max<std::int64_t>(duration_us, 1000000); }

// The report file CANTORA_REPORT names, when it is one of the songs: the
// songs' processes would append their logs to it.
std::optional<QString> report_file_among_songs(const TaskList& tasks)
{
    const char* settings = std::getenv("CANTORA_REPORT");
    if (!settings)
        return std::nullopt;
    const std::string report = engine::report_file_name(settings);
    struct stat report_info {};
    if (report.empty() || ::stat(report.c_str(), &report_info) != 0)
        return std::nullopt;
    for (const ConversionTask& task : tasks) {
        struct stat song_info {};
        if (::stat(narrow_or_empty(task.path).c_str(), &song_info) == 0 && song_info.st_dev == report_info.st_dev
            && song_info.st_ino == report_info.st_ino)
            return from_narrow(report);
    }
    return std::nullopt;
}

// The output as the engine writes it: the descriptor the song's process is given.
const QString kOutputArgument = QStringLiteral("/proc/self/fd/%1").arg(kOutputDescriptor);

// The text with the song's output named where the engine could only name its
// descriptor ("/proc/self/fd/5: No space left on device").
QString with_output_named(const QString& text, const QString& output)
{
    QString named;
    qsizetype from = 0;
    for (qsizetype at; (at = text.indexOf(kOutputArgument, from)) >= 0; from = at + kOutputArgument.size()) {
        const qsizetype after = at + kOutputArgument.size();
        named += text.mid(from, at - from);
        named += after < text.size() && text[after].isDigit() ? kOutputArgument : output;
    }
    return named + text.mid(from);
}

// "12 min", "40 s": a time limit in words.
QString limit_text(std::chrono::seconds limit)
{
    return limit.count() >= 60 && limit.count() % 60 == 0 ? Text::tr("%1 min").arg(limit.count() / 60)
                                                           : Text::tr("%1 s").arg(limit.count());
}

// The name a song's output takes in the folder: on a FAT disk its
// look-alike form, distinct from the names of the list's other songs.
QString output_name_given(const OutputFolder& folder, const TaskList& tasks, std::size_t position, const QString& name)
{
    const QString given = folder.name_given(name);
    if (given == name)
        return name;
    const auto taken = [&](const QString& candidate) {
        for (std::size_t j = 0; j < tasks.size(); ++j)
            if (j != position
                && folder.name_given(tasks[j].output_name).compare(candidate, Qt::CaseInsensitive) == 0)
                return true;
        return false;
    };
    QString unique = given;
    for (int n = 2; taken(unique); ++n)
        unique = name_with_suffix(given, QStringLiteral(" (%1)").arg(n));
    return unique;
}

}  // namespace

BatchRunner::BatchRunner(TaskList& tasks, BatchView& view, platform::ConversionControl& control,
                         std::string engine_program)
    : tasks_(tasks), view_(view), control_(control), engine_program_(std::move(engine_program))
{
    if (engine_program_.empty())
        engine_program_ = engine_program_beside_this_one();
}

BatchRunner::~BatchRunner()
{
    if (worker_.joinable()) {
        request_stop();
        worker_.join();
    }
}

ButtonStates BatchRunner::buttons() const { return buttons_for_state(panel_state(), batch_active()); }

bool BatchRunner::batch_active() const { return worker_.joinable() && !last_call_delivered_.load(); }

void BatchRunner::join_finished_worker()
{
    if (worker_.joinable() && last_call_delivered_.load())
        worker_.join();
}

void BatchRunner::set_song_slots(int count) { song_slots_ = std::max(count, 1); }

BatchRunner::StartResult BatchRunner::start(ConversionSettings settings, QString& output_path_text,
                                            UserInteraction& user)
{
    if (batch_active())
        return StartResult::Busy;
    join_finished_worker();

    if (tasks_.empty()) {
        user.show_message(Text::tr("No tasks"));
        return StartResult::NoTasks;
    }
    output_path_text = output_path_text.trimmed();
    const std::optional<QString> folder = output_folder_from_text(output_path_text);
    if (!folder) {
        user.show_message(Text::tr("Please enter the output path!"));
        return StartResult::NoOutputPath;
    }
    if (!is_folder(*folder)) {
        if (!user.ask_ok_cancel(Text::tr("The output folder does not exist:\n%1\n\nCreate it?").arg(*folder),
                                MessageIcon::Warning))
            return StartResult::NoOutputPath;
        if (const std::optional<QString> error = create_folder(*folder)) {
            user.show_message(Text::tr("Cannot create the output folder %1: %2").arg(*folder, *error));
            return StartResult::NoOutputPath;
        }
    }
    QString error;
    std::shared_ptr<const OutputFolder> output_folder = OutputFolder::open(*folder, error);
    if (!output_folder) {
        user.show_message(error);
        return StartResult::NoOutputPath;
    }
    output_folder_ = std::move(output_folder);
    folder_lost_ = false;
    settings.output_folder = *folder;
    settings_ = settings;

    left_out_variables_.clear();
    if (const std::optional<QString> report = report_file_among_songs(tasks_)) {
        user.show_message(
            Text::tr("The report file %1 is one of the songs; the songs convert without a report.").arg(*report));
        left_out_variables_.push_back("CANTORA_REPORT");
    }

    arguments_.clear();
    current_percent_ = 0;
    overall_percent_ = 0;
    stops_requested_.store(0);
    termination_requested_.store(false);
    suspended_.store(false);
    control_.run_state.store(platform::RunState::Running);
    // What an earlier batch found was for its choices; this one finds again.
    for (ConversionTask& task : tasks_) {
        if (task.status == TaskStatus::Done)
            continue;
        task.vocal_verdict.clear();
        task.vocal_finding.clear();
        task.vocal_on_track2 = false;
        task.loudness.reset();
        task.analysing = false;
        task.seconds_taken.reset();
    }
    build_all_arguments(settings_, tasks_, arguments_);
    if (song_slots_ > 1)
        for (EngineArguments& arguments : arguments_)
            arguments = with_one_thread(arguments);

    // Running is set here rather than by the worker, so that a Stop pressed
    // before the worker's first step is not overwritten by it.
    panel_state_.store(ControlPanelState::Running);
    last_call_delivered_.store(false);
    worker_ = std::thread(&BatchRunner::batch_worker, this);
    return StartResult::Started;
}

void BatchRunner::pause()
{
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
    control_.run_state.store(platform::RunState::Stopped);
    panel_state_.store(ControlPanelState::Idle);
    stops_requested_.fetch_add(1);
}

void BatchRunner::suspend_songs(bool suspending)
{
    platform::RunState expected = suspending ? platform::RunState::Running : platform::RunState::Paused;
    if (suspending != suspended_.load()
        && control_.run_state.compare_exchange_strong(
            expected, suspending ? platform::RunState::Paused : platform::RunState::Running)) {
        suspended_.store(suspending);
        panel_state_.store(suspending ? ControlPanelState::Paused : ControlPanelState::Running);
    }
    if (!suspending || !batch_active())
        return;
    // The worker passes the state on at least every tenth of a second.
    for (int waited = 0; waited < 100 && songs_told_.load() != control_.run_state.load(); ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void BatchRunner::request_termination()
{
    request_stop();
    termination_requested_.store(true);
}

void BatchRunner::stop()
{
    request_stop();
    view_.set_buttons(buttons());
}

std::unique_ptr<BatchRunner::Song> BatchRunner::begin_song(std::size_t position)
{
    auto song = std::make_unique<Song>();
    song->position = position;
    bool taken = false;
    double song_seconds = 0;
    view_.call_on_owner_thread([&] {
        if (position >= tasks_.size() || tasks_[position].status == TaskStatus::Done)
            return;
        ConversionTask& task = tasks_[position];
        song->refusal = check_output_is_no_input(tasks_, position, settings_);
        const QString name = file_name_of(output_path(task, settings_));
        song->name_asked = name;
        const QString given = output_name_given(*output_folder_, tasks_, position, name);
        if (given != name)
            task.output_name = given;
        song->output = output_folder_->path() + given;
        song_seconds = task.duration_seconds;
        song->duration_us = std::llround(task.duration_seconds * 1000000);
        song->duration_seconds = static_cast<std::int32_t>(song->duration_us / 1000000);
        taken = true;
    });
    if (!taken)
        return nullptr;
    // What has the folder's path now may be the empty mount point of a disk
    // pulled out: no song is started into it.
    folder_lost_ = folder_lost_ || !output_folder_->still_named_by_its_path();
    if (folder_lost_ && !song->refusal)
        song->refusal = Text::tr("the output folder %1 is no longer the folder the batch started with (removed, "
                                 "renamed or unmounted?)")
                            .arg(settings_.output_folder);
    // Probed here, off the owner's thread: a slow disk must not hold up the window.
    if (settings_.skip_existing && !song->refusal && holds_whole_song(song->output, song_seconds)) {
        song->skipped = true;
        return song;
    }
    taken = false;
    view_.call_on_owner_thread([&] {
        if (position >= tasks_.size())
            return;
        ConversionTask& task = tasks_[position];
        task.status = TaskStatus::Processing;
        task.failure_reason.clear();
        task.engine_log.clear();
        task.percent = song_slots_ > 1 ? 0 : -1;
        song->audio_streams = output_audio_stream_count(settings_, task);
        if (!song->refusal)
            song->analysis = analysis_request(settings_, task);
        task.analysing = song->analysis.has_value();
        taken = true;
        view_.refresh_task_list();
        view_.task_started(position, task);
    });
    if (!taken)
        return nullptr;
    if (!song->refusal)
        start_process(*song);
    return song;
}

// The song's process, given its output from the start: it converts, or
// analyses first and converts once it has the vector that follows.
void BatchRunner::start_process(Song& song)
{
    song.temporary = TemporaryOutput::create(output_folder_);
    if (!song.temporary.valid()) {
        song.refusal = song.temporary.error();
        return;
    }
    SongProcessOptions options;
    options.output_fd = song.temporary.descriptor();
    options.left_out_variables = left_out_variables_;
    if (song.analysis)
        options.environment = song.analysis->environment;
    song.process = std::make_unique<SongProcess>(
        engine_program_, song.analysis ? song.analysis->arguments : conversion_arguments(song.position), options);
    if (!song.process->started()) {
        song.temporary.remove();
        song.refusal = Text::tr("cannot start the conversion program %1: %2")
                           .arg(from_narrow(engine_program_), error_line_text(song.process->start_error()));
    }
}

std::vector<std::string> BatchRunner::conversion_arguments(std::size_t position) const
{
    std::vector<std::string> arguments;
    for (const QString& argument : arguments_[position])
        arguments.push_back(narrow_or_empty(argument));
    arguments.back() = narrow_or_empty(kOutputArgument);
    return arguments;
}

// The song's process has told what it found: the vector follows from it, and
// the process converts, unless the findings are not whole.
std::optional<TaskOutcome> BatchRunner::after_findings(Song& song)
{
    const AnalysisResult result = read_findings(*song.analysis, *song.process);
    if (result.failure) {
        song.process->kill();
        song.temporary.remove();
        TaskOutcome outcome;
        outcome.engine_log = result.log;
        outcome.failure_reason = *result.failure;
        return outcome;
    }
    if (result.undecided())
        ++summary_.undecided;
    view_.call_on_owner_thread([&] {
        if (song.position >= tasks_.size())
            return;
        ConversionTask& task = tasks_[song.position];
        if (result.undecided() && track_on_singer_side_when_undecided(task) != 1)
            ++summary_.undecided_swapped;
        apply_analysis(result, task);
        song.audio_streams = output_audio_stream_count(settings_, task);
        arguments_[song.position] = build_engine_arguments(settings_, task);
        if (song_slots_ > 1)
            arguments_[song.position] = with_one_thread(arguments_[song.position]);
        task.analysing = false;
        view_.refresh_task_list();
        view_.conversion_started(song.position, task);
    });
    song.process->send_arguments(conversion_arguments(song.position));
    song.analysis.reset();
    return std::nullopt;
}

// The song's process ended before it had its vector: it failed its analysis,
// or a Stop came first, which leaves the song for the next Start.
TaskOutcome BatchRunner::after_analysis(Song& song, const ProcessEnd& end)
{
    const AnalysisResult result = read_analysis(*song.analysis, *song.process, end);
    song.temporary.remove();
    TaskOutcome outcome;
    outcome.engine_log = result.log;
    if (control_.run_state.load() == platform::RunState::Stopped && !end.signalled)
        outcome.left = true;
    else
        outcome.failure_reason = result.failure.value_or(Text::tr("the song was analysed but not converted"));
    return outcome;
}

void BatchRunner::follow_run_state(std::vector<std::unique_ptr<Song>>& running, int& stops_forwarded)
{
    const platform::RunState state = control_.run_state.load();
    // Each Stop asked for reaches the songs again.
    const int stops = stops_requested_.load();
    const bool stop_again = stops != stops_forwarded;
    stops_forwarded = stops;
    const auto now = std::chrono::steady_clock::now();
    for (auto& song : running) {
        if (!song->process)
            continue;
        if (termination_requested_.load() && song->killed == Killed::No) {
            song->process->kill();
            song->killed = Killed::Terminated;
            song->temporary.remove();
            continue;
        }
        if (song->told == state && !(stop_again && state == platform::RunState::Stopped))
            continue;
        song->process->send(state == platform::RunState::Paused    ? kPauseCommand
                            : state == platform::RunState::Running ? kResumeCommand
                                                                   : kStopCommand);
        // A pause, however long, is no silence.
        if (song->told == platform::RunState::Paused)
            song->quiet_since = now;
        song->told = state;
        if (state == platform::RunState::Stopped && !song->stop_sent_at)
            song->stop_sent_at = now;
    }
    songs_told_.store(state);
}

std::optional<std::chrono::seconds> BatchRunner::time_ceiling(const Song& song) const
{
    if (song.duration_us <= 0)
        return std::nullopt;
    return std::chrono::seconds((3 * song.duration_us + 999999) / 1000000) + ceiling_margin_;
}

void BatchRunner::watch_for_stalls(std::vector<std::unique_ptr<Song>>& running)
{
    const auto now = std::chrono::steady_clock::now();
    for (auto& song : running) {
        if (!song->process || song->killed != Killed::No || song->process->reap())
            continue;
        if (song->process->heard() != song->heard || song->told == platform::RunState::Paused) {
            song->heard = song->process->heard();
            song->quiet_since = now;
        }
        // The clocks stand still while the song is paused.
        if (song->told != platform::RunState::Paused) {
            song->ran += now - song->last_look;
            song->without_progress += now - song->last_look;
        }
        song->last_look = now;
        const ProgressMark mark{song->process->output_time(), song->analysis.has_value(),
                                song->process->reported(kAnalysedKey)};
        if (mark != song->progress_seen) {
            song->progress_seen = mark;
            song->without_progress = {};
        }
        const std::optional<std::chrono::seconds> ceiling = time_ceiling(*song);
        Killed why = Killed::No;
        if (song->stop_sent_at && now - *song->stop_sent_at > kStopGrace)
            why = Killed::AfterStop;
        else if (now - song->quiet_since > stall_timeout_)
            why = Killed::Stalled;
        else if (song->without_progress > 3 * stall_timeout_)
            why = Killed::NoProgress;
        else if (ceiling && song->ran > *ceiling)
            why = Killed::PastCeiling;
        if (why == Killed::No)
            continue;
        song->process->kill();
        song->killed = why;
        song->temporary.remove();
    }
}

void BatchRunner::wait_for_songs(std::vector<std::unique_ptr<Song>>& running, BatchProgress& progress)
{
    std::vector<pollfd> descriptors;
    for (const auto& song : running)
        if (song->process)
            song->process->add_poll_descriptors(descriptors);
    // The run state is looked at again at least every tenth of a second.
    if (::poll(descriptors.data(), descriptors.size(), 100) < 0 && errno != EINTR)
        return;

    bool progressed = false;
    for (auto& song : running) {
        if (!song->process || !song->process->read_ready())
            continue;
        song->percent = platform::progress_percent_for(std::max<std::int64_t>(song->process->output_time(), 0),
                                                       song->duration_seconds, song->duration_us);
        progressed = true;
    }
    if (progressed)
        view_.call_on_owner_thread([&] { show_progress(progress, running); });
}

void BatchRunner::show_progress(BatchProgress& progress, const std::vector<std::unique_ptr<Song>>& running)
{
    current_percent_ = running.empty() ? 0 : running.front()->percent;
    if (song_slots_ > 1) {
        std::int64_t done = progress.done_us;
        for (const auto& song : running) {
            const std::int64_t weight = song_weight(song->duration_us);
            done += std::min<std::int64_t>(weight, weight * platform::bar_position(song->percent) / 100);
            if (song->position < tasks_.size()) {
                tasks_[song->position].percent = platform::bar_position(song->percent);
                view_.task_progress(song->position, tasks_[song->position]);
            }
        }
        overall_percent_ = progress.total_us ? static_cast<int>(done * 100 / progress.total_us) : 0;
    }
    view_.set_progress(current_percent_, overall_percent_);
}

TaskOutcome BatchRunner::outcome_of(Song& song, const ProcessEnd& end)
{
    TaskOutcome outcome;
    const EngineLog& log = song.process->log();
    outcome.engine_log = from_narrow(log.text());
    switch (song.killed) {
    case Killed::Stalled:
        outcome.failure_reason = Text::tr("no progress for %1 s (the input stopped delivering data?)")
                                     .arg(static_cast<long long>(stall_timeout_.count()));
        return outcome;
    case Killed::NoProgress:
        outcome.failure_reason = Text::tr("no progress for %1 s, though its process still answered: ended")
                                     .arg(static_cast<long long>(3 * stall_timeout_.count()));
        return outcome;
    case Killed::PastCeiling:
        outcome.failure_reason =
            Text::tr("still converting after %1, three times the song's length and %2 more: ended")
                .arg(limit_text(time_ceiling(song).value_or(std::chrono::seconds{})), limit_text(ceiling_margin_));
        return outcome;
    case Killed::AfterStop:
    case Killed::Terminated:
        outcome.left = true;
        return outcome;
    case Killed::No:
        break;
    }
    if (end.signalled || end.exit_status != 0) {
        outcome.engine_status = end.signalled ? 0 : engine_status_from_exit(end.exit_status);
        outcome.failure_reason =
            end.signalled ? describe_process_death(end.signal_number)
                          : song_limit_failure(outcome.engine_status, log)
                                .value_or(describe_engine_failure(outcome.engine_status, log.telling_error()));
        // Without its trailer a partial file would pass for a song.
        song.temporary.remove();
        return outcome;
    }
    std::optional<SongCheck> check =
        song_check_from([&song](const std::string& key) { return song.process->reported(key); });
    // What the file holds is read by a fresh reader, never taken at the word
    // of the process that wrote it.
    if (check)
        check->written =
            check_written_file(song.temporary.descriptor(), std::max<std::chrono::seconds>(kProbeDeadline, stall_timeout_));
    const std::optional<QString> incomplete =
        check ? incomplete_song_reason(*check, song.audio_streams, log.telling_error())
              : std::optional(Text::tr("the conversion could not be checked"));
    // A Stop that came as the song ended well cut nothing short.
    if (song.stop_sent_at && incomplete) {
        if (!check || !holds_a_picture(*check)) {
            song.temporary.remove();
            outcome.left = true;
            return outcome;
        }
        outcome.cut_short = true;
        outcome.seconds_written = check->written.seconds;
    } else if (incomplete) {
        song.temporary.remove();
        outcome.failure_reason = *incomplete;
        return outcome;
    }
    const TemporaryOutput::Kept kept = song.temporary.keep(file_name_of(song.output), !outcome.cut_short);
    if (!kept.error.isEmpty()) {
        outcome.failure_reason = kept.error;
        outcome.cut_short = false;
        return outcome;
    }
    outcome.output_path = kept.path;
    return outcome;
}

void BatchRunner::finish_song(Song& song, const TaskOutcome& outcome, BatchProgress& progress,
                              const std::vector<std::unique_ptr<Song>>& running)
{
    if (!outcome.left)
        ++(outcome.skipped       ? summary_.skipped
           : outcome.succeeded() ? summary_.converted
           : outcome.cut_short   ? summary_.cut_short
                                 : summary_.failed);
    // Only a song that will not be converted again moves the batch on.
    const bool finished = !outcome.left && !outcome.cut_short;
    if (finished)
        progress.done_us += song_weight(song.duration_us);
    const std::size_t j = song.position;
    const double seconds_taken = std::chrono::duration<double>(std::chrono::steady_clock::now() - song.began).count();
    view_.call_on_owner_thread([&] {
        if (j < tasks_.size()) {
            ConversionTask& task = tasks_[j];
            task.status = outcome.left        ? TaskStatus::Preparing
                          : outcome.skipped     ? TaskStatus::Skipped
                          : outcome.succeeded() ? TaskStatus::Done
                          : outcome.cut_short   ? TaskStatus::CutShort
                                                : TaskStatus::Failed;
            task.analysing = false;
            if (outcome.left)
                task.seconds_taken.reset();
            else
                task.seconds_taken = seconds_taken;
            task.failure_reason = outcome.cut_short ? cut_short_text(outcome, task) : outcome.failure_reason;
            task.engine_log = outcome.engine_log;
            if (outcome.cut_short) {
                task.cut_short_output = outcome.output_path;
            } else if (outcome.succeeded() && !task.cut_short_output.isEmpty()) {
                // The whole song replaces the shorter one this runner left;
                // one in another folder than this batch's stays.
                if (task.cut_short_output.left(task.cut_short_output.lastIndexOf(u'/') + 1) == output_folder_->path())
                    output_folder_->remove(file_name_of(task.cut_short_output));
                task.cut_short_output.clear();
            }
            // The name the folder took, when it refused the one asked for.
            if (outcome.succeeded() && !outcome.output_path.isEmpty())
                task.output_name = file_name_of(outcome.output_path);
            task.percent = -1;
            view_.refresh_task_list();
        }
        if (song_slots_ > 1) {
            show_progress(progress, running);
        } else {
            if (finished)
                overall_percent_ = j == progress.count - 1 ? 100 : overall_percent_ + progress.increment;
            current_percent_ = 0;
            view_.set_progress(current_percent_, overall_percent_);
        }
        if (j < tasks_.size())
            view_.task_finished(j, tasks_[j], outcome);
    });
}

void BatchRunner::batch_worker()
{
    control_.worker_thread.store(std::this_thread::get_id());
    const auto call = [this](const std::function<void()>& fn) { view_.call_on_owner_thread(fn); };
    call([this] { view_.set_buttons(buttons()); });

    BatchProgress progress;
    progress.count = arguments_.size();
    int pending = 0;
    call([&] {
        for (std::size_t j = 0; j < progress.count && j < tasks_.size(); ++j) {
            if (tasks_[j].status == TaskStatus::Done)
                continue;
            ++pending;
            progress.total_us += song_weight(std::llround(tasks_[j].duration_seconds * 1000000));
        }
    });
    progress.increment = pending ? 100 / pending : 0;

    summary_ = BatchSummary{};
    remove_stale_temporary_outputs(*output_folder_, 2 * stall_timeout_);
    std::vector<std::unique_ptr<Song>> running;
    std::size_t next = 0;
    int stops_forwarded = stops_requested_.load();
    for (;;) {
        while (running.size() < static_cast<std::size_t>(song_slots_) && next < progress.count
               && panel_state() != ControlPanelState::Idle) {
            std::unique_ptr<Song> song = begin_song(next++);
            if (!song)
                continue;
            // Decided without a process: ended at once, not after a wait for processes that are not there.
            if (song->skipped || song->refusal) {
                TaskOutcome outcome;
                outcome.skipped = song->skipped;
                outcome.failure_reason = song->refusal.value_or(QString());
                finish_song(*song, outcome, progress, running);
                continue;
            }
            running.push_back(std::move(song));
        }
        if (running.empty())
            break;
        follow_run_state(running, stops_forwarded);
        wait_for_songs(running, progress);
        watch_for_stalls(running);

        for (auto it = running.begin(); it != running.end();) {
            Song& song = **it;
            std::optional<TaskOutcome> outcome;
            if (!song.refusal) {
                if (const std::optional<ProcessEnd> end = song.process->reap())
                    outcome = song.analysis && song.killed == Killed::No ? after_analysis(song, *end)
                                                                         : outcome_of(song, *end);
                else if (song.analysis && song.killed == Killed::No && song.process->reported(kAnalysedKey) == "1"
                         && control_.run_state.load() != platform::RunState::Stopped)
                    outcome = after_findings(song);
            }
            if (!outcome && song.refusal) {
                outcome.emplace();
                outcome->failure_reason = *song.refusal;
            }
            if (!outcome) {
                ++it;
                continue;
            }
            outcome->failure_reason = with_output_named(outcome->failure_reason, song.output);
            outcome->engine_log = with_output_named(outcome->engine_log, song.output);
            outcome->look_alike_name = outcome->succeeded() && !outcome->output_path.isEmpty()
                                       && file_name_of(outcome->output_path) != song.name_asked;
            std::unique_ptr<Song> ended = std::move(*it);
            it = running.erase(it);
            finish_song(*ended, *outcome, progress, running);
        }
    }

    panel_state_.store(ControlPanelState::Idle);
    // Held no longer than the batch: a disk the operator ejects is not busy.
    call([this] { output_folder_.reset(); });
    call([this] {
        last_call_delivered_.store(true);
        view_.set_buttons(buttons());
        view_.batch_finished();
    });
}

}  // namespace cantora::jobs
