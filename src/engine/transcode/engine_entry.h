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
#pragma once

#include "engine/options/option_framework.h"

#include <cstdint>
#include <vector>

namespace cantora::engine {

int run_engine(int argc, char** argv);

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
