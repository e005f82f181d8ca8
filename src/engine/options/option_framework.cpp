/*
 * Turns an argument vector into groups of options, then stores those options where their table
 * rows point. The split queues rows of the table as text, offers other names to the libraries'
 * option sets, and lets a file name move everything gathered so far into a finished group.
 * Applying comes later, one group at a time, when the queued texts are parsed and written or given
 * to handlers. Handlers may come back in by name, through the table remembered from the split, so
 * the split has to run first and the table has to outlive the groups that point into it.
 */
#include "engine/options/option_framework.h"

#include "engine/error_text.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/eval.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/parseutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <utility>

namespace cantora::engine {

// With required_flags 0 the direction check in apply_group_options() is skipped for this group;
// the two file groups below carry the bit that a row must have to be accepted there.
const GroupDefinition kGlobalGroup = {"global", nullptr, 0};
const GroupDefinition kOutputGroup = {"output file", nullptr, ForOutput};
// The separator is written without its dash because the split compares it with the text after the
// '-'. That test comes before the table lookup, so a table row named "i" would not be reached from
// the command line.
const GroupDefinition kInputGroup = {"input file", "i", ForInput};

namespace {

// Read by apply_option_by_name(), which is given no table of its own. Only the pointer is kept, so
// the array has to stay alive as long as handlers may forward to other rows. While it is null,
// names are refused as unrecognized.
const OptionEntry* g_current_table = nullptr;

// One of the three bits is enough: a FileField or PerStream row counts as per-file even without
// PerFile.
bool is_per_file(const OptionEntry* entry) { return (entry->flags & kPerFileMask) != 0; }

// A null text never reaches the libraries' parsers.
const char* or_empty(const char* text) { return text ? text : ""; }

SwsPtr new_scaler_holder()
{
    // Only the option storage is wanted, so the context is never initialised;
    // these are the parameters of a 16x16 bicubic scaler between pixel format 0.
    SwsPtr sws(sws_alloc_context());
    // An empty holder tells the callers that the allocation failed, and they report ENOMEM; the
    // setters below need a real context.
    if (!sws)
        return sws;
    av_opt_set_int(sws.get(), "srcw", 16, 0);
    av_opt_set_int(sws.get(), "srch", 16, 0);
    av_opt_set_int(sws.get(), "dstw", 16, 0);
    av_opt_set_int(sws.get(), "dsth", 16, 0);
    av_opt_set_int(sws.get(), "src_format", 0, 0);
    av_opt_set_int(sws.get(), "dst_format", 0, 0);
    av_opt_set_int(sws.get(), "sws_flags", SWS_BICUBIC, 0);
    return sws;
}

// An option without any usage flag is an internal one: not for the command line.
const AVOption* find_library_option(const AVClass* const* cls, const char* name, int search_flags)
{
    // AV_OPT_SEARCH_FAKE_OBJ, which the callers pass, lets the search run on a pointer to a class
    // pointer, so no codec, container or scaler instance is needed. The null unit keeps named
    // constants, such as the values of flags options, out of the result.
    const AVOption* o = av_opt_find(const_cast<const AVClass**>(cls), name, nullptr, 0, search_flags);
    if (o && !o->flags)
        return nullptr;
    return o;
}

// Repeated flags options add up where other types are replaced: "+a" followed by "+b" is joined to
// "+a+b", so the second occurrence does not drop the first.
int dictionary_flags(const AVOption* o) { return o->type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0; }

void append_parsed(SplitArguments& split, const OptionEntry* entry, const char* key, const char* value)
{
    // A per-file row waits in current for the file name that follows it, while a global row goes
    // to split.global wherever it stands on the command line. Key and value become strings of
    // their own; the entry stays a pointer into the table.
    ArgumentGroup& target = is_per_file(entry) ? split.current : split.global;
    target.options.push_back(ParsedOption{entry, key, value});
}

int close_argument_group(SplitArguments& split, const GroupDefinition* definition, const char* arg)
{
    PendingLibraryOptions& pending = pending_library_options();
    // The replacement holder is made before anything is moved, so running out of memory here
    // leaves split and the pending options as they were.
    SwsPtr fresh = new_scaler_holder();
    if (!fresh)
        return AVERROR(ENOMEM);

    // The kind is told by the address of the definition, so callers must pass one of the constants
    // itself and not a copy. Adding to the list may relocate earlier groups, so a pointer to a
    // group should be taken only once the split is over.
    std::vector<ArgumentGroup>& list = split.groups[definition == &kInputGroup ? 1 : 0];
    ArgumentGroup& group = list.emplace_back();
    group.definition = definition;
    group.arg = arg;
    group.options = std::move(split.current.options);
    group.codec_opts = std::move(pending.codec_opts);
    group.format_opts = std::move(pending.format_opts);
    group.sws_opts = std::move(pending.sws_opts);
    group.swr_opts = std::move(pending.swr_opts);
    // The moves left the pending dictionaries empty.
    pending.sws_opts = std::move(fresh);
    // A moved-from vector has no promised content, so current is rebuilt to start the next file
    // with an empty list.
    split.current = ArgumentGroup();
    return 0;
}

}  // namespace

PendingLibraryOptions& pending_library_options()
{
    // Built on first use and shared by the whole process. There is no lock, and a routing call
    // changes the same holders that a running split is filling.
    static PendingLibraryOptions pending;
    return pending;
}

void release_pending_library_options()
{
    PendingLibraryOptions& pending = pending_library_options();
    pending.codec_opts.clear();
    pending.format_opts.clear();
    pending.swr_opts.clear();
    pending.sws_opts.reset();
}

void set_current_option_table(const OptionEntry* table) { g_current_table = table; }

const OptionEntry* lookup_option(const OptionEntry* table, const char* key)
{
    // Only the part before the first colon is compared, and its length must match exactly:
    // "codec:a:1" gives length 5 and finds a row "codec", while "cod" does not. The loop ends only
    // at a match or a null name, so the terminator row is required.
    const char* colon = std::strchr(key, ':');
    const std::size_t len = colon ? static_cast<std::size_t>(colon - key) : std::strlen(key);
    const OptionEntry* entry = table;
    for (; entry->name; ++entry) {
        if (std::strlen(entry->name) == len && std::memcmp(entry->name, key, len) == 0)
            break;
    }
    return entry;
}

int scan_for_option(const OptionEntry* table, int argc, char** argv, const char* name)
{
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg || arg[0] != '-')
            continue;
        const char* rest = arg + 1;
        const OptionEntry* entry = lookup_option(table, rest);
        if (!entry->name && rest[0] == 'n' && rest[1] == 'o')
            entry = lookup_option(table, rest + 2);
        // A name found in the table is compared by its row, so a key with a stream specifier still
        // counts as a hit; a name the table does not know is compared as written.
        if ((!entry->name && std::strcmp(rest, name) == 0) || (entry->name && std::strcmp(entry->name, name) == 0))
            return i;
        // An unknown option is assumed to take a value, as library options do. With no row "b",
        // the pair "-b -stats" makes "-stats" the value of "-b", and a search for "stats" passes
        // it over.
        if (!entry->name || (entry->flags & TakesArgument))
            ++i;
    }
    return 0;
}

