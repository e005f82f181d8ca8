/*
 * Carries out option rows that need more than storing one value. A negative result stops the group
 * being applied, and anything else counts as success. Some functions write process-wide settings
 * or run state; the per-file ones rewrite their key and send the value back through the option
 * table, or write into the dictionaries of the group attached to the FileOptions. Forwarding
 * therefore needs the current table to be set, that table to hold the rows named here, and the
 * record to have its group.
 */
#include "engine/options/option_handlers.h"

#include "engine/error_text.h"
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"

extern "C" {
#include <libavformat/avio.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace cantora::engine {

namespace {

// Per-file rows always get their group's record from the framework; a call
// without one is a caller's fault, refused rather than dereferenced.
ArgumentGroup* group_of(FileOptions* options, const char* key)
{
    if (options && options->group)
        return options->group;
    av_log(nullptr, AV_LOG_ERROR, "Option %s can only be given for a file.\n", key);
    return nullptr;
}

int forward(FileOptions* options, const std::string& key, const char* arg)
{
    // The options record goes on to the target row, so it is checked before the key is looked up.
    // A positive result means that the target takes an argument and is no failure. The target row
    // must not lead back to the same handler, as nothing here would end the recursion.
    if (!group_of(options, key.c_str()))
        return AVERROR(EINVAL);
    return apply_option_by_name(options, key.c_str(), arg);
}

// The single type letter a shorthand row carries in front ("vcodec" -> 'v').
std::string with_type_of(const char* base, const char* key)
{
    std::string out(base);
    out += ':';
    out += key[0];
    return out;
}

// Keys that go into the codec dictionary under another name; a bare
// ambiguous key is taken as the video one.
struct CodecKeyAlias {
    const char* key;
    const char* name;
    const char* warning;  // null: none
};
// Keys are compared whole, so "b:a" matches no alias and keeps its name.
constexpr CodecKeyAlias kCodecKeyAliases[] = {
    {"ab", "b:a", nullptr},
    {"b", "b:v", "Please use -b:a or -b:v, -b is ambiguous\n"},
    {"profile", "profile:v", "Please use -profile:a or -profile:v, -profile is ambiguous\n"},
};

// Releases the layout on every way out of the function that holds it, error returns included; a
// custom channel order owns allocated memory. The braces zero the layout, so releasing it is also
// valid when parsing failed.
struct ChannelLayoutHolder {
    AVChannelLayout layout{};
    ~ChannelLayoutHolder() { av_channel_layout_uninit(&layout); }
};

}  // namespace

int timelimit_option(FileOptions*, const char* key, const char*)
{
    // A CPU limit would apply to the whole process, the dialog included.
    av_log(nullptr, AV_LOG_WARNING, "-%s not implemented on this OS\n", key);
    return 0;
}

int progress_option(FileOptions*, const char*, const char* arg)
{
    // A lone "-" stands for standard output, which the pipe protocol opens for writing when no
    // descriptor is named.
    const char* url = std::strcmp(arg, "-") == 0 ? "pipe:" : arg;
    AVIOContext* io = nullptr;
    int ret = avio_open2(&io, url, AVIO_FLAG_WRITE, nullptr, nullptr);
    if (ret < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Failed to open progress URL \"%s\": %s\n", url, library_error_text(ret).c_str());
        return ret;
    }
    // Replaced only once the new target is open, so a failed open leaves the earlier one in place.
    engine_state().progress_target.reset(io);
    return 0;
}

int vsync_option(FileOptions*, const char*, const char* arg)
{
    // The reference makes each branch write the setting directly. The names are compared without
    // regard to case. The 255 of "drop" lies outside the -1 to 2 accepted as a number, so it can
    // be chosen by name only.
    int& method = engine_settings().vsync;
    if (!av_strcasecmp(arg, "cfr"))
        method = 1;
    else if (!av_strcasecmp(arg, "vfr"))
        method = 2;
    else if (!av_strcasecmp(arg, "passthrough"))
        method = 0;
    else if (!av_strcasecmp(arg, "drop"))
        method = 255;
    else
        // A number is taken even when an earlier "-vsync" (of this run or an
        // earlier one: the setting outlives runs) already chose a method.
        method = static_cast<int>(parse_bounded_number("vsync", arg, NumberKind::Int32, -1, 2));
    return 0;
}

int sdp_file_option(FileOptions*, const char*, const char* arg)
{
    engine_settings().sdp_file = arg;
    return 0;
}

