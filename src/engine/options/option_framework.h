// The table-driven command-line option framework.
//
// split_arguments() cuts an argument vector into the global group and the
// input and output groups, looking options up in the table it is given;
// unknown options go to the libraries' option sets (route_to_library_options)
// and wait in PendingLibraryOptions until the next file name closes a group.
// apply_group_options() stores each option of a group into a process-wide
// variable (global rows) or the group's FileOptions (per-file rows).
//
// Targets by row kind: String -> std::string, Boolean/Int -> int,
// Int64/Duration -> std::int64_t, Float -> float, Double -> double; a
// PerStream row's field is a StreamOptionList and the value goes into the
// member of the new StreamOptionValue of that kind (str, i, i64, f, dbl).
// Rows of no value kind call their handler; an ExitAfter row given without a
// following argument hands its handler an empty text.
//
// Nothing here ends the process (except verify_option_table on a broken
// table): failures are logged through av_log and returned as negative codes.
// One parse at a time per process, on the engine's thread.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/state/file_options.h"

#include <cstdint>
#include <new>
#include <string>
#include <vector>

namespace cantora::engine {

enum OptionFlag : std::uint32_t {
    TakesArgument = 0x00001,
    Boolean = 0x00002,
    Expert = 0x00004,
    String = 0x00008,
    Video = 0x00010,
    Audio = 0x00020,
    Int = 0x00080,
    Float = 0x00100,
    Subtitle = 0x00200,
    Int64 = 0x00400,
    ExitAfter = 0x00800,
    Data = 0x01000,
    PerFile = 0x02000,
    FileField = 0x04000,
    PerStream = 0x08000,
    Duration = 0x10000,
    Double = 0x20000,
    ForInput = 0x40000,
    ForOutput = 0x80000,
};

inline constexpr std::uint32_t kPerFileMask = PerFile | FileField | PerStream;

// A handler gets the group's FileOptions (only for PerFile rows; else null),
// the key as written and the argument text; returns 0 or a negative code.
using OptionHandler = int (*)(FileOptions* options, const char* key, const char* arg);
// Gives the address of the FileOptions field a FileField/PerStream row writes.
using FieldAccessor = void* (*)(FileOptions& options);

struct OptionEntry {
    const char* name = nullptr;  // null marks the terminator row
    std::uint32_t flags = 0;
    void* variable = nullptr;       // global value rows
    FieldAccessor field = nullptr;  // FileField and PerStream rows
    OptionHandler handler = nullptr;  // every other row
    const char* help = nullptr;
    const char* arg_name = nullptr;
};

struct GroupDefinition {
    const char* name;
    const char* separator;  // null: closed by a file name
    std::uint32_t required_flags;
};

extern const GroupDefinition kGlobalGroup;
extern const GroupDefinition kOutputGroup;
extern const GroupDefinition kInputGroup;

struct ParsedOption {
    const OptionEntry* entry = nullptr;
    std::string key;
    std::string value;
};

struct ArgumentGroup {
    const GroupDefinition* definition = nullptr;
    std::string arg;  // the file name; empty for the global group
    std::vector<ParsedOption> options;
    Dictionary codec_opts;
    Dictionary format_opts;
    SwsPtr sws_opts;  // a scaler context used as a holder of scaler options
    Dictionary swr_opts;
};

struct SplitArguments {
    ArgumentGroup global;
    std::vector<ArgumentGroup> groups[2];  // [0] output groups, [1] input groups
    ArgumentGroup current;
};

// Library options met since the last group was closed.
struct PendingLibraryOptions {
    Dictionary codec_opts;
    Dictionary format_opts;
    SwsPtr sws_opts;
    Dictionary swr_opts;
};

PendingLibraryOptions& pending_library_options();
// Frees the pending holders (the next split or route creates fresh ones).
void release_pending_library_options();

// Sets the table that apply_option_by_name() searches; split_arguments()
// sets it to the table of the parse, tests may set it directly.
void set_current_option_table(const OptionEntry* table);

// Fills split afresh (and starts fresh pending holders); 0 or a negative code.
// Reads argv[1..argc-1]; a null entry ends the vector there.
int split_arguments(SplitArguments& split, const OptionEntry* table, int argc, char** argv);
// 0, -1 after an ExitAfter row, or a negative code.
int apply_group_options(FileOptions* options, const ArgumentGroup& group);
int store_option_value(FileOptions* options, const OptionEntry* entry, const char* key, const char* value);
// For handlers that forward to another row ("codec:a", "frames:v" ...);
// value may be null when the row takes no argument. 1 if the row takes an
// argument, 0 if not, or a negative code.
int apply_option_by_name(FileOptions* options, const char* key, const char* value);
// The row whose name equals key up to its first ':'; the terminator row
// (name == nullptr) when none does.
const OptionEntry* lookup_option(const OptionEntry* table, const char* key);
// Index of the option in the raw vector, 0 if absent.
int scan_for_option(const OptionEntry* table, int argc, char** argv, const char* name);
// Stops the process (av_assert0 style) if a PerFile row lacks ForInput/ForOutput.
void verify_option_table(const OptionEntry* table);
// Files key=value with the codec, container, scaler or resampler options of
// the pending holders. 0, AVERROR_OPTION_NOT_FOUND, or the library's refusal.
int route_to_library_options(const char* key, const char* value);
// The same, but into the group's own dictionaries and scaler holder; the
// pending holders are left as they are.
int route_to_group_options(ArgumentGroup& group, const char* key, const char* value);

enum class NumberKind { Int32, Int64, Float, Double };
double parse_bounded_number(const char* option, const char* text, NumberKind kind, double min, double max);
std::int64_t parse_duration_argument(const char* option, const char* text, bool is_date);

int stream_matches_specifier(AVFormatContext* fmt, AVStream* st, const char* spec);

// Grows array to new_count zeroed elements; false ("Array too big." or
// "Could not alloc buffer.") leaves it as it was.
template <typename T>
bool grow_zeroed_array(std::vector<T>& array, int new_count)
{
    if (new_count >= 2147483647 / static_cast<int>(sizeof(T))) {
        av_log(nullptr, AV_LOG_ERROR, "Array too big.\n");
        return false;
    }
    if (new_count < 0 || static_cast<int>(array.size()) >= new_count)
        return true;
    try {
        array.resize(static_cast<std::size_t>(new_count));
    } catch (const std::bad_alloc&) {
        av_log(nullptr, AV_LOG_ERROR, "Could not alloc buffer.\n");
        return false;
    }
    return true;
}

// Per-stream lookup: the last entry whose specifier matches st wins. Returns
// 0 with *found set (null when none matched), or a negative code after
// "Invalid stream specifier: %s.".
int lookup_per_stream(const StreamOptionList& list, AVFormatContext* fmt, AVStream* st,
                      const StreamOptionValue** found);
// Per-type lookup: only entries whose specifier is exactly "v", "a", "s" or
// "d" count; the last one of type wins.
const StreamOptionValue* lookup_per_type(const StreamOptionList& list, char type);
// Last-given lookup: the last entry whatever its specifier.
const StreamOptionValue* lookup_last_given(const StreamOptionList& list);

}  // namespace cantora::engine
