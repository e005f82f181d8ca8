#include "platform/signal_watcher.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

namespace cantora::platform {

namespace {

sigset_t watched_signals(bool suspend)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    if (suspend)
        sigaddset(&set, SIGTSTP);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(Handler on_signal, SuspendHandler on_suspend)
    : on_signal_(std::move(on_signal)), on_suspend_(std::move(on_suspend))
{
    const sigset_t set = watched_signals(static_cast<bool>(on_suspend_));
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread(&SignalWatcher::watch, this);
}

SignalWatcher::~SignalWatcher()
{
    done_.store(true);
    // Ends the thread's wait at once: a batch that has finished does not
    // wait for the next tenth of a second. The signal is read and dropped.
    pthread_kill(thread_.native_handle(), SIGHUP);
    thread_.join();
}

void SignalWatcher::watch()
{
    const sigset_t set = watched_signals(static_cast<bool>(on_suspend_));
    // A short timeout, so the destructor never waits long for the thread.
    const timespec timeout{0, 100 * 1000 * 1000};
    int count = 0;
    while (!done_.load()) {
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal < 0 || done_.load())
            continue;  // EAGAIN (timeout), EINTR, or the end
        if (signal == SIGTSTP) {
            on_suspend_(true);
            // What the default action would have done; the process goes on
            // here when the shell continues it.
            ::kill(::getpid(), SIGSTOP);
            on_suspend_(false);
            continue;
        }
        if (on_signal_)
            on_signal_(signal, ++count);
    }
}

}  // namespace cantora::platform
