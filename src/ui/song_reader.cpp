/*
 * Worker threads share one set of queues under mutex_. Each probes a found song if there is one,
 * otherwise searches the next request, waits while another thread searches, and ends when nothing
 * is left; read() then starts new threads. Searches and probes run with the lock released, so
 * their results are checked against generation_ or first_ afterwards, because cancel() may have
 * moved both on. A result goes into its song's slot in songs_, and take_ready() takes from the
 * front only, which keeps the order.
 */
#include "ui/song_reader.h"

#include "jobs/base/cpu_count.h"
#include "jobs/tasks/song_search.h"
#include "jobs/tasks/task_list.h"

#include <QMetaObject>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace cantora::ui {

namespace {
constexpr int kReadingNiceness = 10;
}  // namespace

SongReader::SongReader(QObject* parent) : QObject(parent) {}

SongReader::~SongReader()
{
    {
        // Held in a scope of its own, since cancel() takes the same mutex and the workers need it
        // to finish before they can be joined.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    cancel();
    for (Worker& worker : workers_)
        worker.thread.join();
}

void SongReader::read(std::vector<std::string> paths, std::string output_folder)
{
    std::lock_guard lock(mutex_);
    // The counts restart only when nothing is left of the last reading. Otherwise they run on:
    // with 5 of 8 songs taken, a request that finds 4 more makes it 5 of 12.
    if (requests_.empty() && !search_running_ && songs_.empty()) {
        taken_ = 0;
        found_ = 0;
    }
    requests_.push_back(std::move(paths));
    output_folder_ = std::move(output_folder);
    // Threads that found nothing left to do have ended or are ending.
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.ended->load())
            return false;
        // Joining with mutex_ held cannot deadlock: ended is set under that mutex, so a thread
        // seen as ended has already let go of it.
        worker.thread.join();
        return true;
    });
    const std::size_t wanted = static_cast<std::size_t>(std::max(1, jobs::usable_cpu_count()));
    while (workers_.size() < wanted) {
        auto ended = std::make_shared<std::atomic<bool>>(false);
        workers_.push_back({std::thread([this, ended] { work(*ended); }), ended});
    }
    changed_.notify_all();
}

std::vector<ReadSong> SongReader::take_ready(std::size_t max)
{
    std::vector<ReadSong> ready;
    std::lock_guard lock(mutex_);
    // Stops at the first song still unread: with songs 0, 1 and 3 read, 0 and 1 are handed over
    // and 3 waits for 2.
    while (ready.size() < max && !songs_.empty() && songs_.front().read) {
        ready.push_back(std::move(*songs_.front().read));
        songs_.pop_front();
        ++first_;
        ++taken_;
    }
    return ready;
}

std::vector<std::string> SongReader::take_unreadable()
{
    std::lock_guard lock(mutex_);
    return std::exchange(unreadable_, {});
}

void SongReader::cancel()
{
    std::lock_guard lock(mutex_);
    // A search under way sees the change and drops its songs. It still counts as running, so
    // busy() can stay true for a while after a cancel.
    ++generation_;
    requests_.clear();
    // Positions move on and never restart: a probe of song 7 that returns once first_ is 10 is
    // recognised as stale.
    first_ += songs_.size();
    songs_.clear();
    next_probe_ = first_;
    unreadable_.clear();
    taken_ = 0;
    found_ = 0;
    changed_.notify_all();
}

bool SongReader::busy() const
{
    std::lock_guard lock(mutex_);
    return !requests_.empty() || search_running_ || !songs_.empty();
}

bool SongReader::searching() const
{
    std::lock_guard lock(mutex_);
    return !requests_.empty() || search_running_;
}

std::size_t SongReader::taken() const
{
    std::lock_guard lock(mutex_);
    return taken_;
}

std::size_t SongReader::found() const
{
    std::lock_guard lock(mutex_);
    return found_;
}

void SongReader::work(std::atomic<bool>& ended)
{
    // Reading yields to the window: on a busy machine a click still comes
    // first. Linux takes a nice value per thread.
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kReadingNiceness);
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (next_probe_ < first_ + songs_.size()) {
            // Claimed under the lock, so no two threads probe the same song.
            const std::size_t position = next_probe_++;
            // A copy, because cancel() may clear songs_ while the lock is released.
            const std::string path = songs_[position - first_].path;
            lock.unlock();
            ReadSong read{path, jobs::song_identity(path), jobs::probe_file(path, jobs::ProbeMessageSink{})};
            lock.lock();
            // A cancel in the meantime moved first_ past it.
            if (position >= first_)
                songs_[position - first_].read = std::move(read);
            notify();
            continue;
        }
        if (!requests_.empty() && !search_running_) {
            // One search at a time keeps the songs in the order of the Adds.
            const std::vector<std::string> paths = std::move(requests_.front());
            requests_.pop_front();
            const std::string output_folder = output_folder_;
            const std::uint64_t generation = generation_;
            search_running_ = true;
            lock.unlock();
            jobs::SongSearch search = jobs::find_songs(paths, output_folder);
            lock.lock();
            search_running_ = false;
            if (generation == generation_) {
                for (std::string& song : search.songs)
                    songs_.push_back({std::move(song), std::nullopt});
                found_ += search.songs.size();
                unreadable_.insert(unreadable_.end(), search.unreadable.begin(), search.unreadable.end());
            }
            changed_.notify_all();
            notify();
            continue;
        }
        // No song to probe and no search running means no requests either, so the thread ends.
        // During a search it waits, as songs may still come.
        if (!search_running_)
            break;
        changed_.wait(lock);
    }
    // Set under the same hold of the lock as the last look at the queues: a later read() sees the
    // flag and replaces this thread, so its request is not stranded.
    ended.store(true);
    // The last song may have been taken before this thread saw the end.
    notify();
}

void SongReader::notify()
{
    // While one call is pending, further ones are dropped: many probes finishing before the event
    // loop runs give one ready().
    if (notify_posted_.exchange(true))
        return;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the signal, so that a song finished while the slots run posts
            // another.
            notify_posted_.store(false);
            emit ready();
        },
        Qt::QueuedConnection);
}

}  // namespace cantora::ui
