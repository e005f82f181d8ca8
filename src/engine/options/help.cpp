/*
 * Prints help screens to standard output, either for the whole option table or for one codec,
 * format or filter. show_help_topic splits its argument at the equals sign and picks the screen; a
 * topic it cannot place goes to show_basic_help. Library objects are looked up by name, described
 * with printf and finished with print_class_options, whose text comes through the library's log.
 * That is why the log callback is set before anything prints: both kinds of output then go to one
 * stream.
 */
#include "engine/options/help.h"

#include "engine/options/listings.h"
#include "engine/options/logging.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace cantora::engine {

namespace {

// Either bit is enough for an option to be listed, so both the encoding and the decoding options
// show.
constexpr int kCodecOptionFlags = AV_OPT_FLAG_ENCODING_PARAM | AV_OPT_FLAG_DECODING_PARAM;

// The capability lists belong to the library and carry no counts: each ends at its own sentinel (a
// zero numerator, a NONE format, a zero rate or a layout without channels). A null list means the
// codec states nothing, so its line is left out.
void print_codec(const AVCodec* codec)
{
    const bool encoder = av_codec_is_encoder(codec);
    std::printf("%s %s [%s]:\n", encoder ? "Encoder" : "Decoder", codec->name,
                codec->long_name ? codec->long_name : "");

    if (codec->type == AVMEDIA_TYPE_VIDEO || codec->type == AVMEDIA_TYPE_AUDIO) {
        const int caps = codec->capabilities;
        const bool frame = caps & AV_CODEC_CAP_FRAME_THREADS;
        const bool slice = caps & AV_CODEC_CAP_SLICE_THREADS;
        // Frame and slice threading win over the codec's own kind: a codec with the frame bit and
        // the "other" bit prints "frame".
        const char* threading = frame && slice ? "frame and slice"
                                : frame        ? "frame"
                                : slice        ? "slice"
                                : (caps & AV_CODEC_CAP_OTHER_THREADS) ? "other"
                                                                      : "no";
        std::printf("    Threading capabilities: %s\n", threading);
    }
    if (codec->supported_framerates) {
        std::printf("    Supported framerates:");
        for (const AVRational* rate = codec->supported_framerates; rate->num; ++rate)
            std::printf(" %d/%d", rate->num, rate->den);
        std::printf("\n");
    }
    if (codec->pix_fmts) {
        std::printf("    Supported pixel formats:");
        for (const AVPixelFormat* format = codec->pix_fmts; *format != AV_PIX_FMT_NONE; ++format) {
            const char* name = av_get_pix_fmt_name(*format);
            std::printf(" %s", name ? name : "?");
        }
        std::printf("\n");
    }
    if (codec->supported_samplerates) {
        std::printf("    Supported sample rates:");
        for (const int* rate = codec->supported_samplerates; *rate; ++rate)
            std::printf(" %d", *rate);
        std::printf("\n");
    }
    if (codec->sample_fmts) {
        std::printf("    Supported sample formats:");
        for (const AVSampleFormat* format = codec->sample_fmts; *format != AV_SAMPLE_FMT_NONE; ++format) {
            const char* name = av_get_sample_fmt_name(*format);
            std::printf(" %s", name ? name : "?");
        }
        std::printf("\n");
    }
    if (codec->ch_layouts) {
        std::printf("    Supported channel layouts:");
        for (const AVChannelLayout* layout = codec->ch_layouts; layout->nb_channels; ++layout) {
            char name[128];
            av_channel_layout_describe(layout, name, sizeof name);
            std::printf(" %s", name);
        }
        std::printf("\n");
    }
    // A codec entry is either an encoder or a decoder, so only the options for that direction are
    // listed.
    if (codec->priv_class)
        print_class_options(codec->priv_class, encoder ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM);
}

// Tries the name as one implementation first, then as a codec. With h264 and encoder set, a build
// that has no encoder named just h264 falls through to the descriptor and prints each encoder for
// that codec.
void show_help_codec(const char* name, bool encoder)
{
    // A topic such as "encoder=" arrives here with an empty name rather than a null one.
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No codec name specified.\n");
        return;
    }
    if (const AVCodec* codec = encoder ? avcodec_find_encoder_by_name(name) : avcodec_find_decoder_by_name(name)) {
        print_codec(codec);
        return;
    }
    const AVCodecDescriptor* desc = avcodec_descriptor_get_by_name(name);
    if (!desc) {
        av_log(nullptr, AV_LOG_ERROR, "Codec '%s' is not recognized by FFmpeg.\n", name);
        return;
    }
    // May be empty: the descriptor table also knows codecs that this library build cannot encode
    // or decode.
    const std::vector<const AVCodec*> codecs = codecs_of(desc->id, encoder);
    for (const AVCodec* codec : codecs)
        print_codec(codec);
    if (codecs.empty())
        av_log(nullptr, AV_LOG_ERROR,
               "Codec '%s' is known to FFmpeg, but no %s for it are available. FFmpeg might need to be "
               "recompiled with additional external libraries.\n",
               name, encoder ? "encoders" : "decoders");
}

