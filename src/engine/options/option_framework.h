// The table-driven command-line option framework.
//
// split_arguments() cuts an argument vector into the global group and the
// input and output groups, looking options up in the table it is given;
// unknown options go to the libraries' option sets. apply_group_options()
// stores each option of a group into EngineSettings (global options) or the
// group's FileOptions. Nothing here ends the process: failures are logged and
// returned as negative codes. One parse at a time per process.
#pragma once

#include "engine/ffmpeg_ptr.h"
#include "engine/options/file_options.h"

#include <cstdint>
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
void release_pending_library_options();

int split_arguments(SplitArguments& split, const OptionEntry* table, int argc, char** argv);
int apply_group_options(FileOptions* options, const ArgumentGroup& group);
int store_option_value(FileOptions* options, const OptionEntry* entry, const char* key, const char* value);
int apply_option_by_name(FileOptions* options, const char* key, const char* value);
const OptionEntry* lookup_option(const OptionEntry* table, const char* key);
int scan_for_option(const OptionEntry* table, int argc, char** argv, const char* name);
void verify_option_table(const OptionEntry* table);
int route_to_library_options(const char* key, const char* value);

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
    if (static_cast<int>(array.size()) < new_count)
        array.resize(static_cast<std::size_t>(new_count));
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
