// The batch's side of a song slot: one cantora-engine child process
// converting one song (song_child.h is the child's side).
//
// The child reads "-progress pipe:3" lines into its progress (the engine's
// own progress output, one block about every half second), writes its log
// framed on standard error (read back into an EngineLog) and takes Pause,
// Resume and Stop on descriptor 4; it holds no other descriptor of the
// batch's, and reads /dev/null on standard input. It runs in a process group
// of its own, so a Ctrl+C on the terminal reaches the batch only, which
// decides what the songs do, and a kill ends the whole group: nothing the
// child may have started outlives it or holds the batch's wait. Its signal
// mask and dispositions start fresh. When the batch goes, the child sees its
// control stream end and stops.
//
// Not thread-safe: one thread starts, polls, reads and reaps a SongProcess.
#pragma once

#include "jobs/base/confined_reader.h"
#include "jobs/songs/engine_log_capture.h"

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

// What a song's process is given besides its arguments.
struct SongProcessOptions {
    // The file the child writes, handed over as descriptor 5; -1 for none.
    int output_fd = -1;
    // More "NAME=value" entries for the child (an analysis instead of a
    // conversion, say).
    std::vector<std::string> environment;
    // Variables of the batch's environment the child must not see.
    std::vector<std::string> left_out_variables;
};

// How the child ended.
struct ProcessEnd {
    bool signalled = false;  // killed by signal_number rather than exiting
    int exit_status = 0;
    int signal_number = 0;
};

class SongProcess {
public:
    // arguments[0] is the program's own name; arguments.back() the file it
    // writes. start_error() says why it did not start.
    SongProcess(const std::string& program, const std::vector<std::string>& arguments,
                const SongProcessOptions& options = {});
    // A child still running is killed and reaped: only on paths that lost
    // their batch anyway.
    ~SongProcess();
    SongProcess(const SongProcess&) = delete;
    SongProcess& operator=(const SongProcess&) = delete;

    bool started() const { return pid_ > 0; }
    const std::string& start_error() const { return start_error_; }

    // One of the letters of song_child.h; nothing once the child has gone.
    void send(char command);
    // The conversion's vector (arguments as for the constructor) to a child
    // that has analysed its song and waits for it; nothing once it has gone.
    void send_arguments(const std::vector<std::string>& arguments);
    // Ends the child and its process group at once (SIGKILL); reap() then
    // tells.
    void kill();

    // Adds the descriptors still open for reading.
    void add_poll_descriptors(std::vector<pollfd>& descriptors) const;
    // Reads what is there without blocking; true when a new progress block
    // arrived.
    bool read_ready();
    // Both output streams have ended and the child has been reaped; once the
    // child has ended, what is left of its group is killed, so a stream held
    // open by a descendant ends too.
    std::optional<ProcessEnd> reap();
    // Reads and waits until reap() has the end; only for a started child.
    ProcessEnd wait();

    // The output time of the last progress block (µs); -1 before the first.
    std::int64_t output_time() const { return progress_.output_time(); }
    // The last value the child reported for a key on its progress stream
    // ("vocal" from an analysis); empty when none.
    std::string reported(const std::string& key) const;
    const EngineLog& log() const { return log_; }
    // Bytes read from the child so far, progress and log alike: a count
    // that stands still means the child says nothing.
    std::uint64_t heard() const { return heard_; }

private:
    bool read_progress();
    void read_log();
    void kill_group();

    pid_t pid_ = -1;
    std::string program_;
    std::string start_error_;
    int control_fd_ = -1;
    int progress_fd_ = -1;
    int log_fd_ = -1;
    int exit_fd_ = -1;  // readable once the child has ended; -1 on kernels without pidfd_open
    ProgressStreamReader progress_;
    EngineLog log_;
    FramedLogReader log_reader_{log_};
    std::optional<ProcessEnd> end_;
    bool group_ended_ = false;  // the child has ended and its group was killed
    std::uint64_t heard_ = 0;
};

}  // namespace cantora::jobs
