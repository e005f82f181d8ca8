/*
 * Prints the library's capabilities to standard output: formats, codecs, filters, colours and the
 * entries of capture and playback devices. The show_ handlers walk a library iterator or index,
 * printing a legend or heading and then a line per item. Only show_sources and show_sinks read
 * their argument and can return an error; the others return 0. Those two and the format lists go
 * through device_library, which loads the devices at first use. Codec listings start from sorted
 * descriptors and look up the implementations of each with codecs_of.
 */
#include "engine/options/listings.h"

#include "engine/ffmpeg_ptr.h"
#include "engine/options/device_library.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/log.h>
#include <libavutil/parseutils.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace cantora::engine {

// The letter goes straight into the flag columns. Attachments use T because A stands for audio; an
// unknown type gives '?'.
char media_type_letter(AVMediaType type)
{
    switch (type) {
    case AVMEDIA_TYPE_VIDEO:
        return 'V';
    case AVMEDIA_TYPE_AUDIO:
        return 'A';
    case AVMEDIA_TYPE_DATA:
        return 'D';
    case AVMEDIA_TYPE_SUBTITLE:
        return 'S';
    case AVMEDIA_TYPE_ATTACHMENT:
        return 'T';
    default:
        return '?';
    }
}

// The library registers an encoder and a decoder for one codec as separate entries, so the
// direction is tested along with the id. The result keeps registration order and holds pointers
// the library owns; it is empty when nothing matches.
std::vector<const AVCodec*> codecs_of(AVCodecID id, bool encoders)
{
    std::vector<const AVCodec*> list;
    void* opaque = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&opaque)) {
        if (codec->id == id && (encoders ? av_codec_is_encoder(codec) : av_codec_is_decoder(codec)))
            list.push_back(codec);
    }
    return list;
}

