/*
 * Sets the process-wide logging state and runs the log-related options. prescan_arguments goes
 * over the raw argument vector first, applying the log level before it opens the report, so that
 * the opening messages already obey that level. Opening the report installs report_sink, which
 * hands each message to the libraries' default callback and then appends it to the file if the
 * report's own level admits it. The console level and the report level are separate, so a quiet
 * console can go with a detailed report. The version and build listings install stdout_sink
 * instead, and their text goes through av_log to standard output.
 */
#include "engine/options/logging.h"

#include "engine/error_text.h"
#include "engine/options/device_library.h"
#include "engine/state/engine_state.h"
#include "platform/version.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/cpu.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>

namespace cantora::engine {

// log_level_option searches this table and, when a level is refused, prints the names in this
// order.
const LogLevelName kLogLevelNames[9] = {
    {"quiet", AV_LOG_QUIET},   {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
    {"error", AV_LOG_ERROR},   {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
    {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}, {"trace", AV_LOG_TRACE},
};

namespace {

// Never closed: messages may arrive until the process ends, and every later
// run appends to the same report.
std::FILE* g_report_file = nullptr;
// Atomic because report_sink may read it on a library's worker thread while the engine's thread
// sets it.
std::atomic<int> g_report_level{AV_LOG_DEBUG};
// Carries av_log_format_line's prefix state from one message to the next, so a line logged in
// several pieces gets its context prefix once, at the start.
std::atomic<int> g_report_print_prefix{1};

#if defined(__clang__)
// Clang is tested first because it defines __GNUC__ too.
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "an unknown compiler";
#endif

// No second " version " on the line: the line names one program's version.
constexpr const char* kLegalNotice = " Copyright (c) the Cantora developers; free software, GNU GPL-2.0-or-later";

// The configure switches of the media libraries this program runs with.
const char* build_configuration() { return avformat_configuration(); }

bool is_plain_argument_byte(unsigned char c)
{
    // Anything else makes quote_argument add quotes: a space, "=" or a bracket, so "0:v" stays
    // bare and "[0:v]" is quoted.
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '+' ||
           c == ',' || c == '-' || c == '.' || c == '/' || c == ':' || c == '@' || c == '_';
}

// A decimal level, clamped to the range of int; false when text is not one.
bool parse_level_number(const char* text, int& level)
{
    char* tail = nullptr;
    const long value = std::strtol(text, &tail, 10);
    // The whole text must be used up: "32" passes and "32x" stops at "x" and fails. Empty text
    // leaves nothing over and counts as 0.
    if (*tail)
        return false;
    // long can be wider than int, so 99999999999 becomes INT_MAX here instead of being cut to
    // unrelated low bits.
    level = static_cast<int>(value < INT_MIN ? INT_MIN : value > INT_MAX ? INT_MAX : value);
    return true;
}

// Pairs the version in the headers at build time with a function asking the library in use, so
// that a mismatch between the two shows up in the listing.
struct LibraryVersion {
    const char* name;
    unsigned built;
    unsigned (*running)();
};

void print_library_versions()
{
    // libavdevice is reached through device_library(), which can be null; the build version then
    // fills both columns.
    const LibraryVersion libraries[] = {
        {"libavutil", LIBAVUTIL_VERSION_INT, &avutil_version},
        {"libavcodec", LIBAVCODEC_VERSION_INT, &avcodec_version},
        {"libavformat", LIBAVFORMAT_VERSION_INT, &avformat_version},
        {"libavdevice", LIBAVDEVICE_VERSION_INT,
         [] { return device_library() ? device_library()->version() : LIBAVDEVICE_VERSION_INT; }},
        {"libavfilter", LIBAVFILTER_VERSION_INT, &avfilter_version},
        {"libswscale", LIBSWSCALE_VERSION_INT, &swscale_version},
        {"libswresample", LIBSWRESAMPLE_VERSION_INT, &swresample_version},
    };
    for (const LibraryVersion& lib : libraries) {
        const unsigned running = lib.running();
        // A version packs major, minor and micro as major << 16 | minor << 8 | micro: 0x3A1D64
        // prints as 58. 29.100.
        av_log(nullptr, AV_LOG_INFO, "%-14s %2u.%3u.%3u / %2u.%3u.%3u\n", lib.name, lib.built >> 16,
               (lib.built >> 8) & 0xff, lib.built & 0xff, running >> 16, (running >> 8) & 0xff,
               running & 0xff);
    }
}

}  // namespace

int report_level() { return g_report_level.load(std::memory_order_relaxed); }

void report_sink(void* context, int level, const char* format, std::va_list args)
{
    // The default callback uses up args, so the second formatting needs a copy taken beforehand.
    std::va_list copy;
    va_copy(copy, args);
    av_log_default_callback(context, level, format, args);

    char line[1024];
    int print_prefix = g_report_print_prefix.load(std::memory_order_relaxed);
    // Formatting comes before the level test so that the prefix state also follows messages the
    // report leaves out. Text that doesn't fit in line is cut off.
    av_log_format_line(context, level, format, copy, line, sizeof line, &print_prefix);
    g_report_print_prefix.store(print_prefix, std::memory_order_relaxed);
    va_end(copy);

    if (g_report_file && level <= report_level()) {
        std::fputs(line, g_report_file);
        // Flushing after each message keeps the report complete up to the last one if the process
        // dies.
        std::fflush(g_report_file);
    }
}

// Ignores the level and adds no prefix, so listings print in full even under "-loglevel quiet".
void stdout_sink(void*, int, const char* format, std::va_list args) { std::vfprintf(stdout, format, args); }

void discard_log_line(void*, int, const char*, std::va_list) {}

std::string expand_report_name(std::string_view name_template, const std::tm& time)
{
    std::string name;
    // With a time of 14:07:09 on 5 March 2024, "%p-%t.log" becomes
    // "cantora-engine-20240305-140709.log". A lone "%" at the end is dropped.
    for (std::size_t i = 0; i < name_template.size(); ++i) {
        const char c = name_template[i];
        if (c != '%') {
            name += c;
            continue;
        }
        if (++i == name_template.size())
            break;
        switch (name_template[i]) {
        case 'p':
            name += kProgramName;
            break;
        case 't': {
            char stamp[32];
            std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", time.tm_year + 1900,
                          time.tm_mon + 1, time.tm_mday, time.tm_hour, time.tm_min, time.tm_sec);
            name += stamp;
            break;
        }
        case '%':
            name += '%';
            break;
        default:
            break;
        }
    }
    return name;
}

std::string quote_argument(std::string_view argument)
{
    // An empty argument has no byte to object to, so it stays plain and comes back empty, without
    // quotes.
    bool plain = true;
    for (unsigned char c : argument)
        plain = plain && is_plain_argument_byte(c);
    if (plain)
        return std::string(argument);

    std::string quoted = "\"";
    for (unsigned char c : argument) {
        if (c == '\\' || c == '"' || c == '$' || c == '`') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 32 || c > 126) {
            // Room for a backslash, "x", two digits and the terminator. The unsigned char matters:
            // byte 0xC3 gives \xc3, where a negative char would print more digits.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            quoted += hex;
        } else {
            quoted += static_cast<char>(c);
        }
    }
    quoted += '"';
    return quoted;
}

namespace {

// An unset level leaves the current report level alone; the default template is used when no
// "file" key is given.
struct ReportSettings {
    std::string name_template = "%p-%t.log";
    std::optional<int> level;
    bool valid = true;  // false: a level that is no level
};

// Reads the pairs left to right, a repeated key overriding the earlier one: "file=a.log:level=32"
// gives template "a.log" and level 32. A bad level ends the reading at once, keeping whatever
// template came before it.
ReportSettings parse_report_settings(const char* settings, bool say_what_is_wrong)
{
    ReportSettings parsed;
    const char* rest = settings;
    int pairs_read = 0;
    while (rest && *rest) {
        char* key = nullptr;
        char* value = nullptr;
        const int ret = av_opt_get_key_value(&rest, "=", ":", 0, &key, &value);
        if (ret < 0) {
            // A failure on the very first pair is silent, so a plain CANTORA_REPORT=1 just turns
            // the report on with the default settings.
            if (pairs_read && say_what_is_wrong)
                av_log(nullptr, AV_LOG_ERROR, "Failed to parse CANTORA_REPORT environment variable: %s\n",
                       library_error_text(ret).c_str());
            break;
        }
        AvStringPtr key_holder(key);
        AvStringPtr value_holder(value);
        // The parser stops at the ":" between pairs, which must be stepped over before the next
        // key.
        if (*rest)
            ++rest;
        ++pairs_read;
        if (!std::strcmp(key, "file")) {
            parsed.name_template = value;
        } else if (!std::strcmp(key, "level")) {
            int level = 0;
            if (!parse_level_number(value, level)) {
                if (say_what_is_wrong)
                    av_log(nullptr, AV_LOG_FATAL, "Invalid report file level\n");
                parsed.valid = false;
                return parsed;
            }
            parsed.level = level;
        } else if (say_what_is_wrong) {
            av_log(nullptr, AV_LOG_ERROR, "Unknown key '%s' in CANTORA_REPORT\n", key);
        }
    }
    return parsed;
}

std::tm local_time_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace

std::string report_file_name(const char* settings)
{
    // Parses without messages, since open_report_file reports the same faults when it really opens
    // the file. With "%t" the answer holds only for the current second.
    return expand_report_name(parse_report_settings(settings, false).name_template, local_time_now());
}

int open_report_file(const char* settings, ReportOpening opening)
{
    if (g_report_file)
        return 0;

    // Taken once, so the time in the file name and the time in the opening message agree.
    const std::tm local = local_time_now();
    const ReportSettings parsed = parse_report_settings(settings, true);
    if (!parsed.valid)
        return -1;
    if (parsed.level)
        g_report_level.store(*parsed.level);

    std::string filename;
    try {
        filename = expand_report_name(parsed.name_template, local);
    } catch (const std::bad_alloc&) {
        av_log(nullptr, AV_LOG_ERROR, "Out of memory building report file name\n");
        return AVERROR(ENOMEM);
    }

    std::FILE* file = std::fopen(filename.c_str(), opening == ReportOpening::Append ? "a" : "w");
    if (!file) {
        // Saved at once because logging may itself change errno.
        const int error = errno;
        av_log(nullptr, AV_LOG_ERROR, "Failed to open report \"%s\": %s\n", filename.c_str(),
               std::strerror(error));
        return AVERROR(error);
    }
    // The file is set before the sink is installed, and the sink before the message, so that the
    // opening message is the first text in the report.
    g_report_file = file;
    av_log_set_callback(report_sink);
    av_log(nullptr, AV_LOG_INFO, "%s started on %04d-%02d-%02d at %02d:%02d:%02d\nReport written to \"%s\"\n",
           kProgramName, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
           local.tm_sec, filename.c_str());
    return 0;
}

void prescan_arguments(const OptionEntry* table, int argc, char** argv)
{
    verify_option_table(table);

    int index = scan_for_option(table, argc, argv, "loglevel");
    // Index 0 is the program name, so 0 can mean "not found". "-v" is looked at only when
    // "-loglevel" is absent.
    if (!index)
        index = scan_for_option(table, argc, argv, "v");
    if (index && index + 1 < argc && argv[index + 1])
        log_level_option(nullptr, "loglevel", argv[index + 1]);

    const char* settings = std::getenv("CANTORA_REPORT");
    // The variable alone is enough, even when empty; "-report" without it passes null and gets the
    // defaults.
    if (scan_for_option(table, argc, argv, "report") || settings) {
        open_report_file(settings);
        // Tests the file and not the return code, so a report opened by an earlier run also
        // receives this run's command line.
        if (g_report_file) {
            std::string line = "Command line:\n";
            for (int i = 0; i < argc; ++i) {
                if (i)
                    line += ' ';
                line += quote_argument(argv[i] ? argv[i] : "");
            }
            line += '\n';
            // Written directly, past the sinks, so neither level can suppress it and it doesn't
            // appear on the console.
            std::fputs(line.c_str(), g_report_file);
            std::fflush(g_report_file);
        }
    }

    if (scan_for_option(table, argc, argv, "hide_banner"))
        engine_settings().hide_banner = 1;
}

int log_level_option(FileOptions*, const char*, const char* arg)
{
    if (!arg)
        arg = "";
    const bool repeat = std::strstr(arg, "repeat") != nullptr;
    int flags = av_log_get_flags();
    // "repeat" means repeated messages are shown, so it clears the skip flag; any other text sets
    // it.
    flags = repeat ? flags & ~AV_LOG_SKIP_REPEATED : flags | AV_LOG_SKIP_REPEATED;
    av_log_set_flags(flags);

    // "repeat+verbose" loses "repeat+" and leaves "verbose" for the search; plain "repeat" leaves
    // nothing, and the level stays as it is.
    const char* level_text = arg;
    if (!std::strncmp(level_text, "repeat", 6)) {
        level_text += 6;
        if (*level_text == '+')
            ++level_text;
    }
    if (repeat && !*level_text)
        return 0;

    for (const LogLevelName& entry : kLogLevelNames) {
        if (!std::strcmp(entry.name, level_text)) {
            av_log_set_level(entry.level);
            return 0;
        }
    }

    // Numbers need not match a name: 40 equals "verbose", and 35 is accepted as well.
    int level = 0;
    if (!parse_level_number(level_text, level)) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid loglevel \"%s\". Possible levels are numbers or:\n", arg);
        for (const LogLevelName& entry : kLogLevelNames)
            av_log(nullptr, AV_LOG_FATAL, "\"%s\"\n", entry.name);
        return -1;
    }
    av_log_set_level(level);
    return 0;
}

