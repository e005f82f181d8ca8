// One fuzz input, run exactly as the fuzz targets in fuzz/ run it, so that an
// input that once broke something replays as an ordinary test.
//
// arguments: the bytes are an argument vector, its texts separated by NUL
// bytes (the program name comes first, as in argv). They are split against
// the engine's option table and every group is applied, as the option phase
// does, without opening any file. Options that reach outside the process
// while being applied (a progress URL, a filtergraph script, the report file)
// make the input uninteresting: it is skipped. Process-wide settings an
// option changed are put back afterwards, so inputs do not affect each other.
//
// probe: the bytes are written to a file and probed like an added song.
//
// engine: the first byte picks the user's choices (standard, type, aspect,
// track mapping); the rest is written to a file, probed, and when accepted,
// converted by run_engine with the job builder's vector for it, limited to a
// few frames and a fraction of a second so each input stays short.
//
// Each function returns 0 when the input ran through (whatever its outcome)
// and -1 when it was skipped; faults show as sanitizer reports. Nothing is
// logged unless the log level was raised. Files go to a scratch folder made
// once per process (on tmpfs when /dev/shm exists) and removed at exit.
#pragma once

#include "jobs/tasks/engine_arguments.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cantora::test {

const std::string& fuzz_scratch_folder();

// The texts of a NUL-separated vector; at most 256 are kept.
std::vector<std::string> split_nul_separated(const std::uint8_t* data, std::size_t size);

int run_arguments_input(const std::uint8_t* data, std::size_t size);
int run_probe_input(const std::uint8_t* data, std::size_t size);
// A reader's answer as the batch reads it: a probe's and a check's.
int run_answer_input(const std::uint8_t* data, std::size_t size);

struct EngineInputOutcome {
    bool accepted = false;  // by the probe
    int status = 0;         // run_engine's status when accepted
};
int run_engine_input(const std::uint8_t* data, std::size_t size, EngineInputOutcome* outcome = nullptr);

// The user's choices a choices byte stands for: bit 0 the standard, bit 1
// the type, bit 2 the aspect, bits 3-4 the track mapping (3 wraps to 0); no
// output folder.
jobs::ConversionSettings settings_from_choices(std::uint8_t choices);

// The job builder's vector for an accepted task and a choices byte, with the
// frame and time limits added before the output path; exposed for the seed
// generator and tests.
std::vector<std::string> engine_input_arguments(std::uint8_t choices, const jobs::ConversionTask& task,
                                                const std::string& output_folder);

}  // namespace cantora::test
