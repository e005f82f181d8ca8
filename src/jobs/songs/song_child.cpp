#include "jobs/songs/song_child.h"

#include "engine/error_text.h"
#include "engine/options/device_library.h"
#include "engine/transcode/engine_entry.h"
#include "jobs/analysis/song_loudness.h"
#include "jobs/analysis/track_excerpt.h"
#include "jobs/analysis/vocal_detector.h"
#include "jobs/base/narrow_text.h"
#include "jobs/songs/argument_message.h"
#include "jobs/songs/confinement.h"
#include "jobs/songs/engine_log_capture.h"
#include "jobs/songs/output_check.h"
#include "jobs/songs/song_analysis.h"
#include "jobs/songs/song_check.h"
#include "platform/conversion_control.h"
#include "platform/descriptor_io.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cantora::jobs {

namespace {

// Reads the batch's commands into the run state until the run ends, and
// the conversion's vector when one comes.
class ControlReader {
public:
    // wake_fd: an eventfd that the reader takes, or -1.
    ControlReader(int fd, int wake_fd) : fd_(fd), wake_(wake_fd), thread_([this] { read_commands(); }) {}
    ~ControlReader()
    {
        done_.store(true);
        // The thread's wait ends now rather than at its next tenth of a
        // second, which the song's end would wait for.
        const std::uint64_t one = 1;
        if (wake_.get() >= 0 && ::write(wake_.get(), &one, sizeof one) < 0) {
        }
        thread_.join();
    }
    ControlReader(const ControlReader&) = delete;
    ControlReader& operator=(const ControlReader&) = delete;

    bool batch_gone() const { return batch_gone_.load(); }

    // The vector the batch sends after the analysis; nothing when the run
    // was stopped first or the batch went.
    std::optional<std::vector<std::string>> wait_for_arguments()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (arguments_)
                return arguments_;
            if (batch_gone_.load() || platform::conversion_control().run_state.load() == platform::RunState::Stopped)
                return std::nullopt;
            arrived_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }

private:
    void read_commands()
    {
        std::atomic<platform::RunState>& run_state = platform::conversion_control().run_state;
        std::optional<ArgumentMessageReader> message;
        while (!done_.load()) {
            pollfd ready[] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(ready, wake_.get() >= 0 ? 2 : 1, 100) <= 0 || ready[0].revents == 0)
                continue;
            char bytes[4096];
            const ssize_t count = ::read(fd_, bytes, sizeof bytes);
            if (count < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            if (count <= 0) {
                batch_gone_.store(true);
                run_state.store(platform::RunState::Stopped);
                arrived_.notify_all();
                return;
            }
            for (std::string_view rest(bytes, static_cast<std::size_t>(count)); !rest.empty();) {
                if (message) {
                    rest.remove_prefix(message->take(rest));
                    if (message->complete()) {
                        {
                            std::lock_guard lock(mutex_);
                            arguments_ = message->arguments();
                        }
                        arrived_.notify_all();
                        message.reset();
                    }
                    continue;
                }
                const char command = rest.front();
                rest.remove_prefix(1);
                if (command == kArgumentsCommand)
                    message.emplace();
                else if (command == kPauseCommand && run_state.load() != platform::RunState::Stopped)
                    run_state.store(platform::RunState::Paused);
                else if (command == kResumeCommand && run_state.load() != platform::RunState::Stopped)
                    run_state.store(platform::RunState::Running);
                else if (command == kStopCommand)
                    run_state.store(platform::RunState::Stopped);
            }
        }
    }

    int fd_;
    const platform::OwnedDescriptor wake_;
    std::atomic<bool> done_{false};
    std::atomic<bool> batch_gone_{false};
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::optional<std::vector<std::string>> arguments_;
    std::thread thread_;
};

// Tells the batch the process still works where nothing else would. Writes
// to the batch are not checked: when it is gone, the run goes on to finish
// its file.
constexpr char kAliveLine[] = "alive=1\n";


// What CANTORA_ANALYSE asks: "vocal:X,Y" (two audio indexes) and/or
// "loudness:TARGET" (LUFS), separated by a space.
struct AnalysisAsked {
    std::optional<std::pair<int, int>> vocal;
    std::optional<double> loudness_target;
};