const char* codec_name(AVCodecID id)
{
    const AVCodecDescriptor* desc = avcodec_descriptor_get(id);
    return desc ? desc->name : "unknown";
}

void show_help_demuxer(const char* name)
{
    const AVInputFormat* format = name ? av_find_input_format(name) : nullptr;
    if (!format) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Demuxer %s [%s]:\n", format->name, format->long_name ? format->long_name : "");
    if (format->extensions)
        std::printf("    Common extensions: %s.\n", format->extensions);
    if (format->priv_class)
        print_class_options(format->priv_class, AV_OPT_FLAG_DECODING_PARAM);
}

void show_help_muxer(const char* name)
{
    // Without a file name or MIME type to go by, the guess rests on the short name alone.
    const AVOutputFormat* format = name ? av_guess_format(name, nullptr, nullptr) : nullptr;
    if (!format) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown format '%s'.\n", name ? name : "");
        return;
    }
    std::printf("Muxer %s [%s]:\n", format->name, format->long_name ? format->long_name : "");
    if (format->extensions)
        std::printf("    Common extensions: %s.\n", format->extensions);
    if (format->mime_type)
        std::printf("    Mime type: %s.\n", format->mime_type);
    if (format->video_codec != AV_CODEC_ID_NONE)
        std::printf("    Default video codec: %s.\n", codec_name(format->video_codec));
    if (format->audio_codec != AV_CODEC_ID_NONE)
        std::printf("    Default audio codec: %s.\n", codec_name(format->audio_codec));
    if (format->subtitle_codec != AV_CODEC_ID_NONE)
        std::printf("    Default subtitle codec: %s.\n", codec_name(format->subtitle_codec));
    if (format->priv_class)
        print_class_options(format->priv_class, AV_OPT_FLAG_ENCODING_PARAM);
}

// Prints the pads the filter declares, then what their count leaves open. A filter can have both
// fixed pads and the dynamic flag, so the dynamic line may follow a pad list; "none" appears only
// when there are no pads and the flag is clear.
void print_filter_pads(const AVFilter* filter, bool outputs)
{
    const AVFilterPad* pads = outputs ? filter->outputs : filter->inputs;
    const unsigned count = avfilter_filter_pad_count(filter, outputs);
    std::printf(outputs ? "    Outputs:\n" : "    Inputs:\n");
    for (unsigned i = 0; i < count; ++i) {
        const char* type = av_get_media_type_string(avfilter_pad_get_type(pads, static_cast<int>(i)));
        std::printf("       #%u: %s (%s)\n", i, avfilter_pad_get_name(pads, static_cast<int>(i)),
                    type ? type : "unknown");
    }
    const int dynamic = outputs ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
    if (filter->flags & dynamic)
        std::printf("        dynamic (depending on the options)\n");
    else if (!count)
        std::printf(outputs ? "        none (sink filter)\n" : "        none (source filter)\n");
}

void show_help_filter(const char* name)
{
    if (!name || !*name) {
        av_log(nullptr, AV_LOG_ERROR, "No filter name specified.\n");
        return;
    }
    const AVFilter* filter = avfilter_get_by_name(name);
    if (!filter) {
        av_log(nullptr, AV_LOG_ERROR, "Unknown filter '%s'.\n", name);
        return;
    }
    std::printf("Filter %s\n", filter->name);
    if (filter->description)
        std::printf("  %s\n", filter->description);
    if (filter->flags & AVFILTER_FLAG_SLICE_THREADS)
        std::printf("    slice threading supported\n");
    print_filter_pads(filter, false);
    print_filter_pads(filter, true);
    if (filter->priv_class)
        print_class_options(filter->priv_class,
                            AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_FILTERING_PARAM | AV_OPT_FLAG_AUDIO_PARAM);
    if (filter->flags & AVFILTER_FLAG_SUPPORT_TIMELINE)
        std::printf("This filter has support for timeline through the 'enable' option.\n");
}

}  // namespace

void log_program_usage()
{
    av_log(nullptr, AV_LOG_INFO, "Cantora audio and video converter\n");
    av_log(nullptr, AV_LOG_INFO, "usage: %s [options] [[infile options] -i infile]... {[outfile options] outfile}...\n",
           kProgramName);
    av_log(nullptr, AV_LOG_INFO, "\n");
}

// Walks the table up to the row with a null name. A mask of 0 sets no condition: required 0 with
// alternatives kPerFileMask takes each row that has at least one per-file bit and no rejected one.
void print_option_section(const OptionEntry* table, const char* title, std::uint32_t required,
                          std::uint32_t rejected, std::uint32_t alternatives)
{
    bool first = true;
    for (const OptionEntry* entry = table; entry->name; ++entry) {
        if ((entry->flags & required) != required)
            continue;
        if (alternatives && !(entry->flags & alternatives))
            continue;
        if (entry->flags & rejected)
            continue;
        if (first) {
            std::printf("%s\n", title);
            first = false;
        }
        // The name and its argument share one padded column: "t" with "duration" gives "-t
        // duration" filled up to 18 characters, dash included. At most 63 bytes of the argument
        // name are copied.
        std::string shown = entry->name;
        if (entry->arg_name) {
            shown += ' ';
            shown.append(entry->arg_name, strnlen(entry->arg_name, 63));
        }
        std::printf("-%-17s  %s\n", shown.c_str(), entry->help ? entry->help : "");
    }
    std::printf("\n");
}