namespace {

// Formats without an option class carry no category, so they count as ordinary formats.
bool is_device(const AVClass* cls)
{
    if (!cls)
        return false;
    return AV_IS_INPUT_DEVICE(cls->category) || AV_IS_OUTPUT_DEVICE(cls->category);
}

// One output line, shared by the muxer and the demuxer of the same name. Both flags false marks a
// row the map has just created.
struct FormatRow {
    bool demuxer = false;
    bool muxer = false;
    const char* long_name = nullptr;
};

void list_formats(bool device_only)
{
    // Devices reach the format lists only once registered.
    device_library();

    // Ascending byte order (std::string compares as unsigned bytes); a reader
    // and a writer of one name share a line, the writer's long name shown.
    std::map<std::string, FormatRow> rows;
    // role picks the flag to set, so one lambda serves both format types. Muxers are added first,
    // and only a fresh row takes a long name; a demuxer of the same name then just sets its own
    // flag.
    auto add = [&](const auto* format, bool FormatRow::*role) {
        if (device_only && !is_device(format->priv_class))
            return;
        // Names that do not sort after "000" are left out, an empty name among them.
        if (std::strcmp(format->name, "000") <= 0)
            return;
        FormatRow& row = rows[format->name];
        if (!row.muxer && !row.demuxer)
            row.long_name = format->long_name;
        row.*role = true;
    };
    void* opaque = nullptr;
    while (const AVOutputFormat* format = av_muxer_iterate(&opaque))
        add(format, &FormatRow::muxer);
    opaque = nullptr;
    while (const AVInputFormat* format = av_demuxer_iterate(&opaque))
        add(format, &FormatRow::demuxer);

    std::printf("%s\n D. = Demuxing supported\n .E = Muxing supported\n --\n",
                device_only ? "Devices:" : "File formats:");
    for (const auto& [name, row] : rows)
        std::printf(" %s%s %-15s %s\n", row.demuxer ? "D" : " ", row.muxer ? "E" : " ", name.c_str(),
                    row.long_name ? row.long_name : " ");
}

// Codec descriptions sorted by media type, then by name.
std::vector<const AVCodecDescriptor*> sorted_codec_descriptors()
{
    std::vector<const AVCodecDescriptor*> list;
    for (const AVCodecDescriptor* desc = nullptr; (desc = avcodec_descriptor_next(desc));)
        list.push_back(desc);
    // The type is compared by enum value, so video comes before audio, and audio before subtitles.
    std::sort(list.begin(), list.end(), [](const AVCodecDescriptor* a, const AVCodecDescriptor* b) {
        if (a->type != b->type)
            return a->type < b->type;
        return std::strcmp(a->name, b->name) < 0;
    });
    return list;
}

// Names the implementations only when at least one differs from the codec's own name. A codec foo
// with the single decoder foo adds nothing; with decoders foo and libfoo it adds " (decoders: foo
// libfoo )". An empty list adds nothing either.
void print_implementations(const AVCodecDescriptor* desc, bool encoders)
{
    const std::vector<const AVCodec*> list = codecs_of(desc->id, encoders);
    const bool renamed = std::any_of(list.begin(), list.end(),
                                     [desc](const AVCodec* c) { return std::strcmp(c->name, desc->name) != 0; });
    if (!renamed)
        return;
    std::printf(" (%s: ", encoders ? "encoders" : "decoders");
    for (const AVCodec* codec : list)
        std::printf("%s ", codec->name);
    std::printf(")");
}

void list_coders(bool encoders)
{
    std::printf("%s:\n"
                " V..... = Video\n"
                " A..... = Audio\n"
                " S..... = Subtitle\n"
                " .F.... = Frame-level multithreading\n"
                " ..S... = Slice-level multithreading\n"
                " ...X.. = Codec is experimental\n"
                " ....B. = Supports draw_horiz_band\n"
                " .....D = Supports direct rendering method 1\n"
                " ------\n",
                encoders ? "Encoders" : "Decoders");
    for (const AVCodecDescriptor* desc : sorted_codec_descriptors()) {
        for (const AVCodec* codec : codecs_of(desc->id, encoders)) {
            // Each flag has a fixed column: a video codec with just frame threading and direct
            // rendering prints "VF...D".
            const int caps = codec->capabilities;
            std::printf(" %c%c%c%c%c%c", media_type_letter(codec->type),
                        (caps & AV_CODEC_CAP_FRAME_THREADS) ? 'F' : '.',
                        (caps & AV_CODEC_CAP_SLICE_THREADS) ? 'S' : '.',
                        (caps & AV_CODEC_CAP_EXPERIMENTAL) ? 'X' : '.',
                        (caps & AV_CODEC_CAP_DRAW_HORIZ_BAND) ? 'B' : '.', (caps & AV_CODEC_CAP_DR1) ? 'D' : '.');
            std::printf(" %-20s %s", codec->name, codec->long_name ? codec->long_name : "");
            // An implementation named unlike its codec shows which codec it serves: libfoo for the
            // codec foo ends in "(codec foo)".
            if (std::strcmp(codec->name, desc->name) != 0)
                std::printf(" (codec %s)", desc->name);
            std::printf("\n");
        }
    }
}

}  // namespace

int show_formats(FileOptions*, const char*, const char*)
{
    list_formats(false);
    return 0;
}

int show_devices(FileOptions*, const char*, const char*)
{
    list_formats(true);
    return 0;
}

int show_codecs(FileOptions*, const char*, const char*)
{
    std::printf("Codecs:\n"
                " D..... = Decoding supported\n"
                " .E.... = Encoding supported\n"
                " ..V... = Video codec\n"
                " ..A... = Audio codec\n"
                " ..S... = Subtitle codec\n"
                " ...I.. = Intra frame-only codec\n"
                " ....L. = Lossy compression\n"
                " .....S = Lossless compression\n"
                " -------\n");
    for (const AVCodecDescriptor* desc : sorted_codec_descriptors()) {
        if (std::strstr(desc->name, "_deprecated"))
            continue;
        // Availability is asked of this build by id: a codec that is only described gets dots in
        // the first two columns. The remaining letters come from the descriptor, not from an
        // implementation.
        std::printf(" %c%c%c%c%c%c", avcodec_find_decoder(desc->id) ? 'D' : '.',
                    avcodec_find_encoder(desc->id) ? 'E' : '.', media_type_letter(desc->type),
                    (desc->props & AV_CODEC_PROP_INTRA_ONLY) ? 'I' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSY) ? 'L' : '.',
                    (desc->props & AV_CODEC_PROP_LOSSLESS) ? 'S' : '.');
        std::printf(" %-20s %s", desc->name, desc->long_name ? desc->long_name : "");
        print_implementations(desc, false);
        print_implementations(desc, true);
        std::printf("\n");
    }
    return 0;
}

