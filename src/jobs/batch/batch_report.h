// What became of each song of a batch, as a file an operator can file,
// sort and send: CSV, UTF-8 with a byte-order mark (so spreadsheet
// programs show Chinese), a header row, one row per song in list order.
#pragma once

#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"

#include <QString>

#include <optional>
#include <string>
#include <vector>

namespace cantora::jobs {

// A song refused when it was read (not a program stream, cannot be opened).
struct RefusedSong {
    std::string path;
    std::string reason;
};

// Columns: input path, output path, status, reason, song length, time
// taken, singer's track found (first/second/unknown/—), loudness gain (dB
// or —). Refused songs are rows too, after the tasks. Written through a
// temporary file and a rename; a report path that is one of the songs or of
// their outputs is refused. False, with why in error, when it could not be
// written.
//
// For scripts and sorting, the header and the status column hold fixed
// English words whatever the program's language: converted, skipped,
// failed, cut short, not converted (a Stop left it, or no batch reached
// it), refused. The reason is in the program's language. Numbers use a
// dot; lengths and times are in seconds. The output column holds where the
// song's file is or would go: its cut-short file for a song cut short,
// nothing for a refused one. Paths are absolute; fields are quoted as
// RFC 4180 says, rows end with CR LF.
//
// The text columns are shown, never obeyed: controls in a name or a reason
// are escaped (jobs/base/shown_text.h: "\x1b", "\n", "\u202e"; a byte
// that is not UTF-8 as "\xff", so such a path is written as shown rather
// than byte for byte), and a cell that begins with =, +, -, @ or a tab is
// quoted with a leading "'" so that a spreadsheet takes it as text. The
// number columns (song_seconds, seconds_taken, loudness_gain_db) are the
// program's own figures and stay numbers, "-2.50" included.
bool write_batch_report(const std::string& report_path, const TaskList& tasks,
                        const std::vector<RefusedSong>& refused, const ConversionSettings& settings,
                        std::string& error);

// Why report_path may not take the report (it names one of the songs, an
// output, or a cut-short file, compared as entries of the file system, so
// another spelling of the path counts too); nullopt when it may. For a
// check before a long batch as well.
std::optional<QString> report_path_conflict(const std::string& report_path, const TaskList& tasks,
                                            const std::vector<RefusedSong>& refused,
                                            const ConversionSettings& settings);

}  // namespace cantora::jobs
