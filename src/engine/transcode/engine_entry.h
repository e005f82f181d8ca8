// The engine's entry: one call of run_engine is one complete run.
//
// run_engine applies the logging options, parses the command line against
// the engine's option table, opens every input and output and runs the
// conversion, then engine_cleanup empties EngineState on every return path so
// the next run starts from nothing. Returns 0 success (also for a run stopped
// through ConversionControl), -1 no output file, -2 transcoding failed or an
// output could not be written completely, -3 too many decode errors in this
// run, or the negative code with which option parsing or file opening
// failed. One run at a time per process, on the caller's thread.
//
// A run's status alone cannot tell a file read to its end from one whose
// reading stopped on an error or that was cut short while it converted: the
// loop ends an input on any failed read. An input end observer hears how
// each input's reading ended, once per input file and run, at the moment
// the read fails (before the decoders drain, and before -xerror aborts the
// run). A run that ends before an input's end (a Stop, outputs complete
// early) reports nothing for it. How far a file was read counts the packets
// the demuxer handed over: the program-stream demuxer skips those of streams
// no output takes.
#pragma once

#include "engine/options/option_framework.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cantora::engine {

int run_engine(int argc, char** argv);

// How an input file's reading ended, reported once per input file of a run.
struct InputEnd {
    int file_index = 0;
    std::string url;
    int code = 0;                   // AVERROR_EOF for a clean end, else the read error's code
    std::int64_t position = -1;     // bytes of the file read when it ended (the I/O context's pos), -1 unknown
    double read_to_seconds = 0;     // the latest timestamp read from the file, in seconds from the file's start
};
// Called on the run's thread inside the loop; it must not throw, and must
// not start another run.
using InputEndObserver = std::function<void(const InputEnd&)>;
// Installs an observer for the runs that follow (nullptr removes it); one at a time, set and cleared on the run's thread.
void set_input_end_observer(InputEndObserver observer);
// The installed observer (empty when none), for the loop.
const InputEndObserver& input_end_observer();

// The option phase: split, apply the global group, open inputs, complex
// graphs, open outputs. 0 or the first failure's code, logged with its stage.
int parse_engine_options(int argc, char** argv);

using FileOpener = int (*)(FileOptions& options, const char* filename);
// Applies each group's options to a fresh FileOptions and opens its file, in
// order; stops at the first failure. kind is "input" or "output".
int open_file_groups(std::vector<ArgumentGroup>& groups, const char* kind, FileOpener open);

// Releases everything the run holds and resets the per-run state.
void engine_cleanup(int status);

// The decode-error test at the end of a run, in single precision: true when
// errors > (successes + errors) * max_error_rate.
bool decode_errors_exceed_rate(std::uint64_t successes, std::uint64_t errors, float max_error_rate);

}  // namespace cantora::engine
