#include "platform/signal_watcher.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <ctime>
#include <utility>

namespace cantora::platform {

namespace {

sigset_t watched_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

SignalWatcher::SignalWatcher(Handler on_signal) : on_signal_(std::move(on_signal))
{
    const sigset_t set = watched_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    thread_ = std::thread(&SignalWatcher::watch, this);
}

SignalWatcher::~SignalWatcher()
{
    done_.store(true);
    thread_.join();
}

void SignalWatcher::watch()
{
    const sigset_t set = watched_signals();
    // A short timeout, so the destructor never waits long for the thread.
    const timespec timeout{0, 100 * 1000 * 1000};
    int count = 0;
    while (!done_.load()) {
        const int signal = sigtimedwait(&set, nullptr, &timeout);
        if (signal < 0)
            continue;  // EAGAIN (timeout) or EINTR
        if (on_signal_)
            on_signal_(signal, ++count);
    }
}

}  // namespace cantora::platform
