// cantora-batch converting: the songs of the run (its shard's) probed into a task
// list and converted, options.jobs at a time, by the same BatchRunner the
// dialog uses, with a bar for the song that started first among those running
// and one for the batch on a terminal (plain progress lines otherwise) and a
// summary at the end.
//
// Ctrl+C (and SIGTERM, SIGHUP), the first three times, act as Stop: the
// running songs finish shorter files, kept as cut short, the rest are left;
// the fourth kills the running songs and removes their files. Ctrl+Z pauses
// the songs and suspends the batch until it is continued. A closed standard
// output or error acts as Stop too, and makes the exit status 1. Exit status:
// 0 when every song of the run was converted, 1 when any was rejected, failed
// or not reached, 2 when the output folder does not exist. The summary counts
// the run's songs and names the shard.
#pragma once

#include "cli/batch_command.h"

#include <iosfwd>
#include <string>

namespace cantora::jobs {

inline constexpr int BATCH_EXIT_NOT_ALL_CONVERTED = 1;

struct BatchConsole {
    bool terminal = false;       // draw bars in place (standard output is a terminal)
    int columns = 80;            // width of the terminal
    bool watch_signals = false;  // treat termination signals as Stop; must be set before any thread exists
};

// engine_program: the program each song runs in; empty for the
// cantora-engine beside this program.
int run_batch_conversion(const BatchOptions& options, std::ostream& out, std::ostream& err,
                         const BatchConsole& console, const std::string& engine_program = {});

}  // namespace cantora::jobs