void verify_option_table(const OptionEntry* table)
{
    for (const OptionEntry* entry = table; entry->name; ++entry) {
        // Such a row could never be applied to a file, since apply_group_options() demands the bit
        // of the group's direction.
        if ((entry->flags & PerFile) && !(entry->flags & (ForInput | ForOutput))) {
            // A defect of the table, not of the input: stop like an assertion.
            av_log(nullptr, AV_LOG_PANIC, "Assertion %s failed at %s:%d\n", "po->flags & (0x40000 | 0x80000)",
                   "option_framework", 495);
            std::abort();
        }
    }
}

// Reads the text as a double and tests it in turn for leftover characters, range and, for the
// integer kinds, a whole value: "1.5" passes as Float but fails as Int64. A refused text is logged
// and gives 0 without an error code, so callers cannot tell it from a real 0.
double parse_bounded_number(const char* option, const char* text, NumberKind kind, double min, double max)
{
    text = or_empty(text);
    char* tail = nullptr;
    // av_strtod also takes unit suffixes, so "2k" gives 2000 and "2Ki" gives 2048. An empty text
    // leaves no characters over and counts as 0.
    const double d = av_strtod(text, &tail);
    constexpr double two_63 = 9223372036854775808.0;
    if (*tail) {
        av_log(nullptr, AV_LOG_FATAL, "Expected number for %s but found: %s\n", option, text);
    } else if (d < min || d > max) {
        av_log(nullptr, AV_LOG_FATAL, "The value for %s was %s which is not within %f - %f\n", option, text, min, max);
    } else if (kind == NumberKind::Int64 &&
               // Outside [-2^63, 2^63) (or NaN) the conversion itself is undefined.
               (!(d >= -two_63 && d < two_63) || static_cast<double>(static_cast<std::int64_t>(d)) != d)) {
        av_log(nullptr, AV_LOG_FATAL, "Expected int64 for %s but found %s\n", option, text);
    } else if (kind == NumberKind::Int32 &&
               (!(d >= -2147483648.0 && d <= 2147483647.0) || static_cast<double>(static_cast<int>(d)) != d)) {
        av_log(nullptr, AV_LOG_FATAL, "Expected int for %s but found %s\n", option, text);
    } else {
        return d;
    }
    return 0;
}

