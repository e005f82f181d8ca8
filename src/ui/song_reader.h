// Reading songs off the window's thread, so that adding a library of
// thousands never freezes the window.
//
// read() queues paths as the user gave them; threads of their own search the
// folders among them (find_songs) and probe every song, up to
// jobs::usable_cpu_count() songs at once. The results come back in the order
// the songs were given, not the order the probes end: take_ready() hands
// over the songs read so far from the front of that order. ready() is
// signalled on the reader's thread (queued, coalesced) whenever more may be
// taken, and once more when the last song was read. Paths read while a
// reading runs join its end.
//
// All public functions are for the thread that made the reader. cancel()
// drops what is not read yet; the destructor cancels and waits for the
// threads, each of which finishes the one song it probes.
#pragma once

#include "jobs/tasks/input_probe.h"

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace cantora::ui {

struct ReadSong {
    std::string path;      // narrow, as found
    std::string identity;  // jobs::song_identity of path
    jobs::ProbeResult result;
};

class SongReader : public QObject {
    Q_OBJECT
public:
    explicit SongReader(QObject* parent = nullptr);
    ~SongReader() override;

    // output_folder: passed over when it lies inside a folder searched.
    void read(std::vector<std::string> paths, std::string output_folder);
    // At most max songs read, in the order given.
    std::vector<ReadSong> take_ready(std::size_t max);
    // Sub-folders that could not be read since the last call.
    std::vector<std::string> take_unreadable();
    void cancel();

    // Paths were given and not every song of them has been taken.
    bool busy() const;
    // Songs taken since the reading began, and songs found so far.
    std::size_t taken() const;
    std::size_t found() const;
    // Folders are still being searched: found() may grow.
    bool searching() const;

signals:
    void ready();

private:
    struct Song {
        std::string path;
        std::optional<ReadSong> read;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    void work(std::atomic<bool>& ended);
    void notify();

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<std::string>> requests_;  // paths not searched yet, by Add
    std::string output_folder_;
    // Found and not taken; songs are counted from the first ever found, so
    // songs_[i - first_] is song i.
    std::deque<Song> songs_;
    std::size_t first_ = 0;
    std::size_t next_probe_ = 0;
    std::size_t taken_ = 0;  // of this reading
    std::size_t found_ = 0;  // of this reading
    bool search_running_ = false;
    bool stopping_ = false;
    std::uint64_t generation_ = 0;  // one more at each cancel
    std::vector<std::string> unreadable_;
    std::vector<Worker> workers_;
    std::atomic<bool> notify_posted_{false};
};

}  // namespace cantora::ui
