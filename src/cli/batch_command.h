// The command line of cantora-batch: options into ConversionSettings, the
// files into a task list, and the listing modes.
//
//   cantora-batch [--standard pal|ntsc] [--type vcd|dvd] [--aspect 4:3|16:9]
//                 [--tracks left-right|right-left|keep|vocal-left|vocal-right] [--jobs N] [--stall-timeout S]
//                 [--loudness LUFS] [--from LIST]... [--shard K/N] [--swap SONG]... [--swap-from LIST]...
//                 [--skip-existing] [--report FILE] --output DIR
//                 [--list | --dry-run] [FILE...]
//   cantora-batch --help | --version
//
// The songs are the files given, then those of each LIST, one a line; a
// shard takes every N-th of them (jobs/tasks/song_selection.h). Output names are
// decided over that whole list by file name, so a song has the same name of
// its own in every shard. The shard's files are probed in order like Add
// does. Each rejected file gets one line on the error stream; the probe's own
// fixed lines are not printed (the reason line says the same and more), so
// standard output carries only the table (with the output name as a seventh
// column) or the argument vectors. Paths are always read as local files;
// choice values are taken in any case. Each song list is read once, while
// the command line is parsed, so a list on standard input or a named pipe
// works: what runs the command takes the parsed result, never the words.
// A folder stands for the songs under it (jobs/tasks/song_search.h), found
// while parsing too, so --swap may name a song inside one; a song named
// twice is taken once.
// Exit status: 0 every file accepted, 1 some file rejected or a folder
// unreadable or without songs (or, in a dry run, some task that would
// overwrite an input), 2 usage error (an unreadable song list among them),
// an output folder that cannot be made when converting, or a missing one in
// a dry run. Converting is run_batch_conversion (cli/batch_conversion.h).
#pragma once

#include "jobs/base/cpu_count.h"
#include "jobs/batch/batch_runner.h"
#include "jobs/tasks/engine_arguments.h"
#include "jobs/tasks/input_probe.h"
#include "jobs/tasks/song_selection.h"

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

inline constexpr int BATCH_EXIT_OK = 0;
inline constexpr int BATCH_EXIT_REJECTED = 1;
inline constexpr int BATCH_EXIT_USAGE = 2;

// --stall-timeout: the batch runner's own default, and at most a day.
inline constexpr int kDefaultStallTimeoutSeconds = static_cast<int>(kDefaultStallTimeout.count());
inline constexpr int kMaxStallTimeoutSeconds = 86400;

enum class BatchMode { Convert, List, DryRun, Help, Version };

struct BatchOptions {
    BatchMode mode = BatchMode::Convert;
    ConversionSettings settings;       // output_folder absolute and ending with '/'
    // The whole song list, narrow: the command line's, then the lists', each
    // folder replaced by the songs under it (find_songs), each song once.
    std::vector<std::string> files;
    // Lines for the error stream about the folders searched: one that could
    // not be read, one that held no song. Each counts like a rejected song.
    std::vector<std::string> folder_problems;
    Shard shard;                       // which of files this run takes
    std::vector<bool> swapped;         // per song of files: --swap named it
    int jobs = default_song_slots();   // songs converted at once, 1 to 64
    int stall_timeout_seconds = kDefaultStallTimeoutSeconds;  // 1 to kMaxStallTimeoutSeconds
    std::string report_path;           // --report: the CSV written once converting ends; empty: none
    bool no_confine = false;           // --no-confine: songs' processes run unconfined
};

struct BatchParseResult {
    std::optional<BatchOptions> options;
    std::string error;  // set when options is not
};

BatchParseResult parse_batch_command_line(const std::vector<std::string>& arguments);

std::string batch_usage();

// Probes the songs into tasks, in order, each accepted one with its output
// name. Each rejected song gets a reason line on err; the libraries' own
// messages about a file go to err too, behind its name, and only at "error"
// level or worse.
std::vector<ProbeResult> probe_songs(const std::vector<SelectedSong>& songs, TaskList& tasks, std::ostream& err);

// Refuses a missing output folder with a line on err; true when it exists.
bool output_folder_exists(const BatchOptions& options, std::ostream& err);

// Makes a missing output folder and the folders above it, as converting
// needs, saying so on err; false, with why on err, when it cannot be made.
bool make_output_folder(const BatchOptions& options, std::ostream& err);

// The whole program, from its parsed command line (a usage error is reported
// here); reads no song list again.
int run_batch_command(const BatchParseResult& parsed, std::ostream& out, std::ostream& err);

}  // namespace cantora::jobs
