/*
 * Turns termination signals and console events into two atomics in EngineState, which the rest of
 * the engine can poll. The handlers all count through count_termination_request and differ in the
 * signal number they record and in whether they wait for the run to end. run_interrupt_test
 * compares the same counter with the set-up stage, and the library reaches it through the callback
 * that engine_interrupt_callback wraps.
 */
#include "engine/control/termination.h"

#include "engine/state/engine_state.h"

extern "C" {
#include <libavutil/log.h>
}

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

namespace cantora::engine {

namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers need lock-free counters");

// Only async-signal-safe work: atomics and _exit. The process ends without
// running destructors, which a fourth request asks for.
void count_termination_request(int recorded_signal)
{
    EngineState& state = engine_state();
    state.received_signal.store(recorded_signal);
    // fetch_add returns the count before this request: the third request sees 2 and goes on, the
    // fourth sees 3 and exits.
    if (state.signal_count.fetch_add(1) + 1 > 3)
        _exit(123);
}

void set_handler(int sig, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restartable system calls resume after the handler instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

int interrupt_callback(void*) { return run_interrupt_test(); }

}  // namespace

void termination_signal_handler(int sig) { count_termination_request(sig); }

void close_event_signal_handler(int) { count_termination_request(SIGTERM); }

bool console_control_handler(long event)
{
    av_log(nullptr, AV_LOG_DEBUG, "\nReceived windows signal %ld\n", event);
    switch (event) {
    case 0:
    case 1:
        count_termination_request(SIGINT);
        return true;
    case 2:
    case 5:
    case 6:
        count_termination_request(SIGTERM);
        // The run must be allowed to finish its clean-up before the event is
        // answered.
        while (!engine_state().engine_finished.load())
            sched_yield();
        return true;
    default:
        av_log(nullptr, AV_LOG_ERROR, "Received unknown windows signal %ld\n", event);
        return false;
    }
}

void install_termination_handlers()
{
    set_handler(SIGINT, &termination_signal_handler);
    set_handler(SIGTERM, &termination_signal_handler);
    set_handler(SIGHUP, &close_event_signal_handler);
}

int run_interrupt_test()
{
    const EngineState& state = engine_state();
    // The comparison is strict: while setup_done is 0 a count of 1 interrupts I/O, and once it is
    // 1 the same count does not, so output can still be finished.
    return state.signal_count.load() > state.setup_done ? 1 : 0;
}

AVIOInterruptCB engine_interrupt_callback() { return AVIOInterruptCB{&interrupt_callback, nullptr}; }

std::int64_t user_cpu_time()
{
    struct rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    // The cast comes first so that the product is 64 bits wide: 2 s and 500000 us give 2500000.
    return static_cast<std::int64_t>(usage.ru_utime.tv_sec) * 1000000 + usage.ru_utime.tv_usec;
}

}  // namespace cantora::engine
