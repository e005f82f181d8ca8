// Termination signals (SIGINT, SIGTERM, SIGHUP) as requests that a program
// handles on a thread of its own, where it may take locks and write output.
//
// The constructor blocks the three signals in the calling thread; create the
// watcher before any other thread, so that every thread inherits the mask and
// no handler that someone else installs (the engine's) ever runs. Each signal
// received calls on_signal(signal, count) on the watcher's thread, count
// starting at 1. The destructor stops the watcher; the signals stay blocked,
// so one that arrives after it is not lost into a default action that ends
// the process half-way through its clean-up.
//
// With on_suspend, Ctrl+Z (SIGTSTP) is watched too: on_suspend(true) runs
// first (to pause what must not run on), then the process stops itself as
// the signal's default action would, and on_suspend(false) runs once it is
// continued.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace cantora::platform {

class SignalWatcher {
public:
    using Handler = std::function<void(int signal, int count)>;
    using SuspendHandler = std::function<void(bool suspending)>;

    explicit SignalWatcher(Handler on_signal, SuspendHandler on_suspend = {});
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void watch();

    Handler on_signal_;
    SuspendHandler on_suspend_;
    std::atomic<bool> done_{false};
    std::thread thread_;
};

}  // namespace cantora::platform
