// The transcoding loop of one run.
//
// run_transcoding runs the set-up, then steps until every output is done:
// each step picks the output stream that lags most, reads one packet from
// the input that feeds it (for a graph, the input the graph is starving for),
// lets it be decoded, filtered, encoded and written, and reports progress.
// Between steps it honours ConversionControl::run_state (Paused holds the
// loop, Stopped ends it like the end of the inputs), termination signals and,
// with "-stdin", single-key commands read without blocking from standard
// input (raw mode only while the run lasts and only on a terminal of the
// foreground). However the loop ends, the decoders and encoders are drained
// and every trailer is written, so a stopped run leaves a complete, shorter
// output. Returns 0 when the loop ran (a write failure is left in
// EngineState::failure_status), or the set-up's error, or a negative code
// when the run was aborted ("-xerror"), in which case nothing more is
// written. One thread, no queues: an input that would block is retried
// after 10 ms.
#pragma once

#include <cstdint>

namespace cantora::engine {

struct FilterGraphState;
struct InputFileState;
struct InputStreamState;
struct OutputStreamState;

int run_transcoding();

// One step: 0 or more to go on, AVERROR_EOF when no input is left,
// AVERROR(EAGAIN), or another negative error.
int step_once();

// The unfinished stream with the smallest muxing time; null when none, or
// when that one waits for an input that would block.
OutputStreamState* pick_output_stream();

// 1 while some output stream still takes data.
int output_needed();

// Reads and handles one packet of the input file: 0, AVERROR(EAGAIN) (also
// once the file has ended and its decoders are drained), or a negative error.
// Where a program stream's timestamps jump (songs joined end to end), the
// file's offset moves so the parts follow one another; each stream changes
// over when its own packets reach the jump.
int read_input_packet(int file_index);

// Lets a graph produce output, or names in *chosen the input stream it waits
// for. 0 or a negative error.
int feed_from_graph(FilterGraphState& graph, InputStreamState** chosen);

void clear_wait_marks();
void warn_new_stream(InputFileState& file, int file_index, int stream_index, std::int64_t pos, std::int64_t dts);

// AVERROR_EXIT when the loop must end (q, or a termination request), else 0.
int handle_keyboard(std::int64_t current_time);

// A key from standard input without waiting: its code, -1 when none is
// waiting, 0 when standard input has ended.
int read_console_key();

}  // namespace cantora::engine
