/*
 * Runs one song, a conversion or a vocal analysis, in a process of its own under the control of a
 * batch. run_engine_as_song finds the control descriptor, then starts a ControlReader whose thread
 * turns command bytes into the shared run state while the main thread works. Log lines go out
 * framed on standard error, and an analysis writes its answer to the report descriptor. If the
 * control stream ends early, the run is stopped and this process settles the output's name itself,
 * which it otherwise leaves alone.
 */
#include "jobs/song_child.h"

#include "engine/transcode/engine_entry.h"
#include "jobs/engine_log_capture.h"
#include "jobs/narrow_text.h"
#include "jobs/output_files.h"
#include "jobs/track_excerpt.h"
#include "jobs/vocal_detector.h"
#include "platform/conversion_control.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

extern "C" {
#include <libavutil/log.h>
}

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <thread>

namespace cantora::jobs {

namespace {

// Reads the batch's commands into the run state until the run ends.
class ControlReader {
public:
    explicit ControlReader(int fd) : fd_(fd), thread_([this] { read_commands(); }) {}
    // Joins the thread, so no command changes the run state after this. The wait is short, since
    // poll wakes at least every 100 ms to look at done_.
    ~ControlReader()
    {
        done_.store(true);
        thread_.join();
    }
    ControlReader(const ControlReader&) = delete;
    ControlReader& operator=(const ControlReader&) = delete;

    bool batch_gone() const { return batch_gone_.load(); }

private:
    void read_commands()
    {
        std::atomic<platform::RunState>& run_state = platform::conversion_control().run_state;
        while (!done_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 100) <= 0)
                continue;
            char commands[16];
            const ssize_t count = ::read(fd_, commands, sizeof commands);
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero bytes is the end of the stream: the other side has closed. The flag is set
            // before the stop, so a run that ends because of the stop finds batch_gone() already
            // true.
            if (count <= 0) {
                batch_gone_.store(true);
                run_state.store(platform::RunState::Stopped);
                return;
            }
            for (ssize_t i = 0; i < count; ++i) {
                // Stopped is final. If one read brings a stop and then a resume, the resume is
                // ignored.
                if (commands[i] == kPauseCommand && run_state.load() != platform::RunState::Stopped)
                    run_state.store(platform::RunState::Paused);
                else if (commands[i] == kResumeCommand && run_state.load() != platform::RunState::Stopped)
                    run_state.store(platform::RunState::Running);
                else if (commands[i] == kStopCommand)
                    run_state.store(platform::RunState::Stopped);
            }
        }
    }

    int fd_;
    std::atomic<bool> done_{false};
    std::atomic<bool> batch_gone_{false};
    // Declared last, so that the descriptor and both flags are initialised before the thread
    // starts to use them.
    std::thread thread_;
};

void write_all(int fd, const std::string& text)
{
    std::size_t written = 0;
    while (written < text.size()) {
        // A pipe may take part of the text: if 60 of 100 bytes go, the next turn writes the other
        // 40.
        const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;  // the batch is gone; the run goes on to finish its file
        written += static_cast<std::size_t>(count);
    }
}

std::optional<int> control_descriptor()
{
    const char* text = std::getenv(kControlFdVariable);
    if (!text || !*text)
        return std::nullopt;
    char* end = nullptr;
    const long fd = std::strtol(text, &end, 10);
    // Refuses trailing characters ("7x"), numbers out of range, and a descriptor that is not open
    // in this process, which is what fcntl tests here.
    if (*end || fd < 0 || fd > 65535 || ::fcntl(static_cast<int>(fd), F_GETFD) < 0)
        return std::nullopt;
    return static_cast<int>(fd);
}

// "vocal:X,Y" into the two audio indexes.
std::optional<std::pair<int, int>> vocal_tracks(const char* request)
{
    // The extra %c catches trailing text: "vocal:1,2" fills two fields and passes, "vocal:1,2x"
    // fills three and is refused.
    int first = -1;
    int second = -1;
    char end = 0;
    if (std::sscanf(request, "vocal:%d,%d%c", &first, &second, &end) != 2 || first < 0 || second < 0)
        return std::nullopt;
    return std::pair{first, second};
}