std::int64_t parse_duration_argument(const char* option, const char* text, bool is_date)
{
    text = or_empty(text);
    std::int64_t us = 0;
    // The last argument tells a duration (1) from a date (0), and the result is in microseconds:
    // the duration "1.5" gives 1500000. As with numbers, a refused text is logged and becomes 0.
    if (av_parse_time(&us, text, is_date ? 0 : 1) < 0) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid %s specification for %s: %s\n", is_date ? "date" : "duration", option,
               text);
        return 0;
    }
    return us;
}

int stream_matches_specifier(AVFormatContext* fmt, AVStream* st, const char* spec)
{
    // Positive means a match, 0 none, and a negative code a specifier that cannot be parsed. Only
    // the last is logged, so callers can pass the code on without a message of their own.
    const int ret = avformat_match_stream_specifier(fmt, st, spec);
    if (ret < 0)
        av_log(fmt, AV_LOG_ERROR, "Invalid stream specifier: %s.\n", spec);
    return ret;
}

namespace {

// A parsed value goes into the member of the new per-stream entry, or else
// into the row's own variable, which has the member's type.
template <typename T, typename V>
void store_into(StreamOptionValue* slot, T StreamOptionValue::*member, void* dst, const V& value)
{
    // The member pointer fixes T, and the cast relies on dst pointing to such an object. The
    // compiler cannot check this through void*, so a row's flag and the type of its variable or
    // field must be changed together.
    if (slot)
        slot->*member = value;
    else
        *static_cast<T*>(dst) = value;
}

// Finds the destination first and converts the text second. The value flags are tested before the
// handler, so a row that has one never reaches its handler.
int store_option_value_unchecked(FileOptions* options, const OptionEntry* entry, const char* key, const char* value)
{
    const std::uint32_t flags = entry->flags;
    value = or_empty(value);

    void* dst = nullptr;
    StreamOptionValue* slot = nullptr;
    if (flags & (FileField | PerStream)) {
        if (!options || !entry->field) {
            av_log(nullptr, AV_LOG_ERROR, "Option %s cannot be applied outside a file's options.\n", key);
            return AVERROR(EINVAL);
        }
        dst = entry->field(*options);
    } else {
        dst = entry->variable;
    }

    if (flags & PerStream) {
        auto& list = *static_cast<StreamOptionList*>(dst);
        // Each use of the option adds an entry instead of overwriting one, which is what lets the
        // lookups prefer the last that fits. For "codec:a:0" the new entry gets the specifier
        // "a:0". Growing the list may move its entries, so pointers returned earlier by the
        // lookups must not be kept across this.
        if (!grow_zeroed_array(list, static_cast<int>(list.size()) + 1))
            return AVERROR(ENOMEM);
        slot = &list.back();
        const char* colon = std::strchr(key, ':');
        slot->specifier = colon ? colon + 1 : "";
    }

    // The value kinds need a destination; a row without one is a table defect.
    const bool value_row = flags & (String | Boolean | Int | Int64 | Duration | Float | Double);
    if (value_row && !slot && !dst) {
        av_log(nullptr, AV_LOG_ERROR, "Option %s has nowhere to store its value.\n", key);
        return AVERROR(EINVAL);
    }

    if (flags & String) {
        store_into(slot, &StreamOptionValue::str, dst, value);
    } else if (flags & (Boolean | Int)) {
        // Int rows share the Int64 test but with the limits of an int, so the cast cannot
        // overflow. Boolean rows come through here too, with the "1" or "0" chosen by the split or
        // by apply_option_by_name().
        const int v = static_cast<int>(parse_bounded_number(key, value, NumberKind::Int64, -2147483648.0, 2147483647.0));
        store_into(slot, &StreamOptionValue::i, dst, v);
    } else if (flags & Int64) {
        // The largest int64 has no exact double and rounds up to 2^63. The text
        // "9223372036854775808" therefore passes the range test and is stopped by the d < two_63
        // test, before the cast.
        const auto v = static_cast<std::int64_t>(parse_bounded_number(
            key, value, NumberKind::Int64, static_cast<double>(std::numeric_limits<std::int64_t>::min()),
            static_cast<double>(std::numeric_limits<std::int64_t>::max())));
        store_into(slot, &StreamOptionValue::i64, dst, v);
    } else if (flags & Duration) {
        store_into(slot, &StreamOptionValue::i64, dst, parse_duration_argument(key, value, false));
    } else if (flags & Float) {
        const auto v = static_cast<float>(parse_bounded_number(key, value, NumberKind::Float, -INFINITY, INFINITY));
        store_into(slot, &StreamOptionValue::f, dst, v);
    } else if (flags & Double) {
        store_into(slot, &StreamOptionValue::dbl, dst,
                   parse_bounded_number(key, value, NumberKind::Double, -INFINITY, INFINITY));
    } else if (entry->handler) {
        // A handler may call apply_option_by_name(), so this function can be entered again before
        // it returns. Positive results count as success, which lets handlers pass on the 1 they
        // get from there.
        const int ret = entry->handler((flags & PerFile) ? options : nullptr, key, value);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Failed to set value '%s' for option '%s': %s\n", value, key,
                   library_error_text(ret).c_str());
            return ret;
        }
    }

    // Reached only after the value was stored or the handler succeeded. The -1 is then a request
    // to stop, and apply_group_options() leaves the rest of the group unapplied.
    if (flags & ExitAfter)
        return -1;
    return 0;
}

}  // namespace

