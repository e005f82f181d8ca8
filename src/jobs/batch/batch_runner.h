// The batch runner: converts the tasks of a TaskList on a worker thread,
// driven by Start, Pause and Stop, up to song_slots songs at once, each in a
// cantora-engine process of its own (song_process.h), so that a song whose
// file crashes its decoder fails alone.
//
// Threads. start, pause, stop, set_song_slots and the queries run on
// the owner's thread: the thread that owns the TaskList and the view (the UI
// thread in the dialog). The worker reaches the TaskList and the view only
// inside BatchView::call_on_owner_thread, which runs a function on the owner's
// thread and returns once it has run (a blocking queued call in the dialog, a
// plain call in cantora-batch, whose main thread only waits). So the owner
// thread must never block on the worker while the batch is active: it waits
// in an event loop that still delivers those calls until batch_finished, and
// only then calls join_finished_worker. request_stop may be called from any
// thread; it only writes the two atomic states; request_termination too.
//
// Outcomes. A task becomes Done only when its run returned 0, read its
// input to the end and wrote a file that holds every stream its vector
// asks for (song_check.h); that file then takes the output's name. One that
// a Stop cut short becomes CutShort, its file kept under a cut-short name
// when it holds a whole picture (output_files.h); with nothing whole in it,
// nothing is kept and it waits for the next Start like a song not reached.
// A task whose run failed, was no whole song, or whose output would
// overwrite an input, becomes Failed with the reason and the run's log kept
// in the task; so does one whose process died (its file removed). The next
// Start converts CutShort and Failed tasks again like Preparing ones, and a
// song that then converts completely loses the cut-short file this runner
// made of it. Every run writes a temporary file that the runner creates and
// hands to the song's process, so a failing song never costs the file an
// earlier batch made. Start refuses (Busy) until the previous worker has
// made its last call.
//
// Nothing is waited for for ever: a song process that sends neither
// progress nor log for the stall timeout is killed and its song fails; so is
// one whose progress (its output time; for an analysis, its findings) stands
// still for three stall timeouts however much else it sends, and one of
// known length still running after three times that length and ten minutes
// (the clocks stand still while the batch is paused). One that has not
// ended 15 s after a Stop is killed and its song waits for the next Start. A
// termination request kills every running song at once. A killed song's
// temporary file is removed at once.
//
// The output folder is opened once per Start and held until the batch ends:
// every temporary file, rename and removal is made relative to it
// (output_files.h). Before each song the runner checks that the folder's
// path still leads to it; once it does not (removed, renamed, unmounted),
// no further song starts: each fails, saying so. Texts from a song's process
// name its output by its file, never by the descriptor it wrote through. On
// a FAT or exFAT disk, or where the folder refuses a name, a song's output
// takes the name's look-alike form (fat_safe_name), which becomes the task's
// output name.
//
// Progress. With one slot the current bar follows the song and the batch bar
// moves on by 100 ÷ (songs to convert) as each is finished (converted,
// failed or skipped), the last one filling it. With more, the batch bar is
// the share of the songs' total duration finished or done so far by the
// running ones, the current bar follows the song that started first among
// those running, and each running task carries its own percent for its row.
// A song cut short or left by a Stop does not count as finished, so a
// stopped batch never shows a full bar.
//
// Songs: with a mapping that puts the singer on a side (a song with two
// tracks), or with loudness evened, a song's process first analyses it
// (song_analysis.h); its findings decide the vector, which the runner sends
// to that process, and the same process converts. Either failing fails the
// song alone.
//
// Songs converted before: with settings.skip_existing, a task whose output
// name already holds the whole song (converted_before.h) becomes Skipped
// without any process; a file that is not one is converted over as usual.
// The check comes after the one that refuses an output that is an input.
// Output names are the task list's, so a skipped song keeps its own.
//
// Start checks the output folder first: a missing one is created when the
// user agrees, else nothing starts.
#pragma once

#include "jobs/songs/output_files.h"
#include "jobs/songs/song_process.h"
#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"
#include "jobs/tasks/task_list.h"
#include "platform/conversion_control.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cantora::jobs {

enum class ControlPanelState : std::int32_t { Idle = 0, Running = 1, Paused = 2 };