// Which track carries the singer; the run's status.
int analyse_song(int argc, char** argv, const char* request, const LogLineSink& log)
{
    const std::optional<std::pair<int, int>> tracks = vocal_tracks(request);
    const char* input = nullptr;
    // The last -i wins. The bound leaves room for its value, so an -i at the very end is not
    // taken.
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "-i")
            input = argv[i + 1];
    if (!tracks || !input) {
        log(AV_LOG_ERROR, std::string("cannot analyse: ") + (tracks ? "no input" : "a bad request") + "\n");
        return -1;
    }
    const TrackExcerpt excerpt = decode_track_excerpt(input, tracks->first, tracks->second, 30.0, kVocalAnalysisRate);
    if (!excerpt.error.empty()) {
        log(AV_LOG_ERROR, "cannot analyse: " + excerpt.error + "\n");
        return -2;
    }
    const VocalVerdict verdict = detect_vocal_track(excerpt.first, excerpt.second);
    log(AV_LOG_INFO, describe(verdict) + "\n");
    const char* answer = verdict.vocal == VocalTrack::First    ? "first"
                         : verdict.vocal == VocalTrack::Second ? "second"
                                                               : "unknown";
    // An undecided verdict is still an answer: it is reported as "unknown" and the status stays 0.
    write_all(kReportDescriptor, std::string("vocal=") + answer + "\nprogress=end\n");
    return 0;
}

}  // namespace

// An exit status holds 0 to 255, so a small negative error is sent as its positive: -12 becomes
// 12. Whatever does not fit, such as FFmpeg's large tag errors or a positive status, becomes 255;
// cut to eight bits, -256 would look like success.
int engine_exit_status(int engine_status)
{
    if (engine_status == 0)
        return 0;
    if (engine_status < 0 && engine_status >= -255)
        return -engine_status;
    return 255;
}

// Undoes engine_exit_status for 0 to 254. After 255 the exact error may be lost, and -255 stands
// for it.
int engine_status_from_exit(int exit_status) { return -exit_status; }

std::optional<int> run_engine_as_song(int argc, char** argv)
{
    // Without a usable control descriptor nothing is run, and the empty result tells the caller
    // so.
    const std::optional<int> fd = control_descriptor();
    if (!fd)
        return std::nullopt;
    // A batch that has gone must not take the run with it: its pipes fail
    // quietly instead, and the run finishes its file.
    std::signal(SIGPIPE, SIG_IGN);

    const char* analysis = std::getenv(kAnalyseVariable);
    int status = 0;
    bool batch_gone = false;
    {
        // Made before the capture and so destroyed after it: commands are read for as long as the
        // log is captured, and the thread has ended before the file is handled below.
        ControlReader reader(*fd);
        const LogLineSink log = [](int level, const std::string& line) {
            write_all(STDERR_FILENO, framed_log_line(level, line));
        };
        EngineLogCapture capture(log);
        status = analysis ? analyse_song(argc, argv, analysis, log) : engine::run_engine(argc, argv);
        // Has to be asked inside the block, while the reader exists.
        batch_gone = reader.batch_gone();
    }
    if (analysis)
        return status;  // wrote no file

    const char* keep_as = std::getenv(kKeepAsVariable);
    if (batch_gone && keep_as && argc > 1) {
        const QString final_path = from_narrow(keep_as);
        // The engine's last argument is taken as its output file.
        const QString written = from_narrow(argv[argc - 1]);
        // Only the file the batch named for this song is ever moved or removed.
        if (written == temporary_output_path(final_path)) {
            // Status 0 does not prove a whole file here, as losing the batch also stopped the run.
            // Passing false keeps it from replacing an existing file.
            if (status == 0)
                keep_output(written, final_path, false);
            else
                discard_output(written);
        }
    }
    return status;
}

}  // namespace cantora::jobs