void print_class_options(const AVClass* cls, int flags)
{
    // A class without options of its own prints nothing here, but its children are still visited
    // below.
    if (cls->option) {
        // av_opt_show2 wants an object whose first member points at its class.
        const AVClass* object = cls;
        av_opt_show2(&object, nullptr, flags, 0);
        std::printf("\n");
    }
    void* iterator = nullptr;
    while (const AVClass* child = av_opt_child_class_iterate(cls, &iterator))
        print_class_options(child, flags);
}

// A null or empty topic gives the basic screen, "long" adds the advanced sections and "full" adds
// the library's class options to those. Any other topic is logged as an error and still gets the
// basic screen.
void show_basic_help(const OptionEntry* table, const char* topic)
{
    const bool full = topic && !std::strcmp(topic, "full");
    const bool advanced = full || (topic && !std::strcmp(topic, "long"));
    if (topic && *topic && !advanced)
        av_log(nullptr, AV_LOG_ERROR, "Unknown help option '%s'.\n", topic);

    log_program_usage();
    std::fflush(stdout);
    std::printf("Getting help:\n"
                "    -h      -- print basic options\n"
                "    -h long -- print more options\n"
                "    -h full -- print all options (including all format and codec specific options, very long)\n"
                "    See man %s for detailed description of the options.\n\n",
                kProgramName);

    // Rows with one of these bits belong to the information or per-file sections, so the global
    // sections leave them out.
    const std::uint32_t global_rejected = ExitAfter | PerFile | FileField | PerStream;
    print_option_section(table, "Print help / information / capabilities:", ExitAfter, 0, 0);
    print_option_section(table, "Global options (affect whole program instead of just one file:", 0,
                         Expert | global_rejected, 0);
    if (advanced)
        print_option_section(table, "Advanced global options:", Expert, global_rejected, 0);
    // The media types have sections of their own below, so their rows are kept out of the per-file
    // ones. A video row marked Expert is likewise held back from "Video options:" and waits for
    // "Advanced Video options:".
    print_option_section(table, "Per-file main options:", 0, Expert | Video | Audio | Subtitle | ExitAfter,
                         kPerFileMask);
    if (advanced)
        print_option_section(table, "Advanced per-file options:", Expert, Video | Audio | Subtitle, kPerFileMask);
    print_option_section(table, "Video options:", Video, Expert | Audio, 0);
    if (advanced)
        print_option_section(table, "Advanced Video options:", Video | Expert, Audio, 0);
    print_option_section(table, "Audio options:", Audio, Expert | Video, 0);
    if (advanced)
        print_option_section(table, "Advanced Audio options:", Audio | Expert, Video, 0);
    // No bit is rejected here, so expert subtitle rows show even on the basic screen.
    print_option_section(table, "Subtitle options:", Subtitle, 0, 0);
    std::printf("\n");

    // These listings come from the library's own classes, not from the table, and each descends
    // into child classes, which is what makes this screen so long.
    if (full) {
        print_class_options(avcodec_get_class(), kCodecOptionFlags);
        print_class_options(avformat_get_class(), kCodecOptionFlags);
        print_class_options(sws_get_class(), kCodecOptionFlags);
        print_class_options(swr_get_class(), AV_OPT_FLAG_AUDIO_PARAM);
        print_class_options(avfilter_get_class(),
                            AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_FILTERING_PARAM);
    }
    std::fflush(stdout);
}

void show_help_topic(const OptionEntry* table, const char* topic)
{
    av_log_set_callback(stdout_sink);

    std::string word = topic ? topic : "";
    const char* value = nullptr;
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) {
        // For "decoder=h264" the equals sign is at index 7, so value points at "h264" and word is
        // cut to "decoder". value points into the caller's string, not into word, and so survives
        // the resize.
        value = (topic ? topic : "") + equals + 1;
        word.resize(equals);
    }

    // The five object screens need a value. Plain "decoder" reaches show_basic_help, which logs it
    // as unknown; "long=x" arrives there as "long", since the part after the sign is dropped. A
    // null topic stays null.
    if (word == "decoder" && value)
        show_help_codec(value, false);
    else if (word == "encoder" && value)
        show_help_codec(value, true);
    else if (word == "demuxer" && value)
        show_help_demuxer(value);
    else if (word == "muxer" && value)
        show_help_muxer(value);
    else if (word == "filter" && value)
        show_help_filter(value);
    else
        show_basic_help(table, topic ? word.c_str() : nullptr);
    std::fflush(stdout);
}

}  // namespace cantora::engine