int vstats_option(FileOptions* options, const char* key, const char*)
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    if (now == static_cast<std::time_t>(-1) || !localtime_r(&now, &local)) {
        av_log(nullptr, AV_LOG_ERROR, "Unable to get current time: %s\n", std::strerror(errno));
        return -1;
    }
    // The name has a fixed length: 14:25:07 gives "vstats_142507.log", 17 characters in a buffer
    // of 32.
    char name[32];
    std::snprintf(name, sizeof(name), "vstats_%02d%02d%02d.log", local.tm_hour, local.tm_min, local.tm_sec);
    return vstats_file_option(options, key, name);
}

int vstats_file_option(FileOptions*, const char*, const char* arg)
{
    engine_state().video_stats_path = arg;
    return 0;
}

int video_channel_option(FileOptions*, const char*, const char* arg)
{
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -channel.\n");
    return route_to_library_options("channel", arg);
}

int video_standard_option(FileOptions*, const char*, const char* arg)
{
    av_log(nullptr, AV_LOG_WARNING, "This option is deprecated, use -standard.\n");
    return route_to_library_options("standard", arg);
}

int removed_sameq_option(FileOptions*, const char* key, const char*)
{
    av_log(nullptr, AV_LOG_ERROR,
           "Option '%s' was removed. If you are looking for an option to preserve the quality (which is not "
           "what -%s was for), use -qscale 0 or an equivalent quality factor option.\n",
           key, key);
    return AVERROR(EINVAL);
}

// Only the first letter of the key is used, so "acodec" becomes "codec:a". A row using this
// handler, or one of the two below, must have a name that starts with the type letter.
int codec_shorthand_option(FileOptions* options, const char* key, const char* arg)
{
    return forward(options, with_type_of("codec", key), arg);
}

int frames_shorthand_option(FileOptions* options, const char* key, const char* arg)
{
    return forward(options, with_type_of("frames", key), arg);
}

int filter_shorthand_option(FileOptions* options, const char* key, const char* arg)
{
    return forward(options, with_type_of("filter", key), arg);
}

int audio_quality_option(FileOptions* options, const char*, const char* arg)
{
    return forward(options, "q:a", arg);
}

int qscale_option(FileOptions* options, const char* key, const char* arg)
{
    // The suffix keeps its colon and whatever follows, so "qscale:a:1" becomes "q:a:1".
    const char* suffix = std::strchr(key, ':');
    if (!suffix) {
        av_log(nullptr, AV_LOG_WARNING, "Please use -q:a or -q:v, -qscale is ambiguous\n");
        return forward(options, "q:v", arg);
    }
    return forward(options, std::string("q") + suffix, arg);
}

// The key without its first letter names the target row, and that letter becomes the specifier:
// "vtag" is forwarded as "tag:v".
int type_suffix_option(FileOptions* options, const char* key, const char* arg)
{
    return forward(options, with_type_of(key + 1, key), arg);
}

int codec_dictionary_option(FileOptions* options, const char* key, const char* arg)
{
    ArgumentGroup* group = group_of(options, key);
    if (!group)
        return AVERROR(EINVAL);
    const char* name = key;
    for (const CodecKeyAlias& alias : kCodecKeyAliases) {
        if (!std::strcmp(key, alias.key)) {
            if (alias.warning)
                av_log(nullptr, AV_LOG_WARNING, "%s", alias.warning);
            name = alias.name;
        }
    }
    // Written straight into the group of this file. The value is not checked against the codec's
    // options at this point.
    int ret = group->codec_opts.set(name, arg);
    return ret < 0 ? ret : 0;
}

int timecode_option(FileOptions* options, const char* key, const char* arg)
{
    ArgumentGroup* group = group_of(options, key);
    if (!group)
        return AVERROR(EINVAL);
    // The value is kept twice, as a metadata entry and as a codec option, and the second step is
    // skipped when the first fails. The temporary string lives until the call returns, so its
    // c_str() stays valid.
    int ret = apply_option_by_name(options, "metadata:g", (std::string("timecode=") + arg).c_str());
    if (ret >= 0)
        ret = group->codec_opts.set("gop_timecode", arg);
    // Only running out of memory is worth failing the run for here.
    return ret == AVERROR(ENOMEM) ? ret : 0;
}

