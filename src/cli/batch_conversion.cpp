#include "cli/batch_conversion.h"

#include "jobs/base/narrow_text.h"
#include "jobs/base/shown_text.h"
#include "jobs/base/translation.h"
#include "jobs/batch/batch_report.h"
#include "jobs/batch/batch_runner.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/output_files.h"
#include "jobs/songs/song_analysis.h"
#include "jobs/tasks/task_list.h"
#include "platform/conversion_control.h"
#include "platform/progress_percent.h"
#include "platform/signal_watcher.h"

extern "C" {
#include <libavutil/log.h>
}

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace cantora::jobs {

namespace {

// Nobody to ask on a command line: messages go to the error stream.
class CommandLineUser final : public UserInteraction {
public:
    explicit CommandLineUser(std::ostream& err) : err_(err) {}
    std::optional<QStringList> choose_files(const FileDialogRequest&) override { return std::nullopt; }
    void show_message(const QString& text) override
    {
        err_ << "cantora-batch: " << narrow_or_empty(shown_lines(text)) << '\n';
    }
    bool ask_ok_cancel(const QString&, MessageIcon) override { return false; }

private:
    std::ostream& err_;
};

std::string bar(int percent, int width)
{
    const int filled = platform::bar_position(percent) * width / 100;
    std::string text(static_cast<std::size_t>(width) + 2, '-');
    text.front() = '[';
    std::fill_n(text.begin() + 1, filled, '#');
    text.back() = ']';
    return text;
}

std::string percent_text(int percent)
{
    std::string text = std::to_string(platform::bar_position(percent)) + "%";
    return std::string(text.size() < 4 ? 4 - text.size() : 0, ' ') + text;
}

QString duration_text(std::chrono::steady_clock::duration elapsed)
{
    const double seconds = std::chrono::duration<double>(elapsed).count();
    if (seconds < 60)
        return Text::tr("%1 s").arg(QString::number(seconds, 'f', 1));
    const long whole = static_cast<long>(seconds);
    return Text::tr("%1 min %2 s").arg(whole / 60).arg(whole % 60);
}

// Columns a character takes on a terminal: two for the wide East Asian
// ones (CJK, Hangul, full-width forms), else one.
int display_columns(char32_t c)
{
    const bool wide = (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF) || (c >= 0xAC00 && c <= 0xD7A3)
                      || (c >= 0xF900 && c <= 0xFAFF) || (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60)
                      || (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x20000 && c <= 0x3FFFD);
    return wide ? 2 : 1;
}

int display_columns(const QString& text)
{
    int total = 0;
    for (uint c : text.toUcs4())
        total += display_columns(c);
    return total;
}

// The text cut to at most columns display columns, with "…" where it was cut.
QString fit_to_columns(const QString& text, int columns)
{
    if (display_columns(text) <= columns)
        return text;
    const QList<uint> characters = text.toUcs4();
    QString fitted;
    int used = 0;
    for (uint c : characters) {
        const int width = display_columns(c);
        if (used + width > columns - 1)
            break;
        const char32_t character = c;
        fitted += QString::fromUcs4(&character, 1);
        used += width;
    }
    return columns > 0 ? fitted + QStringLiteral("…") : QString();
}

// A converted song's word, with where its singer was found when that was asked.
QString converted_text(const ConversionTask& task)
{
    const QString converted = Text::tr("converted");
    if (const int track = singer_track(task))
        return Text::tr("%1, singer on track %2").arg(converted).arg(track);
    if (task.vocal_verdict == QLatin1String("unknown"))
        return Text::tr("%1, singer's track not found").arg(converted);
    return converted;
}

// What a song's process is doing, for its line.
QString phase_text(bool analysing)
{
    return analysing ? Text::tr("analysing") : Text::tr("converting");
}

// The progress display, shared by the worker and the signal watcher.
class ConsoleProgress {
public:
    ConsoleProgress(std::ostream& out, std::ostream& err, const BatchConsole& console)
        : out_(out), err_(err), console_(console)
    {
    }

    // Called, on the writing thread, each time a write finds standard
    // output or error closed.
    void on_output_lost(std::function<void()> lost) { lost_ = std::move(lost); }

    // A line that stays, above the bars.
    void line(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        erase_bars();
        out_ << text << '\n';
        draw_bars();
    }

    // A song starts, with its analysis or its conversion; the bars follow it
    // when follow is set.
    void begin_task(int number, int total, const std::string& name, bool follow, bool analysing)
    {
        std::lock_guard lock(mutex_);
        total_ = total;
        begin_phase(number, name, follow, analysing);
    }

    // A song's analysis has ended and its conversion begins.
    void begin_conversion(int number, const std::string& name, bool followed)
    {
        std::lock_guard lock(mutex_);
        begin_phase(number, name, followed, false);
    }

    // The bars follow another running song.
    void follow(int number, const std::string& name, bool analysing)
    {
        std::lock_guard lock(mutex_);
        erase_bars();
        follow_task(number, name, analysing);
        draw_bars();
    }

    void progress(int current, int overall)
    {
        std::lock_guard lock(mutex_);
        current_ = current;
        overall_ = overall;
        if (console_.terminal) {
            erase_bars();
            draw_bars();
            return;
        }
        // Plain lines: one per tenth of the song, so a log file stays short.
        const int step = platform::bar_position(current) / 10;
        if (number_ > 0 && current > 0 && step != last_plain_step_) {
            last_plain_step_ = step;
            out_ << "[" << number_ << "/" << total_ << "] " << name_ << ": "
                 << narrow_or_empty(Text::tr("%1% (batch %2%)")
                                        .arg(platform::bar_position(current))
                                        .arg(platform::bar_position(overall)))
                 << '\n';
            out_.flush();
            check_streams();
        }
    }

    // A converted song's bar ends full, whatever its last report said.
    void song_done()
    {
        int overall = 0;
        {
            std::lock_guard lock(mutex_);
            overall = overall_;
        }
        progress(100, overall);
    }

    void end()
    {
        std::lock_guard lock(mutex_);
        erase_bars();
        number_ = 0;
    }

    // After a write: a stream that failed has lost its reader.
    void check_streams()
    {
        if ((!out_ || !err_) && lost_)
            lost_();
    }

private:
    // Under mutex_.
    void begin_phase(int number, const std::string& name, bool follow, bool analysing)
    {
        erase_bars();
        // On a terminal the name stands beside the bars until the result line.
        if (!console_.terminal)
            out_ << "[" << number << "/" << total_ << "] " << name << ": " << narrow_or_empty(phase_text(analysing))
                 << '\n';
        if (follow)
            follow_task(number, name, analysing);
        draw_bars();
    }

    void follow_task(int number, const std::string& name, bool analysing)
    {
        number_ = number;
        name_ = name;
        analysing_ = analysing;
        current_ = 0;
        last_plain_step_ = -1;
    }

    void erase_bars()
    {
        if (console_.terminal && bars_drawn_) {
            out_ << "\x1b[2A\r\x1b[J";
            bars_drawn_ = false;
        }
    }

    void draw_bars()
    {
        if (!console_.terminal || number_ == 0) {
            out_.flush();
            check_streams();
            return;
        }
        const int width = std::clamp(console_.columns / 2 - 10, 10, 40);
        // The two labels padded to one width, so the bars stand one above the other.
        QString song_label = Text::tr("song");
        QString batch_label = Text::tr("batch");
        const int label_width = std::max(display_columns(song_label), display_columns(batch_label)) + 1;
        song_label += QString(label_width - display_columns(song_label), u' ');
        batch_label += QString(label_width - display_columns(batch_label), u' ');
        const QString head = QStringLiteral("  ") + song_label
                             + from_narrow(bar(current_, width) + ' ' + percent_text(current_) + "  ["
                                           + std::to_string(number_) + "/" + std::to_string(total_) + "] ");
        // A line that reached the last column would wrap, and the bars could
        // no longer be found again to redraw.
        const int room = console_.columns - 1 - display_columns(head);
        const QString name = analysing_ ? Text::tr("%1 (analysing)").arg(from_narrow(name_)) : from_narrow(name_);
        out_ << narrow_or_empty(head + fit_to_columns(name, room)) << '\n'
             << "  " << narrow_or_empty(batch_label) << bar(overall_, width) << ' ' << percent_text(overall_) << '\n';
        out_.flush();
        check_streams();
        bars_drawn_ = true;
    }

    std::mutex mutex_;
    std::ostream& out_;
    std::ostream& err_;
    std::function<void()> lost_;
    BatchConsole console_;
    int number_ = 0;
    int total_ = 0;
    std::string name_;
    bool analysing_ = false;
    int current_ = 0;
    int overall_ = 0;
    int last_plain_step_ = -1;
    bool bars_drawn_ = false;
};

class ConsoleBatchView final : public BatchView {
public:
    ConsoleBatchView(ConsoleProgress& progress, std::size_t total) : progress_(progress), total_(total) {}

    // The worker is the only thread that touches the task list while the
    // batch runs (the main thread just waits), so the call goes straight
    // through.
    void call_on_owner_thread(const std::function<void()>& fn) override { fn(); }
    void set_buttons(const ButtonStates&) override {}
    void refresh_task_list() override {}
    void set_progress(int current_percent, int overall_percent) override
    {
        progress_.progress(current_percent, overall_percent);
    }
    void task_started(std::size_t position, const ConversionTask& task) override
    {
        // Shown escaped wherever it goes: on the bars, in plain lines, in its result line.
        running_.push_back({position, shown_text(narrow_or_empty(task.file_name)), task.analysing});
        progress_.begin_task(static_cast<int>(position) + 1, static_cast<int>(total_), running_.back().name,
                             running_.size() == 1, task.analysing);
    }
    void conversion_started(std::size_t position, const ConversionTask&) override
    {
        for (RunningSong& song : running_) {
            if (song.position != position)
                continue;
            song.analysing = false;
            progress_.begin_conversion(static_cast<int>(position) + 1, song.name, &song == &running_.front());
        }
    }
    void task_finished(std::size_t position, const ConversionTask& task, const TaskOutcome& outcome) override
    {
        // The bars follow the song that started first among those running.
        const bool followed = !running_.empty() && running_.front().position == position;
        std::erase_if(running_, [position](const RunningSong& song) { return song.position == position; });
        std::string head = "[";
        head += std::to_string(position + 1) + "/" + std::to_string(total_) + "] "
                + shown_text(narrow_or_empty(task.file_name)) + ": ";
        if (outcome.skipped) {
            progress_.line(head + narrow_or_empty(Text::tr("skipped: its output name already holds the whole song")));
        } else if (outcome.succeeded()) {
            if (followed)
                progress_.song_done();
            progress_.line(head + narrow_or_empty(outcome.look_alike_name
                                                      ? Text::tr("%1, as %2 (the output disk cannot hold its name)")
                                                            .arg(converted_text(task), file_name_of(outcome.output_path))
                                                      : converted_text(task)));
        } else if (outcome.cut_short) {
            progress_.line(head + narrow_or_empty(shown_text(task.failure_reason)));
        } else if (outcome.left) {
            progress_.line(head + narrow_or_empty(Text::tr("stopped before a whole picture was written; nothing kept")));
        } else {
            progress_.line(head + narrow_or_empty(Text::tr("failed: %1").arg(shown_text(outcome.failure_reason))));
        }
        if (followed && !running_.empty())
            progress_.follow(static_cast<int>(running_.front().position) + 1, running_.front().name,
                             running_.front().analysing);
    }
    void batch_finished() override
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        finished_signal_.notify_all();
    }

    void wait_until_finished()
    {
        std::unique_lock lock(mutex_);
        finished_signal_.wait(lock, [this] { return finished_; });
    }

private:
    ConsoleProgress& progress_;
    std::size_t total_;
    struct RunningSong {
        std::size_t position;
        std::string name;
        bool analysing;
    };
    std::vector<RunningSong> running_;  // in the order they started
    std::mutex mutex_;
    std::condition_variable finished_signal_;
    bool finished_ = false;
};

struct Problem {
    std::string file;
    std::string reason;
};

void print_problems(std::ostream& out, const QString& heading, const std::vector<Problem>& problems)
{
    if (problems.empty())
        return;
    out << narrow_or_empty(Text::tr("%1 (%2):").arg(heading, QString::number(problems.size()))) << '\n';
    for (const Problem& problem : problems)
        out << "  " << shown_text(problem.file) << (problem.reason.empty() ? "" : ": " + shown_text(problem.reason))
            << '\n';
}

}  // namespace

