// What became of each song of a batch, as a file an operator can file,
// sort and send: CSV, UTF-8 with a byte-order mark (so spreadsheet
// programs show Chinese), a header row, one row per song in list order.
#pragma once

#include "jobs/tasks/conversion_task.h"
#include "jobs/tasks/engine_arguments.h"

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
// or —). Refused songs are rows too. Written through a temporary file and a
// rename; a report path that is one of the songs or of their outputs is
// refused. False, with why in error, when it could not be written.
bool write_batch_report(const std::string& report_path, const TaskList& tasks,
                        const std::vector<RefusedSong>& refused, const ConversionSettings& settings,
                        std::string& error);

}  // namespace cantora::jobs