int store_option_value(FileOptions* options, const OptionEntry* entry, const char* key, const char* value)
{
    try {
        return store_option_value_unchecked(options, entry, key, value);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);  // a text that could not be copied
    }
}

int apply_option_by_name(FileOptions* options, const char* key, const char* value)
{
    const OptionEntry* table = g_current_table;
    const OptionEntry* entry = table ? lookup_option(table, key) : nullptr;
    // A row with the full name is preferred, and "no" is cut off only when there is none:
    // "nostats" finds a Boolean row "stats" and sets "0". A Boolean named directly gets "1",
    // whatever value the caller passed.
    if (entry && !entry->name && key[0] == 'n' && key[1] == 'o') {
        entry = lookup_option(table, key + 2);
        if (entry->name && (entry->flags & Boolean))
            value = "0";
    } else if (entry && entry->name && (entry->flags & Boolean)) {
        value = "1";
    }

    if (!entry || !entry->name) {
        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'\n", key);
        return AVERROR(EINVAL);
    }
    // Tested before storing, because there a null text turns into an empty one and the missing
    // argument would go unnoticed.
    if ((entry->flags & TakesArgument) && !value) {
        av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'\n", key);
        return AVERROR(EINVAL);
    }

    const int ret = store_option_value(options, entry, key, value);
    if (ret < 0)
        return ret;
    return (entry->flags & TakesArgument) ? 1 : 0;
}

