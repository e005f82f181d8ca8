/*
 * Turns a disc or tape target name into a batch of ordinary options. The video norm comes from a
 * prefix of the name or, failing that, from the frame rate of the opened inputs, and selects one
 * column of the target's table. Rows of one kind are applied at once like command-line options;
 * the others pass through the shared pending library options and are merged into the option group
 * only where it has no such key. The pending options are set aside for the run and put back
 * afterwards, so inputs must be open first but earlier pending values survive.
 */
#include "engine/files/target_preset.h"

#include "engine/files/input_file.h"
#include "engine/options/option_framework.h"
#include "engine/state/engine_state.h"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>

namespace cantora::engine {

namespace {

// Option rows go through apply_option_by_name and act immediately. Default rows are collected
// first and give way to what the group already holds.
enum class Way { Option, Default };

// The columns are indexed with the numeric value of TargetNorm, so their order and that of the
// enum must change together.
struct Setting {
    Way way;
    const char* key;
    const char* value[3];  // PAL, NTSC, FILM
};

#define SAME(v) {v, v, v}

// The disc tables. Order matters only for the option-like rows (they are
// applied like command-line options at the place of -target).
constexpr Setting kVcd[] = {
    {Way::Option, "codec:v", SAME("mpeg1video")},
    {Way::Option, "codec:a", SAME("mp2")},
    {Way::Option, "f", SAME("vcd")},
    {Way::Option, "s", {"352x288", "352x240", "352x240"}},
    {Way::Option, "r", {"25", "30000/1001", "24000/1001"}},
    {Way::Default, "g", {"15", "18", "18"}},
    {Way::Default, "b:v", SAME("1150000")},
    {Way::Default, "maxrate:v", SAME("1150000")},
    {Way::Default, "minrate:v", SAME("1150000")},
    {Way::Default, "bufsize:v", SAME("327680")},
    {Way::Default, "b:a", SAME("224000")},
    {Way::Option, "ar", SAME("44100")},
    {Way::Option, "ac", SAME("2")},
    {Way::Default, "packetsize", SAME("2324")},
    {Way::Default, "muxrate", SAME("1411200")},
};

// The "s" and "g" rows separate PAL from the other two norms, whereas "r" differs in all three
// columns.
constexpr Setting kSvcd[] = {
    {Way::Option, "codec:v", SAME("mpeg2video")},
    {Way::Option, "codec:a", SAME("mp2")},
    {Way::Option, "f", SAME("svcd")},
    {Way::Option, "s", {"480x576", "480x480", "480x480"}},
    {Way::Option, "r", {"25", "30000/1001", "24000/1001"}},
    {Way::Option, "pix_fmt", SAME("yuv420p")},
    {Way::Default, "g", {"15", "18", "18"}},
    {Way::Default, "b:v", SAME("2040000")},
    {Way::Default, "maxrate:v", SAME("2516000")},
    {Way::Default, "minrate:v", SAME("0")},
    {Way::Default, "bufsize:v", SAME("1835008")},
    {Way::Default, "scan_offset", SAME("1")},
    {Way::Default, "b:a", SAME("224000")},
    {Way::Option, "ar", SAME("44100")},
    {Way::Default, "packetsize", SAME("2324")},
};

// There is no "ac" row, so this target leaves the channel count alone.
constexpr Setting kDvd[] = {
    {Way::Option, "codec:v", SAME("mpeg2video")},
    {Way::Option, "codec:a", SAME("ac3")},
    {Way::Option, "f", SAME("dvd")},
    {Way::Option, "s", {"720x576", "720x480", "720x480"}},
    {Way::Option, "r", {"25", "30000/1001", "24000/1001"}},
    {Way::Option, "pix_fmt", SAME("yuv420p")},
    {Way::Default, "g", {"15", "18", "18"}},
    {Way::Default, "b:v", SAME("6000000")},
    {Way::Default, "maxrate:v", SAME("9000000")},
    {Way::Default, "minrate:v", SAME("0")},
    {Way::Default, "bufsize:v", SAME("1835008")},
    {Way::Default, "packetsize", SAME("2048")},
    {Way::Default, "muxrate", SAME("10080000")},
    {Way::Default, "b:a", SAME("448000")},
    {Way::Option, "ar", SAME("48000")},
};

// Holds no codec rows, which leaves the encoders to other options or the container's default. All
// rows are options, so nothing is collected as a default.
constexpr Setting kDv[] = {
    {Way::Option, "f", SAME("dv")},
    {Way::Option, "s", {"720x576", "720x480", "720x480"}},
    {Way::Option, "pix_fmt", {"yuv420p", "yuv411p", "yuv411p"}},
    {Way::Option, "r", {"25", "30000/1001", "24000/1001"}},
    {Way::Option, "ar", SAME("48000")},
    {Way::Option, "ac", SAME("2")},
};

// Differs from kDv in the pixel format alone, which is the same for every norm here.
constexpr Setting kDv50[] = {
    {Way::Option, "f", SAME("dv")},
    {Way::Option, "s", {"720x576", "720x480", "720x480"}},
    {Way::Option, "pix_fmt", SAME("yuv422p")},
    {Way::Option, "r", {"25", "30000/1001", "24000/1001"}},
    {Way::Option, "ar", SAME("48000")},
    {Way::Option, "ac", SAME("2")},
};

#undef SAME

// A text shorter than the prefix fails at its terminator, so "pal" does not match "pal-".
bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The first video stream of the opened inputs whose frame duration reads as
// 1/25 s or an NTSC rate decides. The figure is frame duration denominator x
// 1000 / numerator, truncated, as the old codec time bases gave it.
bool guess_norm(TargetNorm* norm)
{
    for (const auto& file : engine_state().input_files) {
        const AVFormatContext* ic = file->ctx.get();
        if (!ic)
            continue;
        for (unsigned j = 0; j < ic->nb_streams; j++) {
            const AVStream* st = ic->streams[j];
            if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
                continue;
            // The average rate is preferred; r_frame_rate steps in when the average is unset or
            // not positive.
            AVRational rate = st->avg_frame_rate.num > 0 && st->avg_frame_rate.den > 0 ? st->avg_frame_rate
                                                                                      : st->r_frame_rate;
            const AVRational frame_duration{rate.den, rate.num};  // the codec time base of old
            // Rejects a stream with no usable rate, which also keeps the division below from
            // dividing by zero.
            if (frame_duration.num <= 0 || frame_duration.den <= 0)
                continue;
            // 25/1 gives 25000, 30000/1001 gives 29970 and 24000/1001 gives 23976 after
            // truncation. The product is widened to 64 bits because a large rate numerator times
            // 1000 can exceed an int.
            const std::int64_t figure = static_cast<std::int64_t>(frame_duration.den) * 1000 / frame_duration.num;
            if (figure == 25000) {
                *norm = TargetNorm::PAL;
                return true;
            }
            // The film rate also reports NTSC, so the FILM column is reached only through the
            // "film-" prefix.
            if (figure == 29970 || figure == 23976) {
                *norm = TargetNorm::NTSC;
                return true;
            }
        }
    }
    // Other rates, such as 30/1, do not end the search. When nothing fits, norm keeps its old
    // value.
    return false;
}

// The span views one of the static tables above, so an entry owns nothing.
struct Target {
    const char* name;
    bool by_prefix;  // "dv" and "dv50" also take any longer name
    std::span<const Setting> settings;
    float muxpreload;  // 0: left as it is
};

// In matching order: "dvd" before the "dv" prefix, "dv50" before "dv".
constexpr Target kTargets[] = {
    {"vcd", false, kVcd, 0.44f}, {"svcd", false, kSvcd, 0},  {"dvd", false, kDvd, 0},
    {"dv50", true, kDv50, 0},    {"dv", true, kDv, 0},
};

// The first fitting entry wins: "dv50" stops at its own row, while "dv5" falls through to "dv".
// Null means no entry fits.
const Target* find_target(const char* name)
{
    for (const Target& t : kTargets) {
        if (t.by_prefix ? starts_with(name, t.name) : std::strcmp(name, t.name) == 0)
            return &t;
    }
    return nullptr;
}

// Stops at the first row that fails and returns its code; rows already applied stay in effect.
int apply_settings(FileOptions* o, std::span<const Setting> table, TargetNorm norm)
{
    const int column = static_cast<int>(norm);
    for (const Setting& s : table) {
        const char* value = s.value[column];
        const int r = s.way == Way::Option ? apply_option_by_name(o, s.key, value)
                                           : route_to_library_options(s.key, value);
        if (r < 0)
            return r;
    }
    return 0;
}

}  // namespace

int apply_target_preset(FileOptions* o, const char* key, const char* arg)
{
    (void)key;
    TargetNorm norm = TargetNorm::PAL;
    const char* name = arg;
    if (starts_with(arg, "pal-")) {
        norm = TargetNorm::PAL;
        name += 4;
    } else if (starts_with(arg, "ntsc-")) {
        norm = TargetNorm::NTSC;
        name += 5;
    } else if (starts_with(arg, "film-")) {
        norm = TargetNorm::FILM;
        name += 5;
    } else {
        // Needs a video stream with a recognised rate among the inputs opened so far; otherwise
        // the user has to name the norm.
        if (!guess_norm(&norm)) {
            av_log(nullptr, AV_LOG_FATAL, "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\n");
            av_log(nullptr, AV_LOG_FATAL, "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\n");
            av_log(nullptr, AV_LOG_FATAL, "or set a framerate with \"-r xxx\".\n");
            return -1;
        }
        av_log(nullptr, AV_LOG_INFO, "Assuming %s for target.\n", norm == TargetNorm::PAL ? "PAL" : "NTSC");
    }

    // Looked up before the pending options are touched, so an unknown name can return without
    // restoring anything.
    const Target* target = find_target(name);
    if (!target) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown target: %s\n", name);
        return AVERROR(EINVAL);
    }