int run_batch_conversion(const BatchOptions& options, std::ostream& out, std::ostream& err,
                         const BatchConsole& console, const std::string& engine_program)
{
    const auto started = std::chrono::steady_clock::now();
    // Read by each song's process (confinement.h), set before any thread.
    if (options.no_confine)
        ::setenv(kNoConfineVariable, "1", 1);
    ConsoleProgress progress(out, err, console);

    // Signals first: the watcher must exist before any other thread.
    std::unique_ptr<BatchRunner> runner;
    std::mutex runner_mutex;
    // A stop that comes before the runner exists, or while it starts, must
    // not be lost: the flag is looked at again once the batch has begun.
    std::atomic<bool> stop_requested{false};
    const auto stop = [&] {
        stop_requested.store(true);
        std::lock_guard lock(runner_mutex);
        if (runner)
            runner->request_stop();
    };
    // A closed standard output or error: nobody reads what the batch says,
    // so it stops as for Ctrl+C, and says so by its exit status.
    std::atomic<bool> output_lost{false};
    progress.on_output_lost([&] {
        if (!output_lost.exchange(true))
            stop();
    });
    std::unique_ptr<platform::SignalWatcher> watcher;
    if (console.watch_signals) {
        const auto on_signal = [&](int, int count) {
            if (count < 4) {
                // Each of the first three is a Stop the songs obey, so their
                // shorter files are kept.
                stop();
                if (count == 1)
                    progress.line(narrow_or_empty(
                        Text::tr("Stopping: the running songs finish shorter files, kept as cut short; "
                                 "the others are left. Ctrl+C three more times ends everything at once.")));
                return;
            }
            std::lock_guard lock(runner_mutex);
            if (!runner)
                std::_Exit(BATCH_EXIT_NOT_ALL_CONVERTED);  // no song has started yet
            runner->request_termination();
        };
        const auto on_suspend = [&](bool suspending) {
            std::lock_guard lock(runner_mutex);
            if (runner)
                runner->suspend_songs(suspending);
        };
        watcher = std::make_unique<platform::SignalWatcher>(on_signal, on_suspend);
    }

    if (!make_output_folder(options, err))
        return BATCH_EXIT_USAGE;

    TaskList tasks;
    const std::vector<SelectedSong> songs = select_songs(options.files, options.shard, options.swapped);
    const std::vector<ProbeResult> results = probe_songs(songs, tasks, err);
    std::vector<Problem> rejected;
    std::vector<RefusedSong> refused;
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].accepted())
            continue;
        rejected.push_back({songs[i].path, narrow_or_empty(results[i].reason())});
        refused.push_back({songs[i].path, rejected.back().reason});
    }
    // Refused before any song converts, not after hours of them.
    if (!options.report_path.empty()) {
        std::optional<QString> refusal = report_path_conflict(options.report_path, tasks, refused, options.settings);
        const std::string report = local_file_path(options.report_path);
        if (!refusal && !is_folder(from_narrow(report.substr(0, report.find_last_of('/') + 1))))
            refusal = Text::tr("the folder of the report %1 does not exist").arg(from_narrow(options.report_path));
        if (refusal) {
            err << "cantora-batch: " << shown_text(narrow_or_empty(*refusal)) << '\n';
            return BATCH_EXIT_USAGE;
        }
    }

    if (!tasks.empty()) {
        ConsoleBatchView view(progress, tasks.size());
        platform::ConversionControl& control = platform::conversion_control();
        {
            std::lock_guard lock(runner_mutex);
            runner = std::make_unique<BatchRunner>(tasks, view, control, engine_program);
            runner->set_song_slots(options.jobs);
            runner->set_stall_timeout(std::chrono::seconds(options.stall_timeout_seconds));
        }
        CommandLineUser user(err);
        QString folder_text = options.settings.output_folder;
        // The only library work in this process while songs run is the look
        // at files converted before, where an odd file means "convert again",
        // not a line that would tear the bars.
        const int saved_level = av_log_get_level();
        av_log_set_level(AV_LOG_QUIET);
        if (!stop_requested.load()
            && runner->start(options.settings, folder_text, user) == BatchRunner::StartResult::Started) {
            if (stop_requested.load())
                runner->request_stop();
            view.wait_until_finished();
            runner->join_finished_worker();
        }
        av_log_set_level(saved_level);
        progress.end();
        {
            std::lock_guard lock(runner_mutex);
            runner.reset();
        }
    }
    // The summary is the last word; a late Ctrl+C waits, blocked, for the end.
    watcher.reset();

    std::vector<Problem> failed;
    std::vector<Problem> cut_short;
    std::vector<Problem> not_reached;
    std::vector<Problem> undecided;
    std::size_t converted = 0;
    std::size_t skipped = 0;
    for (const ConversionTask& task : tasks) {
        if (task.vocal_verdict == QLatin1String("unknown")) {
            // Listed under the heading's track 1; a swapped song says its own.
            const int track = track_on_singer_side_when_undecided(task);
            undecided.push_back({narrow_or_empty(task.path),
                                 track == 1 ? std::string()
                                            : narrow_or_empty(Text::tr("tracks swapped, track %1 there").arg(track))});
        }
        switch (task.status) {
        case TaskStatus::Done:
            ++converted;
            break;
        case TaskStatus::Skipped:
            ++skipped;
            break;
        case TaskStatus::Failed:
            failed.push_back({narrow_or_empty(task.path), narrow_or_empty(task.failure_reason)});
            break;
        case TaskStatus::CutShort:
            cut_short.push_back({narrow_or_empty(task.path), narrow_or_empty(task.failure_reason)});
            break;
        default:
            not_reached.push_back({narrow_or_empty(task.path), {}});
            break;
        }
    }

    // English is the only plural the texts need; Chinese has none.
    QString summary = songs.size() == 1 ? Text::tr("Converted %1 of 1 song").arg(converted)
                                        : Text::tr("Converted %1 of %2 songs").arg(converted).arg(songs.size());
    if (options.shard.count > 1)
        summary = Text::tr("%1 of shard %2/%3")
                      .arg(summary, QString::number(options.shard.index), QString::number(options.shard.count));
    const QString elapsed = duration_text(std::chrono::steady_clock::now() - started);
    summary = skipped ? Text::tr("%1 (%2 skipped as converted before, %3 cut short, %4 failed) in %5")
                            .arg(summary, QString::number(skipped), QString::number(cut_short.size()),
                                 QString::number(failed.size()), elapsed)
                      : Text::tr("%1 (%2 cut short, %3 failed) in %4")
                            .arg(summary, QString::number(cut_short.size()), QString::number(failed.size()), elapsed);
    if (converted || !cut_short.empty())
        summary = Text::tr("%1, into %2").arg(summary, shown_text(options.settings.output_folder));
    out << narrow_or_empty(Text::tr("%1.").arg(summary)) << '\n';
    print_problems(out, Text::tr("Cut short"), cut_short);
    print_problems(out, Text::tr("Failed"), failed);
    print_problems(out, Text::tr("Not added"), rejected);
    print_problems(out, Text::tr("Not converted (stopped)"), not_reached);
    print_problems(out, undecided_singer_text(), undecided);
    bool reported = true;
    if (!options.report_path.empty()) {
        std::string error;
        reported = write_batch_report(options.report_path, tasks, refused, options.settings, error);
        if (reported)
            out << narrow_or_empty(Text::tr("Report written to %1.").arg(from_narrow(shown_text(options.report_path))))
                << '\n';
        else
            err << "cantora-batch: " << shown_text(error) << '\n';
    }
    out.flush();
    return converted + skipped == songs.size() && reported && !output_lost.load() ? BATCH_EXIT_OK
                                                                                 : BATCH_EXIT_NOT_ALL_CONVERTED;
}

}  // namespace cantora::jobs