namespace {

// Where a library option is filed: the pending holders or a group's own.
struct LibraryOptionTargets {
    Dictionary& codec_opts;
    Dictionary& format_opts;
    SwsPtr& sws_opts;
    Dictionary& swr_opts;
};

// Offers the key to the codec, container, scaler and resampler options in that order. Codec and
// container may both take it; the other two are asked only when neither did. Codec and container
// values are filed as text without a check, while scaler and resampler values are tried at once
// and can be refused.
int route_into(const LibraryOptionTargets& target, const char* key, const char* value)
{
    const AVClass* cc = avcodec_get_class();
    const AVClass* fc = avformat_get_class();
    const AVClass* sc = sws_get_class();
    const AVClass* swr_class = swr_get_class();
    constexpr int with_children = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
    bool consumed = false;
    value = or_empty(value);

    // These names raise the log level on sight, before it is known whether a library takes the
    // option.
    if (!std::strcmp(key, "debug") || !std::strcmp(key, "fdebug"))
        av_log_set_level(AV_LOG_DEBUG);

    char stripped[128];
    // The codec lookup ignores the stream specifier, but the dictionary keeps it: "b:v" is
    // searched as "b" and filed as "b:v".
    av_strlcpy(stripped, key, sizeof(stripped));
    if (char* colon = std::strchr(stripped, ':'))
        *colon = '\0';

    const AVOption* o = find_library_option(&cc, stripped, with_children);
    // A leading type letter is dropped for a second try, on the codec context's own options only:
    // "ab" is searched as "b" but filed as "ab".
    if (!o && (key[0] == 'v' || key[0] == 'a' || key[0] == 's'))
        o = find_library_option(&cc, key + 1, AV_OPT_SEARCH_FAKE_OBJ);
    if (o) {
        target.codec_opts.set(key, value, dictionary_flags(o));
        consumed = true;
    }
    if ((o = find_library_option(&fc, key, with_children))) {
        target.format_opts.set(key, value, dictionary_flags(o));
        if (consumed)
            av_log(nullptr, AV_LOG_VERBOSE, "Routing option %s to both codec and muxer layer\n", key);
        consumed = true;
    }

    if (!consumed && find_library_option(&sc, key, with_children)) {
        if (!target.sws_opts && !(target.sws_opts = new_scaler_holder()))
            return AVERROR(ENOMEM);
        const int ret = av_opt_set(target.sws_opts.get(), key, value, 0);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", key);
            return ret;
        }
        consumed = true;
    }

    if (!consumed && find_library_option(&swr_class, key, with_children)) {
        // The value is checked on a throw-away resampler; the dictionary keeps the text.
        std::unique_ptr<SwrContext, void (*)(SwrContext*)> trial(swr_alloc(), [](SwrContext* s) { swr_free(&s); });
        if (!trial)
            return AVERROR(ENOMEM);
        const int ret = av_opt_set(trial.get(), key, value, 0);
        if (ret < 0) {
            av_log(nullptr, AV_LOG_ERROR, "Error setting option %s.\n", key);
            return ret;
        }
        target.swr_opts.set(key, value);
        consumed = true;
    }

    // The split depends on this particular code: it means that no library knows the name, so the
    // "no" form may still be tried, while other negative codes end the split.
    return consumed ? 0 : AVERROR_OPTION_NOT_FOUND;
}

}  // namespace

int route_to_library_options(const char* key, const char* value)
{
    PendingLibraryOptions& pending = pending_library_options();
    return route_into({pending.codec_opts, pending.format_opts, pending.sws_opts, pending.swr_opts}, key, value);
}