int show_decoders(FileOptions*, const char*, const char*)
{
    list_coders(false);
    return 0;
}

int show_encoders(FileOptions*, const char*, const char*)
{
    list_coders(true);
    return 0;
}

int show_bsfs(FileOptions*, const char*, const char*)
{
    std::printf("Bitstream filters:\n");
    void* opaque = nullptr;
    while (const AVBitStreamFilter* bsf = av_bsf_iterate(&opaque))
        std::printf("%s\n", bsf->name);
    std::printf("\n");
    return 0;
}

int show_protocols(FileOptions*, const char*, const char*)
{
    std::printf("Supported file protocols:\nInput:\n");
    void* opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, 0))
        std::printf("  %s\n", name);
    std::printf("Output:\n");
    // The state starts over for the second pass; the last argument selects the direction, 0 for
    // input and 1 for output.
    opaque = nullptr;
    while (const char* name = avio_enum_protocols(&opaque, 1))
        std::printf("  %s\n", name);
    return 0;
}

// Writes the pads of each filter as one letter per pad, inputs before outputs: two audio inputs
// and one audio output read "AA->A". A side without declared pads shows N when it depends on the
// options and | when the filter is a source or sink.
int show_filters(FileOptions*, const char*, const char*)
{
    std::printf("Filters:\n"
                "  T.. = Timeline support\n"
                "  .S. = Slice threading\n"
                "  ..C = Command support\n"
                "  A = Audio input/output\n"
                "  V = Video input/output\n"
                "  N = Dynamic number and/or type of input/output\n"
                "  | = Source or sink filter\n");
    void* opaque = nullptr;
    while (const AVFilter* filter = av_filter_iterate(&opaque)) {
        char pads[64];
        std::size_t used = 0;
        auto append = [&](char c) {
            if (used + 1 < sizeof pads)
                pads[used++] = c;
        };
        for (int output = 0; output <= 1; ++output) {
            if (output) {
                append('-');
                append('>');
            }
            const AVFilterPad* list = output ? filter->outputs : filter->inputs;
            const unsigned count = avfilter_filter_pad_count(filter, output);
            // Stopping at 60 leaves room for the rest: 60 input letters, "->" and the one letter
            // of an output side without pads make 63 characters, and the terminator fills the
            // 64th. append checks the limit as well.
            for (unsigned i = 0; i < count && used < 60; ++i)
                append(media_type_letter(avfilter_pad_get_type(list, static_cast<int>(i))));
            if (!count) {
                const int dynamic = output ? AVFILTER_FLAG_DYNAMIC_OUTPUTS : AVFILTER_FLAG_DYNAMIC_INPUTS;
                append((filter->flags & dynamic) ? 'N' : '|');
            }
        }
        pads[used] = '\0';
        // libavfilter 8 has no public query for command support; the field
        // sits at a fixed place within the major version this is built for.
        std::printf(" %c%c%c %-16s %-10s %s\n", (filter->flags & AVFILTER_FLAG_SUPPORT_TIMELINE) ? 'T' : '.',
                    (filter->flags & AVFILTER_FLAG_SLICE_THREADS) ? 'S' : '.', filter->process_command ? 'C' : '.',
                    filter->name, pads, filter->description ? filter->description : "");
    }
    return 0;
}

int show_pix_fmts(FileOptions*, const char*, const char*)
{
    std::printf("Pixel formats:\n"
                "I.... = Supported Input  format for conversion\n"
                ".O... = Supported Output format for conversion\n"
                "..H.. = Hardware accelerated format\n"
                "...P. = Paletted format\n"
                "....B = Bitstream format\n"
                "FLAGS NAME            NB_COMPONENTS BITS_PER_PIXEL\n"
                "-----\n");
    for (const AVPixFmtDescriptor* desc = nullptr; (desc = av_pix_fmt_desc_next(desc));) {
        const AVPixelFormat format = av_pix_fmt_desc_get_id(desc);
        std::printf("%c%c%c%c%c %-16s       %d            %2d\n", sws_isSupportedInput(format) ? 'I' : '.',
                    sws_isSupportedOutput(format) ? 'O' : '.', (desc->flags & AV_PIX_FMT_FLAG_HWACCEL) ? 'H' : '.',
                    (desc->flags & AV_PIX_FMT_FLAG_PAL) ? 'P' : '.',
                    (desc->flags & AV_PIX_FMT_FLAG_BITSTREAM) ? 'B' : '.', desc->name, desc->nb_components,
                    av_get_bits_per_pixel(desc));
    }
    return 0;
}