// How long a song's process may say nothing before it counts as stuck.
inline constexpr std::chrono::seconds kDefaultStallTimeout{120};
// How long a song's process may take to obey a Stop.
inline constexpr std::chrono::seconds kStopGrace{15};
// How long a song may run beyond three times its length.
inline constexpr std::chrono::seconds kCeilingMargin{600};

struct ButtonStates {
    bool start = true;
    bool pause = false;
    bool stop = false;
    bool edit_list = true;  // Delete and Clear

    bool operator==(const ButtonStates&) const = default;
};

// Idle with no worker: Start and the list edits. Running or Paused: Pause and
// Stop. Stopping (Idle, the worker still finishing its song): nothing of the
// four, so no second engine run can begin and no task can move under it.
ButtonStates buttons_for_state(ControlPanelState state, bool worker_active);

struct TaskOutcome {
    int engine_status = 0;   // what run_engine returned; 0 when it was not called
    QString failure_reason;  // empty when the task converted or was cut short
    QString engine_log;
    bool cut_short = false;     // a Stop ended the run; the shorter file is kept
    QString output_path;        // where the output was kept; empty when it was not
    double seconds_written = 0;  // of a cut-short output, as far as it can be read
    bool left = false;           // a Stop came before its conversion began: it waits for the next Start
    bool skipped = false;        // its output name already held the whole song: nothing ran
    // The output folder cannot hold the output's name: the whole song took
    // its look-alike (fat_safe_name), output_path says which.
    bool look_alike_name = false;

    bool succeeded() const { return failure_reason.isEmpty() && !cut_short && !left && !skipped; }
};

// What the last batch did, counted when it ends.
struct BatchSummary {
    int converted = 0;
    int cut_short = 0;
    int failed = 0;
    int skipped = 0;
    int undecided = 0;  // analysed songs whose singer's track was not found
    int undecided_swapped = 0;  // of them, songs the operator swapped: their track 2 is on the singer's side
};


// What a failed run_engine status means, in words for a user, with the most
// telling line of the run's log when there is one.
QString describe_engine_failure(int status, const std::string& last_error_line);

class BatchView {
public:
    virtual ~BatchView() = default;
    // Runs fn on the owner's thread and returns when it has run.
    virtual void call_on_owner_thread(const std::function<void()>& fn) = 0;

    // The rest are called on the owner's thread only.
    virtual void set_buttons(const ButtonStates& buttons) = 0;
    // Rebuild the rows from the TaskList (refresh_task_list), a Processing
    // task shown paused while the batch is.
    virtual void refresh_task_list() = 0;
    // Bar positions in percent; values outside 0..100 show at the nearest end.
    virtual void set_progress(int current_percent, int overall_percent) = 0;
    // A task's turn begins: its analysis (task.analysing) or its conversion.
    virtual void task_started(std::size_t /*position*/, const ConversionTask& /*task*/) {}
    // The analysis of a task has ended and its conversion begins.
    virtual void conversion_started(std::size_t /*position*/, const ConversionTask& /*task*/) {}
    virtual void task_finished(std::size_t /*position*/, const ConversionTask& /*task*/,
                               const TaskOutcome& /*outcome*/) {}
    // A running task's percent changed (songs converting side by side only);
    // its row shows it after the status text.
    virtual void task_progress(std::size_t /*position*/, const ConversionTask& /*task*/) {}
    // The worker's last call; after it returns the worker only ends.
    virtual void batch_finished() = 0;
};

class BatchRunner {
public:
    enum class StartResult { Started, NoTasks, NoOutputPath, Busy };

    // engine_program: the cantora-engine to start for each song; empty for
    // the one beside this program. Tests pass a stand-in.
    BatchRunner(TaskList& tasks, BatchView& view,
                platform::ConversionControl& control = platform::conversion_control(),
                std::string engine_program = {});
    // The owner must have waited for an active worker first (see above); a
    // worker still active here is stopped and joined, which is only safe
    // when the view's calls need no owner thread.
    ~BatchRunner();
    BatchRunner(const BatchRunner&) = delete;
    BatchRunner& operator=(const BatchRunner&) = delete;