int route_to_group_options(ArgumentGroup& group, const char* key, const char* value)
{
    return route_into({group.codec_opts, group.format_opts, group.sws_opts, group.swr_opts}, key, value);
}

namespace {

// Each argument is tried in a fixed order: the "--" marker, a file name, "-i", a row of the table,
// a library option, and last the "no" form of a Boolean row. An earlier match hides the later
// ones, so changing the order changes what a command line means.
int split_arguments_unchecked(SplitArguments& split, const OptionEntry* table, int argc, char** argv)
{
    split.global.definition = &kGlobalGroup;
    g_current_table = table;

    release_pending_library_options();
    PendingLibraryOptions& pending = pending_library_options();
    if (!(pending.sws_opts = new_scaler_holder()))
        return AVERROR(ENOMEM);

    av_log(nullptr, AV_LOG_DEBUG, "Splitting the commandline.\n");

    // The option's argument, or null when the vector ends (a null inside the
    // count counts as the end too).
    auto next_arg = [&](int i) -> const char* { return i + 1 < argc ? argv[i + 1] : nullptr; };

    int dashdash = -1;  // index of the last "--" that was taken as the marker
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (!arg)
            break;
        av_log(nullptr, AV_LOG_DEBUG, "Reading option '%s' ...", arg);

        // The marker makes just the next argument a file name, even one that starts with a dash.
        // In "-- -x.wav" the marker is at 1, so "-x.wav" at 2 becomes an output; in "-- --" the
        // second one is itself the file name.
        if (dashdash != i - 1 && !std::strcmp(arg, "--")) {
            dashdash = i;
            continue;
        }

        // A lone "-" has no name after its dash and is taken as an output file too.
        if (arg[0] != '-' || !arg[1] || dashdash == i - 1) {
            const int ret = close_argument_group(split, &kOutputGroup, arg);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s.\n", kOutputGroup.name);
            continue;
        }

        const char* name = arg + 1;
        if (!std::strcmp(name, kInputGroup.separator)) {
            const char* file = next_arg(i);
            if (!file) {
                av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", name);
                return AVERROR(EINVAL);
            }
            ++i;
            const int ret = close_argument_group(split, &kInputGroup, file);
            if (ret < 0)
                return ret;
            av_log(nullptr, AV_LOG_DEBUG, " matched as %s with argument '%s'.\n", kInputGroup.name, file);
            continue;
        }

        const OptionEntry* entry = lookup_option(table, name);
        if (entry->name) {
            const char* value = nullptr;
            // An ExitAfter row takes whatever follows as its argument, even text that starts with
            // a dash, but does not insist on one.
            if (entry->flags & ExitAfter) {
                value = next_arg(i);
                if (value)
                    ++i;
                else
                    value = "";
            } else if (entry->flags & TakesArgument) {
                value = next_arg(i);
                if (!value) {
                    av_log(nullptr, AV_LOG_ERROR, "Missing argument for option '%s'.\n", name);
                    return AVERROR(EINVAL);
                }
                ++i;
            } else {
                value = "1";
            }
            append_parsed(split, entry, name, value);
            av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument '%s'.\n", entry->name,
                   or_empty(entry->help), value);
            continue;
        }

        // A library option needs a value, so a name at the end of the vector is not offered to the
        // libraries. The index moves on only when one of them took the pair; otherwise the next
        // argument is still read on its own.
        if (const char* value = next_arg(i)) {
            const int ret = route_to_library_options(name, value);
            if (ret >= 0) {
                ++i;
                av_log(nullptr, AV_LOG_DEBUG, " matched as AVOption '%s' with argument '%s'.\n", name, value);
                continue;
            }
            if (ret != AVERROR_OPTION_NOT_FOUND) {
                av_log(nullptr, AV_LOG_ERROR, "Error parsing option '%s' with argument '%s'.\n", name, value);
                return ret;
            }
        }