int show_layouts(FileOptions*, const char*, const char*)
{
    std::printf("Individual channels:\nNAME           DESCRIPTION\n");
    // Tries the channel numbers 0 to 62 one by one; those the library has no proper name for are
    // skipped.
    for (int bit = 0; bit < 63; ++bit) {
        char name[64];
        char unnamed[16];
        if (av_channel_name(name, sizeof name, static_cast<AVChannel>(bit)) < 0)
            continue;
        // Bits without a name of their own come back as "USR<n>".
        std::snprintf(unnamed, sizeof unnamed, "USR%d", bit);
        if (!std::strcmp(name, unnamed))
            continue;
        char description[128];
        av_channel_description(description, sizeof description, static_cast<AVChannel>(bit));
        std::printf("%-14s %s\n", name, description);
    }
    std::printf("\nStandard channel layouts:\nNAME           DECOMPOSITION\n");
    void* opaque = nullptr;
    while (const AVChannelLayout* layout = av_channel_layout_standard(&opaque)) {
        char name[128];
        av_channel_layout_describe(layout, name, sizeof name);
        std::printf("%-14s ", name);
        // The channels are joined with plus signs in layout order, so stereo prints "FL+FR".
        for (int i = 0; i < layout->nb_channels; ++i) {
            char channel[64];
            av_channel_name(channel, sizeof channel, av_channel_layout_channel_from_index(layout, i));
            std::printf("%s%s", i ? "+" : "", channel);
        }
        std::printf("\n");
    }
    return 0;
}

int show_sample_fmts(FileOptions*, const char*, const char*)
{
    char line[128];
    // With AV_SAMPLE_FMT_NONE the library writes the column header instead of a format, so this
    // line is the table's heading.
    std::printf("%s\n", av_get_sample_fmt_string(line, sizeof line, AV_SAMPLE_FMT_NONE));
    for (int format = 0; format < AV_SAMPLE_FMT_NB; ++format)
        std::printf("%s\n", av_get_sample_fmt_string(line, sizeof line, static_cast<AVSampleFormat>(format)));
    return 0;
}

int show_colors(FileOptions*, const char*, const char*)
{
    std::printf("%-32s #RRGGBB\n", "name");
    const uint8_t* rgb = nullptr;
    const char* name = nullptr;
    // The loop ends at the first index without a colour, where the name comes back null. rgb then
    // points at three bytes the library owns, in the order red, green, blue.
    for (int i = 0; (name = av_get_known_color_name(i, &rgb)); ++i)
        std::printf("%-32s #%02x%02x%02x\n", name, rgb[0], rgb[1], rgb[2]);
    return 0;
}