std::optional<AnalysisAsked> analysis_asked(std::string_view request)
{
    AnalysisAsked asked;
    while (!request.empty()) {
        const std::size_t space = request.find(' ');
        const std::string word(request.substr(0, space));
        request = space == std::string_view::npos ? std::string_view() : request.substr(space + 1);
        int first = -1;
        int second = -1;
        char end = 0;
        if (word.starts_with("vocal:")) {
            if (std::sscanf(word.c_str(), "vocal:%d,%d%c", &first, &second, &end) != 2 || first < 0 || second < 0)
                return std::nullopt;
            asked.vocal = std::pair{first, second};
        } else if (word.starts_with("loudness:")) {
            asked.loudness_target = number_value<double>(std::string_view(word).substr(9));
            if (!asked.loudness_target)
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return asked;
}

// The argument after the option, or nullptr.
const char* argument_after(int argc, char** argv, std::string_view option)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (argv[i] == option)
            return argv[i + 1];
    return nullptr;
}

// Which track carries the singer, the gain that evens the loudness; the
// run's status. The answers go to descriptor 3 as "key=value" lines.
int analyse_song(int argc, char** argv, const char* request, const LogLineSink& log)
{
    const std::optional<AnalysisAsked> asked = analysis_asked(request);
    const char* input = argument_after(argc, argv, "-i");
    const char* graph = argument_after(argc, argv, "-filter_complex");
    const char* rate = argument_after(argc, argv, "-ar");
    const auto refuse = [&](const std::string& why, int status) {
        log(AV_LOG_ERROR, "cannot analyse: " + why + "\n");
        return status;
    };
    if (!asked || !input)
        return refuse(asked ? "no input" : "a bad request", -1);
    if (asked->loudness_target && (!graph || !rate || std::atoi(rate) <= 0))
        return refuse("no audio graph or rate to measure", -1);

    // Asked for both, the excerpt comes from the loudness pass's frames: the
    // song is read once.
    std::optional<ExcerptCollector> collector;
    if (asked->vocal)
        collector.emplace(asked->vocal->first, asked->vocal->second, 30.0, kVocalAnalysisRate);
    std::optional<LoudnessPlan> plan;
    if (asked->loudness_target) {
        // A Stop (or the batch going) need not wait for a whole song's pass;
        // a long pass shows the batch it goes on.
        auto last_said = std::chrono::steady_clock::now();
        plan = plan_song_loudness(
            input, graph, std::atoi(rate), *asked->loudness_target,
            [&last_said] {
                if (const auto now = std::chrono::steady_clock::now(); now - last_said > std::chrono::milliseconds(500)) {
                    platform::write_all(kReportDescriptor, kAliveLine);
                    last_said = now;
                }
                return platform::conversion_control().run_state.load() == platform::RunState::Stopped;
            },
            collector ? &*collector : nullptr);
        if (!plan->error.empty())
            return refuse(plan->error, -2);
    }

    std::string report;
    if (asked->vocal) {
        const TrackExcerpt excerpt =
            plan ? collector->take()
                 : decode_track_excerpt(input, asked->vocal->first, asked->vocal->second, 30.0, kVocalAnalysisRate);
        if (!excerpt.error.empty())
            return refuse(excerpt.error, -2);
        const VocalVerdict verdict = detect_vocal_track(excerpt.first, excerpt.second);
        const std::string finding = describe(verdict);
        log(AV_LOG_INFO, finding + "\n");
        const char* answer = verdict.vocal == VocalTrack::First    ? "first"
                             : verdict.vocal == VocalTrack::Second ? "second"
                                                                   : "unknown";
        report += std::string(kVocalKey) + "=" + answer + "\n" + kVocalFindingKey + "=" + finding + "\n";
    }
    if (plan) {
        const std::string finding = describe(*plan, *asked->loudness_target);
        log(AV_LOG_INFO, finding + "\n");
        report += std::string(kGainKey) + "=" + decimal_text(plan->gain_db, 2) + "\n" + kLimitKey + "="
                  + (plan->limit ? "1" : "0") + "\n" + kLoudnessFindingKey + "=" + finding + "\n";
    }
    platform::write_all(kReportDescriptor, report + kAnalysedKey + "=1\nprogress=end\n");
    return 0;
}


// How the engine's reading of the song's input ended, against the file as
// it was when the song started.
class InputWatch {
public:
    explicit InputWatch(const char* input)
    {
        struct stat info {};
        if (input && ::stat(local_path_of(input).c_str(), &info) == 0)
            size_at_start_ = info.st_size;
        engine::set_input_end_observer([this](const engine::InputEnd& end) {
            if (end.file_index == 0)
                end_ = end;
        });
    }
    ~InputWatch() { stop_watching(); }
    InputWatch(const InputWatch&) = delete;
    InputWatch& operator=(const InputWatch&) = delete;

    void stop_watching() { engine::set_input_end_observer(nullptr); }

    InputReading reading() const
    {
        if (!end_)
            return InputReading::Unfinished;
        if (end_->code != AVERROR_EOF)
            return InputReading::ReadError;
        if (end_->position >= 0 && end_->position < size_at_start_)
            return InputReading::Shrunk;
        return InputReading::Complete;
    }
    double read_to_seconds() const { return end_ ? end_->read_to_seconds : 0; }
    std::string read_error() const
    {
        return end_ && end_->code != AVERROR_EOF ? engine::library_error_text(end_->code) : std::string();
    }

private:
    // The engine's argument may carry the file protocol's prefix.
    static std::string local_path_of(std::string_view argument)
    {
        if (argument.starts_with("file:"))
            argument.remove_prefix(5);
        return std::string(argument);
    }

    std::int64_t size_at_start_ = 0;
    std::optional<engine::InputEnd> end_;
};

// Tells the batch every half second that the process still works, while it
// does something that sends nothing else.
class Heartbeat {
public:
    explicit Heartbeat(int fd)
        : thread_([this, fd] {
              std::unique_lock lock(mutex_);
              while (!wake_.wait_for(lock, std::chrono::milliseconds(500), [this] { return done_; }))
                  platform::write_all(fd, kAliveLine);
          })
    {
    }
    ~Heartbeat()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    Heartbeat(const Heartbeat&) = delete;
    Heartbeat& operator=(const Heartbeat&) = delete;

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread thread_;
};

std::function<void()>& after_confinement()
{
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_after_confinement(std::function<void()> hook) { after_confinement() = std::move(hook); }

int engine_exit_status(int engine_status)
{
    if (engine_status == 0)
        return 0;
    if (engine_status < 0 && engine_status >= -255)
        return -engine_status;
    return 255;
}

int engine_status_from_exit(int exit_status) { return -exit_status; }

std::optional<int> run_engine_as_song(int argc, char** argv)
{
    const std::optional<int> fd = platform::descriptor_from_variable(kControlFdVariable);
    if (!fd)
        return std::nullopt;
    // A batch that has gone must not take the run with it: its pipes fail
    // quietly instead, and the run finishes its file.
    std::signal(SIGPIPE, SIG_IGN);
    // A song is a file read and a file written: no device.
    engine::set_devices_at_start(false);
    // The process lives for one song: what the analysis frees is taken again
    // by the conversion instead of going back to the system and being
    // faulted in afresh, which on a virtual machine costs more than the work.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // Made before the filter, which allows no call that makes one.
    const int wake_reader = ::eventfd(0, EFD_CLOEXEC);
    confine_song_process(argument_after(argc, argv, "-i"));
    if (after_confinement())
        after_confinement()();

    const char* analysis = std::getenv(kAnalyseVariable);
    const bool writes_descriptor = std::getenv(kOutputFdVariable) != nullptr
                                   && ::fcntl(kOutputDescriptor, F_GETFD) >= 0;
    int status = 0;
    bool batch_gone = false;
    bool converted = false;
    std::optional<InputWatch> watch;
    {
        ControlReader reader(*fd, wake_reader);
        const LogLineSink log = [](int level, const std::string& line) {
            platform::write_all(STDERR_FILENO, framed_log_line(level, line));
        };
        EngineLogCapture capture(log);
        // After an analysis the batch sends the vector that follows from it,
        // when it has given the process its output: the song is converted
        // here, without a second process opening and probing it again.
        std::vector<std::string> arguments(argv, argv + argc);
        if (analysis) {
            status = analyse_song(argc, argv, analysis, log);
            std::optional<std::vector<std::string>> sent;
            if (status == 0 && writes_descriptor)
                sent = reader.wait_for_arguments();
            arguments = sent.value_or(std::vector<std::string>());
        }
        if (!arguments.empty()) {
            std::vector<char*> pointers;
            for (std::string& argument : arguments)
                pointers.push_back(argument.data());
            pointers.push_back(nullptr);
            const int count = static_cast<int>(arguments.size());
            watch.emplace(argument_after(count, pointers.data(), "-i"));
            status = engine::run_engine(count, pointers.data());
            watch->stop_watching();
            converted = true;
        }
        batch_gone = reader.batch_gone();
    }
    // With the batch gone nobody takes the file: it stays under its
    // temporary name, which the next batch's clean-up removes.
    if (!writes_descriptor || !converted || status != 0 || batch_gone)
        return status;

    // What the file holds is read by the batch's reader, never said here.
    SongCheck check;
    check.input = watch->reading();
    check.read_to_seconds = watch->read_to_seconds();
    check.read_error = watch->read_error();
    {
        // One call that can take a while on a slow disk.
        Heartbeat heartbeat(kReportDescriptor);
        ::fsync(kOutputDescriptor);
    }
    platform::write_all(kReportDescriptor, song_check_report(check) + "progress=end\n");
    return status;
}

}  // namespace cantora::jobs