        if (name[0] == 'n' && name[1] == 'o') {
            entry = lookup_option(table, name + 2);
            if (entry->name && (entry->flags & Boolean)) {
                // The key keeps its "no", so "nostats" is queued with the row "stats"; it is the
                // value "0" that switches the option off.
                append_parsed(split, entry, name, "0");
                av_log(nullptr, AV_LOG_DEBUG, " matched as option '%s' (%s) with argument 0.\n", entry->name,
                       or_empty(entry->help));
                continue;
            }
        }

        av_log(nullptr, AV_LOG_ERROR, "Unrecognized option '%s'.\n", name);
        return AVERROR_OPTION_NOT_FOUND;
    }

    // What is left here stood after the last file name, so no file group received it. That brings
    // a warning only, and the split still succeeds.
    if (!split.current.options.empty() || !pending.codec_opts.empty() || !pending.format_opts.empty())
        av_log(nullptr, AV_LOG_WARNING, "Trailing options were found on the commandline.\n");
    av_log(nullptr, AV_LOG_DEBUG, "Finished splitting the commandline.\n");
    return 0;
}

}  // namespace

int split_arguments(SplitArguments& split, const OptionEntry* table, int argc, char** argv)
{
    split = SplitArguments();
    try {
        return split_arguments_unchecked(split, table, argc, argv);
    } catch (const std::bad_alloc&) {
        return AVERROR(ENOMEM);
    }
}

int apply_group_options(FileOptions* options, const ArgumentGroup& group)
{
    const GroupDefinition* definition = group.definition ? group.definition : &kGlobalGroup;
    av_log(nullptr, AV_LOG_DEBUG, "Parsing a group of options: %s %s.\n", definition->name, group.arg.c_str());

    // Options are applied in command-line order, so a later one overwrites an earlier one in a
    // plain variable. The first negative code ends the loop, and what was stored before it stays.
    for (const ParsedOption& option : group.options) {
        const OptionEntry* entry = option.entry;
        const char* help = or_empty(entry->help);
        // The direction can be tested only now: the split queues a per-file row before it knows
        // whether an input or an output follows.
        if (definition->required_flags && !(entry->flags & definition->required_flags)) {
            av_log(nullptr, AV_LOG_ERROR,
                   "Option %s (%s) cannot be applied to %s %s -- you are trying to apply an input option to an "
                   "output file or vice versa. Move this option before the file it belongs to.\n",
                   option.key.c_str(), help, definition->name, group.arg.c_str());
            return AVERROR(EINVAL);
        }
        av_log(nullptr, AV_LOG_DEBUG, "Applying option %s (%s) with argument %s.\n", option.key.c_str(), help,
               option.value.c_str());
        const int ret = store_option_value(options, entry, option.key.c_str(), option.value.c_str());
        if (ret < 0)
            return ret;
    }

    av_log(nullptr, AV_LOG_DEBUG, "Successfully parsed a group of options.\n");
    return 0;
}

int lookup_per_stream(const StreamOptionList& list, AVFormatContext* fmt, AVStream* st,
                      const StreamOptionValue** found)
{
    *found = nullptr;
    // The scan goes on after a match. With the entries "a" and then "a:0", the first audio stream
    // gets the second entry and other audio streams the first. When a later specifier is invalid,
    // *found may already be set, so callers must look at the returned code before using it.
    for (const StreamOptionValue& value : list) {
        const int ret = stream_matches_specifier(fmt, st, value.specifier.c_str());
        if (ret < 0)
            return ret;
        if (ret > 0)
            *found = &value;
    }
    return 0;
}

const StreamOptionValue* lookup_per_type(const StreamOptionList& list, char type)
{
    const StreamOptionValue* found = nullptr;
    if (type != 'v' && type != 'a' && type != 's' && type != 'd')
        return found;
    for (const StreamOptionValue& value : list) {
        if (value.specifier.size() == 1 && value.specifier[0] == type)
            found = &value;
    }
    return found;
}

const StreamOptionValue* lookup_last_given(const StreamOptionList& list)
{
    return list.empty() ? nullptr : &list.back();
}

}  // namespace cantora::engine