namespace {

// Splits "devicename[,options]" and reads the options; a parse failure is
// returned as its code.
int parse_device_argument(const char* arg, std::string& device, Dictionary& options)
{
    // Only the first comma splits: "alsa,x=1" gives the device "alsa" and an option x with value
    // 1. Without a comma the whole argument is the name and options stays empty.
    const char* comma = std::strchr(arg, ',');
    device.assign(arg, comma ? static_cast<std::size_t>(comma - arg) : std::strlen(arg));
    if (comma) {
        const int ret = av_dict_parse_string(options.out(), comma + 1, "=", ":", 0);
        if (ret < 0)
            return ret;
    }
    return 0;
}

void print_device_list(const AVDeviceInfoList* list)
{
    // default_device is an index into the list; when no default is known it matches no entry, and
    // no line gets a star.
    for (int i = 0; i < list->nb_devices; ++i) {
        const AVDeviceInfo* info = list->devices[i];
        std::printf("%s %s [%s]\n", list->default_device == i ? "*" : " ", info->device_name,
                    info->device_description);
    }
}

// Frees the list on each way out of list_device_entries. The list is only filled by a function of
// the loaded library, so device_library cannot be null when the destructor uses it.
struct DeviceListHolder {
    AVDeviceInfoList* list = nullptr;
    ~DeviceListHolder()
    {
        if (list)
            device_library()->free_list_devices(&list);
    }
};

template <typename Format>
using DeviceLister = int (*)(const Format*, const char*, AVDictionary*, AVDeviceInfoList**);

// what: "sources" or "sinks".
template <typename Format>
void list_device_entries(const Format* device, const Dictionary& options, const char* what,
                         DeviceLister<Format> lister)
{
    std::printf("Audo-detected %s for %s:\n", what, device->name);
    DeviceListHolder holder;
    const int ret = lister(device, nullptr, options.get(), &holder.list);
    // A device without a listing function answers ENOSYS, which gets its own message. Any other
    // failure, or success without a list, prints the general one; neither stops the search through
    // the remaining devices.
    if (ret == AVERROR(ENOSYS))
        std::printf("Cannot list %s. Not implemented.\n", what);
    else if (ret < 0 || !holder.list)
        std::printf("Cannot list %s.\n", what);
    else
        print_device_list(holder.list);
}

// The devices may log freely while they are asked; only errors get through.
class QuietLogLevel {
public:
    // The level is one setting for the whole library, so it is saved here and put back by the
    // destructor, also on an early return.
    QuietLogLevel() : saved_(av_log_get_level()) { av_log_set_level(AV_LOG_ERROR); }
    ~QuietLogLevel() { av_log_set_level(saved_); }
    QuietLogLevel(const QuietLogLevel&) = delete;
    QuietLogLevel& operator=(const QuietLogLevel&) = delete;

private:
    int saved_;
};

const char kDeviceHint[] = "\nDevice name is not provided.\n"
                           "You can pass devicename[,opt1=val1[,opt2=val2...]] as an argument.\n\n";

// Lists the entries of every audio, then video, device whose name matches the
// argument; skipped_audio names an audio device that is never asked.
template <typename Format>
using NextDevice = const Format* (*)(const Format*);

// Serves sources and sinks alike: the member pointers pick the matching functions out of the
// DeviceLibrary table. A missing argument prints the hint and counts as success, an unavailable
// library gives ENOSYS, and a name that matches no device prints nothing and returns 0.
template <typename Format>
int show_device_entries(const char* arg, const char* what, NextDevice<Format> DeviceLibrary::*next_audio_of,
                        NextDevice<Format> DeviceLibrary::*next_video_of,
                        DeviceLister<Format> DeviceLibrary::*lister_of, const char* skipped_audio)
{
    if (!arg || !*arg) {
        std::printf("%s", kDeviceHint);
        return 0;
    }
    const DeviceLibrary* devices = device_library();
    if (!devices)
        return AVERROR(ENOSYS);
    const NextDevice<Format> next_audio = devices->*next_audio_of;
    const NextDevice<Format> next_video = devices->*next_video_of;
    const DeviceLister<Format> lister = devices->*lister_of;
    std::string device;
    Dictionary options;
    QuietLogLevel quiet;
    if (const int ret = parse_device_argument(arg, device, options); ret < 0)
        return ret;
    for (const Format* fmt = nullptr; (fmt = next_audio(fmt));) {
        // av_match_name takes its second argument as a comma-separated list, so "v4l2" finds a
        // device registered as "video4linux2,v4l2". The skipped name is compared in full.
        if ((skipped_audio && !std::strcmp(fmt->name, skipped_audio)) || !av_match_name(device.c_str(), fmt->name))
            continue;
        list_device_entries(fmt, options, what, lister);
    }
    for (const Format* fmt = nullptr; (fmt = next_video(fmt));) {
        if (av_match_name(device.c_str(), fmt->name))
            list_device_entries(fmt, options, what, lister);
    }
    return 0;
}

}  // namespace

int show_sources(FileOptions*, const char*, const char* arg)
{
    // lavfi makes its input from filtergraphs and has no hardware to list, so it is the audio
    // device passed over.
    return show_device_entries(arg, "sources", &DeviceLibrary::input_audio_next, &DeviceLibrary::input_video_next,
                               &DeviceLibrary::list_input_sources, "lavfi");
}

int show_sinks(FileOptions*, const char*, const char* arg)
{
    return show_device_entries(arg, "sinks", &DeviceLibrary::output_audio_next, &DeviceLibrary::output_video_next,
                               &DeviceLibrary::list_output_sinks, nullptr);
}

}  // namespace cantora::engine
