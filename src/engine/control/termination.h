// Termination requests, the I/O interrupt test and the CPU-time reading.
//
// SIGINT and SIGTERM count as termination requests and SIGHUP as the
// console's close event; each is recorded in the atomics of EngineState
// (received_signal, signal_count). received_signal makes the transcoding loop
// finish at its next pass; the fourth request ends the process (exit 123).
// The handlers are installed only once the user has agreed to overwrite a
// file, and then stay for the life of the process.
#pragma once

extern "C" {
#include <libavformat/avio.h>
}

#include <cstdint>

namespace cantora::engine {

// SIGINT/SIGTERM: records the signal and counts the request; the fourth
// request ends the process with exit code 123. Async-signal-safe.
void termination_signal_handler(int sig);

// The console control events (0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 logoff,
// 6 shutdown) as a portable function, for a thread that watches for them:
// counts them like signals (2 for 0/1, 15 for the others) and, for the
// close-type events, waits until engine_finished is set. Returns whether the
// event was handled. Not for use inside a signal handler (it logs and waits).
bool console_control_handler(long event);

// SIGHUP, the close event: records 15 and counts like the other requests,
// without waiting (a handler that blocks could stall the very thread that has
// to finish the run; returning does not end the process, so the run finishes
// and cleans up on its own). Async-signal-safe.
void close_event_signal_handler(int sig);

// Routes SIGINT and SIGTERM to termination_signal_handler and SIGHUP to
// close_event_signal_handler, for the rest of the process.
void install_termination_handlers();

// 1 when a blocking library I/O call must give up: more termination requests
// than the set-up stage allows (one before set-up is done, two after).
int run_interrupt_test();
// The same as an AVIOInterruptCB for demuxer and muxer contexts.
AVIOInterruptCB engine_interrupt_callback();

// The process's user-mode CPU time in microseconds, all threads.
std::int64_t user_cpu_time();

}  // namespace cantora::engine