// Changes nothing when prescan_arguments has already opened the report, as open_report_file then
// returns 0 straight away.
int report_option(FileOptions*, const char*, const char*) { return open_report_file(nullptr); }

int max_alloc_option(FileOptions*, const char*, const char* arg)
{
    if (!arg)
        arg = "";
    char* tail = nullptr;
    const long long bytes = std::strtoll(arg, &tail, 10);
    // Only a plain byte count is taken: "1000000" passes, while a suffix as in "64k" is refused
    // and the limit stays unchanged.
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid max_alloc \"%s\".\n", arg);
        return -1;
    }
    av_max_alloc(static_cast<std::size_t>(bytes));
    return 0;
}

int cpuflags_option(FileOptions*, const char*, const char* arg)
{
    // Starting from the current flags lets a text with "+" or "-" add to or take from them;
    // nothing is forced if parsing fails.
    unsigned flags = static_cast<unsigned>(av_get_cpu_flags());
    const int ret = av_parse_cpu_caps(&flags, arg ? arg : "");
    if (ret < 0)
        return ret;
    av_force_cpu_flags(static_cast<int>(flags));
    return 0;
}

int show_license(FileOptions*, const char*, const char*)
{
    std::printf("%s is the transcoding engine of Cantora.\n"
                "%s\n"
                "It runs on the media libraries libavutil, libavcodec, libavformat, libavdevice,\n"
                "libavfilter, libswscale and libswresample, distributed under the terms of the\n"
                "%s licence.\n",
                kProgramName, platform::program_licence(), avcodec_license());
    return 0;
}