    // The defaults are collected apart from whatever the pending holders
    // carry, so nothing of an earlier group or preset leaks into this one.
    PendingLibraryOptions& pending = pending_library_options();
    Dictionary saved_codec = std::move(pending.codec_opts);
    Dictionary saved_format = std::move(pending.format_opts);
    // A moved-from holder is not relied on to be empty, hence the explicit clearing.
    pending.codec_opts.clear();
    pending.format_opts.clear();

    int r = apply_settings(o, target->settings, norm);
    if (r >= 0 && target->muxpreload != 0.0f)
        o->muxpreload = target->muxpreload;

    if (r >= 0 && o->group) {
        // An entry the group already has under the same key stays: with "b:v" set there, the VCD
        // value 1150000 is dropped.
        r = av_dict_copy(o->group->codec_opts.out(), pending.codec_opts.get(), AV_DICT_DONT_OVERWRITE);
        if (r >= 0)
            r = av_dict_copy(o->group->format_opts.out(), pending.format_opts.get(), AV_DICT_DONT_OVERWRITE);
    }
    // Reached on failure as well, since nothing returns between the move above and this point. A
    // new early return there would lose the saved options.
    pending.codec_opts = std::move(saved_codec);
    pending.format_opts = std::move(saved_format);
    return r < 0 ? r : 0;
}

}  // namespace cantora::engine
