// The progress report of a run.
//
// report_progress is called after every step of the loop and once more at
// the end (is_last). It lets through at most one report per half second (the
// final one always) and then, at once: logs the status line ("frame= ...
// size= ... time= ... bitrate= ..."), writes a key=value block ending in
// "progress=continue" (or "progress=end") to the "-progress" target, stores
// elapsed_seconds and percent in ConversionControl and sends
// WM_ENGINE_PROGRESS synchronously to engine_state().progress_window.
// While no output stream has written anything the output time is unknown:
// the line and the block say N/A and the control record gets 0.
// The percent is elapsed × 100 ÷ duration_seconds; when the duration is 0
// (an input under a second) it comes from the duration in microseconds,
// and when the duration is not known it stays 0, never a division by zero.
// The final report ends with print_final_summary. Engine thread only.
#pragma once

#include <cstdint>

namespace cantora::engine {

// timer_start and current_time are monotonic microseconds.
void report_progress(bool is_last, std::int64_t timer_start, std::int64_t current_time);

void print_final_summary(std::int64_t total_size);

}  // namespace cantora::engine