    // Start: settings as read from the controls; output_path_text is the
    // output path field, replaced by its trimmed text. Shows "无任务" or
    // "请输入输出路径!" through user and starts nothing in those cases.
    StartResult start(ConversionSettings settings, QString& output_path_text, UserInteraction& user);
    // Pause: toggles between Paused and Running, and shows the running row as
    // paused ("已暂停") or running again; nothing when Idle.
    void pause();
    // Stop: the running song finishes its shorter output, the rest wait for
    // the next Start.
    void stop();
    // The state change of Stop without touching the view; any thread. Each
    // request reaches the running songs again.
    void request_stop();
    // Stop, and every running song killed at once, its file removed; any
    // thread.
    void request_termination();
    // The running songs paused (true) before this process is suspended, and
    // going on again (false) once it is continued; a batch the user paused
    // stays paused. Returns once the songs were told, or after a second;
    // any thread.
    void suspend_songs(bool suspending);
    // From the next Start.
    void set_stall_timeout(std::chrono::seconds timeout) { stall_timeout_ = timeout; }
    // What a song of known length may run beyond three times its length;
    // from the next Start (tests shorten it).
    void set_ceiling_margin(std::chrono::seconds margin) { ceiling_margin_ = margin; }
    std::chrono::seconds stall_timeout() const { return stall_timeout_; }
    // How many songs convert at once from the next Start (at least 1).
    void set_song_slots(int count);
    int song_slots() const { return song_slots_; }

    ControlPanelState panel_state() const { return panel_state_.load(); }
    // Counted by the worker; read it once the batch has finished.
    const BatchSummary& last_batch_summary() const { return summary_; }
    int current_percent() const { return current_percent_; }
    int overall_percent() const { return overall_percent_; }
    const TaskArgumentList& task_arguments() const { return arguments_; }
    const ConversionSettings& settings() const { return settings_; }
    ButtonStates buttons() const;

    // A worker was started and has not yet made its last call.
    bool batch_active() const;
    // Joins a worker that has made its last call; nothing otherwise.
    void join_finished_worker();

private:
    struct Song;
    struct BatchProgress;
    void batch_worker();
    std::unique_ptr<Song> begin_song(std::size_t position);
    void start_process(Song& song);
    std::vector<std::string> conversion_arguments(std::size_t position) const;
    std::optional<TaskOutcome> after_findings(Song& song);
    TaskOutcome after_analysis(Song& song, const ProcessEnd& end);
    void follow_run_state(std::vector<std::unique_ptr<Song>>& running, int& stops_forwarded);
    std::optional<std::chrono::seconds> time_ceiling(const Song& song) const;
    void watch_for_stalls(std::vector<std::unique_ptr<Song>>& running);
    void wait_for_songs(std::vector<std::unique_ptr<Song>>& running, BatchProgress& progress);
    TaskOutcome outcome_of(Song& song, const ProcessEnd& end);
    void finish_song(Song& song, const TaskOutcome& outcome, BatchProgress& progress,
                     const std::vector<std::unique_ptr<Song>>& running);
    void show_progress(BatchProgress& progress, const std::vector<std::unique_ptr<Song>>& running);

    TaskList& tasks_;
    BatchView& view_;
    platform::ConversionControl& control_;
    std::string engine_program_;
    int song_slots_ = 1;
    std::chrono::seconds stall_timeout_ = kDefaultStallTimeout;
    std::chrono::seconds ceiling_margin_ = kCeilingMargin;
    std::atomic<int> stops_requested_{0};
    std::atomic<bool> termination_requested_{false};
    std::atomic<bool> suspended_{false};
    // The run state the worker last passed on to the running songs.
    std::atomic<platform::RunState> songs_told_{platform::RunState::Running};
    // Of the batch's environment, what its songs must not see.
    std::vector<std::string> left_out_variables_;

    std::atomic<ControlPanelState> panel_state_{ControlPanelState::Idle};
    // Written by the worker inside owner-thread calls only.
    int current_percent_ = 0;
    int overall_percent_ = 0;
    TaskArgumentList arguments_;
    ConversionSettings settings_;
    // The output folder, held from Start until the worker's last call.
    std::shared_ptr<const OutputFolder> output_folder_;
    // Its path stopped naming it: no song starts any more (worker only).
    bool folder_lost_ = false;
    BatchSummary summary_;
    std::thread worker_;
    std::atomic<bool> last_call_delivered_{true};
};

}  // namespace cantora::jobs