int timestamp_option(FileOptions* options, const char* key, const char* arg)
{
    if (!group_of(options, key))
        return AVERROR(EINVAL);
    const std::int64_t us = parse_duration_argument(key, arg, true);
    // The date arrives as microseconds since the epoch, and the division drops the fraction:
    // 2500000 gives 2 seconds.
    const std::time_t seconds = static_cast<std::time_t>(us / 1000000);
    std::tm utc{};
    char buf[128];
    // gmtime_r fails for a year that does not fit, and strftime returns 0 when the text does not
    // fit; buf has no usable content then and must not be passed on.
    if (!gmtime_r(&seconds, &utc) ||
        !std::strftime(buf, sizeof(buf), "creation_time=%Y-%m-%dT%H:%M:%S%z", &utc)) {
        av_log(nullptr, AV_LOG_ERROR, "Cannot express the date '%s' of option '%s' as a UTC time.\n", arg, key);
        return -1;
    }
    int ret = apply_option_by_name(options, "metadata", buf);
    if (ret < 0)
        return ret;
    av_log(nullptr, AV_LOG_WARNING, "%s is deprecated, set the 'creation_time' metadata tag instead.\n", key);
    return 0;
}

int streamid_option(FileOptions* options, const char* key, const char* arg)
{
    if (!group_of(options, key))
        return AVERROR(EINVAL);
    // Sized for the largest plain pair: "1023:2147483647" has 15 characters and leaves one byte
    // for the terminator. The copy is needed because the colon is overwritten to split the text in
    // two.
    char index_text[16];
    av_strlcpy(index_text, arg, sizeof(index_text));
    char* value_text = std::strchr(index_text, ':');
    if (!value_text) {
        av_log(nullptr, AV_LOG_FATAL, "Invalid value '%s' for option '%s', required syntax is 'index:value'\n", arg,
               key);
        return -1;
    }
    *value_text++ = '\0';
    const int index = static_cast<int>(parse_bounded_number(key, index_text, NumberKind::Int32, 0, 1023));
    const int value = static_cast<int>(parse_bounded_number(key, value_text, NumberKind::Int32, 0, INT_MAX));
    // The list is indexed by stream, so "3:256" grows it to four elements, with zeros in the
    // places not yet given. A list that is already long enough is left alone, and a later pair for
    // the same index overwrites the earlier one.
    if (!grow_zeroed_array(options->streamid, index + 1))
        return AVERROR(ENOMEM);
    options->streamid[static_cast<std::size_t>(index)] = value;
    return 0;
}

// Sets two options from one layout: the channel mask under the key as written, and the channel
// count through the "ac" row. For "stereo" these are the mask 3, front left and front right, and
// the count 2.
int channel_layout_option(FileOptions* options, const char* key, const char* arg)
{
    ArgumentGroup* group = group_of(options, key);
    if (!group)
        return AVERROR(EINVAL);
    ChannelLayoutHolder parsed;
    if (av_channel_layout_from_string(&parsed.layout, arg) < 0) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown channel layout: %s\n", arg);
        return AVERROR(EINVAL);
    }
    // The codec option takes a channel mask. A layout given only as a channel
    // count has none (mask 0: unknown positions); one that names channels out
    // of the native order cannot be written as a mask at all.
    std::uint64_t mask = 0;
    // The mask shares a union with other descriptions of a layout, so the order has to be tested
    // before it is read.
    if (parsed.layout.order == AV_CHANNEL_ORDER_NATIVE) {
        mask = parsed.layout.u.mask;
    } else if (parsed.layout.order != AV_CHANNEL_ORDER_UNSPEC) {
        av_log(nullptr, AV_LOG_ERROR, "Channel layout %s cannot be given as a channel mask.\n", arg);
        return AVERROR(EINVAL);
    }
    char mask_text[32];
    std::snprintf(mask_text, sizeof(mask_text), "%" PRIu64, mask);
    // Into this file's own dictionaries: the pending ones belong to whatever
    // file comes next on the command line.
    int ret = route_to_group_options(*group, key, mask_text);
    if (ret < 0)
        return ret;

    // The specifier is carried over to the second option, so that a key ending in ":a:0" sets
    // "ac:a:0" and both settings reach the same stream.
    const char* suffix = std::strchr(key, ':');
    char channels[16];
    std::snprintf(channels, sizeof(channels), "%d", parsed.layout.nb_channels);
    return apply_option_by_name(options, (std::string("ac") + (suffix ? suffix : "")).c_str(), channels);
}

}  // namespace cantora::engine
