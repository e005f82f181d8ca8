// The command line of cantora-batch: options into ConversionSettings, the
// files into a task list, and the listing modes.
//
//   cantora-batch [--standard pal|ntsc] [--type vcd|dvd] [--aspect 4:3|16:9]
//                 [--tracks left-right|right-left|keep] --output DIR
//                 [--list | --dry-run] FILE...
//
// Files are probed in order like Add does. Each rejected file gets one line
// on the error stream; the probe's own fixed lines are not printed (the
// reason line says the same and more), so standard output carries only the
// table or the argument vectors. Paths are always read as local files.
// Exit status: 0 every file accepted, 1 some file rejected (or, in a dry
// run, some task that would overwrite an input), 2 usage error. Converting
// is run_batch_conversion (jobs/batch_conversion.h).
#pragma once

#include "jobs/engine_arguments.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

inline constexpr int BATCH_EXIT_OK = 0;
inline constexpr int BATCH_EXIT_REJECTED = 1;
inline constexpr int BATCH_EXIT_USAGE = 2;

enum class BatchMode { Convert, List, DryRun, Help };

struct BatchOptions {
    BatchMode mode = BatchMode::Convert;
    ConversionSettings settings;       // output_folder absolute and ending with '/'
    std::vector<std::string> files;    // as given, narrow
};

struct BatchParseResult {
    std::optional<BatchOptions> options;
    std::string error;  // set when options is not
};

BatchParseResult parse_batch_command_line(const std::vector<std::string>& arguments);

std::string batch_usage();

// The whole program; arguments excludes the program name.
int run_batch_command(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err);

}  // namespace cantora::jobs
