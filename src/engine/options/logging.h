// Logging, the report file and the log-related options.
//
// Every message of the engine and of the media libraries goes through av_log
// to the one installed sink. The level, the flags, the installed sink and the
// report file are process-wide and outlive a run: a "-v", "-d" or help option
// given in one run stays in force for the next. Once opened, the report file
// stays open for the rest of the process and every later run appends to it.
// Sinks may be called from the libraries' worker threads; everything else is
// called on the engine's thread, at the start of a run or between runs.
#pragma once

#include "engine/options/option_framework.h"

#include <cstdarg>
#include <ctime>
#include <string>
#include <string_view>

namespace cantora::engine {

// The name this program gives itself in usage lines, reports and version text.
inline constexpr const char* kProgramName = "cantora-engine";

struct LogLevelName {
    const char* name;
    int level;
};
// "quiet" -8 ... "trace" 56, in ascending order.
extern const LogLevelName kLogLevelNames[9];

// Sinks (av_log_set_callback signature).
void report_sink(void* context, int level, const char* format, std::va_list args);
void stdout_sink(void* context, int level, const char* format, std::va_list args);
void discard_log_line(void* context, int level, const char* format, std::va_list args);

// Applies "-loglevel"/"-v", "-report" and "-hide_banner" from the raw vector
// before it is split, and writes the command line into the report file.
void prescan_arguments(const OptionEntry* table, int argc, char** argv);

// Opens the report file once per process from CANTORA_REPORT-style settings
// ("file=TEMPLATE:level=N", or null). 0 when opened or already open, else a
// negative code; a failure leaves the sinks as they were. A song of a batch
// runs in a process of its own and appends, so that the songs of one batch
// share a report as runs in one process do.
enum class ReportOpening { Replace, Append };
int open_report_file(const char* settings, ReportOpening opening = ReportOpening::Replace);
// The file such settings name, as a run started now would open it.
std::string report_file_name(const char* settings);
// The report file name: "%p" the program name, "%t" the time as
// YYYYMMDD-HHMMSS, "%%" a percent sign; any other "%x" vanishes.
std::string expand_report_name(std::string_view name_template, const std::tm& time);
// A command-line argument as the report shows it: plain when it holds only
// safe characters, else double-quoted with \ " $ ` escaped and other bytes
// outside 32..126 as \xNN.
std::string quote_argument(std::string_view argument);

// Messages up to this level go into the report file (48 at process start).
int report_level();

// Option handlers.
int log_level_option(FileOptions* options, const char* key, const char* arg);
int report_option(FileOptions* options, const char* key, const char* arg);
int max_alloc_option(FileOptions* options, const char* key, const char* arg);
int cpuflags_option(FileOptions* options, const char* key, const char* arg);
int show_license(FileOptions* options, const char* key, const char* arg);
int show_version(FileOptions* options, const char* key, const char* arg);
int show_buildconf(FileOptions* options, const char* key, const char* arg);

}  // namespace cantora::engine