int show_version(FileOptions*, const char*, const char*)
{
    av_log_set_callback(stdout_sink);
    // This and the next two messages together form one output line, ended by the separate newline.
    av_log(nullptr, AV_LOG_INFO, "%s version %s", kProgramName, platform::program_version());
    av_log(nullptr, AV_LOG_INFO, "%s", kLegalNotice);
    av_log(nullptr, AV_LOG_INFO, "\n");
    av_log(nullptr, AV_LOG_INFO, "%sbuilt with %s\n", "", kCompiler);
    av_log(nullptr, AV_LOG_INFO, "configuration: %s\n", build_configuration());
    print_library_versions();
    return 0;
}

int show_buildconf(FileOptions*, const char*, const char*)
{
    av_log_set_callback(stdout_sink);
    std::string text = build_configuration();
    // Turns the space before each switch into a "~" separator, so "--a --b" becomes "--a~--b";
    // spaces inside a value stay.
    for (std::size_t at = 0; (at = text.find(" --", at)) != std::string::npos;)
        text[at] = '~';
    // Undoes the split where a value itself holds "pkg-config --static" or the like: "pkg-config"
    // is 10 characters long, so the "~" is at offset 10.
    for (std::size_t at = 0; (at = text.find("pkg-config~", at)) != std::string::npos;)
        text[at + 10] = ' ';

    const char* indent = "  ";
    av_log(nullptr, AV_LOG_INFO, "\n%sconfiguration:\n", indent);
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('~', start);
        // The last item has no separator after it and runs to the end of the text; start then
        // moves past size() and ends the loop.
        if (end == std::string::npos)
            end = text.size();
        if (end > start) {
            const std::string item = text.substr(start, end - start);
            av_log(nullptr, AV_LOG_INFO, "%s%s%s\n", indent, indent, item.c_str());
        }
        start = end + 1;
    }
    return 0;
}

}  // namespace cantora::engine
